#pragma once

// Views the shell screens share: the page background and the launch body (brand, progress
// indicator and a status line) of the start screen and the main window's waiting page.

#include <gtkmm/box.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/label.h>

#include <string>

#include "app/theme/app_colors.h"

namespace orvanta {

// textPrimary and textSecondary of AppColors::of(widget).
Color localClientShellHeadingColor(const Gtk::Widget& widget);
Color localClientShellMutedColor(const Gtk::Widget& widget);

// Paints the palette's background (of the theme around it) behind `child`, which fills it.
class LocalClientShellBackground : public Gtk::EventBox {
 public:
  explicit LocalClientShellBackground(Gtk::Widget& child);

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
};

// Fills the offered area with the palette's background and centres the brand (mark 72, without
// the app name), a progress indicator and, when the trimmed message is not empty, the trimmed
// message in a line of fixed height, so that changing messages do not move the indicator.
class LocalClientLaunchBody : public LocalClientShellBackground {
 public:
  static constexpr int kMessageHeight = 44;

  explicit LocalClientLaunchBody(const std::string& message);

  void setMessage(const std::string& message);
  // The status line shown ("" when none).
  std::string message() const;

 private:
  LocalClientLaunchBody(Gtk::Box* column);
  Gtk::Label* messageLabel_ = nullptr;
};

}  // namespace orvanta
