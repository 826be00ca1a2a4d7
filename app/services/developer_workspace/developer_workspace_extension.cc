// The editor extension on the facade: the install and removal sessions, the install step that an
// editor's installation ends with, and the status of the tool "orvanta-extension". The work
// itself is the extension manager's (orvanta_extension_service).

#include <exception>
#include <utility>

#include "app/core/di.h"
#include "app/core/logger.h"
#include "app/models/developer_tool_labels.h"
#include "app/models/json_fields.h"
#include "app/services/remote_development/code_server_controller_service.h"
#include "app/services/developer_workspace/developer_workspace_service.h"
#include "app/utils/require_env.h"

namespace orvanta {
namespace {

namespace labels = developer_tool_labels;

// Installs, removes and reports on the editor extension by driving OrvantaExtensionService. The
// install and removal sessions work alike: a sink is created, its stream goes to the caller, and a
// spawned coroutine sends running lines, then one final success or failure event, then closes. An
// editor's own installation instead uses installOrvantaExtensionWithProgress, which returns the
// manager's result lines unless a replacement is set. inspectOrvantaExtension folds the findings
// of all editors into one tool status, where an available update takes precedence over the number
// of editors that have the extension.
constexpr char kExtensionToolName[] = "Orvanta Extension";
// Must match the id in the catalogue and in relatedExecutablesForInstall, as statuses are found
// and replaced by it.
constexpr char kExtensionToolId[] = "orvanta-extension";
constexpr char kExtensionInstallHint[] =
    "VS-Code-Extension für VS Code, Cursor, Antigravity und Code-Server (Projekt-Workflows, "
    "Services starten)";
constexpr char kInstallLabel[] = "Extension installieren";
constexpr char kUpdateLabel[] = "Extension aktualisieren";
constexpr char kNoEditorFound[] =
    "Kein unterstützter Editor (VS Code, Cursor, Antigravity, Code-Server) gefunden.";
// The removal session recognises failed editors by this word in the manager's result lines, so it
// has to follow the wording used there.
constexpr char kFailureWord[] = "fehlgeschlagen";

ToolInstallProgress progressEvent(std::string message, DeveloperToolInstallState state) {
  ToolInstallProgress event;
  event.message = std::move(message);
  event.state = state;
  return event;
}

// Plain substring search that respects case.
bool contains(const std::string& text, const char* word) {
  return text.find(word) != std::string::npos;
}

// The session's sink as a progress callback: every line a running event.
OrvantaExtensionService::ProgressCallback runningLines(
    platform::StreamController<ToolInstallProgress> sink) {
  // The callback keeps its own copy of the controller, so it stays usable however long the manager
  // holds on to it.
  return [sink](const std::string& line) {
    sink.add(progressEvent(line, DeveloperToolInstallState::running));
  };
}

// "code=missing|/usr/bin/code;cursor=installed|/usr/bin/cursor;antigravity=unavailable;…".
std::string extensionEditorsMetadata(const std::vector<EditorExtensionStatus>& statuses) {
  std::string joined;
  for (const EditorExtensionStatus& status : statuses) {
    std::string entry = status.editorId + "=";
    // cliFound is tested first, so an editor without its command-line tool reads "unavailable"
    // whatever extensionInstalled says.
    entry += !status.cliFound ? "unavailable" : status.extensionInstalled ? "installed" : "missing";
    std::string path = json_fields::trimmed(status.cliPath.value_or(""));
    // A missing or blank path drops the bar as well, which leaves just "antigravity=unavailable".
    if (!path.empty()) entry += "|" + path;
    // The separator goes in before every entry but the first, so the text never ends in a
    // semicolon.
    if (!joined.empty()) joined += ";";
    joined += entry;
  }
  return joined;
}

// The fields that are the same for every outcome; inspectOrvantaExtension fills in the version
// label, the installed flag and the info text on each of its paths.
DeveloperToolStatus extensionToolStatus() {
  DeveloperToolStatus status;
  status.name = kExtensionToolName;
  status.executable = kExtensionToolId;
  status.category = DeveloperToolCategory::ide;
  status.installHint = kExtensionInstallHint;
  status.required = false;
  status.installLabel = kInstallLabel;
  return status;
}

}  // namespace

platform::Future<std::optional<std::string>>
DeveloperWorkspaceService::resolveCodeServerExtensionsDirectory() {
  // The folder every code-server instance of the controller shares; without a controller,
  // code-server keeps its own default folder.
  std::optional<std::string> folder;
  if (di.isRegistered<CodeServerControllerService>()) {
    // A controller that raises is treated like a missing one: the reason is logged and the result
    // stays empty, so the caller sees no exception from it.
    try {
      folder = di.get<CodeServerControllerService>().sharedExtensionsDirectoryPath();
    } catch (const std::exception& error) {
      QnLogger::info(std::string("[DeveloperWorkspace] no shared code-server extensions folder: ") +
                     error.what());
    }
  }
  // Not a coroutine: the folder is looked up during the call, and the future is already complete
  // when it is returned.
  return platform::Future<std::optional<std::string>>::ready(std::move(folder));
}

// Builds a manager for the given editors. Its environment and resolver lambdas hold the service
// pointer, so the manager must not be used after the service is gone.
std::shared_ptr<OrvantaExtensionService> DeveloperWorkspaceService::createExtensionService(
    std::vector<std::string> editors) {
  OrvantaExtensionEnvironment environment;
  environment.variable = [this](const std::string& name) { return environmentValue(name); };
  environment.childEnvironment = [this] { return childEnvironment(); };
  environment.rootPrefix = rootPrefix_;
  // code-server's install first stops every instance the controller runs (when there is one).
  environment.stopCodeServers = [] {
    // Looked up at each call and not when the manager is built, so a controller registered later
    // is still stopped.
    if (!di.isRegistered<CodeServerControllerService>()) return platform::Future<void>::ready();
    return di.get<CodeServerControllerService>().stopAllLocal();
  };
  OrvantaExtensionService::SharedExtensionsDirectoryResolver resolver = [this] {
    return resolveCodeServerExtensionsDirectory();
  };
  // An unset environment string is passed on as an empty one.
  return std::make_shared<OrvantaExtensionService>(optionalEnvString().value_or(""),
                                                   std::move(editors), std::move(resolver),
                                                   std::move(environment), extensionOptions_);
}

ToolInstallSession DeveloperWorkspaceService::installOrvantaExtension(bool reinstall) {
  platform::StreamController<ToolInstallProgress> sink;
  ToolInstallSession session;
  // Taken before the coroutine is spawned, so the session already has its stream when the first
  // event is sent.
  session.stream = sink.stream();
  platform::spawn(runExtensionInstallSession(sink, reinstall));
  return session;
}

platform::Future<void> DeveloperWorkspaceService::runExtensionInstallSession(
    platform::StreamController<ToolInstallProgress> sink, bool reinstall) {
  // Declared outside the try block so that success, failure and exception all leave through the
  // same final add and close.
  ToolInstallProgress last;
  try {
    sink.add(progressEvent(
        reinstall ? "Installiere Orvanta-Extension erneut in VS Code, Cursor, Antigravity und "
                    "Code-Server..."
                  : "Installiere Orvanta-Extension in VS Code, Cursor, Antigravity und "
                    "Code-Server...",
        DeveloperToolInstallState::running));
    OrvantaExtensionService::ProgressCallback onProgress = runningLines(sink);
    // The manager reports its progress through the callback while it works; the returned lines are
    // used only to judge the result.
    std::vector<std::string> lines =
        co_await extensionService_->installInAvailableEditors(std::nullopt, reinstall, onProgress);
    const bool failed = extensionResultsFailed(lines);
    if (lines.empty()) {
      // No result lines means no editor was handled, which counts as a failure and is decided
      // before the failed flag is looked at.
      last = progressEvent(kNoEditorFound, DeveloperToolInstallState::failure);
    } else if (!failed) {
      last = progressEvent("Extension-Installation abgeschlossen.",
                            DeveloperToolInstallState::success);
    } else {
      last = progressEvent("Extension konnte nicht in allen Editoren installiert werden.",
                            DeveloperToolInstallState::failure);
    }
  } catch (...) {
    // The coroutine was spawned and nobody awaits it, so an exception has to be turned into an
    // event here for the user to learn of it.
    last = progressEvent(
        "Extension-Installation fehlgeschlagen (" + errorMessage(std::current_exception()) + ")",
        DeveloperToolInstallState::failure);
  }
  // The final event must go in before the close, since listeners learn the outcome from it.
  sink.add(std::move(last));
  sink.close();
}

ToolInstallSession DeveloperWorkspaceService::uninstallOrvantaExtension() {
  // A replacement session, when set, takes over completely, and no sink or coroutine is created
  // here.
  if (installSessions_.uninstallOrvantaExtension) return installSessions_.uninstallOrvantaExtension();
  platform::StreamController<ToolInstallProgress> sink;
  ToolInstallSession session;
  session.stream = sink.stream();
  platform::spawn(runExtensionRemovalSession(sink));
  return session;
}

platform::Future<void> DeveloperWorkspaceService::runExtensionRemovalSession(
    platform::StreamController<ToolInstallProgress> sink) {
  ToolInstallProgress last;
  try {
    sink.add(progressEvent(
        "Entferne Orvanta-Extension aus VS Code, Cursor, Antigravity und Code-Server...",
        DeveloperToolInstallState::running));
    OrvantaExtensionService::ProgressCallback onProgress = runningLines(sink);
    std::vector<std::string> lines =
        co_await extensionService_->uninstallFromAvailableEditors(onProgress);
    size_t failures = 0;
    bool removedOrAbsent = false;
    for (const std::string& line : lines) {
      // Each line counts at most once, however often the word occurs in it.
      if (contains(line, kFailureWord)) ++failures;
      // "nicht installiert" counts as well, because an editor that never had the extension is
      // already in the wanted state.
      removedOrAbsent =
          removedOrAbsent || contains(line, "entfernt") || contains(line, "nicht installiert");
    }
    // Lines of editors whose tool is missing are progress only, so they count neither way; one
    // editor that could not let go of the extension makes the removal a failure.
    if (lines.empty()) {
      // This case has to come first: with no lines, the next test would compare 0 with 0 and
      // report that every editor failed.
      last = progressEvent(kNoEditorFound, DeveloperToolInstallState::failure);
    } else if (failures == lines.size()) {
      last = progressEvent("Extension konnte in keinem Editor entfernt werden.",
                            DeveloperToolInstallState::failure);
    } else if (failures > 0) {
      // Reached with some but not all lines failed, for example 1 of 3.
      last = progressEvent("Extension konnte nicht aus allen Editoren entfernt werden.",
                            DeveloperToolInstallState::failure);
    } else {
      // No line failed, yet success also needs at least one line that says the extension was
      // removed or absent. Two lines with neither wording end as a failure.
      last = progressEvent("Extension-Deinstallation abgeschlossen.",
                            removedOrAbsent ? DeveloperToolInstallState::success
                                            : DeveloperToolInstallState::failure);
    }
  } catch (...) {
    last = progressEvent(
        "Extension-Deinstallation fehlgeschlagen (" + errorMessage(std::current_exception()) + ")",
        DeveloperToolInstallState::failure);
  }
  sink.add(std::move(last));
  sink.close();
}

namespace {

// The session's sink as a progress callback that goes quiet once the session is cancelled.
OrvantaExtensionService::ProgressCallback linesUnlessCancelled(
    ScriptLineCallback onLine, std::function<bool()> shouldCancel) {
  // An empty shouldCancel means the run cannot be cancelled; it is tested first because calling an
  // empty std::function throws. Cancelling only silences the lines and does not stop the manager.
  return [onLine, shouldCancel](const std::string& line) {
    if (shouldCancel && shouldCancel()) return;
    onLine(line);
  };
}

}  // namespace

platform::Future<std::vector<std::string>>
DeveloperWorkspaceService::installOrvantaExtensionWithProgress(
    ScriptLineCallback onLine, std::vector<std::string> editors,
    std::function<bool()> shouldCancel) {
  if (installSessions_.installOrvantaExtension) {
    // The replacement gets all three arguments, including the cancel check that the normal path
    // uses only to mute its lines.
    co_return co_await installSessions_.installOrvantaExtension(
        std::move(onLine), std::move(editors), std::move(shouldCancel));
  }
  // A fresh manager for exactly these editors, forced: the editor was just installed or updated.
  std::shared_ptr<OrvantaExtensionService> manager = createExtensionService(std::move(editors));
  OrvantaExtensionService::ProgressCallback onProgress =
      linesUnlessCancelled(std::move(onLine), std::move(shouldCancel));
  // The shared pointer lives in this coroutine until the await is over, so the manager outlasts
  // its own work.
  std::vector<std::string> lines =
      co_await manager->installInAvailableEditors(std::nullopt, true, onProgress);
  // Returned without a verdict; it is for the caller to decide whether the lines mean a failure.
  co_return lines;
}

platform::Future<DeveloperToolStatus> DeveloperWorkspaceService::inspectOrvantaExtension() {
  // Awaited before the inspection, so the editor statuses are read after any migration and not in
  // the middle of it.
  co_await extensionService_->migrateLegacyCodeServerExtensionIfNeeded();
  std::vector<EditorExtensionStatus> editors =
      co_await extensionService_->inspectEditorExtensionStatuses();

  DeveloperToolStatus status = extensionToolStatus();
  std::string editorsMetadata = extensionEditorsMetadata(editors);
  // The key is left out entirely when there is nothing to list.
  if (!editorsMetadata.empty()) {
    status.metadata[developer_tool_metadata::kExtensionEditors] = editorsMetadata;
  }
  size_t found = 0;
  size_t withExtension = 0;
  for (const EditorExtensionStatus& editor : editors) {
    // Editors without a command-line tool count in neither number, so a later "1/2" speaks only of
    // editors that were found.
    if (!editor.cliFound) continue;
    ++found;
    if (editor.extensionInstalled) ++withExtension;
  }

  // Returns before the version lookup and the update check, since without an editor there is
  // nothing to install into. The install action is switched off for the same reason.
  if (found == 0) {
    status.versionLabel = std::string(labels::kExtensionNoEditors);
    status.installed = false;
    status.installEnabled = false;
    status.infoText =
        "Installiert die Orvanta-Extension in VS Code, Cursor, Antigravity und Code-Server. "
        "Mindestens ein Editor muss installiert sein.";
    co_return status;
  }

  // The highest version across the editors is what the update check compares, so one up-to-date
  // editor can stand for others that lag behind.
  std::optional<std::string> highest =
      co_await extensionService_->getHighestInstalledExtensionVersion();
  // The check logs its own failures and then reports no update.
  std::optional<VscodePluginVersionCheckResult> update =
      co_await vscodePluginVersionCheck_->checkForUpdate(highest);
  status.installEnabled = true;
  // Handled before the counts are looked at, so an outdated extension reads as an update even when
  // every editor has it.
  if (update) {
    status.installLabel = kUpdateLabel;
    status.versionLabel =
        "Update verfügbar (" + update->localVersion + " → " + update->remoteVersion + ")";
    // Set to false although the extension may be present; together with needsAttention and the
    // changed label it presents the tool as one to update.
    status.installed = false;
    status.needsAttention = true;
    status.infoText =
        "Eine neuere Version der Orvanta-Extension ist verfügbar. Die Installation aktualisiert "
        "die Extension in allen verfügbaren Editoren (VS Code, Cursor, Antigravity, Code-Server).";
    // Starts from the existing metadata so that the editor list entered above is kept beside the
    // three update keys.
    DeveloperToolMetadata metadata = status.metadata;
    metadata[developer_tool_metadata::kExtensionUpdate] = "true";
    metadata[developer_tool_metadata::kExtensionLocalVersion] = update->localVersion;
    metadata[developer_tool_metadata::kExtensionRemoteVersion] = update->remoteVersion;
    status.metadata = std::move(metadata);
    co_return status;
  }
  const char* updateOrInstallInfo =
      "Installiert oder aktualisiert die Orvanta-Extension in allen verfügbaren Editoren (VS "
      "Code, Cursor, Antigravity, Code-Server).";
  // At least one editor was found at this point, so this test cannot hold through 0 equalling 0.
  // With 3 editors found, 3 extensions read as installed, 0 as not installed, and 1 or 2 as
  // partial.
  if (withExtension == found) {
    status.versionLabel = std::string(labels::kExtensionInAllEditors);
    // The version is added only when one is known, so the label never ends in an empty "(v)".
    if (highest && !highest->empty()) status.versionLabel += " (v" + *highest + ")";
    status.installed = true;
    status.infoText = updateOrInstallInfo;
  } else if (withExtension == 0) {
    status.versionLabel = std::string(labels::kNotInstalled);
    status.installed = false;
    status.infoText = "Installiert die Orvanta-Extension in VS Code, Cursor, Antigravity und "
                      "Code-Server.";
  } else {
    // The closing bracket is added here, so the label constant has to bring the opening one. One
    // of three editors appends "1/3)".
    status.versionLabel = std::string(labels::kPartiallyInstalledOpening) +
                          std::to_string(withExtension) + "/" + std::to_string(found) + ")";
    status.installed = false;
    status.needsAttention = true;
    status.infoText = updateOrInstallInfo;
  }
  co_return status;
}

}  // namespace orvanta
