/*
 * Owns the single message catalogue of the process and hands out references to it. Setting a
 * language replaces the catalogue, and reading before one is set chooses it from the system's
 * languages.
 */
#include "app/ui/app_localizations_scope.h"

#include "app/l10n/app_localizations_lookup.h"
#include "platform/l10n/language.h"

namespace orvanta {

namespace {

std::unique_ptr<AppLocalizations>& inUse() {
  static std::unique_ptr<AppLocalizations> catalogue;
  return catalogue;
}

}  // namespace

const AppLocalizations& useAppLocalizationsFor(std::span<const std::string> preferredLanguages) {
  // The assignment destroys the previous catalogue, so references obtained earlier must not be
  // used after this call.
  inUse() = lookupAppLocalizations(resolveAppLanguage(preferredLanguages));
  return *inUse();
}

const AppLocalizations& currentAppLocalizations() {
  if (!inUse()) {
    const std::vector<std::string> languages = platform::l10n::systemPreferredLanguages();
    return useAppLocalizationsFor(languages);
  }
  return *inUse();
}

const AppLocalizations& appLocalizationsOf(const Gtk::Widget& /*widget*/) {
  return currentAppLocalizations();
}

}  // namespace orvanta
