#pragma once

// Plural choice for messages with a count, on the CLDR cardinal rules that ICU ships.

#include <cstdint>
#include <string_view>

namespace platform::l10n {

// The CLDR cardinal plural categories.
enum class PluralCategory { zero, one, two, few, many, other };

// The category of the integer `n` in the language of `locale` ("pl", "de_CH", "fr-CA"). A language
// without rules of its own (or an empty locale) gives the root rules, that is always other. The
// rules of each locale are loaded once and kept for the life of the process.
PluralCategory pluralCategory(std::string_view locale, std::int64_t n);

// The forms a plural message may define besides other, which every message has.
enum class PluralForm { one, few, many, other };
struct PluralForms {
  bool one = false;
  bool few = false;
  bool many = false;
};

// The form of a message with the forms `defined` for the count `n`: exactly 1 takes the one form
// when there is one; otherwise the category decides: one gives the one form, two and few the few
// form, many the many form, each when defined, and everything else the other form.
PluralForm choosePluralForm(std::string_view locale, std::int64_t n, PluralForms defined);

}  // namespace platform::l10n
