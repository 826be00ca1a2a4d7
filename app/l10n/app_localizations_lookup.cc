#include "app/l10n/app_localizations_lookup.h"

#include "platform/l10n/language.h"

namespace orvanta {
namespace {

std::string supportedList() {
  std::string list;
  for (std::string_view code : AppLocalizations::supportedLocales) {
    list += (list.empty() ? "" : ", ") + std::string(code);
  }
  return list;
}

class AppLocalizationsDelegate final
    : public platform::l10n::LocalizationsDelegate<AppLocalizations> {
 public:
  bool isSupported(std::string_view locale) const override {
    std::string code = platform::l10n::canonicalLanguageCode(locale);
    for (std::string_view supported : AppLocalizations::supportedLocales) {
      if (code == supported) return true;
    }
    return false;
  }

  std::shared_ptr<const AppLocalizations> load(std::string_view locale) const override {
    return lookupAppLocalizations(locale);
  }

  bool shouldReload(const LocalizationsDelegate&) const override { return false; }
};

}  // namespace

std::unique_ptr<AppLocalizations> lookupAppLocalizations(std::string_view locale) {
  std::string code = platform::l10n::canonicalLanguageCode(locale);
  if (std::unique_ptr<AppLocalizations> localizations = createAppLocalizations(code)) {
    return localizations;
  }
  throw UnsupportedLocaleError("No message catalogue for the locale \"" + std::string(locale) +
                               "\"; the catalogue has " + supportedList() + ".");
}

const platform::l10n::LocalizationsDelegate<AppLocalizations>& appLocalizationsDelegate() {
  static const AppLocalizationsDelegate delegate;
  return delegate;
}

std::string resolveAppLanguage(std::span<const std::string> preferredLanguages) {
  return platform::l10n::resolveLanguage(preferredLanguages, AppLocalizations::supportedLocales);
}

}  // namespace orvanta
