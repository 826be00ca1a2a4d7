#pragma once

// The theme: colour roles of one palette, and the CSS style sheet generated from them for the
// controls of this layer (style.h): filled, outlined, text and icon buttons (radius 6), dialogs
// (radius 8, outlined), switches, snack bars, cards, chips, entries and text fields, menus,
// tooltips, scrollbars, dividers, the page background and headings.

#include <string>

#include "platform/ui/color.h"

namespace platform::ui {

enum class Brightness { light, dark };
enum class ThemeMode { system, light, dark };

const char* toString(Brightness brightness);

struct ThemeColors {
  Color background;               // page background
  Color surface;                  // canvas, cards, dialogs, entries, outlined buttons
  Color surfaceContainer;         // menus and inner panels
  Color surfaceContainerHighest;  // muted fills: the switch track when off
  Color snackBarBackground;
  Color primary;           // filled buttons, text buttons, progress, focus
  Color onPrimary;         // text on primary, the switch thumb when on
  Color primaryContainer;  // selections, the navigation indicator
  Color secondary;
  Color tertiary;
  Color error;
  Color onSurface;         // main text, headings
  Color onSurfaceVariant;  // secondary text and icons, the switch thumb when off
  Color outline;           // outlines and dividers
  Color outlineStrong;     // the outline of a hovered card
};

struct Theme {
  Brightness brightness = Brightness::light;
  ThemeColors colors;
};

// The style sheet of `theme` (deterministic text).
std::string themeCss(const Theme& theme);

// Installs `css` as the process's theme style sheet, for every window of the default screen, at
// application priority; each call replaces the previous sheet. Returns false (and keeps the
// previous sheet) when the text does not parse.
bool applyThemeCss(const std::string& css);

}  // namespace platform::ui
