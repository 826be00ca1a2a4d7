/*
 * Maps the palette of one brightness onto the toolkit's colour roles, and returns them together
 * with that brightness so the two cannot disagree.
 */
#include "app/theme/app_theme.h"

namespace orvanta {

platform::ui::Theme appTheme(Brightness brightness) {
  const AppColorPalette& p = AppColors::of(brightness);
  platform::ui::ThemeColors c;
  c.background = p.background;
  c.surface = p.surface;
  c.surfaceContainer = p.panel;
  c.surfaceContainerHighest = p.surfaceMuted;
  c.snackBarBackground = p.sidebar;
  c.primary = p.primary;
  // Taken from onFilled, not the palette's textOnPrimary: white in the light theme, but the dark
  // background colour in the dark one.
  c.onPrimary = AppColors::onFilled(brightness);
  c.primaryContainer = p.primarySoft;
  c.secondary = p.accent;
  c.tertiary = p.tertiary;
  c.error = p.danger;
  c.onSurface = p.textPrimary;
  c.onSurfaceVariant = p.textSecondary;
  c.outline = p.border;
  c.outlineStrong = p.borderStrong;
  return {brightness, c};
}

}  // namespace orvanta
