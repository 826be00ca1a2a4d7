/*
 * Holds the two fixed palettes and picks one by brightness. A lookup that starts from a widget
 * takes the brightness of the app shell around it; other lookups go through one process-wide
 * recorded brightness, and then the platform's setting. Recording a brightness changes what later
 * lookups return, but does not itself recolour anything already drawn.
 */
#include "app/theme/app_colors.h"

#include "platform/ui/app_shell.h"
#include "platform/ui/platform_brightness.h"

namespace orvanta {
namespace {

constexpr Color rgb(std::uint32_t value) { return Color::rgb(value); }

// Returned by reference so that the readers and writers below share one slot; being a local
// static, it is constructed on first use.
std::optional<Brightness>& recorded() {
  static std::optional<Brightness> brightness;
  return brightness;
}

}  // namespace

// Designated initialisers must follow the declaration order of AppColorPalette, so a new field
// goes in the same place in the struct and both palettes. Here, as in the light palette, accent
// and success hold the same value, yet they are separate fields and must be changed separately.
const AppColorPalette AppColors::dark = {
    .background = rgb(0x050508),
    .backgroundAlt = rgb(0x07070C),
    .surface = rgb(0x0A0A10),
    .sidebar = rgb(0x0D0D14),
    .surfaceMuted = rgb(0x12121C),
    .panel = rgb(0x101018),
    .panelMuted = rgb(0x080810),
    .primary = rgb(0x818CF8),
    .accent = rgb(0x10B981),
    .tertiary = rgb(0x6E7691),
    .primarySoft = rgb(0x181C34),
    .accentSoft = rgb(0x0D2A22),
    .textOnPrimary = rgb(0xFFFFFF),
    .textPrimary = rgb(0xF2F1FB),
    .textSecondary = rgb(0x9B98B0),
    .textMuted = rgb(0x65647A),
    .border = rgb(0x1E1E28),
    .borderStrong = rgb(0x2E2E3C),
    .success = rgb(0x10B981),
    .warning = rgb(0xF59E0B),
    .danger = rgb(0xF87171),
    .primaryText = rgb(0xA5B4FC),
};

const AppColorPalette AppColors::light = {
    .background = rgb(0xF5F7FB),
    .backgroundAlt = rgb(0xEFF3F9),
    .surface = rgb(0xFFFFFF),
    .sidebar = rgb(0xF7F9FC),
    .surfaceMuted = rgb(0xF0F4FA),
    .panel = rgb(0xFBFCFE),
    .panelMuted = rgb(0xF3F6FB),
    .primary = rgb(0x6366F1),
    .accent = rgb(0x059669),
    .tertiary = rgb(0x64748B),
    .primarySoft = rgb(0xE6E9FF),
    .accentSoft = rgb(0xDDF6EC),
    .textOnPrimary = rgb(0xFFFFFF),
    .textPrimary = rgb(0x171923),
    .textSecondary = rgb(0x5F6578),
    .textMuted = rgb(0x858CA0),
    .border = rgb(0xD8DEEA),
    .borderStrong = rgb(0xBFC7D9),
    .success = rgb(0x059669),
    .warning = rgb(0xD97706),
    .danger = rgb(0xDC2626),
    .primaryText = rgb(0x6366F1),
};

const AppColorPalette& AppColors::of(Brightness brightness) {
  return brightness == Brightness::dark ? dark : light;
}

Color AppColors::onFilled(Brightness brightness) {
  return brightness == Brightness::dark ? dark.background : Color::rgb(0xFFFFFF);
}

const AppColorPalette& AppColors::of(const Gtk::Widget& context) {
  // The walk starts at the widget itself, so a shell passed in finds its own brightness, and with
  // nested shells the nearest one wins.
  for (const Gtk::Widget* widget = &context; widget; widget = widget->get_parent()) {
    if (const auto* shell = dynamic_cast<const platform::ui::AppShell*>(widget)) {
      return of(shell->brightness());
    }
  }
  return current();
}

const AppColorPalette& AppColors::current() {
  // The argument of value_or is evaluated even when a brightness is recorded, so the platform is
  // asked on every call.
  return of(recorded().value_or(platform::ui::platformBrightness()));
}

std::optional<Brightness> AppColors::recordedBrightness() { return recorded(); }

void AppColors::recordBrightness(Brightness brightness) { recorded() = brightness; }

void AppColors::clearRecordedBrightness() { recorded().reset(); }

}  // namespace orvanta
