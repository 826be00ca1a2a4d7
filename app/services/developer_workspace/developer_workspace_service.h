#pragma once

// DeveloperWorkspaceService: the one service through which the app touches the developer's
// computer. One instance per process, built and initialised at start-up and only then registered.
// Its families of methods each live in a source file of their own in this folder:
//
//   developer_workspace_service.cc     construction, initialize, workspace root, runtime flag
//   developer_workspace_process.cc     executable lookup, probes, output decoding, path helpers
//   developer_workspace_tools.cc       presence of tools, the tool-status cache
//   developer_workspace_catalog.cc     the tool catalogue
//   developer_workspace_tool_probes.cc  the inspectors of the catalogue's tools
//   developer_workspace_git_config.cc  the product git config file, the pre-commit hook and the
//                                      include block in ~/.gitconfig
//   developer_workspace_git.cc         the stored git identity, the identity session, the
//                                      automatic git configuration
//   developer_workspace_git_token.cc   the git host's configuration, its access token and git's
//                                      credentials, the token check
//   developer_workspace_snapshot.cc    the snapshot of the local projects, last-opened times
//   developer_workspace_launch.cc      the tools that open a project, the default tool
//   developer_workspace_check.cc       the streamed tool check and the tool-status refreshes
//                                      (tool_check_run.h runs the streamed check)
//   developer_workspace_install.cc     install and removal sessions (tool_install_session_runner),
//                                      the step resolver and the per-tool steps (with
//                                      developer_workspace_linuxbrew, _asdf_steps, _orv_cli and
//                                      _uninstall)
//   developer_workspace_script.cc      the script runner, elevated steps, ending a step's processes
//   developer_workspace_extension.cc   the editor extension: install and removal sessions, its
//                                      tool status (the manager itself: orvanta_extension_service)
//   developer_workspace_clone.cc       cloning a project (the run: project_clone_session)
//
// Everything runs on the main loop; the service must outlive the calls it starts (the registry
// keeps it for the life of the process).

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/auth_models.h"
#include "app/models/developer_tool_models.h"
#include "app/models/tool_check_models.h"
#include "app/models/workspace_models.h"
#include "app/services/orv_cli_version_check_service.h"
#include "app/services/developer_workspace/install_step.h"
#include "app/services/developer_workspace/tool_check_entry.h"
#include "app/services/linux_privileged_shell_service.h"
#include "app/models/install_progress_models.h"
#include "app/services/developer_workspace/orvanta_extension_service.h"
#include "app/services/vscode_plugin_version_check_service.h"
#include "platform/async/future.h"
#include "platform/async/stream.h"
#include "platform/async/timer.h"
#include "platform/http/client/client.h"
#include "platform/process/command.h"

namespace platform::store {
class SettingsStore;
}  // namespace platform::store

namespace orvanta {

class AppLocalizations;
class AuthSessionService;
class EditorTrustSettingsService;

// One of the fixed tools that open a project: label, tool id (also its executable's name), icon.
struct ProjectLaunchToolOption {
  std::string label;
  std::string id;
  std::string iconAssetPath;

