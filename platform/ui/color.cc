/*
 * Converts between packed 8-bit ARGB channels and the 0..1 doubles that GTK and Cairo take, and
 * writes colours as CSS text. Doubles become bytes through channel(), which clamps and rounds;
 * lerp blends the bytes directly and rounds each result once.
 */
#include "platform/ui/color.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace platform::ui {
namespace {

// Clamping comes before the cast, which would wrap: 1.2 gives 255, not 50. Rounding to the nearest
// step lets a colour survive rgba() and fromRgba() unchanged.
std::uint8_t channel(double value) {
  return static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0, 1.0) * 255.0));
}

}  // namespace

Color Color::withOpacity(double opacity) const { return withAlpha(channel(opacity)); }

Color Color::lerp(Color other, double t) const {
  // From 200 to 100 at t = 0.25 gives 175. The result is unsigned 32-bit so that alpha can be
  // shifted by 24 without overflowing a signed int.
  auto mix = [t](std::uint8_t a, std::uint8_t b) {
    return static_cast<std::uint32_t>(
        std::lround(a + (double(b) - double(a)) * std::clamp(t, 0.0, 1.0)));
  };
  return Color((mix(alpha8(), other.alpha8()) << 24) | (mix(red8(), other.red8()) << 16) |
               (mix(green8(), other.green8()) << 8) | mix(blue8(), other.blue8()));
}

std::string Color::css() const {
  char text[48];
  if (isOpaque()) {
    std::snprintf(text, sizeof text, "#%02X%02X%02X", red8(), green8(), blue8());
  } else {
    // Alpha with up to three decimals, trailing zeros dropped: deterministic text for goldens.
    char alphaText[16];
    std::snprintf(alphaText, sizeof alphaText, "%.3f", alpha());
    std::string a = alphaText;
    while (a.back() == '0') a.pop_back();
    if (a.back() == '.') a.pop_back();
    std::snprintf(text, sizeof text, "rgba(%d,%d,%d,%s)", red8(), green8(), blue8(), a.c_str());
  }
  return text;
}

Gdk::RGBA Color::rgba() const {
  Gdk::RGBA rgba;
  rgba.set_rgba(red(), green(), blue(), alpha());
  return rgba;
}

Color Color::fromRgba(const Gdk::RGBA& rgba) {
  return fromComponents(rgba.get_red(), rgba.get_green(), rgba.get_blue(), rgba.get_alpha());
}

Color Color::fromComponents(double red, double green, double blue, double alpha) {
  return Color((std::uint32_t(channel(alpha)) << 24) | (std::uint32_t(channel(red)) << 16) |
               (std::uint32_t(channel(green)) << 8) | channel(blue));
}

// The opacity scales the colour's own alpha, where withOpacity replaces it: alpha 0.5 at opacity
// 0.5 paints at 0.25.
void setSourceColor(const Cairo::RefPtr<Cairo::Context>& cr, Color color, double opacity) {
  cr->set_source_rgba(color.red(), color.green(), color.blue(), color.alpha() * opacity);
}

}  // namespace platform::ui
