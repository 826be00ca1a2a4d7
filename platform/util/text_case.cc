#include "platform/util/text_case.h"

#include <glib.h>

namespace platform {

std::string unicodeLowerCase(std::string_view text) {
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
