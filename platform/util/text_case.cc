#include "platform/util/text_case.h"

#include <glib.h>

#include <algorithm>

namespace platform {

std::string unicodeLowerCase(std::string_view text) {
  // ASCII text lowers byte by byte, as GLib would, but for "I": a Turkish or Azerbaijani locale
  // lowers it to a dotless "ı", so GLib decides there. (GLib looks up every character, several
  // times slower, which a list of a thousand names to match feels.)
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != 'I'; })) {
    std::string lowered(text);
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return lowered;
  }
  const auto size = static_cast<gssize>(text.size());
  if (!g_utf8_validate(text.data(), size, nullptr)) {
    std::string lowered(text);
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return lowered;
  }
  gchar* lowered = g_utf8_strdown(text.data(), size);
  std::string result = lowered != nullptr ? lowered : std::string(text);
  g_free(lowered);
  return result;
}

}  // namespace platform
