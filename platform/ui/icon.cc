/*
 * Shows single glyphs of an icon font as GTK labels. A name is looked up in a built-in table and
 * becomes a code point, which goes into the label as UTF-8 together with Pango attributes for
 * family, pixel size and colour. Each setter stores one value, then text and attributes are
 * rebuilt from all the stored ones. The font itself comes from fontconfig, either installed or
 * added for this process by loadIconFont().
 */
#include "platform/ui/icon.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>
#include <iterator>

#include "platform/ui/accessible_types.h"

namespace platform::ui {
namespace {

struct NamedIcon {
  const char* name;
  char32_t codePoint;
};

// The rows must be sorted by name in byte order, because iconCodePoint() finds them by binary
// search.
constexpr NamedIcon kIcons[] = {
#include "platform/ui/material_icon_names.inc"
};

}  // namespace

// The lead byte tells the length and each later byte carries six bits: 0xE145 gives 0xEE 0x85
// 0x85. The caller must pass a valid code point.
std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

bool loadIconFont(const std::string& path) {
  FcConfig* config = FcConfigGetCurrent();
  if (!FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(path.c_str()))) {
    return false;
  }
  // Pango caches the font list; tell it that the configuration changed.
  PangoFontMap* map = pango_cairo_font_map_get_default();
  // The default map need not be built on fontconfig, so its type is tested before the cast.
  if (PANGO_IS_FC_FONT_MAP(map)) pango_fc_font_map_config_changed(PANGO_FC_FONT_MAP(map));
  return true;
}

bool iconFontAvailable() {
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(kIconFontFamily));
  FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
  // A null config means the current one, the same that loadIconFont() adds to.
  FcFontSet* fonts = FcFontList(nullptr, pattern, objects);
  const bool found = fonts && fonts->nfont > 0;
  if (fonts) FcFontSetDestroy(fonts);
  FcObjectSetDestroy(objects);
  FcPatternDestroy(pattern);
  return found;
}

std::optional<char32_t> iconCodePoint(std::string_view name) {
  auto it =
      std::lower_bound(std::begin(kIcons), std::end(kIcons), name,
                       [](const NamedIcon& icon, std::string_view n) { return icon.name < n; });
  // The search yields the first name not less than the wanted one, which may be a different name.
  if (it == std::end(kIcons) || it->name != name) return std::nullopt;
  return it->codePoint;
}

char32_t iconGlyph(std::string_view name) { return iconCodePoint(name).value_or(0); }

Icon::Icon(char32_t codePoint, int size) : codePoint_(codePoint), size_(size) {
  // A glyph says nothing to a listener: the control it belongs to, or the text beside it, does.
  accessibility::markIcon(GTK_WIDGET(gobj()));
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
  update();
}

Icon::Icon(std::string_view name, int size) : Icon(iconGlyph(name), size) {}

void Icon::setCodePoint(char32_t codePoint) {
  codePoint_ = codePoint;
  update();
}

void Icon::setPixelSize(int size) {
  size_ = size;
  update();
}

void Icon::setColor(std::optional<Color> color) {
  color_ = color;
  update();
}

void Icon::update() {
  get_style_context()->add_class("ui-icon");
  PangoAttrList* attributes = pango_attr_list_new();
  pango_attr_list_insert(attributes, pango_attr_family_new(kIconFontFamily));
  // An absolute size counts pixels, so the font DPI does not change it.
  pango_attr_list_insert(attributes, pango_attr_size_new_absolute(size_ * PANGO_SCALE));
  if (color_) {
    // 257 widens 8 bits to Pango's 16: 255 becomes 65535. Without a colour no attribute is set and
    // CSS decides.
    pango_attr_list_insert(attributes,
                           pango_attr_foreground_new(color_->red8() * 257, color_->green8() * 257,
                                                     color_->blue8() * 257));
    pango_attr_list_insert(attributes, pango_attr_foreground_alpha_new(color_->alpha8() * 257));
  }
  gtk_label_set_attributes(gobj(), attributes);
  pango_attr_list_unref(attributes);
  set_text(codePoint_ ? utf8(codePoint_) : "");
  set_size_request(size_, size_);
  set_xalign(0.5f);
  set_yalign(0.5f);
}

}  // namespace platform::ui
