#pragma once

// Style classes that colour plain GTK widgets (labels, buttons) from the palette in use, so that
// they follow a change of theme without a rebuild. The root view installs the sheet of the
// brightness in use each time it is decided.

#include <string>

#include "app/theme/app_colors.h"

namespace orvanta {

namespace colorClass {
inline constexpr char kTextPrimary[] = "orv-text-primary";      // color: textPrimary
inline constexpr char kTextSecondary[] = "orv-text-secondary";  // color: textSecondary
inline constexpr char kTextMuted[] = "orv-text-muted";          // color: textMuted
inline constexpr char kDanger[] = "orv-danger";                 // color: danger
inline constexpr char kWarning[] = "orv-warning";               // color: warning
// A filled button in the danger (warning) colour, its text in AppColors::onFilled.
inline constexpr char kDangerFilled[] = "orv-danger-filled";
inline constexpr char kWarningFilled[] = "orv-warning-filled";
// The bottom notification's message (textPrimary) and action (primary).
inline constexpr char kBottomNotification[] = "orv-bottom-notification";
}  // namespace colorClass

// The style sheet of those classes for the palette of one brightness (deterministic text).
std::string appColorClassesCss(Brightness brightness);
// Installs appColorClassesCss(brightness) for the default screen, above the
// toolkit's theme sheet; each call replaces the previous sheet.
void applyAppColorClasses(Brightness brightness);

}  // namespace orvanta
