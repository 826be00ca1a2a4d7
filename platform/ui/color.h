#pragma once

#include <cairomm/context.h>
#include <gdkmm/rgba.h>

#include <cstdint>
#include <string>

namespace platform::ui {

// A colour as a 32-bit ARGB value (0xAARRGGBB), as palettes write it.
class Color {
 public:
  constexpr Color() = default;
  constexpr explicit Color(std::uint32_t argb) : argb_(argb) {}
  static constexpr Color rgb(std::uint32_t rgb) { return Color(0xFF000000u | (rgb & 0xFFFFFFu)); }

  constexpr std::uint32_t argb() const { return argb_; }
  constexpr std::uint8_t alpha8() const { return static_cast<std::uint8_t>(argb_ >> 24); }
  constexpr std::uint8_t red8() const { return static_cast<std::uint8_t>(argb_ >> 16); }
  constexpr std::uint8_t green8() const { return static_cast<std::uint8_t>(argb_ >> 8); }
  constexpr std::uint8_t blue8() const { return static_cast<std::uint8_t>(argb_); }
  constexpr double alpha() const { return alpha8() / 255.0; }
  constexpr double red() const { return red8() / 255.0; }
  constexpr double green() const { return green8() / 255.0; }
  constexpr double blue() const { return blue8() / 255.0; }
  constexpr bool isOpaque() const { return alpha8() == 0xFF; }

  // The same colour with the alpha channel replaced (0..255, or 0..1 for withOpacity).
  constexpr Color withAlpha(std::uint8_t alpha) const {
    return Color((argb_ & 0xFFFFFFu) | (std::uint32_t(alpha) << 24));
  }
  Color withOpacity(double opacity) const;
  // Linear blend: this at t = 0, `other` at t = 1 (all four channels).
  Color lerp(Color other, double t) const;

  // "#RRGGBB" for an opaque colour, "rgba(r,g,b,a)" otherwise (CSS text).
  std::string css() const;
  Gdk::RGBA rgba() const;
  static Color fromRgba(const Gdk::RGBA& rgba);
  // From channels in 0..1 (clamped).
  static Color fromComponents(double red, double green, double blue, double alpha);

  constexpr bool operator==(const Color&) const = default;

 private:
  std::uint32_t argb_ = 0;
};

// Sets `color` as the source of `cr`, its alpha multiplied by `opacity`.
void setSourceColor(const Cairo::RefPtr<Cairo::Context>& cr, Color color, double opacity = 1.0);

}  // namespace platform::ui
