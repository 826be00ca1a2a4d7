/*
 * Lays out fixed-size boxes in the shape of a settings row and puts the row under one shimmer, so
 * a single gradient passes over all of them.
 */
#include "app/widgets/settings_action_row_loading_skeleton.h"

#include <gtkmm/box.h>

namespace orvanta {

namespace {

Gtk::Widget* skeletonRow() {
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 14));
  row->set_margin_top(12);
  row->set_margin_bottom(12);
  row->set_margin_start(16);
  row->set_margin_end(16);
  // shimmerBaseColor is passed as a function, not called here, so a box follows a theme change at
  // its next paint.
  row->pack_start(*Gtk::manage(new ShimmerBox(shimmerBaseColor, 36, 36)), Gtk::PACK_SHRINK);

  auto* texts = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8));
  texts->set_valign(Gtk::ALIGN_CENTER);
  texts->pack_start(*Gtk::manage(new ShimmerBox(shimmerBaseColor, 180, 12)), Gtk::PACK_SHRINK);
  texts->pack_start(*Gtk::manage(new ShimmerBox(shimmerBaseColor, 120, 10)), Gtk::PACK_SHRINK);
  row->pack_start(*texts, Gtk::PACK_EXPAND_WIDGET);

  row->pack_end(*Gtk::manage(new ShimmerBox(shimmerBaseColor, 72, 28)), Gtk::PACK_SHRINK);
  return row;
}

}  // namespace

// The base takes its child by reference, so the row has to be built before the base's constructor
// runs; delegating gives that order.
SettingsActionRowLoadingSkeleton::SettingsActionRowLoadingSkeleton()
    : SettingsActionRowLoadingSkeleton(skeletonRow()) {}

SettingsActionRowLoadingSkeleton::SettingsActionRowLoadingSkeleton(Gtk::Widget* row)
    : ShimmerScope(*row) {}

}  // namespace orvanta
