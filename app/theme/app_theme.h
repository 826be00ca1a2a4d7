#pragma once

// The app's light and dark themes: the colour roles of the toolkit's theme taken from the
// palettes (primary, accent as secondary, tertiary, danger as error, surface, text primary on the
// surface, white on primary, border as outline; the page background, the sidebar colour behind
// snack bars, muted surface for the switch track when off, soft primary for selections and the
// navigation indicator, panel for menus, strong border for hovered cards).

#include "app/theme/app_colors.h"
#include "platform/ui/theme.h"

namespace orvanta {

platform::ui::Theme appTheme(Brightness brightness);

}  // namespace orvanta
