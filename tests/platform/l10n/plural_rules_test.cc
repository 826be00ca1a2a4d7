/*
 * Checks in two stages how a count selects the wording of a message. The first tests map a locale
 * and a count to a plural category; the later ones map that category to one of the forms a message
 * defines, with the other form as the fallback. The tables pair counts with expected results and
 * print locale and count on a mismatch, so a failing row can be found.
 */
#include "platform/l10n/plural_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using platform::l10n::choosePluralForm;
using platform::l10n::PluralCategory;
using platform::l10n::pluralCategory;
using platform::l10n::PluralForm;
using platform::l10n::PluralForms;

constexpr PluralCategory one = PluralCategory::one;
constexpr PluralCategory few = PluralCategory::few;
constexpr PluralCategory many = PluralCategory::many;
constexpr PluralCategory other = PluralCategory::other;

struct CategoryRow {
  std::string locale;
  // Categories of 0, 1, 2, 5, 12, 22 and 1,000,000.
  std::vector<PluralCategory> expected;
};

TEST(PluralCategory, CardinalRulesOfTheCatalogueLanguages) {
  const std::vector<std::int64_t> counts = {0, 1, 2, 5, 12, 22, 1'000'000};
  // Polish shows the most categories: 22 ends in 2 and is few, 12 is an exception and is many, and
  // 1,000,000 ends in 0 and is many. In Spanish, Italian and French, 1,000,000 is many because it
  // is a whole multiple of a million.
  const std::vector<CategoryRow> rows = {
      {"de", {other, one, other, other, other, other, other}},
      {"en", {other, one, other, other, other, other, other}},
      {"nl", {other, one, other, other, other, other, other}},
      {"es", {other, one, other, other, other, other, many}},
      {"it", {other, one, other, other, other, other, many}},
      {"fr", {one, one, other, other, other, other, many}},
      {"pl", {many, one, few, many, many, few, many}},
      // The country part of a locale does not change the rules.
      {"de_CH", {other, one, other, other, other, other, other}},
      {"fr-CA", {one, one, other, other, other, other, many}},
      {"pl_PL", {many, one, few, many, many, few, many}},
  };
  for (const CategoryRow& row : rows) {
    for (std::size_t i = 0; i < counts.size(); ++i) {
      EXPECT_EQ(pluralCategory(row.locale, counts[i]), row.expected[i])
          << row.locale << " " << counts[i];
    }
  }
}

TEST(PluralCategory, EdgeCasesOfPolishAndTheMillionRule) {
  struct Row {
    std::string locale;
    std::int64_t n;
    PluralCategory expected;
  };
  // Polish looks at the last two digits: 102 is few, but 112 ends in 12 and is many. Its one
  // category is for exactly 1, so 21 is many.
  const std::vector<Row> rows = {
      {"pl", 3, few},           {"pl", 4, few},           {"pl", 13, many},
      {"pl", 14, many},         {"pl", 21, many},         {"pl", 24, few},
      {"pl", 112, many},        {"pl", 102, few},         {"es", 2'000'000, many},
      {"es", 1'000'001, other}, {"it", 3'000'000, many},  {"fr", 1'000'002, other},
      {"en", 1'000'000, other}, {"es", INT64_MAX, other},  // no multiple of a million; exact beyond
                                                           // double precision
  };
  for (const Row& row : rows) {
    EXPECT_EQ(pluralCategory(row.locale, row.n), row.expected) << row.locale << " " << row.n;
  }
}

TEST(PluralCategory, LanguagesWithoutRulesGiveOther) {
  // Even a count of 1 gives other here, both for a language without a one category and for an
  // empty locale.
  EXPECT_EQ(pluralCategory("ja", 1), other);
  EXPECT_EQ(pluralCategory("", 1), other);
  EXPECT_EQ(pluralCategory("xx", 2), other);
}

TEST(ChoosePluralForm, ExactlyOneTakesTheOneFormFirst) {
  // Japanese has no one category, yet a message with a one form uses it for 1.
  EXPECT_EQ(choosePluralForm("ja", 1, {.one = true}), PluralForm::one);
  // Without a one form, the count of 1 falls back to the category, which is other for Japanese.
  EXPECT_EQ(choosePluralForm("ja", 1, {}), PluralForm::other);
  // The shortcut is for exactly 1: 0 goes by its category and leaves the defined one form unused.
  EXPECT_EQ(choosePluralForm("ja", 0, {.one = true}), PluralForm::other);
}

TEST(ChoosePluralForm, CategoryToForm) {
  struct Row {
    std::string locale;
    std::int64_t n;
    PluralForms defined;
    PluralForm expected;
  };
  // No flag is set for the other form: it is what remains when the form of the category is not
  // defined.
  const PluralForms oneOther{.one = true};
  const PluralForms all{.one = true, .few = true, .many = true};
  // A defined form is used just when the category asks for it: German 0 stays other with all forms
  // present. Spanish 1,000,000 is in the many category, so it takes the many form if there is one
  // and otherwise other.
  const std::vector<Row> rows = {
      {"fr", 0, oneOther, PluralForm::one},  // French 0 is in the one category
      {"fr", 0, {}, PluralForm::other},
      {"pl", 2, all, PluralForm::few},
      {"pl", 22, all, PluralForm::few},
      {"pl", 5, all, PluralForm::many},
      {"pl", 0, all, PluralForm::many},
      {"pl", 12, all, PluralForm::many},
      {"pl", 1, all, PluralForm::one},
      {"pl", 2, oneOther, PluralForm::other},  // no few form: other
      {"pl", 5, oneOther, PluralForm::other},  // no many form: other
      {"es", 1'000'000, oneOther, PluralForm::other},
      {"es", 1'000'000, all, PluralForm::many},
      {"de", 0, all, PluralForm::other},
      {"en", 7, all, PluralForm::other},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(choosePluralForm(row.locale, row.n, row.defined), row.expected)
        << row.locale << " " << row.n;
  }
}

}  // namespace
