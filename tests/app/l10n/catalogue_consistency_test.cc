// Checks over every message of the generated catalogue in every language: nothing missing, the
// same parameters as English, the fixed texts fixed, and no text left untranslated.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/l10n/app_localizations_lookup.h"
#include "l10n/app_localizations.h"
#include "l10n/app_localizations_index.h"

namespace orvanta {
namespace {

// Keys with the same text in all seven languages.
const std::set<std::string_view> kSameInAllLanguages = {
    "local_progress_percent",
    "local_settings_about_build",
    "local_settings_about_version",
    "local_settings_app_version_label",
    "local_token_remaining_days",
    "local_token_remaining_hours",
    "local_token_remaining_minutes",
    "local_tool_extension_editor_antigravity",
    "local_tool_extension_editor_code_server",
    "local_tool_extension_editor_cursor",
    "local_tool_extension_editor_vscode",
    "local_tool_settings_version",
};

// Keys with a German text of their own and the English text in es, fr, it, nl and pl.
const std::set<std::string_view> kEnglishOutsideGerman = {
    "local_action_tool_settings_tooltip",
    "local_action_uninstall",
    "local_action_update",
    "local_cloud_remote_development_org_required_message",
    "local_cloud_remote_development_org_required_title",
    "local_install_cancel_confirm_action",
    "local_install_cancel_confirm_body",
    "local_install_cancel_confirm_title",
    "local_install_queue_enqueued_start",
    "local_install_queue_finished_failure_start",
    "local_install_queue_finished_success_start",
    "local_install_queue_status_starting",
    "local_missing_tools_clone_anyway",
    "local_missing_tools_clone_body",
    "local_missing_tools_install_action",
    "local_missing_tools_open_anyway",
    "local_remote_development_network_access_locked_hint",
    "local_section_ai_tools_apps",
    "local_section_ai_tools_terminal",
    "local_section_remote_development",
    "local_settings_about_environment",
    "local_settings_app_section",
    "local_settings_check_for_updates",
    "local_tool_extension_editors_section",
    "local_tool_extension_status_installed",
    "local_tool_extension_status_missing",
    "local_tool_extension_status_unavailable",
    "local_tool_hint_claude_desktop",
    "local_tool_hint_codex_desktop",
    "local_tool_hint_orv_cli",
    "local_tool_info_asdf_shell_path",
    "local_tool_info_orv_cli_shell_path",
    "local_tool_open_path_failed",
    "local_tool_settings_information_section",
    "local_tool_settings_install_path",
    "local_tool_status_cli_update_available",
    "local_tool_status_n_versions_installed",
    "local_tool_status_one_version_installed",
    "local_tool_uninstall_confirm_body",
    "local_tool_uninstall_confirm_title",
    "local_tool_uninstall_description",
    "local_tool_uninstall_queue_label",
    "local_update_available_download",
    "local_update_available_open_failed",
    "local_update_available_title",
    "local_update_install_button",
    "local_update_install_cancelled",
    "local_update_install_downloading",
    "local_update_install_failed",
    "local_update_install_previous_failed",
    "local_update_install_starting",
    "local_update_install_verifying",
    "local_version_check_failed",
    "local_version_check_latest_label",
    "local_version_check_local_label",
    "local_version_check_up_to_date_body",
    "local_version_check_up_to_date_title",
    "local_version_check_update_available_body",
    "local_version_check_update_download_only_body",
};

// Translations that are spelt as in English, checked by hand.
const std::map<std::string_view, std::set<std::string_view>> kSpeltAsInEnglish = {
    {"fr", {"local_docs_page_label", "local_section_actions"}},
};

// English is missing because it is the reference, and German because the checks below treat it
// separately.
const std::vector<std::string_view> kTranslatedLanguages = {"es", "fr", "it", "nl", "pl"};

// Counts at which no language takes a one form.
const std::vector<std::int64_t> kManyCounts = {2, 5, 12, 22, 1'000'000};

// The double brackets contain no braces, so a filled-in marker cannot be mistaken for a
// placeholder that was left over.
std::string marker(std::string_view name) { return "[[" + std::string(name) + "]]"; }
// Gives each position its own number, for example 918273 for the first parameter and 918274 for
// the second, so that two swapped or repeated integers show up.
std::int64_t integerMarker(std::size_t index) { return 918'273 + static_cast<std::int64_t>(index); }

// Arguments that show where each parameter lands in the text.
std::vector<AppMessageArgument> markerArguments(const AppMessage& message) {
  // Arguments are built in the order of message.parameters, which is the order render receives
  // them in. A message without parameters gets an empty list.
  std::vector<AppMessageArgument> arguments;
  for (std::size_t i = 0; i < message.parameters.size(); ++i) {
    if (message.parameters[i].type == AppMessageParameterType::integer) {
      arguments.emplace_back(integerMarker(i));
    } else {
      arguments.emplace_back(marker(message.parameters[i].name));
    }
  }
  return arguments;
}

// The texts of a message for the comparisons: the marker rendering, or for a plural message the
// texts of the counts 1, 2 and 5.
std::vector<std::string> probe(const AppMessage& message, const AppLocalizations& l10n) {
  // The three counts reach the different Polish forms: 1 is one, 2 is few and 5 is many. A plural
  // message is rendered with the count as its sole argument.
  if (message.kind == AppMessageKind::plural) {
    std::vector<std::string> texts;
    for (std::int64_t n : {1, 2, 5}) {
      std::vector<AppMessageArgument> count = {AppMessageArgument(n)};
      texts.push_back(message.render(l10n, count));
    }
    return texts;
  }
  std::vector<AppMessageArgument> arguments = markerArguments(message);
  // A single text, returned as a list so that callers can compare plural and other messages in the
  // same way.
  return {message.render(l10n, arguments)};
}

// Holds one localization object per supported language for the tests to render from. GoogleTest
// makes a new fixture for each test, so SetUp fills the map anew every time.
class CatalogueConsistency : public testing::Test {
 protected:
  void SetUp() override {
    for (std::string_view code : AppLocalizations::supportedLocales) {
      languages_[std::string(code)] = lookupAppLocalizations(code);
    }
  }
  // at() throws for a code that is not in supportedLocales, so a mistyped language fails the test
  // and does not add an empty entry to the map.
  const AppLocalizations& language(std::string_view code) {
    return *languages_.at(std::string(code));
  }

  std::map<std::string, std::unique_ptr<AppLocalizations>> languages_;
};

// The kinds add up to the total: 349 + 48 + 5 = 402. Adding or removing a message means changing
// the total and the number of its kind.
TEST_F(CatalogueConsistency, HasEveryMessageKind) {
  std::map<AppMessageKind, int> kinds;
  // operator[] starts a new kind at zero, so counting needs no setup.
  for (const AppMessage& message : appMessages()) ++kinds[message.kind];
  EXPECT_EQ(appMessages().size(), 402u);
  EXPECT_EQ(kinds[AppMessageKind::plain], 349);
  EXPECT_EQ(kinds[AppMessageKind::parameters], 48);
  EXPECT_EQ(kinds[AppMessageKind::plural], 5);
  // A key that was renamed or removed in the catalogue would simply stop matching in the tests
  // below. Looking up the entries of both lists here makes such a leftover visible.
  for (std::string_view key : kSameInAllLanguages) {
    EXPECT_TRUE(std::any_of(appMessages().begin(), appMessages().end(),
                            [&](const AppMessage& message) { return message.key == key; }))
        << key;
  }
  for (std::string_view key : kEnglishOutsideGerman) {
    EXPECT_TRUE(std::any_of(appMessages().begin(), appMessages().end(),
                            [&](const AppMessage& message) { return message.key == key; }))
        << key;
  }
}

// Covers English as well, since languages_ holds all supported locales.
TEST_F(CatalogueConsistency, EveryLanguageHasEveryTextWithTheEnglishPlaceholders) {
  for (const auto& [code, l10n] : languages_) {
    for (const AppMessage& message : appMessages()) {
      for (const std::string& text : probe(message, *l10n)) {
        EXPECT_FALSE(text.empty()) << code << " " << message.key;
        // The markers bring no braces of their own, so a brace in the rendered text comes from the
        // message, such as a misspelt placeholder that was not filled in.
        EXPECT_EQ(text.find_first_of("{}"), std::string::npos)
            << code << " " << message.key << ": " << text;
      }
      if (message.kind == AppMessageKind::parameters) {
        // Messages of this kind yield exactly one text, so front() is the whole result.
        std::string text = probe(message, *l10n).front();
        for (std::size_t i = 0; i < message.parameters.size(); ++i) {
          // Must build the expected value just as markerArguments does. If a translation drops its
          // second parameter and that is an integer, 918274 is missing from the text.
          std::string expected = message.parameters[i].type == AppMessageParameterType::integer
                                     ? std::to_string(integerMarker(i))
                                     : marker(message.parameters[i].name);
          EXPECT_NE(text.find(expected), std::string::npos)
              << code << " " << message.key << " lacks {" << message.parameters[i].name
              << "}: " << text;
        }
      }
      if (message.kind == AppMessageKind::plural) {
        // The count 1 is left out because a singular may be worded without a digit. From 2 on the
        // number itself has to appear, for 1'000'000 as "1000000" without separators.
        for (std::int64_t n : kManyCounts) {
          std::vector<AppMessageArgument> count = {AppMessageArgument(n)};
          std::string text = message.render(*l10n, count);
          EXPECT_NE(text.find(std::to_string(n)), std::string::npos)
              << code << " " << message.key << " " << n << ": " << text;
        }
      }
    }
  }
}

// Enforces both lists of fixed texts: a translation added for one of these keys fails here until
// the key is taken off its list.
TEST_F(CatalogueConsistency, FixedTextsAreTheSameInEveryLanguage) {
  for (const AppMessage& message : appMessages()) {
    std::vector<std::string> english = probe(message, language("en"));
    if (kSameInAllLanguages.contains(message.key)) {
      for (const auto& [code, l10n] : languages_) {
        EXPECT_EQ(probe(message, *l10n), english) << code << " " << message.key;
      }
    }
    if (kEnglishOutsideGerman.contains(message.key)) {
      // The German probe has to differ from the English one. For a plural message one differing
      // text among the three is enough, because whole lists are compared.
      EXPECT_NE(probe(message, language("de")), english) << "de " << message.key;
      for (std::string_view code : kTranslatedLanguages) {
        EXPECT_EQ(probe(message, language(code)), english) << code << " " << message.key;
      }
    }
  }
}

// The counterpart of the fixed-text check: a key on neither list needs its own wording in the five
// translated languages.
TEST_F(CatalogueConsistency, NoTextIsLeftInEnglish) {
  for (const AppMessage& message : appMessages()) {
    // These keys are meant to equal English in some or all languages, and the test above already
    // covers them.
    if (kSameInAllLanguages.contains(message.key) || kEnglishOutsideGerman.contains(message.key)) {
      continue;
    }
    std::vector<std::string> english = probe(message, language("en"));
    // Equal German and English texts end the check for this key, so the other five languages are
    // not compared either.
    if (probe(message, language("de")) == english) continue;  // the same word in German too
    for (std::string_view code : kTranslatedLanguages) {
      // An exception counts for its own language only. The two French keys are skipped for "fr"
      // but still have to differ from English in es, it, nl and pl.
      auto spelt = kSpeltAsInEnglish.find(code);
      if (spelt != kSpeltAsInEnglish.end() && spelt->second.contains(message.key)) continue;
      EXPECT_NE(probe(message, language(code)), english)
          << code << " " << message.key << " is still English: " << english.front();
    }
  }
}

TEST_F(CatalogueConsistency, HandCheckedCognatesAreStillCognates) {
  // An entry of kSpeltAsInEnglish that no longer matches English would hide nothing; drop it.
  for (const auto& [code, keys] : kSpeltAsInEnglish) {
    for (std::string_view key : keys) {
      // Looked up by key, because the exception list stores names and probe needs the message
      // itself.
      auto message = std::find_if(appMessages().begin(), appMessages().end(),
                                  [&](const AppMessage& m) { return m.key == key; });
      // Fatal, since the next line dereferences the iterator and must not do so at the end of the
      // catalogue.
      ASSERT_NE(message, appMessages().end()) << key;
      // Once a translation gets its own spelling this fails, and the entry has to leave the list
      // so that the key is checked normally again.
      EXPECT_EQ(probe(*message, language(code)), probe(*message, language("en"))) << code << key;
    }
  }
}

}  // namespace
}  // namespace orvanta
