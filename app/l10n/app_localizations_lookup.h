#pragma once

// Obtaining the message catalogue for a locale.

#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "l10n/app_localizations.h"
#include "platform/l10n/localizations_delegate.h"

namespace orvanta {

// lookupAppLocalizations() was asked for a language the catalogue does not have.
class UnsupportedLocaleError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A new instance of the language class for the canonical language code of `locale` ("de_CH",
// "en-GB", "pl"); its locale name is that code. Throws UnsupportedLocaleError naming the locale for
// any other language.
std::unique_ptr<AppLocalizations> lookupAppLocalizations(std::string_view locale);

// The delegate through which a localization scope loads the catalogue: supports exactly the
// locales of the seven languages, loads at once through lookupAppLocalizations() and never asks for
// a reload of the same locale.
const platform::l10n::LocalizationsDelegate<AppLocalizations>& appLocalizationsDelegate();

// The language of the user interface: the first of the preferred languages that the catalogue
// supports, German when there is none.
std::string resolveAppLanguage(std::span<const std::string> preferredLanguages);

}  // namespace orvanta