  bool operator==(const ProjectLaunchToolOption&) const = default;
};

// Variables by name.
using ProcessEnvironment = std::map<std::string, std::string>;

// What the service is built on. The defaults are the real ones; tests replace what they must.
struct DeveloperWorkspaceOptions {
  static constexpr std::chrono::milliseconds kDefaultProbeTimeout{15'000};

  // The settings store; the registry's when null. Must outlive the service.
  platform::store::SettingsStore* settings = nullptr;
  // The account session, asked for at its first use (so that building the service builds no
  // session); the registry's when empty.
  std::function<AuthSessionService&()> session;
  // The time of the last-opened records and the tool-status cache; the system clock when null.
  platform::Clock* clock = nullptr;
  // How long a probe of a tool may run before it is killed.
  std::chrono::milliseconds probeTimeout = kDefaultProbeTimeout;
  // The environment the helpers read (HOME, PATH, GOPATH, …) and hand to the programs they start,
  // in place of this process's own; none: this process's, read at each use.
  std::optional<ProcessEnvironment> environment;
  // Put in front of every fixed absolute path the helpers look at ("/usr/bin/git" becomes
  // rootPrefix + "/usr/bin/git"); empty in the app.
  std::string rootPrefix;
  // The clone repositories of a project (its components come from them); the session's
  // fetchProjectCloneRepositories when empty.
  std::function<platform::Future<ProjectCloneRepositoriesPayload>(std::string projectId)>
      cloneRepositories;
  // Asked by the orv inspector whether a newer orv is published; one of the service's own when
  // null.
  std::shared_ptr<OrvCliVersionCheckService> orvCliVersionCheck;

  // Tool checks: the tool catalogue for an expected git identity, in place of the built-in one;
  // empty in the app.
  std::function<std::vector<ToolCheckEntry>(std::optional<GitIdentity> expectedIdentity)>
      toolCatalog;
  // Install and removal sessions: the kill grace of a cancelled step, stand-ins for tests.
  InstallSessionOptions installSessions;

  // --- Editor extension ---
  // The extension manager's places and time-outs; its manifest address is also the version
  // check's. The service's environment and root prefix apply to the manager as well.
  OrvantaExtensionOptions extension;

  // --- Git setup ---
  static constexpr std::chrono::milliseconds kDefaultGitHostRequestTimeout{15'000};
  // The client of the git host's configuration, the token preparation and the token check.
  platform::http::Client http;
  // Limit of each of those requests. Past it the configuration falls back to the build value;
  // the token preparation and check fail as unreachable.
  std::chrono::milliseconds gitHostRequestTimeout = kDefaultGitHostRequestTimeout;
  // --- Install steps ---
  // The third-party addresses of the installation steps; the build settings when absent.
  std::optional<ThirdPartyInstallAddresses> thirdPartyAddresses;
};

// A tool status list as the service keeps it: shared by every reader, never changed in place (a
// change is a new list). Null: no list.
using ToolStatusList = std::shared_ptr<const std::vector<DeveloperToolStatus>>;

class DeveloperWorkspaceService {
 public:
  // Settings keys.
  static constexpr char kWorkspaceRootKey[] = "orvanta_workspace_root";
  static constexpr char kDefaultProjectToolKey[] = "orvanta_default_project_tool";
  static constexpr char kProjectLastOpenedKeyPrefix[] = "orvanta_project_last_opened_";
  static constexpr char kToolStatusCacheKey[] = "orvanta_tool_status_cache";

  static constexpr char kDefaultProjectToolId[] = "cursor";
  // The tools that open a project, in their fixed order.
  static const std::vector<ProjectLaunchToolOption>& projectLaunchTools();

  explicit DeveloperWorkspaceService(DeveloperWorkspaceOptions options = {});
  DeveloperWorkspaceService(const DeveloperWorkspaceService&) = delete;
  DeveloperWorkspaceService& operator=(const DeveloperWorkspaceService&) = delete;

  // Once, before the service is registered: the stored default tool and workspace root, then the
  // default tool checked against the installed ones and, once the product git config file
  // exists, the git hook and include block refreshed. A stored root that git setup cannot take
  // is logged and the suggestion used for this run; a refresh that fails is logged and kept as
  // the git setup's problem (shown with git's status) and never stops the start. Other errors
  // reach the caller.
  platform::Future<void> initialize();

  // Workspace root. The stored override, else the suggestion of the runtime mode; computed at
  // each read, never creates a folder. Throws when the home folder is unknown.
  std::string workspaceRoot() const;
  // <home>/Documents/orvanta.
  std::string suggestedWorkspaceRoot() const;
  // <home>/workspace.
  std::string workspaceModeSuggestedRoot() const;
  // Trimmed; blank, or the suggestion of the mode in effect, clears the override and its key.
  // Yields true. A root git setup cannot take (workspaceRootProblem), or one the settings store
  // refuses, fails before anything changes: the root in effect and the stored one stay.
  platform::Future<bool> setWorkspaceRoot(std::string root);
  // Workspace mode: the stored root, or <home>/workspace stored and created. Local mode: nothing
  // (the settings are neither read nor written). A stored root git setup cannot take counts as
  // none for this run (it is logged, not rewritten).
  platform::Future<void> ensureWorkspaceDefaults();
  // Why the include block of git setup cannot name `root` (a line break, NUL, or text that is
  // not UTF-8), as the text to show; none when it can.
  static std::optional<std::string> workspaceRootProblem(const std::string& root);
  // Set only once ensureWorkspaceDefaults has found the app in workspace mode.
  bool isWorkspaceRuntimeFlagSet() const { return workspaceRuntime_; }

  // Snapshot.
  platform::Future<DeveloperWorkspaceSnapshot> loadSnapshot(
      std::optional<UserOrganization> organization, std::vector<UserProject> projects,
      std::optional<GitIdentity> expectedGitIdentity = std::nullopt,
      std::optional<DeveloperWorkspaceSnapshot> reuseToolsFrom = std::nullopt);
  // The last-opened time of each id that has a readable one.
  platform::Future<std::map<std::string, std::chrono::system_clock::time_point>>
  loadProjectLastOpenedMap(std::vector<std::string> projectIds);
  // Whether `project` must be cloned before it is opened or its code-server starts: the snapshot
  // found it so (no folder, none of its repositories, or not each repository of its list: a
  // clone cut off part-way, which the clone completes), or its folder is gone since.
  static bool projectNeedsClone(const WorkspaceProject& project);

  // Launch tools and the default tool.
  platform::Future<std::vector<ProjectLaunchToolOption>> installedProjectLaunchTools();
  ProjectLaunchToolOption defaultProjectToolOption() const;
  platform::Future<void> reconcileDefaultProjectToolWithInstalled();
  platform::Future<void> setDefaultProjectToolExecutable(std::string toolId);
  // Starts the tool on the project folder, detached (it outlives the app and is not waited for).
  // True once it was started; false when it cannot be found or started.
  platform::Future<bool> launchToolForProject(std::string toolId, std::string projectPath);
  platform::Future<void> markProjectOpened(std::string projectId);

  // The editors' trust settings under the service's home folder.
  EditorTrustSettingsService editorTrustSettings() const;

  // asdf: the installed versions of a plugin, and of the tool a status describes (by its
  // metadata "manager" and "pluginName").
  platform::Future<std::vector<std::string>> loadAsdfPluginVersions(std::string pluginName);
  platform::Future<std::vector<std::string>> loadManagedToolVersions(DeveloperToolStatus status);

  // Tool-status cache. The store is read at most once per process; from then on the list in
  // memory is the truth, and a persist replaces it and the stored copy in one step.
  platform::Future<ToolStatusList> loadPersistedToolStatuses();
  platform::Future<bool> hasPersistedToolStatuses();
  platform::Future<void> persistToolStatuses(std::vector<DeveloperToolStatus> statuses);
  // The list with every entry of `fresh`'s executable replaced by `fresh`, persisted.
  platform::Future<std::vector<DeveloperToolStatus>> persistWithReplacedTool(
      std::vector<DeveloperToolStatus> statuses, DeveloperToolStatus fresh);
  const std::optional<std::chrono::system_clock::time_point>& toolStatusesSavedAt() const {
    return toolStatusesSavedAt_;
  }

 private:
  friend class DeveloperWorkspaceServiceTestPeer;

  // Environment and paths.
  std::optional<std::string> environmentValue(const std::string& name) const;
  // The changes to this process's environment that give a child the service's environment.
  std::map<std::string, std::optional<std::string>> childEnvironment() const;
  std::string fixedPath(std::string_view absolute) const;
  platform::store::SettingsStore& settings() const { return *settings_; }
  AuthSessionService& session() const;

  // Process helpers and executable lookup.
  platform::Future<std::optional<std::string>> resolveExecutable(std::string name) const;
  std::optional<std::string> resolveExecutableNow(const std::string& name) const;
  platform::Future<bool> commandExists(std::string toolId) const;
  platform::Future<std::optional<std::string>> runCommand(std::string nameOrPath,
                                                          std::vector<std::string> arguments);
  // Runs `command` for at most the probe time-out (then kills its group); its decoded standard
  // output when it exits with 0, else none.
  platform::Future<std::optional<std::string>> runBoundedCommand(
      platform::process::Command command);
  std::vector<std::string> knownExecutableCandidates(const std::string& toolId) const;
  std::vector<std::string> unixBrewBinDirectories() const;
  static std::string normalizeExecutablePath(std::string_view text);
  static std::vector<std::string> parseExecutableLookupOutput(
      const std::optional<std::string>& output);
  static std::optional<std::string> pickPreferredGitExecutable(
      const std::vector<std::string>& paths);
  static std::string decodeProcessOutput(const std::optional<std::string>& output);
  static std::string decodeProcessOutput(const std::vector<unsigned char>& output);
  static std::string decodeProcessOutputRaw(const std::optional<std::string>& output);
  static std::string decodeProcessOutputRaw(const std::vector<unsigned char>& output);
  static std::string decodeOutputBytes(std::string_view bytes);
  // The home folder of the service's environment: HOME when it is absolute, else the user's
  // passwd entry; none when neither gives one.
  std::optional<std::string> homeDirectory() const;
  std::string requireHomeDirectory() const;
  static std::string joinAll(const std::vector<std::string>& parts);
  static std::string basename(std::string_view path);
  static std::string relativePath(std::string_view base, std::string_view path);

  // The least of the tool engine these families need.
  platform::Future<bool> toolIsInstalled(std::string toolId) const;
  platform::Future<bool> chromeIsInstalled() const;
  static std::vector<DeveloperToolStatus> applyMacOsInstallPrerequisites(
      std::vector<DeveloperToolStatus> statuses);
  platform::Future<std::vector<DeveloperToolStatus>> inspectTools(
      std::optional<GitIdentity> expectedIdentity);
  ToolStatusList readToolStatusCache();

  // Tool catalogue and inspectors.
  // The tool catalogue, built anew per call (Linux: the Unix entries); only the git entry uses
  // the expected identity.
  std::vector<ToolCheckEntry> toolCheckEntries(std::optional<GitIdentity> expectedIdentity);
  // The twelve entries of git, Homebrew, asdf, orv, the seven asdf plugins and Docker, then the
  // shared ones, then the Android SDK.
  std::vector<ToolCheckEntry> unixToolCheckEntries(std::optional<GitIdentity> expectedIdentity);
  // Chrome, the AI tools, the editors and the editor extension.
  std::vector<ToolCheckEntry> sharedToolCheckEntries();
  // The generic inspector: presence, path and (unless the id skips it) a "--version" probe.
  platform::Future<DeveloperToolStatus> inspectTool(std::string name, std::string toolId,
                                                    DeveloperToolCategory category,
                                                    std::string installLabel, std::string hint,
                                                    bool required);
  platform::Future<DeveloperToolStatus> inspectDesktopApp(std::string toolId, std::string hint,
                                                          std::string installLabel,
                                                          std::string name);
  platform::Future<DeveloperToolStatus> inspectGitTool(std::optional<GitIdentity> expectedIdentity);
  platform::Future<DeveloperToolStatus> inspectOrvCli();
  platform::Future<DeveloperToolStatus> inspectCodeServer();
  platform::Future<DeveloperToolStatus> inspectChrome();
  platform::Future<DeveloperToolStatus> inspectDocker();
  platform::Future<DeveloperToolStatus> inspectAndroidSdk();
  platform::Future<std::optional<std::string>> resolveToolPath(std::string toolId) const;
  static bool skipsCliVersionProbe(std::string_view toolId);
  static bool isDesktopAppExecutable(std::string_view toolId);
  // The first line of a probe's output, trimmed; "Installiert" for no output or an empty line.
  static std::string probeVersionLabel(const std::optional<std::string>& output);
  platform::Future<std::optional<std::string>> readOrvCliVersionOutput();
  // The dotted version (with an optional build number) of orv's first output line, else that
  // whole line; none for a blank output.
  static std::optional<std::string> parseOrvCliVersion(const std::optional<std::string>& output);
  // Whether a start-up file of the login shell puts orv's folder on PATH.
  platform::Future<bool> orvCliDefaultShellPathIsConfigured();
  platform::Future<std::optional<std::string>> readCodeServerVersionOutput();
  // The line of code-server's version output that begins with its version, trimmed (a first run
  // in a new home logs the configuration file it wrote before it); the probe label rule when no
  // line does.
  static std::string codeServerVersionLabel(const std::optional<std::string>& output);
  platform::Future<bool> codeServerIsInstalled() const;
  platform::Future<std::optional<std::string>> resolveChromePath() const;
  platform::Future<std::optional<std::string>> resolveDesktopAppPath(std::string toolId) const;
  // Android SDK. Folder tests that fail with a file system error throw.
  std::optional<std::string> resolveAndroidSdkHome() const;
  std::vector<std::string> androidSdkHomeCandidates() const;
  static std::optional<std::string> findAndroidAdbPath(const std::string& home);
  static std::optional<std::string> findAndroidSdkmanagerPath(const std::string& home);
  static bool androidSdkHasPlatform(const std::string& home);
  // Applied to every status before a list is kept; unchanged on Linux.
  static DeveloperToolStatus normalizeToolCatalog(DeveloperToolStatus status);

  // asdf. One probe per built catalogue, shared by its plugin entries: the first entry that runs
  // starts it, the others await the same result.
  struct AsdfProbe {
    bool hasAsdf = false;
    std::vector<std::string> plugins;  // names, no duplicates, in the order found
  };
  using AsdfProbeSlot = std::shared_ptr<std::optional<platform::Future<AsdfProbe>>>;
  platform::Future<DeveloperToolStatus> inspectAsdf();
  platform::Future<bool> asdfDefaultShellPathIsConfigured();
  // The user's login shell: SHELL, else the passwd entry's (as the start-up file scripts take it).
  std::string loginShellPath() const;
  // Whether one of the login shell's start-up files (below the home folder, in the order the
  // shell reads them) has a text that `holds`; files that cannot be read are skipped.
  bool loginShellStartupFileHolds(const std::function<bool(std::string_view)>& holds) const;
  platform::Future<AsdfProbe> probeAsdf();
  // The status of one plugin entry of the catalogue that owns `probe`.
  platform::Future<DeveloperToolStatus> inspectAsdfPluginEntry(AsdfProbeSlot probe,
                                                               std::string name,
                                                               std::string pluginName,
                                                               std::string hint);
  platform::Future<DeveloperToolStatus> inspectAsdfPlugin(bool hasAsdf, std::string hint,
                                                          std::vector<std::string> plugins,
                                                          std::string name,
                                                          std::string pluginName);

  // asdf: plugin names, runs of asdf, and the other version managers (fvm, hvm, nvm).
  friend class DeveloperWorkspaceAsdfTestPeer;
  // `asdf plugin list`, else the plugin folders on disk.
  platform::Future<std::vector<std::string>> loadInstalledAsdfPluginNames();
  // The direct entries of <data>/plugins that are folders or links (see asdfDataDirectory).
  std::vector<std::string> loadInstalledAsdfPluginNamesFromDisk() const;
  static std::vector<std::string> parseAsdfPluginNames(const std::optional<std::string>& output);
  static std::string parseAsdfPluginLine(std::string_view line);
  static std::vector<std::string> parseAsdfPluginVersions(const std::optional<std::string>& output);
  // ASDF_DATA_DIR when set and not empty, else <home>/.asdf; none without a home folder.
  std::optional<std::string> asdfDataDirectory() const;
  // Directly, and when that yields nothing through bash; the decoded output or none.
  platform::Future<std::optional<std::string>> runAsdfCommand(std::vector<std::string> arguments);
  platform::Future<std::optional<std::string>> runAsdfCommandDirect(
      std::vector<std::string> arguments);
  platform::Future<std::optional<std::string>> runAsdfCommandViaLoginShell(
      std::vector<std::string> arguments);
  // The service's environment with asdf's data folder and asdf's folders first on PATH.
  ProcessEnvironment asdfProcessEnvironment(const std::string& asdfPath) const;
  platform::Future<std::vector<std::string>> loadFvmInstalledVersions();
  platform::Future<std::vector<std::string>> loadHvmInstalledVersions();
  platform::Future<std::vector<std::string>> loadNvmInstalledVersions();
  static std::vector<std::string> parseFvmInstalledVersions(const std::optional<std::string>& output);
  static std::vector<std::string> parseHvmInstalledVersions(const std::optional<std::string>& output);
  static std::vector<std::string> parseNvmInstalledVersions(const std::optional<std::string>& output);
  static std::optional<std::string> normalizeNodeVersionString(std::string_view text);

  // Snapshot steps.
  // The component requests of one load that failed; the load logs them once, when it ends.
  struct ComponentFailures {
    std::size_t count = 0;
    std::string firstProjectId;
    std::string firstCause;
  };
  platform::Future<bool> isWorkspaceRuntime() const;
  // `failures` collects a failed component request for the load; none: it is logged at once.
  platform::Future<WorkspaceProject> buildProject(
      std::optional<std::chrono::system_clock::time_point> lastOpenedAt,
      std::string organizationSlug, UserProject project, std::string workspaceRoot,
      std::shared_ptr<ComponentFailures> failures = nullptr);
  static std::vector<WorkspaceRepository> inspectRepositories(bool exists,
                                                              const std::string& projectFolder);
  static std::vector<std::string> findWorkspaceRepositoryDirectories(
      const std::string& projectFolder);
  static WorkspaceRepository inspectRepository(std::string folder);
  // The project's repository list from the backend; none where it could not be had.
  platform::Future<std::optional<ProjectCloneRepositoriesPayload>> loadProjectRepositoryList(
      std::string projectId, std::shared_ptr<ComponentFailures> failures);
  // The components of the list (entries of source "component" with a name).
  static std::vector<ProjectComponentDescriptor> projectComponents(
      const ProjectCloneRepositoriesPayload& payload);
  // Whether a repository of the list that the clone would fetch is no git repository in
  // `projectFolder` (a clone that was cut off or failed part-way).
  static bool lacksListedRepository(const ProjectCloneRepositoriesPayload& payload,
                                    const std::string& projectFolder,
                                    const std::string& organizationSlug,
                                    const std::string& projectSlug);
  static void sortProjects(std::vector<WorkspaceProject>& projects);

  // Launch steps.
  platform::Future<bool> launchDesktopAppForProject(std::string toolId, std::string projectPath);

  // Local date-time, ISO 8601 without a zone: milliseconds, or microseconds when not zero.
  static std::string formatLocalDateTime(std::chrono::system_clock::time_point time);

  platform::store::SettingsStore* settings_;
  std::function<AuthSessionService&()> sessionLookup_;
  platform::Clock& clock_;
  std::chrono::milliseconds probeTimeout_;
  std::optional<ProcessEnvironment> environment_;
  std::string rootPrefix_;
  std::function<platform::Future<ProjectCloneRepositoriesPayload>(std::string)>
      cloneRepositories_;
  std::shared_ptr<OrvCliVersionCheckService> orvCliVersionCheck_;

  // The stored root when git setup can take it; a refused one is logged.
  std::optional<std::string> usableStoredWorkspaceRoot() const;

  // Fields of the service (the extension manager, the two version checks and the git host's
  // configuration join with their families).
  std::optional<std::string> workspaceRootOverride_;
  std::optional<std::string> defaultProjectTool_;
  ToolStatusList toolStatuses_;
  bool toolStatusesConsulted_ = false;
  std::optional<std::chrono::system_clock::time_point> toolStatusesSavedAt_;
  bool workspaceRuntime_ = false;

  // ---- Tool check run and status refresh (developer_workspace_check.cc) ----
  // Each ends by keeping and writing the new status list (persistToolStatuses). The refreshes
  // patch the service's current list (the snapshot's when it has none), so that a refresh on an
  // older snapshot keeps what a newer check found, and return a snapshot with that list and the
  // given snapshot's root and projects.
 public:
  // The streamed full check (three inspectors at a time) for the expected git identity. It starts
  // at the call; the stream buffers its events until it is listened to.
  platform::Stream<ToolCheckProgress> inspectToolsWithProgress(
      std::optional<GitIdentity> expectedIdentity);
  // Every tool re-inspected (inspectTools).
  platform::Future<DeveloperWorkspaceSnapshot> refreshToolStatuses(
      DeveloperWorkspaceSnapshot snapshot, std::optional<GitIdentity> expectedIdentity);
  // The catalogue's first entry for the tool id re-inspected; an id the catalogue lacks gives the
  // snapshot itself and writes nothing. An inspector error reaches the caller.
  platform::Future<DeveloperWorkspaceSnapshot> refreshSingleToolStatus(
      DeveloperWorkspaceSnapshot snapshot, std::string toolId,
      std::optional<GitIdentity> expectedIdentity);
  // The tools an installation of the tool id can have changed (relatedExecutablesForInstall),
  // re-inspected one after another. An inspector error reaches the caller; nothing is written.
  platform::Future<DeveloperWorkspaceSnapshot> refreshRelatedToolStatuses(
      DeveloperWorkspaceSnapshot snapshot, std::string toolId,
      std::optional<GitIdentity> expectedIdentity);
  // Git re-inspected against the expected identity.
  platform::Future<DeveloperWorkspaceSnapshot> refreshGitToolStatus(
      DeveloperWorkspaceSnapshot snapshot, std::optional<GitIdentity> expectedIdentity);

 private:
  // The catalogue of the options, else the built-in one.
  std::vector<ToolCheckEntry> catalogFor(std::optional<GitIdentity> expectedIdentity);
  // The snapshot with the status put in: every status of its tool id replaced in place, or the
  // status appended when there is none.
  platform::Future<DeveloperWorkspaceSnapshot> snapshotWithPatchedTool(
      DeveloperWorkspaceSnapshot snapshot, DeveloperToolStatus status);
  // The same for several statuses, in their order.
  platform::Future<DeveloperWorkspaceSnapshot> snapshotWithPatchedTools(
      DeveloperWorkspaceSnapshot snapshot, std::vector<DeveloperToolStatus> statuses);

  std::function<std::vector<ToolCheckEntry>(std::optional<GitIdentity>)> toolCatalog_;
  // ---- Install and removal sessions, the script runner and elevated steps ----
  // (developer_workspace_install.cc, developer_workspace_script.cc, tool_install_session_runner.cc)
 public:
  // Installs the tool: a session that starts at once, runs the tool's steps one after another
  // and ends with one success, failure or cancelled event. requestCancel is always there.
  ToolInstallSession installTool(std::string toolId);
  // Removes the tool likewise; "orvanta-extension" gives uninstallOrvantaExtension's session.
  ToolInstallSession uninstallTool(std::string toolId);
 private:
  friend class ToolInstallSessionRunner;
  friend class InstallSessionsTestPeer;

  // Ends a step's processes: SIGTERM to its process group now, SIGKILL after the kill grace
  // unless it has been reaped by then (never a signal to a reaped pid). Returns at once.
  void killProcessTree(const platform::process::Process& process) const;
  // Runs "/bin/bash" "-c" with the Homebrew environment line, an empty line and `script`, in the
  // service's environment. Each output line goes to `onLine` unchanged; standard input is a pipe
  // closed once `onProcessStarted` returned (which may write to it first). Yields the exit code
  // once the output has been read to its end; raises when bash cannot be started.
  platform::Future<int> runShellScript(std::string script, ScriptLineCallback onLine,
                                       ScriptProcessStartedCallback onProcessStarted);
  // How a script meant to run as root ended: its exit code once it ran; when it could not run,
  // 1 without administrator rights and LinuxPrivilegedShellService::kRefusedExitCode when the
  // password was not confirmed (the runner has said which in a line).
  struct AsRootOutcome {
    int exitCode = 0;
    bool ran = false;
  };
  // Runs `script` as root: through passwordless sudo (root's bash reads it from the temporary
  // file of LinuxPrivilegedShellService, so a command of it that reads its input cannot take the
  // rest), else through pkexec after the line that asks for the password, else the line
  // `withoutRights`. pkexec's own refusal (before the script ran) sends the line that the
  // password was not confirmed.
  platform::Future<AsRootOutcome> runAsRoot(std::string script, std::string withoutRights,
                                            ScriptLineCallback onLine,
                                            ScriptProcessStartedCallback onProcessStarted);
  // Runs the installation step `label` as root (runAsRoot); without administrator rights the
  // line names the step. Yields the outcome's exit code.
  platform::Future<int> runLinuxPrivilegedInstallStep(std::string label, std::string script,
                                                      ScriptLineCallback onLine,
                                                      ScriptProcessStartedCallback onProcessStarted);
  // The routine behind the step "Homebrew sicherstellen".
  platform::Future<int> runLinuxBrewEnsureStep(ScriptLineCallback onLine,
                                               ScriptProcessStartedCallback onProcessStarted);
  // The children's environment, HOME and temporary folder for elevated scripts.
  ElevationEnvironment elevationEnvironment() const;

  InstallSessionOptions installSessions_;

  // ---- Installation and removal steps ----
  // developer_workspace_install.cc     the resolver, the per-tool table, Chrome, IntelliJ, the AI
  //                                    command-line tools, code-server
  // developer_workspace_linuxbrew.cc   the routine behind "Homebrew sicherstellen"
  // developer_workspace_asdf_steps.cc  asdf, its plugins, Node, Java and the Android SDK
  // developer_workspace_orv_cli.cc     the orv command-line tool: install, update, PATH
  // developer_workspace_uninstall.cc   the removal steps
 public:
  // Whether the tool can be removed: never "brew" and "gitlab-token", always
  // "orvanta-extension", else when it has removal steps.
  bool supportsToolUninstall(const std::string& toolId);
  // Installs orv when the list's first "orv" status says it is missing; after an install that
  // succeeded, the list with every "orv" status replaced by a fresh one, persisted. Otherwise the
  // list as given.
  platform::Future<std::vector<DeveloperToolStatus>> autoInstallOrvCliIfNeeded(
      std::vector<DeveloperToolStatus> statuses);

 private:
  friend class InstallStepsTestPeer;

  // The steps of a tool id (the options' stand-ins when given).
  platform::Future<std::vector<InstallStep>> resolveInstallationSteps(std::string toolId);
  std::vector<InstallStep> unixInstallationStepsFor(const std::string& toolId) const;
  static InstallStep ensureBrewStep();
  // "asdf über Brew installieren" for the tools that need asdf: installs it only when missing.
  static InstallStep ensureAsdfInstalledThroughBrewStep();
  InstallStep unixCodeServerInstallStep() const;
  InstallStep chromeInstallStep() const;
  static InstallStep intellijInstallStep();
  static InstallStep npmGlobalInstallStep(std::string label, std::string package);

  // asdf, Node, Java and the Android SDK.
  static InstallStep ensureAsdfStep();
  static InstallStep ensureAsdfShellPathStep();
  InstallStep ensureAsdfPluginsStep() const;
  static InstallStep addAsdfPluginStep(std::string label, std::string pluginName,
                                       std::optional<std::string> repositoryUrl);
  static InstallStep ensureNodeRuntimeStep();
  std::vector<InstallStep> androidSdkInstallationSteps() const;
  platform::Future<std::vector<InstallStep>> resolveAndroidSdkInstallationSteps();

  // The orv command-line tool. Building the install step throws when the homepage is not
  // configured.
  static InstallStep unixOrvCliInstallStep(std::string label);
  static InstallStep ensureOrvCliShellPathStep();
  static std::vector<InstallStep> orvCliUpdateSteps();
  platform::Future<bool> orvCliIsInstalled();
  // Installs orv unless it is there, handing progress lines to `onMessage`; `shouldCancel` is
  // asked before each event. Whether orv is installed at the end; never raises.
  platform::Future<bool> ensureOrvCliInstalled(std::function<void(std::string)> onMessage,
                                               std::function<bool()> shouldCancel = {});

  // Removal steps.
  std::vector<InstallStep> resolveUninstallationSteps(std::string toolId);
  static std::vector<InstallStep> unixUninstallationStepsFor(const std::string& toolId);

  ThirdPartyInstallAddresses thirdPartyAddresses_;
  // ---- end of installation and removal steps ----
  // ===== Editor extension (developer_workspace_extension.cc; the manager itself lies in
  // orvanta_extension_service) =====
 public:
  // Installs or updates the extension in every editor whose tool is found (in all of them when
  // `reinstall`); a session without a cancel request, running from its creation.
  ToolInstallSession installOrvantaExtension(bool reinstall);
  // Removes the extension from every editor whose tool is found; no cancel request.
  ToolInstallSession uninstallOrvantaExtension();
  // The service's own extension manager, for the four editors.
  OrvantaExtensionService& extensionService() const { return *extensionService_; }

 private:
  // The status of the tool "orvanta-extension" over the four editors.
  platform::Future<DeveloperToolStatus> inspectOrvantaExtension();
  // Reinstalls the extension into exactly `editors` with a fresh manager; its progress lines go
  // to `onLine` while `shouldCancel` says no (the options' installer when given). Yields the
  // result lines.
  platform::Future<std::vector<std::string>> installOrvantaExtensionWithProgress(
      ScriptLineCallback onLine, std::vector<std::string> editors,
      std::function<bool()> shouldCancel);
  // code-server's shared extensions folder: the registered code-server controller's, none
  // while there is none.
  platform::Future<std::optional<std::string>> resolveCodeServerExtensionsDirectory();
  // A new manager with the service's package URL, resolver and surroundings, for `editors`.
  std::shared_ptr<OrvantaExtensionService> createExtensionService(std::vector<std::string> editors);
  platform::Future<void> runExtensionInstallSession(
      platform::StreamController<ToolInstallProgress> sink, bool reinstall);
  platform::Future<void> runExtensionRemovalSession(
      platform::StreamController<ToolInstallProgress> sink);

  OrvantaExtensionOptions extensionOptions_;
  // The manager for the four editors, and the version check of the extension (own HTTP client).
  std::shared_ptr<OrvantaExtensionService> extensionService_;
  std::unique_ptr<VscodePluginVersionCheckService> vscodePluginVersionCheck_;
  // ===== end of editor extension =====
  // ===== Git setup (developer_workspace_git_config.cc, developer_workspace_git.cc,
  // developer_workspace_git_token.cc) =====
 public:
  static constexpr char kMissingGitTokenMessage[] =
      "Auf diesem Rechner ist noch kein Git Token hinterlegt.";

  // -- The product git config file, the hook and the include block --
  // Writes the pre-commit hook (rewritten whole, made executable).
  platform::Future<void> ensureOrvantaGitHooks();
  // The hook, then core.hooksPath in `configFile`. Fails with a ProcessException.
  platform::Future<void> configureOrvantaGitHooks(std::string configFile, std::string gitExecutable);
  // ~/.gitconfig with the include block for the current workspace root, written atomically and
  // only when it changes. A root or config path with a line break or NUL fails, file untouched.
  platform::Future<void> syncWorkspaceGitScope();
  // When git is found: the config folder, the hook with core.hooksPath, the include block. A
  // failure is kept as the git setup's problem until a later refresh or sync succeeds.
  platform::Future<void> ensureWorkspaceGitHooksConfigured();

  // -- Identity --
  // The identity stored in the product's workspace git configuration file; the empty identity
  // when git or the file is missing. A failure to start git reaches the caller.
  platform::Future<GitIdentity> loadGitIdentity();
  // Writes the complete workspace git setup with German progress lines; starts at once. Its
  // cancel request ends the stream with the cancelled event: the running command finishes, no
  // later step starts.
  ToolInstallSession configureGitIdentitySession(std::string email, std::string credentialUserName,
                                                 std::string name);
  // When the list's git entry is installed and needs attention and the trimmed name and e-mail
  // are there: the identity session, and on its success git re-inspected, every git entry
  // replaced and the list stored. Otherwise (a failed session too) the list as it came.
  platform::Future<std::vector<DeveloperToolStatus>> autoConfigureGitIfNeeded(
      std::string email, std::string credentialUserName, std::string displayName,
      std::vector<DeveloperToolStatus> statuses);

  // -- The git host's configuration, its token and git's credentials --
  // The cached configuration, else fetched (falling back to the build value) and cached. Fails
  // only when the build value is missing too.
  platform::Future<GitlabPublicConfig> ensureGitlabPublicConfigLoaded();
  // The cached configuration, else the build value (not cached).
  GitlabPublicConfig gitlabPublicConfig() const;
  // Asks the backend for this computer's token. Fails with BackendRequestException.
  platform::Future<NativeAppGitTokenResult> ensureNativeAppGitToken();
  // The same request for a token to replace the stored one, which the git host refused: it
  // tells the backend that this computer holds none, so that it issues a new one. The new token
  // is stored for git; none when the backend gave none.
  platform::Future<std::optional<std::string>> renewGitAccessToken(std::string userName);
  // The token stored for the git host in the product's credentials file, or none.
  platform::Future<std::optional<std::string>> loadLocalGitAccessToken();
  platform::Future<bool> hasLocalGitAccessToken();
  // Stores the token for git (helper, user name, pull.rebase, hook, include block, credential).
  // Fails with a ProcessException.
  platform::Future<void> storeGitAccessTokenLocally(std::string token, std::string userName);
  // The stored token, else one the backend prepares (then stored), else none.
  platform::Future<std::optional<std::string>> resolveGitAccessTokenForOperations(
      std::string userName);
  // The token checked against the git host's API.
  platform::Future<GitConnectionStatus> inspectGitToken(
      std::string token, std::string missingTokenMessage = kMissingGitTokenMessage);
  platform::Future<GitlabCliConnectionStatus> inspectGitlabCliConnection(std::string token);

 private:
  friend class GitSetupTestPeer;
  struct GitIdentitySessionState;

  // ensureNativeAppGitToken with the "hasLocalToken" it sends.
  platform::Future<NativeAppGitTokenResult> requestNativeAppGitToken(bool hasLocalToken);

  // Paths under the home folder.
  std::string orvantaGitConfigDirectory() const;
  std::string orvantaGitConfigPath() const;
  std::string orvantaGitCredentialsPath() const;
  std::string orvantaGitHooksDirectory() const;
  std::string orvantaGitPreCommitHookPath() const;
  std::string globalGitConfigPath() const;
  // The absolute form (against the working folder; links not resolved). A backslash stays a path
  // character on Linux.
  static std::string normalizePathForGitConfig(const std::string& path);
  // The same with one "/" at the end.
  static std::string normalizeGitdirPath(const std::string& path);
  platform::Future<std::optional<std::string>> resolveGitExecutable();
  // The product configuration folder; folders it makes are 0700.
  void ensureOrvantaGitConfigDirectory() const;
  platform::Future<void> setGitConfigFileValue(std::string git, std::string file, std::string key,
                                               std::string value);
  platform::Future<std::string> getGitConfigFileValue(std::string git, std::string file,
                                                      std::string key);
  platform::Future<void> configureOrvantaGitPullRebase(std::string configFile, std::string git);
  // The four lines of the include block for the current workspace root.
  std::string buildGitScopeBlock() const;
  // The new content of ~/.gitconfig: the first END marker line with a BEGIN marker line above it
  // and the nearest such BEGIN line enclose the old block; without one the block is appended.
  static std::string replaceGitScopeBlock(const std::string& text, const std::string& block);
  // "store --file <credentials path>", the path shell-quoted when it needs it.
  std::string gitCredentialHelper() const;
  // The git entries of `statuses` marked with the git setup's problem, when there is one: in need
  // of attention, the problem as their info text. Never stored in the cache.
  std::vector<DeveloperToolStatus> withGitSetupProblem(std::vector<DeveloperToolStatus> statuses) const;
  // The last refresh of the hook and include block that failed, as the text to show; none once
  // one succeeded.
  std::optional<std::string> gitSetupProblem_;
  // Removes the product's own earlier credential helper from the global git configuration.
  platform::Future<void> removeLegacyGlobalGitIdentity(std::string git);
  platform::Future<void> runGitIdentitySession(std::shared_ptr<GitIdentitySessionState> state);

  platform::Future<GitlabPublicConfig> fetchGitlabPublicConfig();
  // Hands one credential to git's store helper (only that helper), on standard input.
  platform::Future<void> storeGitCredential(std::string helper, std::string git,
                                            std::string protocol, std::string host,
                                            std::string password, std::string userName);
  // "<days> Tage", "<hours> Stunden", "<minutes> Minuten" or "abgelaufen" from now on.
  std::string remainingValidityLabel(std::chrono::system_clock::time_point expiry) const;

  platform::http::Client gitHttp_;
  std::chrono::milliseconds gitHostRequestTimeout_;
  std::optional<GitlabPublicConfig> gitlabPublicConfig_;
  // ===== end of git setup =====
  // ===== Project clone (developer_workspace_clone.cc; the run: project_clone_session) =====
 public:
  // Sets the project up on this computer: its repository list, every repository cloned or
  // updated, orv and the git hook, the configuration links, the editor extension. Starts at once
  // and returns the session; its events carry the step list and texts of `localizations`.
  // `gitToken` (resolveGitAccessTokenForOperations) reaches the clone script on its standard
  // input only.
  ToolInstallSession cloneProjectGroup(WorkspaceProject project, std::string gitToken,
                                       std::shared_ptr<const AppLocalizations> localizations);

 private:
  friend class ProjectCloneSession;
  // The project's clone repositories: the options' source, else the account session's request.
  platform::Future<ProjectCloneRepositoriesPayload> fetchCloneRepositories(std::string projectId);
  // ===== end of project clone =====
};

// The tool ids to re-inspect after the tool `toolId` was installed, in order and without
// repetitions; `existingToolIds` are the ids of the current statuses (for the asdf plugins).
std::vector<std::string> relatedExecutablesForInstall(
    const std::string& toolId, const std::vector<std::string>& existingToolIds);
// ---- end of tool check run and status refresh ----

}  // namespace orvanta
