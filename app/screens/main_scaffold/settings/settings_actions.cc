// The settings section's actions.

#include <gtkmm/clipboard.h>

#include "app/core/di.h"
#include "app/core/logger.h"
#include "app/l10n/local_client_messages.h"
#include "app/models/json_fields.h"
#include "app/screens/failure_message.h"
#include "app/screens/main_scaffold/settings/settings_content_state.h"
#include "app/services/auth_session_service.h"
#include "app/ui/app_localizations_scope.h"
#include "app/utils/native_platform_shell.h"
#include "app/utils/orvanta_frontend_url.h"
#include "app/widgets/organization_switcher_dialog.h"
#include "app/widgets/update_available_dialog.h"
#include "platform/crash/stack_trace.h"
#include "platform/embedding_client/host_channels.h"
#include "platform/ui/dialog.h"
#include "platform/ui/messenger.h"
#include "platform/ui/navigator.h"

namespace orvanta::settings {

namespace ui = platform::ui;
using platform::Future;
using platform::ui::Mounted;

// Takes the mounted handle from the content widget and the two services from the registry. The
// coroutines below get a copy of that handle and test it after a wait before they touch the state
// again, so work still running when the section closes ends without using it.
SettingsContentState::SettingsContentState(SettingsContent& content, SettingsContentOptions options)
    : content_(content),
      options_(std::move(options)),
      mounted_(Mounted::of(content)),
      session_(&di.get<AuthSessionService>()),
      workspace_(&di.get<DeveloperWorkspaceService>()) {}

void SettingsContentState::changed() {
  // Without the handle's test, a late call would rebuild a widget that has gone.
  if (mounted_) content_.rebuild();
}

void SettingsContentState::showSnackBar(const std::string& text) {
  // An empty text shows nothing, so a caller may pass one on without testing it first. The same
  // goes for a content widget with no messenger above it.
  if (!mounted_ || text.empty()) return;
  ui::Messenger* messenger = ui::Messenger::of(content_);
  if (!messenger) return;
  ui::SnackBar bar;
  bar.text = text;
  messenger->showSnackBar(std::move(bar));
}

// The log entry is written in either case, while the snack bar appears only as long as the section
// is mounted. The user reads the catalogue's text for the error when there is one, else the
// general error message.
void SettingsContentState::reportFailure(const std::string& what, std::exception_ptr error) {
  QnLogger::error("[Settings] " + what, error, platform::crash::captureStackTrace());
  showSnackBar(catalogueFailureText(currentAppLocalizations(), error).value_or(errorMessage(error)));
}

std::optional<ProjectLaunchToolOption> SettingsContentState::selectedInstalledProjectLaunchTool()
    const {
  // Matches the stored id against the installed list. Nothing is returned while that list is
  // empty, or when the stored tool is not in it, so callers have to handle a default without an
  // installed tool.
  for (const ProjectLaunchToolOption& tool : installedTools) {
    if (tool.id == defaultToolId) return tool;
  }
  return std::nullopt;
}

namespace {

std::string storedDefaultToolId(DeveloperWorkspaceService& workspace) {
  std::string id = workspace.defaultProjectToolOption().id;
  return id.empty() ? std::string(DeveloperWorkspaceService::kDefaultProjectToolId) : id;
}

// A root that cannot be read becomes an empty string, so callers can show it or compare it without
// handling errors of their own.
std::string readWorkspaceRoot(DeveloperWorkspaceService& workspace) {
  try {
    return workspace.workspaceRoot();
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

void SettingsContentState::loadDependenciesOnce() {
  if (dependenciesLoaded) return;
  // Set before the load starts, so a further call begins no second load, whether the first is
  // still running or has failed.
  dependenciesLoaded = true;
  // These two reads need no wait, so the root and the tool id are there at once; the load started
  // below reads both again when it has succeeded.
  workspaceRoot = readWorkspaceRoot(*workspace_);
  defaultToolId = storedDefaultToolId(*workspace_);
  spawn(loadWorkspaceSettings());
}

// The pattern of the actions here: the member function hands the handle and the raw state pointer
// to a static coroutine, whose frame keeps its own copy of the handle and can so test it after the
// state has gone.
Future<void> SettingsContentState::loadWorkspaceSettings() {
  return runLoadWorkspaceSettings(mounted_, this);
}

Future<void> SettingsContentState::runLoadWorkspaceSettings(Mounted mounted,
                                                            SettingsContentState* self) {
  // Copied out of the state first, because the second service call comes after a wait and must not
  // go through `self`.
  DeveloperWorkspaceService* workspace = self->workspace_;
  std::vector<ProjectLaunchToolOption> tools;
  std::exception_ptr failure;
  try {
    // The reconciling runs before the list and before the stored id is read below, so the id shown
    // is the one that holds after it.
    co_await workspace->reconcileDefaultProjectToolWithInstalled();
    tools = co_await workspace->installedProjectLaunchTools();
  } catch (...) {
    // Kept rather than handled here, so that success and failure both pass the mounted test and
    // both end the loading state.
    failure = std::current_exception();
  }
  if (!mounted) co_return;
  self->loading = false;
  if (failure) {
    // After a failure the root, tool id and tool list keep the values they had; only the loading
    // state changes.
    self->changed();
    self->reportFailure("Loading the workspace settings failed", failure);
    co_return;
  }
  self->workspaceRoot = readWorkspaceRoot(*workspace);
  self->defaultToolId = storedDefaultToolId(*workspace);
  self->installedTools = std::move(tools);
  self->changed();
}

Future<void> SettingsContentState::editWorkspaceRoot() {
  return runEditWorkspaceRoot(mounted_, this);
}

Future<void> SettingsContentState::runEditWorkspaceRoot(Mounted mounted,
                                                        SettingsContentState* self) {
  const AppLocalizations& l10n = currentAppLocalizations();
  // The texts are fetched before the chooser opens, so the messages afterwards are in the language
  // that was current when the action began.
  const std::string prompt = l10n.local_settings_workspace_root_picker_prompt();
  const std::string chooserMissing = l10n.local_settings_workspace_root_picker_unavailable(
      NativePlatformShell::kDirectoryChooserProgram);
  const std::string updated = l10n.local_settings_workspace_root_updated();
  DeveloperWorkspaceService* workspace = self->workspace_;
  // Kept here, since the section may be gone when the chooser returns; its owner's callback does
  // nothing once the owner has gone too.
  std::function<void()> onChanged = self->options_.onWorkspaceRootChanged;
  DirectoryChoice choice = co_await NativePlatformShell::pickDirectory(self->workspaceRoot, prompt);
  if (choice.chooserMissing) {
    QnLogger::info(std::string("[Settings] The folder chooser ") +
                   NativePlatformShell::kDirectoryChooserProgram + " could not be started");
    if (mounted) self->showSnackBar(chooserMissing);
    co_return;
  }
  // A cancelled chooser gives no directory and ends up as an empty string, like a path of blanks
  // alone; both leave the stored root as it is.
  const std::string chosen = json_fields::trimmed(choice.directory.value_or(""));
  if (chosen.empty()) co_return;
  // Only the busy mark depends on the section. The chosen root is stored even when the section was
  // left while the chooser was open.
  if (mounted) {
    self->rootBusy = true;
    self->changed();
  }
  // Read directly before storing, as the value to compare with if storing fails.
  const std::string before = readWorkspaceRoot(*workspace);
  std::exception_ptr failure;
  try {
    co_await workspace->setWorkspaceRoot(chosen);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A refused root leaves the old one; one stored before git setup failed is in effect.
    const std::string after = readWorkspaceRoot(*workspace);
    // For example, with "/a" before and "/b" chosen, a failure that leaves "/b" stored still tells
    // the window, while one that leaves "/a" does not.
    if (after != before && onChanged) onChanged();
    if (mounted) {
      self->workspaceRoot = after;
      self->rootBusy = false;
      self->changed();
      self->reportFailure("Storing the workspace root failed", failure);
    } else {
      // `reportFailure` belongs to the state, which may be gone here, so the failure is logged
      // directly.
      QnLogger::error("[Settings] Storing the workspace root failed", failure);
    }
    co_return;
  }
  // Stored: the window follows the new root, also when the section was left meanwhile.
  if (onChanged) onChanged();
  if (!mounted) co_return;
  // Read back from the service instead of taking `chosen`, so the section shows the root the
  // service really holds.
  self->workspaceRoot = readWorkspaceRoot(*workspace);
  self->rootBusy = false;
  self->changed();
  self->showSnackBar(updated);
}

Future<void> SettingsContentState::copyWorkspaceRoot() {
  return runCopyWorkspaceRoot(mounted_, this);
}

Future<void> SettingsContentState::runCopyWorkspaceRoot(Mounted mounted,
                                                        SettingsContentState* self) {
  Gtk::Clipboard::get()->set_text(self->workspaceRoot);
  co_await platform::Future<void>::ready();
  if (mounted) self->showSnackBar(currentAppLocalizations().local_settings_workspace_root_copied());
}

Future<void> SettingsContentState::openWorkspaceRootInFileManager() {
  return runOpenWorkspaceRootInFileManager(mounted_, this);
}

Future<void> SettingsContentState::runOpenWorkspaceRootInFileManager(Mounted mounted,
                                                                     SettingsContentState* self) {
  const bool opened =
      co_await NativePlatformShell::openPathInFileManager(self->workspaceRoot, true);
  if (!opened && mounted) {
    self->showSnackBar(
        LocalClientMessages::workspaceRootOpenFailureMessage(currentAppLocalizations()));
  }
}

Future<void> SettingsContentState::selectDefaultProjectTool() {
  return runSelectDefaultProjectTool(mounted_, this);
}

Future<void> SettingsContentState::runSelectDefaultProjectTool(Mounted mounted,
                                                               SettingsContentState* self) {
  if (self->installedTools.empty()) co_return;
  std::optional<std::string> chosen = co_await self->showDefaultToolDialog();
  // The handle is tested first because the last comparison reads the state. A dismissed dialog or
  // the tool that is already the default stores nothing.
  if (!mounted || !chosen || *chosen == self->defaultToolId) co_return;
  DeveloperWorkspaceService* workspace = self->workspace_;
  try {
    co_await workspace->setDefaultProjectToolExecutable(*chosen);
    // Each wait needs its own test, since the section can close during either of them.
    if (!mounted) co_return;
    std::vector<ProjectLaunchToolOption> tools = co_await workspace->installedProjectLaunchTools();
    if (!mounted) co_return;
    self->defaultToolId = storedDefaultToolId(*workspace);
    self->installedTools = std::move(tools);
    self->changed();
  } catch (...) {
    if (mounted) self->reportFailure("Storing the default tool failed", std::current_exception());
  }
}

Future<void> SettingsContentState::openOrganizationSwitcher() {
  // A callback in the options replaces the dialog below entirely.
  if (options_.onOpenOrganizationSwitcher) return options_.onOpenOrganizationSwitcher();
  // The switch says its own failure; the refresh's is said here.
  SettingsContentState* self = this;
  return switchOrganizationByDialog(
      content_, session_, [self](std::string id) { return self->selectOrganization(std::move(id)); },
      [self](OrganizationSwitchFailure, std::exception_ptr failure) {
        self->reportFailure("Refreshing the organizations failed", failure);
      });
}

Future<void> SettingsContentState::selectOrganization(std::string organizationId) {
  return runSelectOrganization(mounted_, this, std::move(organizationId));
}

Future<void> SettingsContentState::runSelectOrganization(Mounted mounted,
                                                         SettingsContentState* self,
                                                         std::string organizationId) {
  // The failure is reported and ends here, so the returned future completes normally and whoever
  // waits for it sees no error.
  try {
    co_await self->session_->selectOrganization(organizationId);
  } catch (...) {
    if (mounted) self->reportFailure("Switching the organization failed", std::current_exception());
    co_return;
  }
  if (mounted) self->changed();
}

Future<void> SettingsContentState::editUserInBrowser() {
  return runEditUserInBrowser(mounted_, this);
}

Future<void> SettingsContentState::runEditUserInBrowser(Mounted mounted,
                                                        SettingsContentState* self) {
  ui::Navigator* navigator = ui::Navigator::of(self->content_);
  if (!navigator) co_return;
  const AppLocalizations& l10n = currentAppLocalizations();
  std::vector<ui::AlertAction> actions = {
      {l10n.orvanta_action_cancel(), ui::ButtonStyle::text, std::any(false),
       "settings-edit-user-cancel"},
      {l10n.local_action_open(), ui::ButtonStyle::filled, std::any(true),
       "settings-edit-user-open"},
  };
  const std::string title = l10n.local_settings_edit_user_title();
  const std::string body = l10n.local_settings_edit_user_body();
  // The dialog's future is made apart from the wait (no temporaries inside a co_await).
  Future<std::optional<bool>> shown = navigator->showDialog<bool>(
      [title, body, actions] { return ui::buildAlertDialog(title, body, actions); });
  std::optional<bool> answer = co_await shown;
  // Closing the dialog without a button gives no answer, which counts as Cancel; only Open, whose
  // value is true, goes on.
  if (!answer.value_or(false)) co_return;
  // The handle needs no test before this call, as `openLink` uses the state only after testing it
  // itself.
  co_await openLink(mounted, self, "account");
}

Future<void> SettingsContentState::openWiki() { return openLink(mounted_, this, "wiki"); }

Future<void> SettingsContentState::openWebPanel() { return openLink(mounted_, this, "web-panel"); }

namespace {

// The static links, each built once on first use; a build value that is missing fails each time.
const std::string& linkUri(const std::string& which) {
  static std::optional<std::string> account, wiki, webPanel;
  // Any name other than "account" and "wiki" means the web panel. A slot is filled only once its
  // address was built, so a throwing builder leaves it empty for the next call to try again.
  std::optional<std::string>& slot = which == "account" ? account
                                     : which == "wiki"  ? wiki
                                                        : webPanel;
  if (!slot) {
    slot = which == "account" ? OrvantaFrontendUrl::settingsUri()
           : which == "wiki"  ? OrvantaFrontendUrl::wikiUri()
                              : OrvantaFrontendUrl::baseUri();
  }
  return *slot;
}

}  // namespace

Future<void> SettingsContentState::openLink(Mounted mounted, SettingsContentState* self,
                                            std::string which) {
  std::string uri;
  try {
    uri = linkUri(which);
  } catch (const std::exception& error) {
    // A link without an address is only logged; the snack bar below is for an address that could
    // not be opened.
    QnLogger::info(std::string("[Settings] No address for the link: ") + error.what());
    co_return;
  }
  bool opened = false;
  try {
    opened = co_await platform::embedding::currentHostUrlOpener()(uri);
  } catch (...) {
    // An opener that throws is treated like one that answers false, so both lead to the same
    // message.
    opened = false;
  }
  if (opened || !mounted) co_return;
  const AppLocalizations& l10n = currentAppLocalizations();
  self->showSnackBar(which == "account" ? l10n.local_settings_account_open_failed()
                     : which == "wiki"  ? l10n.local_settings_wiki_open_failed()
                                        : l10n.local_settings_web_panel_open_failed());
}

void SettingsContentState::checkForUpdates() {
  // One check at a time.
  if (updateCheckBusy) return;
  // Set before the coroutine is started, so a second request is already refused while the first
  // check is pending.
  updateCheckBusy = true;
  changed();
  spawn(runCheckForUpdates(mounted_, this));
}

Future<void> SettingsContentState::runCheckForUpdates(Mounted mounted, SettingsContentState* self) {
  std::exception_ptr failure;
  try {
    AppVersionCheckService* versionCheck = &di.get<AppVersionCheckService>();
    std::optional<AppVersionCheckResult> result = co_await versionCheck->checkVersionStatus();
    // Its result in the version dialog; a check that found nothing says so in a snack bar.
    if (mounted) {
      if (result) {
        Future<void> shown = showVersionCheckResultDialog(self->content_, *result);
        // The check stays busy until the dialog's future completes, not just until the result has
        // arrived.
        co_await shown;
      } else {
        self->showSnackBar(currentAppLocalizations().local_version_check_failed());
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Busy ends in every case; an error goes on after that.
  if (mounted) {
    self->updateCheckBusy = false;
    self->changed();
  }
  if (failure) std::rethrow_exception(failure);
}

// The logout callback must be set in the options: unlike the one for the organization switcher, it
// is called without a test.
Future<void> SettingsContentState::logout() { return options_.onLogout(); }

}  // namespace orvanta::settings
