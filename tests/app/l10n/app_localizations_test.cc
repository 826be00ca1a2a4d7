/*
 * Checks how a locale string becomes a set of texts and how those texts are formatted. A lookup
 * reduces the locale to its language and returns the matching AppLocalizations object, or throws
 * UnsupportedLocaleError; the delegate offers the same through isSupported and load.
 * resolveAppLanguage works one step earlier: it picks the first supported language from the user's
 * preferences and falls back to German, so its result can go into the lookup. The remaining cases
 * call messages on the returned objects to pin down plural forms and the way numbers and texts are
 * inserted.
 */
#include "l10n/app_localizations.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/l10n/app_localizations_lookup.h"
#include "platform/l10n/language.h"
#include "tests/support/scoped_env.h"

namespace orvanta {
namespace {

// Region, separator and encoding do not influence the choice: "en_GB.UTF-8" gives the English
// object, whose localeName is "en" and not "en_GB".
TEST(LookupAppLocalizations, LanguageClassByCanonicalLanguageCode) {
  struct Row {
    std::string locale;
    std::string localeName;
    std::string introTitle;
  };
  const std::vector<Row> rows = {
      {"de", "de", "Willkommen!"},       {"de_CH", "de", "Willkommen!"},
      {"de-AT", "de", "Willkommen!"},    {"en", "en", "Welcome!"},
      {"en_GB.UTF-8", "en", "Welcome!"},
  };
  for (const Row& row : rows) {
    std::unique_ptr<AppLocalizations> l10n = lookupAppLocalizations(row.locale);
    EXPECT_EQ(l10n->localeName(), row.localeName) << row.locale;
    EXPECT_EQ(l10n->intro_title(), row.introTitle) << row.locale;
  }
  // The cast checks the concrete class, which the name and text comparisons above cannot show.
  EXPECT_NE(dynamic_cast<AppLocalizationsPl*>(lookupAppLocalizations("pl_PL").get()), nullptr);
  EXPECT_NE(dynamic_cast<AppLocalizationsFr*>(lookupAppLocalizations("fr-CA").get()), nullptr);
  EXPECT_NE(dynamic_cast<AppLocalizationsNl*>(lookupAppLocalizations("nl").get()), nullptr);
}

TEST(LookupAppLocalizations, UnsupportedLocaleNamesTheLocale) {
  for (std::string locale : {"pt_BR", "ja", "iw", "C", ""}) {
    try {
      lookupAppLocalizations(locale);
      // Not fatal, so the remaining locales are still tried after one was wrongly accepted.
      ADD_FAILURE() << locale << " was accepted";
    } catch (const UnsupportedLocaleError& error) {
      // The locale is expected in quotes exactly as it was passed in. For the empty string this
      // looks for two adjacent quotes, so even that case stays recognisable in the message.
      EXPECT_NE(std::string(error.what()).find("\"" + locale + "\""), std::string::npos)
          << error.what();
    }
  }
}

TEST(AppLocalizationsDelegate, SupportsTheSevenLanguagesAndNeverReloads) {
  const auto& delegate = appLocalizationsDelegate();
  for (std::string locale : {"de", "en_US", "es", "fr_CA", "it", "nl_BE", "pl"}) {
    EXPECT_TRUE(delegate.isSupported(locale)) << locale;
  }
  for (std::string locale : {"pt_BR", "ja_JP", "he", "", "C"}) {
    EXPECT_FALSE(delegate.isSupported(locale)) << locale;
  }
  // The region is dropped on this path too: "it_IT" loads the object named "it".
  std::shared_ptr<const AppLocalizations> loaded = delegate.load("it_IT");
  EXPECT_EQ(loaded->localeName(), "it");
  EXPECT_FALSE(delegate.shouldReload(delegate));
  // isSupported is not a required first step, since load itself rejects an unsupported language.
  EXPECT_THROW(delegate.load("pt"), UnsupportedLocaleError);
}

// Unlike the lookup, a direct construction keeps the region. "de-ch" becomes "de_CH" through the
// underscore and the upper-case region, and "pl_PL.UTF-8" loses only its encoding.
TEST(AppLocalizations, ConstructorStoresTheCanonicalLocaleName) {
  EXPECT_EQ(AppLocalizationsDe().localeName(), "de");
  EXPECT_EQ(AppLocalizationsDe("de-ch").localeName(), "de_CH");
  EXPECT_EQ(AppLocalizationsPl("pl_PL.UTF-8").localeName(), "pl_PL");
}

TEST(ResolveAppLanguage, FromTheEnvironment) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> rows = {
      {"de_CH.UTF-8", "de"}, {"de_AT.UTF-8", "de"}, {"en_US.UTF-8", "en"},
      {"en_GB.UTF-8", "en"}, {"fr_CA.UTF-8", "fr"}, {"pt_BR.UTF-8", "de"},
      {"ja_JP.UTF-8", "de"}, {std::nullopt, "de"},  {"C.UTF-8", "de"},
  };
  for (const auto& [lang, expected] : rows) {
    // LANGUAGE, LC_ALL and LC_MESSAGES take precedence over LANG, so they are cleared first;
    // otherwise the settings of the machine running the test would decide the result.
    testsupport::ScopedEnv language("LANGUAGE", std::nullopt);
    testsupport::ScopedEnv all("LC_ALL", std::nullopt);
    testsupport::ScopedEnv messages("LC_MESSAGES", std::nullopt);
    testsupport::ScopedEnv langVariable("LANG", lang);
    std::vector<std::string> preferred = platform::l10n::systemPreferredLanguages();
    // Portuguese, Japanese, the C locale and an unset LANG all end in the German fallback.
    EXPECT_EQ(resolveAppLanguage(preferred), expected) << lang.value_or("(unset)");
  }
}

TEST(ResolveAppLanguage, FirstSupportedPreference) {
  // pt_BR and ja are skipped as unsupported, then nl_BE matches as "nl" before "en" is looked at.
  // The order of the list decides, not how exact a match is.
  testsupport::ScopedEnv language("LANGUAGE", "pt_BR:ja:nl_BE:en");
  EXPECT_EQ(resolveAppLanguage(platform::l10n::systemPreferredLanguages()), "nl");
}

// Counts 0, 1, 2, 5, 12, 22 and 1,000,000.
const std::vector<std::int64_t> kCounts = {0, 1, 2, 5, 12, 22, 1'000'000};

// Polish is the reason for this choice of counts: 2 and 22 take "projekty", while 12 takes
// "projektów" although it also ends in 2, as do 0 and 5.
TEST(PluralMessages, ProjectCountPerLanguage) {
  const std::map<std::string, std::vector<std::string>> expected = {
      {"de",
       {"0 Projekte", "1 Projekt", "2 Projekte", "5 Projekte", "12 Projekte", "22 Projekte",
        "1000000 Projekte"}},
      {"en",
       {"0 projects", "1 project", "2 projects", "5 projects", "12 projects", "22 projects",
        "1000000 projects"}},
      {"pl",
       {"0 projektów", "1 projekt", "2 projekty", "5 projektów", "12 projektów", "22 projekty",
        "1000000 projektów"}},
  };
  for (const auto& [language, texts] : expected) {
    std::unique_ptr<AppLocalizations> l10n = lookupAppLocalizations(language);
    for (std::size_t i = 0; i < kCounts.size(); ++i) {
      // The texts are matched to kCounts by position, so a count added there needs a text in each
      // language above.
      EXPECT_EQ(l10n->local_org_project_count(kCounts[i]), texts[i]) << language;
    }
  }
  EXPECT_EQ(lookupAppLocalizations("en")->local_org_project_count(7), "7 projects");
}

// Replaces the digits `from` in `text` by `to`.
std::string withCount(std::string text, const std::string& from, const std::string& to) {
  // Replaces the first occurrence only, and returns the text unchanged if the digits are missing.
  std::size_t at = text.find(from);
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

TEST(PluralMessages, FrenchZeroTakesTheOneForm) {
  std::unique_ptr<AppLocalizations> fr = lookupAppLocalizations("fr");
  std::string one = fr->local_org_project_count(1);
  // The expected text is the singular with its digit exchanged, so the case does not depend on the
  // French wording. For 2 the same exchange must not match, which proves that the plural is worded
  // differently.
  EXPECT_EQ(fr->local_org_project_count(0), withCount(one, "1", "0"));
  EXPECT_NE(fr->local_org_project_count(2), withCount(one, "1", "2"));
  // The token texts are English in every language; 0 minutes never reaches them.
  EXPECT_EQ(fr->local_token_remaining_days(1), "1 day left");
  EXPECT_EQ(fr->local_token_remaining_days(2), "2 days left");
}

// Plural rules for these languages have a separate category for a million. The catalogue has no
// text for it, so the text for 5 is expected with "5" exchanged for "1000000".
TEST(PluralMessages, MillionsUseTheOtherFormWhereNoManyFormExists) {
  for (std::string language : {"es", "it", "fr"}) {
    std::unique_ptr<AppLocalizations> l10n = lookupAppLocalizations(language);
    EXPECT_EQ(l10n->local_org_project_count(1'000'000),
              withCount(l10n->local_org_project_count(5), "5", "1000000"))
        << language;
  }
}

// 2 and 22 would take the few form in Polish, but these texts are English and know only one and
// other.
TEST(PluralMessages, PolishTokenTextsHaveNoFewForm) {
  std::unique_ptr<AppLocalizations> pl = lookupAppLocalizations("pl");
  EXPECT_EQ(pl->local_token_remaining_days(2), "2 days left");
  EXPECT_EQ(pl->local_token_remaining_hours(22), "22 hours left");
  EXPECT_EQ(pl->local_token_remaining_minutes(5), "5 minutes left");
  EXPECT_EQ(pl->local_token_remaining_minutes(1), "1 minute left");
}

// No grouping separators in either language: 1200 stays "1200" and does not become "1,200" or
// "1.200".
TEST(ParameterMessages, IntegersAsPlainDigits) {
  EXPECT_EQ(lookupAppLocalizations("en")->local_tool_check_progress(1200, 1500),
            "1200 of 1500 checked");
  EXPECT_EQ(lookupAppLocalizations("de")->local_tool_check_progress(1200, 1500),
            "1200 von 1500 geprüft");
  EXPECT_EQ(lookupAppLocalizations("en")->local_install_log_show(1234567),
            "Show installation log (1234567)");
  EXPECT_EQ(lookupAppLocalizations("de")->local_progress_percent(100), "100%");
}

TEST(ParameterMessages, TextsAndValuesInsertedUnchanged) {
  std::unique_ptr<AppLocalizations> de = lookupAppLocalizations("de");
  // Braces and quotes inside an argument are ordinary characters; "{b}" must not be taken for
  // another placeholder.
  EXPECT_EQ(de->local_dev_setup_project_filter_hint("A {b} \"c\""),
            "Empfohlene Tools für „A {b} \"c\"“:");
  EXPECT_EQ(de->local_settings_app_version_label("1.4.0-27"), "Version 1.4.0-27");
  // This parameter takes a number as well as a text.
  EXPECT_EQ(de->local_settings_app_version_label(3), "Version 3");
  EXPECT_EQ(lookupAppLocalizations("en")->local_token_valid_for("2 days left"),
            "Valid for: 2 days left");
  // The overview page passes the placeholder text itself and fills it in later.
  EXPECT_EQ(
      lookupAppLocalizations("en")->local_remote_overview_clone_in_progress_message("{project}"),
      "{project} is being cloned. The remote development session starts automatically "
      "afterwards.");
}

}  // namespace
}  // namespace orvanta
