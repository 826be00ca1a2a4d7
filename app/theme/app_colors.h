#pragma once

// The app's two colour palettes and the choice between them by the theme brightness.

#include <gtkmm/widget.h>

#include <optional>

#include "platform/ui/color.h"
#include "platform/ui/theme.h"

namespace orvanta {

using platform::ui::Brightness;
using platform::ui::Color;

// 22 opaque colours.
struct AppColorPalette {
  Color background;
  Color backgroundAlt;
  Color surface;
  Color sidebar;
  Color surfaceMuted;
  Color panel;
  Color panelMuted;
  Color primary;
  Color accent;
  Color tertiary;
  Color primarySoft;
  Color accentSoft;
  Color textOnPrimary;
  Color textPrimary;
  Color textSecondary;
  Color textMuted;
  Color border;
  Color borderStrong;
  Color success;
  Color warning;
  Color danger;
  Color primaryText;
};

class AppColors {
 public:
  static const AppColorPalette dark;
  static const AppColorPalette light;

  static const AppColorPalette& of(Brightness brightness);
  // The palette of the theme the widget is shown under (its app shell's brightness); for a widget
  // not (yet) inside a shell, current().
  static const AppColorPalette& of(const Gtk::Widget& context);
  // The palette of the recorded brightness; while none is recorded, of the platform's setting.
  static const AppColorPalette& current();

  // The brightness of the theme in use, written by the root view's and the main window's builds.
  static std::optional<Brightness> recordedBrightness();
  static void recordBrightness(Brightness brightness);
  // Forgets the recorded brightness (tests).
  static void clearRecordedBrightness();

  // The text on filled buttons (primary, danger, warning): white on the light palette's fills;
  // the dark palette's background on its light fills, on which white stays under WCAG AA's 4.5:1
  // (as Material's dark schemes put dark text on a light primary).
  static Color onFilled(Brightness brightness);

  // Colours of current().
  static Color background() { return current().background; }
  static Color surface() { return current().surface; }
  static Color surfaceMuted() { return current().surfaceMuted; }
  static Color panel() { return current().panel; }
  static Color primary() { return current().primary; }
  static Color primarySoft() { return current().primarySoft; }
  static Color accent() { return current().accent; }
  static Color textPrimary() { return current().textPrimary; }
  static Color textSecondary() { return current().textSecondary; }
  static Color border() { return current().border; }
  static Color success() { return current().success; }
  static Color warning() { return current().warning; }
  static Color danger() { return current().danger; }
};

}  // namespace orvanta
