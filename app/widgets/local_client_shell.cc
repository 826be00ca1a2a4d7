/*
 * Draws the themed page background and stacks brand, progress indicator and status message on top
 * of it. The launch body hands its column to the background's constructor, then fills it.
 * Afterwards only setMessage changes the view, and the label's visible flag doubles as the record
 * of whether there is a message.
 */
#include "app/widgets/local_client_shell.h"

#include "app/models/json_fields.h"
#include "app/theme/app_color_classes.h"
#include "app/widgets/orvanta_brand.h"
#include "platform/ui/progress_indicator.h"
#include "platform/ui/style.h"

namespace orvanta {

Color localClientShellHeadingColor(const Gtk::Widget& widget) {
  return AppColors::of(widget).textPrimary;
}

Color localClientShellMutedColor(const Gtk::Widget& widget) {
  return AppColors::of(widget).textSecondary;
}

LocalClientShellBackground::LocalClientShellBackground(Gtk::Widget& child) {
  // Without a window of its own the event box draws on its parent's window.
  set_visible_window(false);
  set_hexpand(true);
  set_vexpand(true);
  platform::ui::style::addClass(*this, platform::ui::style::kPage);
  add(child);
}

bool LocalClientShellBackground::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  // The colour is looked up on every draw, so a redraw after a theme change uses the new palette.
  // The base call must follow, as it draws the child over the paint.
  platform::ui::setSourceColor(cr, AppColors::of(*this).background);
  cr->paint();
  return Gtk::EventBox::on_draw(cr);
}

// Delegates so that the column exists before the base constructor adds it. setMessage runs last
// because it needs the label that the other constructor creates.
LocalClientLaunchBody::LocalClientLaunchBody(const std::string& message)
    : LocalClientLaunchBody(Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 24))) {
  setMessage(message);
}

LocalClientLaunchBody::LocalClientLaunchBody(Gtk::Box* column)
    : LocalClientShellBackground(*column) {
  column->set_halign(Gtk::ALIGN_FILL);
  column->set_valign(Gtk::ALIGN_CENTER);
  column->pack_start(*Gtk::manage(new OrvantaBrandLockup(72, false)), Gtk::PACK_SHRINK);
  auto* indicator = Gtk::manage(new platform::ui::CircularProgressIndicator(32, 3.5));
  indicator->set_halign(Gtk::ALIGN_CENTER);
  column->pack_start(*indicator, Gtk::PACK_SHRINK);

  auto* line = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
  line->set_size_request(-1, kMessageHeight);
  line->set_hexpand(true);
  messageLabel_ = Gtk::manage(new Gtk::Label());
  messageLabel_->set_justify(Gtk::JUSTIFY_CENTER);
  messageLabel_->set_halign(Gtk::ALIGN_CENTER);
  messageLabel_->set_valign(Gtk::ALIGN_START);
  messageLabel_->set_line_wrap(true);
  messageLabel_->set_max_width_chars(60);
  // Keeps a show_all further up from revealing an empty label; setMessage alone decides whether it
  // shows.
  messageLabel_->set_no_show_all(true);
  messageLabel_->get_style_context()->add_class(colorClass::kTextSecondary);
  line->pack_start(*messageLabel_, Gtk::PACK_SHRINK);
  column->pack_start(*line, Gtk::PACK_SHRINK);
}

void LocalClientLaunchBody::setMessage(const std::string& message) {
  const std::string text = json_fields::trimmed(message);
  messageLabel_->set_text(text);
  messageLabel_->set_visible(!text.empty());
}

std::string LocalClientLaunchBody::message() const {
  // get_visible is the label's own flag, so this also works before the window is on screen.
  return messageLabel_->get_visible() ? std::string(messageLabel_->get_text()) : std::string();
}

}  // namespace orvanta
