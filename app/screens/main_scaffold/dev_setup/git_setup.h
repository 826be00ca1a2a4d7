#pragma once

// The git setup dialog of the main window (folder-internal): the identity stored in the product's
// git configuration, the state of the git access token and how long it stays valid.

#include <chrono>
#include <memory>
#include <string>

#include "app/models/workspace_models.h"
#include "l10n/app_localizations.h"
#include "platform/async/timer.h"
#include "platform/ui/dialog.h"

namespace orvanta {

class AuthSessionService;
class DeveloperWorkspaceService;

namespace main_scaffold {

// The validity text of a token status at `now`: not stored, invalid, no expiry, else the time
// left ("Expired" once the expiry has passed).
std::string gitValidityLabel(const AppLocalizations& l10n, const GitConnectionStatus& status,
                             std::chrono::system_clock::time_point now);

// Whether the token box shows the success dot: a valid token whose expiry, when named, has not
// passed at `now`. A token the git host still accepts after its expiry shows the warning dot.
bool gitTokenLooksHealthy(const GitConnectionStatus& status,
                          std::chrono::system_clock::time_point now);

// Shows the stored identity, the token's state and its validity on `clock`. Opening reads only
// what is stored on this computer; "Check" asks the backend for this computer's token first. One
// check runs at a time. Close answers none.
class GitSetupDialog : public platform::ui::DialogSurface {
 public:
  GitSetupDialog(AuthSessionService* session, DeveloperWorkspaceService* workspace,
                 platform::Clock* clock);
  ~GitSetupDialog() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace main_scaffold
}  // namespace orvanta
