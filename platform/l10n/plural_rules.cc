/*
 * Finds the plural category of a count with ICU and reduces it to a form the message defines.
 * pluralCategory takes the locale's rules and number formatter from a cache that rulesFor fills on
 * first use, formats the count, and maps the keyword ICU selects to the enum. The cache is shared
 * by all calls and takes no lock, so calls must not overlap on different threads.
 */
#include "platform/l10n/plural_rules.h"

#include <unicode/locid.h>
#include <unicode/numberformatter.h>
#include <unicode/plurrule.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace platform::l10n {
namespace {

struct LocaleRules {
  std::unique_ptr<icu::PluralRules> rules;
  // Turns a count into the decimal quantity the rules read, exact over the whole int64 range.
  icu::number::LocalizedNumberFormatter formatter;
};

const LocaleRules& rulesFor(std::string_view locale) {
  // std::less<> lets find() take the string_view without building a string. Map nodes stay in
  // place as entries are added, so the returned references stay valid. The key is the name as
  // spelled: "de_CH" and "de-CH" get an entry each.
  static std::map<std::string, LocaleRules, std::less<>> cache;
  if (auto it = cache.find(locale); it != cache.end()) return it->second;

  std::string name(locale);
  icu::Locale icuLocale = icu::Locale::createFromName(name.c_str());
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::PluralRules> rules(
      icu::PluralRules::forLocale(icuLocale, UPLURAL_TYPE_CARDINAL, status));
  // Throwing before the emplace keeps a failed locale out of the cache, so the next call tries it
  // again.
  if (U_FAILURE(status) || rules == nullptr) {
    throw std::runtime_error("No plural rules for locale \"" + name + "\": " + u_errorName(status));
  }
  LocaleRules entry{std::move(rules), icu::number::NumberFormatter::withLocale(icuLocale)};
  return cache.emplace(std::move(name), std::move(entry)).first->second;
}

PluralCategory categoryFromKeyword(const icu::UnicodeString& keyword) {
  if (keyword == u"zero") return PluralCategory::zero;
  if (keyword == u"one") return PluralCategory::one;
  if (keyword == u"two") return PluralCategory::two;
  if (keyword == u"few") return PluralCategory::few;
  if (keyword == u"many") return PluralCategory::many;
  return PluralCategory::other;
}

}  // namespace

PluralCategory pluralCategory(std::string_view locale, std::int64_t n) {
  const LocaleRules& entry = rulesFor(locale);
  UErrorCode status = U_ZERO_ERROR;
  icu::number::FormattedNumber number = entry.formatter.formatInt(n, status);
  icu::UnicodeString keyword = entry.rules->select(number, status);
  // One check covers both calls, since ICU functions do nothing when the status passed in already
  // holds a failure.
  if (U_FAILURE(status)) {
    throw std::runtime_error("Plural rules failed for locale \"" + std::string(locale) +
                             "\": " + u_errorName(status));
  }
  return categoryFromKeyword(keyword);
}

PluralForm choosePluralForm(std::string_view locale, std::int64_t n, PluralForms defined) {
  // Tested before the category, as some languages have no category one: in Japanese 1 is other,
  // yet a defined one form is used.
  if (n == 1 && defined.one) return PluralForm::one;
  switch (pluralCategory(locale, n)) {
    // Reached by counts besides 1 as well, such as 21 in Russian or 0 in French.
    case PluralCategory::one:
      return defined.one ? PluralForm::one : PluralForm::other;
    case PluralCategory::two:
    case PluralCategory::few:
      return defined.few ? PluralForm::few : PluralForm::other;
    case PluralCategory::many:
      return defined.many ? PluralForm::many : PluralForm::other;
    case PluralCategory::zero:
    case PluralCategory::other:
      break;
  }
  return PluralForm::other;
}

}  // namespace platform::l10n
