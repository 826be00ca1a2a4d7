#pragma once

// Icons from the Material icon font, by code point or by the font's icon name ("login",
// "more_horiz"). The font is loaded once at start with loadIconFont(); the glyph takes the
// label's CSS colour unless a colour is set. To assistive tools an icon is no text: it has no name,
// and readers pass over it (accessible_types.h).

#include <gtkmm/label.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/ui/color.h"

namespace platform::ui {

inline constexpr char kIconFontFamily[] = "Material Icons";

// Adds the font file to the process's fonts (fontconfig) and makes Pango see it. False when the
// file cannot be added.
bool loadIconFont(const std::string& path);
// Whether a font of the icon family is known to fontconfig.
bool iconFontAvailable();

// The code point of a named icon, or none.
std::optional<char32_t> iconCodePoint(std::string_view name);
// The code point of a named icon; 0 (nothing drawn) for an unknown name.
char32_t iconGlyph(std::string_view name);

class Icon : public Gtk::Label {
 public:
  explicit Icon(char32_t codePoint, int size = 24);
  // A name the font does not know shows nothing (an empty glyph of the size).
  explicit Icon(std::string_view name, int size = 24);

  void setCodePoint(char32_t codePoint);
  char32_t codePoint() const { return codePoint_; }
  void setPixelSize(int size);
  int pixelSize() const { return size_; }
  void setColor(std::optional<Color> color);

 private:
  void update();

  char32_t codePoint_ = 0;
  int size_;
  std::optional<Color> color_;
};

// Common icons of the font, by their font names.
namespace icons {
inline constexpr char32_t add = 0xe145;
inline constexpr char32_t check = 0xe5ca;
inline constexpr char32_t close = 0xe5cd;
inline constexpr char32_t contentCopy = 0xe14d;
inline constexpr char32_t download = 0xf090;
inline constexpr char32_t error = 0xe000;
inline constexpr char32_t folder = 0xe2c7;
inline constexpr char32_t help = 0xe887;
inline constexpr char32_t info = 0xe88e;
inline constexpr char32_t login = 0xea77;
inline constexpr char32_t logout = 0xe9ba;
inline constexpr char32_t moreHoriz = 0xe5d3;
inline constexpr char32_t moreVert = 0xe5d4;
inline constexpr char32_t openInNew = 0xe89e;
inline constexpr char32_t playArrow = 0xe037;
inline constexpr char32_t refresh = 0xe5d5;
inline constexpr char32_t search = 0xe8b6;
inline constexpr char32_t settings = 0xe8b8;
inline constexpr char32_t warning = 0xe002;
}  // namespace icons

// UTF-8 of one code point.
std::string utf8(char32_t codePoint);

}  // namespace platform::ui
