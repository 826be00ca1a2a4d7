/*
 * Runs tables of locale strings and settings through the language functions and compares each
 * result with the expected one. Locale spellings are first reduced to a language code or a
 * language_COUNTRY name; the environment tables then turn variables into an ordered list of such
 * codes, and the last table matches a list like that against the supported languages. The
 * environment rows go through a lookup function and leave the process untouched, while one test
 * sets real variables for its own duration.
 */
#include "platform/l10n/language.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/scoped_env.h"

namespace {

using platform::l10n::canonicalLanguageCode;
using platform::l10n::canonicalLocaleName;
using platform::l10n::preferredLanguages;
using platform::l10n::resolveLanguage;

TEST(CanonicalLanguageCode, LanguageOnlyWithCurrentCodes) {
  // An empty result means that the input names no language, as for "C" or "x-private". Superseded
  // codes are replaced by current ones: "iw_IL" loses its country and then gives "he".
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"de", "de"},
      {"de_CH", "de"},
      {"de_CH.UTF-8", "de"},
      {"de_DE@euro", "de"},
      {"de_DE.UTF-8@euro", "de"},
      {"en-GB", "en"},
      {"EN_us", "en"},
      {"zh_Hant_TW", "zh"},
      {"sr@latin", "sr"},
      {"iw", "he"},
      {"iw_IL", "he"},
      {"in_ID.UTF-8", "id"},
      {"mo", "ro"},
      {"C", ""},
      {"POSIX", ""},
      {"C.UTF-8", ""},
      {"", ""},
      {"x-private", ""},
  };
  for (const auto& [locale, expected] : rows) {
    EXPECT_EQ(canonicalLanguageCode(locale), expected) << locale;
  }
}

TEST(CanonicalLocaleName, PosixFormWithoutCodeset) {
  // The country stays and is upper-cased, so "de-ch" gives "de_CH". The language part is still
  // updated: "iw_IL" gives "he_IL".
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"de", "de"},       {"de-ch", "de_CH"}, {"de_CH.UTF-8", "de_CH"},
      {"iw_IL", "he_IL"}, {"pt-BR", "pt_BR"}, {"C", ""},
      {"", ""},
  };
  for (const auto& [locale, expected] : rows) {
    EXPECT_EQ(canonicalLocaleName(locale), expected) << locale;
  }
}

struct EnvironmentRow {
  // A variable missing from the map is unset; one mapped to "" is set but empty.
  std::map<std::string, std::string> environment;
  std::vector<std::string> expected;
};

TEST(PreferredLanguages, FirstSetVariableDecides) {
  // LANGUAGE goes before LC_ALL, then LC_MESSAGES, then LANG. LANGUAGE alone holds a list here:
  // "fr_CA:de_DE:fr" gives fr and de, the second fr being a duplicate.
  const std::vector<EnvironmentRow> rows = {
      {{}, {}},
      {{{"LANG", "de_CH.UTF-8"}}, {"de"}},
      {{{"LC_MESSAGES", "nl_NL.UTF-8"}, {"LANG", "en_US.UTF-8"}}, {"nl"}},
      {{{"LC_ALL", "pl_PL.UTF-8"}, {"LC_MESSAGES", "nl_NL"}, {"LANG", "en_US"}}, {"pl"}},
      {{{"LANGUAGE", "fr_CA:de_DE:fr"}, {"LC_ALL", "it_IT"}, {"LANG", "en_US"}}, {"fr", "de"}},
      // An empty variable counts as unset.
      {{{"LANGUAGE", ""}, {"LC_ALL", ""}, {"LANG", "es_ES"}}, {"es"}},
      // C and POSIX name no language, but still decide.
      {{{"LC_ALL", "C"}, {"LANG", "de_DE"}}, {}},
      {{{"LANGUAGE", "C:en_GB:POSIX"}}, {"en"}},
      {{{"LANGUAGE", "::iw:"}}, {"he"}},
  };
  for (const EnvironmentRow& row : rows) {
    auto lookup = [&](const char* name) -> std::optional<std::string> {
      auto it = row.environment.find(name);
      if (it == row.environment.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(preferredLanguages(lookup), row.expected)
        << (row.environment.empty() ? "empty" : row.environment.begin()->second);
  }
}

TEST(PreferredLanguages, ReadsTheProcessEnvironment) {
  // Both variables outrank LC_MESSAGES, so a value left over from the shell that runs the tests
  // would change the result.
  testsupport::ScopedEnv language("LANGUAGE", std::nullopt);
  testsupport::ScopedEnv all("LC_ALL", std::nullopt);
  testsupport::ScopedEnv messages("LC_MESSAGES", "it_IT.UTF-8");
  testsupport::ScopedEnv lang("LANG", "en_US.UTF-8");
  EXPECT_EQ(platform::l10n::systemPreferredLanguages(), std::vector<std::string>{"it"});
}

TEST(ResolveLanguage, FirstSupportedElseTheFirstEntry) {
  const std::vector<std::string_view> supported = {"de", "en", "fr"};
  // The order of the preferences counts, not that of `supported`: {"pt_BR", "fr_CA", "en"} gives
  // "fr" although "en" stands before it in `supported`.
  const std::vector<std::pair<std::vector<std::string>, std::string>> rows = {
      {{}, "de"},        {{"en"}, "en"}, {{"pt", "ja"}, "de"}, {{"pt_BR", "fr_CA", "en"}, "fr"},
      {{"EN-gb"}, "en"},
  };
  for (const auto& [preferred, expected] : rows) {
    EXPECT_EQ(resolveLanguage(preferred, supported), expected);
  }
}

}  // namespace
