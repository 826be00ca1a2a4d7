#pragma once

// The style classes of the generated theme (theme.h). Widgets of this layer add them themselves;
// screens add them to plain GTK widgets to get the themed look.

#include <gtkmm/widget.h>

namespace platform::ui::style {

inline constexpr char kShell[] = "ui-shell";      // the root view: page background, text
inline constexpr char kPage[] = "ui-page";        // a route's page background
inline constexpr char kSurface[] = "ui-surface";  // canvas and surfaces
inline constexpr char kHeading[] = "ui-heading";  // app-bar title: 20, weight 800
inline constexpr char kTitle[] = "ui-title";      // section and dialog titles
inline constexpr char kSecondaryText[] = "ui-text-secondary";
inline constexpr char kDivider[] = "ui-divider";
inline constexpr char kFilledButton[] = "ui-filled-button";
inline constexpr char kOutlinedButton[] = "ui-outlined-button";
inline constexpr char kTextButton[] = "ui-text-button";
inline constexpr char kIconButton[] = "ui-icon-button";
inline constexpr char kDialog[] = "ui-dialog";
inline constexpr char kDialogTitle[] = "ui-dialog-title";
inline constexpr char kSnackBar[] = "ui-snackbar";
inline constexpr char kSnackBarText[] = "ui-snackbar-text";
inline constexpr char kSnackBarAction[] = "ui-snackbar-action";
inline constexpr char kCard[] = "ui-card";
inline constexpr char kChip[] = "ui-chip";
inline constexpr char kSelected[] = "ui-selected";     // a selected chip or tile
inline constexpr char kTextField[] = "ui-text-field";  // the framed entry of a TextField
inline constexpr char kFieldLabel[] = "ui-field-label";
inline constexpr char kFieldError[] = "ui-field-error";
inline constexpr char kError[] = "ui-error";      // a field in its error state
inline constexpr char kFocused[] = "ui-focused";  // a TextField frame holding the focus
// Read, not set: the outline colour of a filled button's inner focus band (buttons.h).
inline constexpr char kFocusRingInner[] = "ui-focus-ring-inner";
inline constexpr char kMenu[] = "ui-menu";
inline constexpr char kMenuItem[] = "ui-menu-item";
inline constexpr char kNavigationIndicator[] = "ui-navigation-indicator";
inline constexpr char kProgress[] = "ui-progress";  // progress indicators: `color` is the bar
inline constexpr char kIcon[] = "ui-icon";

// Adds `name` to the widget's style classes.
inline void addClass(Gtk::Widget& widget, const char* name) {
  widget.get_style_context()->add_class(name);
}
inline void setClass(Gtk::Widget& widget, const char* name, bool on) {
  if (on) {
    widget.get_style_context()->add_class(name);
  } else {
    widget.get_style_context()->remove_class(name);
  }
}

}  // namespace platform::ui::style
