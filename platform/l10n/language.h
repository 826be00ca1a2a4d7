#pragma once

// Language codes of locales and the user's preferred languages.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::l10n {

// The canonical language code of a POSIX ("de_CH.UTF-8@euro") or BCP 47 ("de-CH") locale name:
// the language subtag in lower case, deprecated codes replaced by their current ones (iw → he,
// in → id, mo → ro). Empty when the name holds no language: "", "C", "POSIX" (with or without a
// codeset), or a name without a language subtag.
std::string canonicalLanguageCode(std::string_view locale);

// The canonical name of a locale in POSIX form without codeset and modifier: "de-ch" → "de_CH",
// "iw_IL" → "he_IL", "fr" → "fr". Empty when the name holds no language (see above).
std::string canonicalLocaleName(std::string_view locale);

// Looks up an environment variable; nullopt when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// The user's preferred languages, most preferred first, as canonical language codes without
// repeats. As in GLib, the first of LANGUAGE (a colon-separated list), LC_ALL, LC_MESSAGES and LANG
// that is set and not empty decides alone; "C" and "POSIX" name no language and are left out.
std::vector<std::string> preferredLanguages(const EnvironmentLookup& environment);

// preferredLanguages() of the process environment.
std::vector<std::string> systemPreferredLanguages();

// The first of `preferred` (language codes in any form) whose canonical language code is in
// `supported`, else the first supported entry. `supported` must not be empty.
std::string resolveLanguage(std::span<const std::string> preferred,
                            std::span<const std::string_view> supported);

}  // namespace platform::l10n
