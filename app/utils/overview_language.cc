/*
 * Maps a language tag or header to one of the overview page's languages. Both resolve functions
 * rely on overviewLanguageCode and use the default only when it accepts nothing.
 */
#include "app/utils/overview_language.h"

#include <algorithm>

#include "app/models/json_fields.h"

namespace orvanta {

std::optional<std::string> overviewLanguageCode(std::optional<std::string_view> tag) {
  std::string code = json_fields::trimmed(tag.value_or(std::string_view()));
  std::transform(code.begin(), code.end(), code.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  code = code.substr(0, code.find_first_of("-_"));
  for (std::string_view known : kOverviewLanguageCodes) {
    if (code == known) return code;
  }
  return std::nullopt;
}

std::string resolveOverviewLanguage(std::optional<std::string_view> tag) {
  return overviewLanguageCode(tag).value_or(kDefaultOverviewLanguage);
}

std::string resolveOverviewLanguageFromAcceptLanguage(std::optional<std::string_view> header) {
  std::string_view rest = header.value_or(std::string_view());
  // Each pass takes one entry off the front: "pt-BR,fr;q=0.8" first yields "pt", which is not
  // known, then "fr".
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    // Without the npos test, npos + 1 would wrap to 0 and rest would never shrink.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (auto code = overviewLanguageCode(entry.substr(0, entry.find(';')))) return *code;
  }
  return kDefaultOverviewLanguage;
}

}  // namespace orvanta
