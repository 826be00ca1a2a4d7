#pragma once

// The version dialog: the installed and the latest version, whether an update is available and,
// when one is, the download page in the browser or the app's self-update with its progress.
// Closing the dialog (also by a tap outside) during an update cancels it.

#include <gtkmm/widget.h>

#include <string>

#include "app/services/app_update_service.h"
#include "app/services/app_version_check_service.h"
#include "l10n/app_localizations.h"
#include "platform/async/future.h"

namespace orvanta {

// Opens the dialog for `result` over the navigator of `context`; completes when it closes.
platform::Future<void> showVersionCheckResultDialog(Gtk::Widget& context,
                                                    AppVersionCheckResult result);

// The dialog's text for an update's progress (a failure's own message is never shown).
std::string progressLabel(const AppLocalizations& l10n, const AppUpdateProgress& progress);

}  // namespace orvanta
