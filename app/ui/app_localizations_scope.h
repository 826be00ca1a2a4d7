#pragma once

// The message catalogue of the language in use. The root view resolves the language from the
// system's preferred languages against the supported ones (German when none fits) and sets the
// catalogue here; views read it while they build.

#include <gtkmm/widget.h>

#include <memory>
#include <span>
#include <string>

#include "l10n/app_localizations.h"

namespace orvanta {

// The catalogue for `widget` (the one in use: there is one language per process).
const AppLocalizations& appLocalizationsOf(const Gtk::Widget& widget);
// The catalogue in use; before a root view set one, that of the system's preferred languages.
const AppLocalizations& currentAppLocalizations();
// Makes the catalogue of the first supported language of `preferredLanguages` (German when none
// is) the one in use, and returns it.
const AppLocalizations& useAppLocalizationsFor(std::span<const std::string> preferredLanguages);

}  // namespace orvanta
