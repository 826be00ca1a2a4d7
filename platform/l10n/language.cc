/*
 * Turns locale names into canonical codes with ICU and picks a language from them. Both canonical
 * functions go through canonicalLocale, which cuts the POSIX parts off before ICU sees the name
 * and gives nullopt when no language is left. The environment is read through a lookup function,
 * so the choice of variable and the splitting of its list do not depend on the real process
 * environment.
 */
#include "platform/l10n/language.h"

#include <unicode/locid.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace platform::l10n {
namespace {

// The locale name without ".codeset" and "@modifier"; empty for the C locale.
std::string stripPosixParts(std::string_view locale) {
  // With neither character present, find_first_of gives npos and the whole name stays. "C.UTF-8"
  // is cut to "C" first, so the test below catches it too.
  std::string_view name = locale.substr(0, locale.find_first_of(".@"));
  if (name == "C" || name == "POSIX") return {};
  return std::string(name);
}

// The canonical ICU locale of `locale`, or nullopt when it holds no language.
std::optional<icu::Locale> canonicalLocale(std::string_view locale) {
  std::string name = stripPosixParts(locale);
  if (name.empty()) return std::nullopt;
  icu::Locale result = icu::Locale::createFromName(name.c_str());
  UErrorCode status = U_ZERO_ERROR;
  result.canonicalize(status);
  if (U_FAILURE(status) || result.isBogus() || *result.getLanguage() == '\0') return std::nullopt;
  return result;
}

}  // namespace

std::string canonicalLanguageCode(std::string_view locale) {
  std::optional<icu::Locale> canonical = canonicalLocale(locale);
  // getLanguage() points into the local locale object, so the text is copied before that object
  // goes.
  return canonical ? std::string(canonical->getLanguage()) : std::string();
}

std::string canonicalLocaleName(std::string_view locale) {
  std::optional<icu::Locale> canonical = canonicalLocale(locale);
  return canonical ? std::string(canonical->getName()) : std::string();
}

std::vector<std::string> preferredLanguages(const EnvironmentLookup& environment) {
  std::string value;
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::optional<std::string> found = environment(name);
    // A variable set to "C" also ends the search: LC_ALL=C with LANG=de_DE gives an empty list,
    // not German.
    if (found && !found->empty()) {
      value = std::move(*found);
      break;
    }
  }
  std::vector<std::string> languages;
  std::string_view rest = value;
  while (!rest.empty()) {
    std::string_view entry = rest.substr(0, rest.find(':'));
    // The extra 1 skips the colon; the last entry has none, so min keeps remove_prefix within the
    // text. For "de:en" this removes 3 characters, then 2.
    rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
    std::string code = canonicalLanguageCode(entry);
    if (!code.empty() && std::find(languages.begin(), languages.end(), code) == languages.end()) {
      languages.push_back(std::move(code));
    }
  }
  return languages;
}

std::vector<std::string> systemPreferredLanguages() {
  return preferredLanguages([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

std::string resolveLanguage(std::span<const std::string> preferred,
                            std::span<const std::string_view> supported) {
  if (supported.empty()) throw std::invalid_argument("resolveLanguage needs a supported language");
  for (const std::string& entry : preferred) {
    std::string code = canonicalLanguageCode(entry);
    // The entries of `supported` are compared as they stand, so they must be canonical codes: "iw"
    // there would never match, since the code made from it is "he".
    if (std::find(supported.begin(), supported.end(), code) != supported.end()) return code;
  }
  return std::string(supported.front());
}

}  // namespace platform::l10n
