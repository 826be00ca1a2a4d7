#pragma once

// The start screen (route "/startup"): the launch body with a status line while the start-up
// bootstrap runs, then the hand-over to the main window ("/home") when a session exists, else to
// the sign-in screen ("/").

#include <gtkmm/box.h>

#include <chrono>
#include <optional>
#include <string>

#include "app/services/app_version_check_service.h"

#include "platform/async/future.h"
#include "platform/ui/mounted.h"

namespace orvanta {

class AuthSessionService;
class LocalClientLaunchBody;
struct AppUpdateFailureInfo;

class StartupScreen : public Gtk::Box {
 public:
  // The progress lines (fixed German texts, not in the catalogue), each shown by its step: the
  // first tool check starts, a tool is being checked, the git configuration starts, the workspace
  // self-update starts. Those steps join the bootstrap with their services. The sign-in steps have
  // no line of their own: while they run, the screen shows local_startup_preparing.
  static constexpr char kToolCheckLine[] = "Entwicklertools werden geprüft…";
  static constexpr char kGitConfigLine[] = "Git wird konfiguriert…";
  static constexpr char kSelfUpdateLine[] = "Orvanta App wird aktualisiert…";
  // "Prüfe <display name>…".
  static std::string checkingToolLine(const std::string& displayName);

  // Starts the bootstrap, without waiting for it, after the screen's first frame (afterFrame).
  StartupScreen();

  // The status line of the state (absent until a step set one).
  const std::optional<std::string>& statusLine() const { return statusLine_; }
  // The line the launch body shows: the status line, or local_startup_preparing.
  std::string shownStatusLine() const;

  // How long the snack bar of a failed earlier update shows.
  static constexpr std::chrono::seconds kPendingUpdateFailureDuration{10};
  // When the root navigator is there: the snack bar local_update_install_previous_failed with
  // the update-result log's path, for 10 s.
  static void showPendingUpdateFailureSnackBar(const AppUpdateFailureInfo& failure);

 private:
  // Each line replaces the one before; never cleared. Only while the screen is still shown.
  void setStatusLine(std::string line);
  static platform::Future<void> bootstrap(platform::ui::Mounted mounted, StartupScreen* screen);
  // The first-run preparation, when signed in and no usable tool-status cache exists.
  // The workspace-mode self-update of an available update with an installable asset: logged,
  // shown, installed without asking; a failure is logged and the bootstrap goes on.
  static platform::Future<void> installWorkspaceUpdate(platform::ui::Mounted mounted,
                                                       StartupScreen* screen,
                                                       std::string latestVersionLabel,
                                                       RemoteAppUpdateAsset asset);
  static platform::Future<void> prepareWorkspaceIfNeeded(platform::ui::Mounted mounted,
                                                         StartupScreen* screen,
                                                         AuthSessionService* session);

  std::optional<std::string> statusLine_;
  LocalClientLaunchBody* body_ = nullptr;
};

}  // namespace orvanta
