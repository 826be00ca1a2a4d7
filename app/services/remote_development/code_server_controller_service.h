#pragma once

// CodeServerControllerService: one code-server process per project on this computer.
//
// A start chooses the project's port, writes the project's code-server files under
// "~/.config/orvanta" (its own user data folder, user settings, start-up query and workspace
// file; code_server_files.cc), stops whatever ran for the project before, launches code-server
// detached (it outlives the app), waits until the port answers and records the running instance
// with its public URL. A stop signals the project's code-server and sweeps its port. The records
// survive restarts in "code-server-instances.json"; at start-up every one comes back stopped, and
// a project's next start first ends a code-server left from an earlier run.
//
// code-server listens on 127.0.0.1 only and asks for a password: a random one per start, handed
// over hashed in its environment (HASHED_PASSWORD), so a web page that reaches the port through
// DNS rebinding gets no further than the login. The workspace agent's relay sends the matching
// session cookie (upstreamSessionCookie); it is kept in memory only, never in an argument, a
// file, a log line or a record.
//
// Only processes that are this project's code-server are ever signalled: a session leader whose
// command line gives the project's user data folder (the controller's own folder, so whatever the
// install names its program), and for the process of this run the start time it had at launch.
// Anything else found on a port is logged and left alone. Listeners are found through /proc.
//
// code-server's output and errors go to "code-server.log" in the project's user data folder
// (bounded: a full log becomes "code-server.log.1"; each start keeps the last start's log there).
// A start whose code-server ends or stays silent fails with the last lines of that log.
//
// One operation per project at a time: a second start joins the one under way, a stop waits for
// it and then stops. Everything runs on the main loop; the service must outlive the calls it
// starts (the registry keeps it for the life of the process).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "app/models/workspace_models.h"
#include "platform/async/future.h"
#include "platform/async/notifier.h"
#include "platform/async/timer.h"

namespace orvanta {

class RemoteDevelopmentConfigService;

// One project's code-server as the controller records it. A value: a change is a new record.
struct CodeServerInstance {
  static constexpr char kRunning[] = "running";
  static constexpr char kStopped[] = "stopped";

  // The project's id; its slug where no id was known.
  std::string projectId;
  // Trimmed.
  std::string projectSlug;
  // The local port code-server listens on (127.0.0.1).
  int upstreamPort = 0;
  // kRunning or kStopped.
  std::string status;
  // The public URL (RemoteDevelopmentConfigService::codeServerUrl).
  std::string url;
  // The folder code-server opens.
  std::optional<std::string> workspacePath;
  // Never set.
  std::optional<std::string> lastError;
  // The pid of the code-server started in this run of the app.
  std::optional<int> processId;
  // Never set by the controller; kept when a stored record carries it.
  std::optional<std::string> containerName;

  bool isRunning() const { return status == kRunning; }

  // {"projectId", "projectSlug", "upstreamPort", "status", "url", "workspacePath" (only when
  // present), "lastError", "processId", "containerName" (null when absent)}, in this order.
  nlohmann::ordered_json toJson() const;
  // The stopped copy: the same ids, port, URL and workspace path; no process id, no container.
  CodeServerInstance copyWith() const;

  bool operator==(const CodeServerInstance&) const = default;
};

// What the controller is built on. The defaults are the real ones; tests replace what they must.
// Declares a constructor: it is no aggregate (platform/async/async.h).
struct CodeServerControllerOptions {
  CodeServerControllerOptions() = default;

  // The environment the controller reads (HOME, USERPROFILE, PATH, XDG_DATA_HOME) and that
  // code-server gets, in place of this process's own; none: this process's, read at each use.
  std::optional<std::map<std::string, std::string>> environment;
  // Deadlines and pauses; the system clock when null. Must outlive the service.
  platform::Clock* clock = nullptr;
  // How long a start waits for code-server's port to answer, and the pause between attempts.
  std::chrono::milliseconds readinessTimeout{30'000};
  std::chrono::milliseconds readinessInterval{200};
  // How long a stopped code-server may take to end after SIGTERM before its process group gets
  // SIGKILL.
  std::chrono::milliseconds stopGrace{5'000};
  // The size at which code-server's log is set aside and a new one begins.
  std::uintmax_t logLimitBytes = 1024 * 1024;
  // Where port allocation starts, and the port of a stopped placeholder record.
  int firstPort = 9001;
  // The network-access settings; the registry's when null and one is registered, else one of
  // the controller's own (cloud, nothing stored). Must outlive the service.
  RemoteDevelopmentConfigService* remoteDevelopmentConfig = nullptr;
};

class CodeServerControllerService : public platform::Notifier {
 public:
  static constexpr char kStateFileName[] = "code-server-instances.json";
  // The cookie code-server takes as proof of its password.
  static constexpr char kSessionCookieName[] = "code-server-session";
  static constexpr char kNotInstalledMessage[] =
      "Code-Server ist nicht installiert. Bitte in der Orvanta App unter Devtools installieren.";

  explicit CodeServerControllerService(CodeServerControllerOptions options = {});
  ~CodeServerControllerService() override;
  CodeServerControllerService(const CodeServerControllerService&) = delete;
  CodeServerControllerService& operator=(const CodeServerControllerService&) = delete;

  // Loads the state file: every entry with a non-blank slug comes back stopped. A missing file,
  // or JSON that is no array, changes nothing and notifies nobody; an unreadable or malformed
  // file is logged ("[CodeServerController] restore failed") and keeps what was read. Never
  // throws.
  platform::Future<void> restorePersistedState();

  // Starts the project's code-server and yields the running instance. `workspacePath` is the
  // project's folder (may be empty), `repositories` its checkouts (only their paths are read),
  // `workspaceRoot` the folder under which a project without a folder gets one. Without
  // `upstreamPort` the project's recorded port is reused when it is free, else the lowest free
  // one from firstPort on. Fails with std::invalid_argument for an empty slug,
  // kNotInstalledMessage without code-server, "Port <port> ist bereits belegt." when the given
  // port is held by something else, "Code-Server hat nicht rechtzeitig geantwortet (Port
  // <port>)." when the port does not answer in time or code-server ends first (followed, on lines
  // of their own, by the last lines code-server wrote, where it wrote any).
  platform::Future<CodeServerInstance> startLocal(std::string projectId,
                                                  std::string workspacePath,
                                                  std::string projectSlug,
                                                  std::vector<WorkspaceRepository> repositories,
                                                  std::string workspaceRoot,
                                                  std::optional<int> upstreamPort = std::nullopt);
  // Records the project stopped (a placeholder on firstPort when it has no record), stores and
  // notifies, then ends its code-server and sweeps its port. Without a project id the record is
  // found by its slug. Yields the stopped record.
  platform::Future<CodeServerInstance> stopLocal(std::optional<std::string> projectId,
                                                 std::string projectSlug);
  // Stops every recorded instance, one after another.
  platform::Future<void> stopAllLocal();

  // Every record, running and stopped, in the order they were first recorded.
  std::vector<CodeServerInstance> listInstances() const;
  // The first running record, in that order, whose project slug is `slug` (without copying the
  // others: the agent asks for every relayed request).
  std::optional<CodeServerInstance> runningInstanceWithSlug(std::string_view slug) const;
  // Whether a code-server executable is found (looked up afresh).
  platform::Future<bool> isCodeServerInstalled();
  // "~/.config/orvanta/code-server-extensions", shared by every instance (not created here).
  std::string sharedExtensionsDirectoryPath() const;

  // The key an instance is recorded under: its trimmed project id, else its trimmed slug.
  static std::string instanceKeyOf(const CodeServerInstance& instance);
  // The Cookie pair ("code-server-session=<percent-encoded value>") that the code-server running
  // under `key` accepts; none when no instance of this run runs there.
  std::optional<std::string> upstreamSessionCookie(const std::string& key) const;

  // Tests: records `instance` as running under its key, as if this run had started it, with the
  // session secret its upstream expects (the cookie is then "code-server-session=" and the
  // secret percent-encoded; none: no cookie). Nothing is started, written or notified.
  void adoptRunningInstanceForTesting(CodeServerInstance instance,
                                      std::optional<std::string> sessionSecret = std::nullopt);

 private:
  friend class CodeServerControllerTestPeer;

  // A code-server started in this run: its pid (a session leader we never reap), its start time
  // (0: unknown) and the secret its HASHED_PASSWORD holds.
  struct LaunchedProcess {
    pid_t pid = -1;
    unsigned long long startTime = 0;
    std::optional<std::string> sessionSecret;
  };

  platform::Future<CodeServerInstance> runStart(std::string key, std::string projectId,
                                                std::string workspacePath, std::string slug,
                                                std::vector<WorkspaceRepository> repositories,
                                                std::string workspaceRoot,
                                                std::optional<int> upstreamPort);
  platform::Future<CodeServerInstance> launch(std::string key, std::string projectId,
                                              std::string workspacePath, std::string slug,
                                              std::vector<WorkspaceRepository> repositories,
                                              std::string workspaceRoot,
                                              std::optional<int> upstreamPort);
  // `waitFirst`: after the operation under way for the key (a stop of its own; the stop inside a
  // start does not wait for that start).
  platform::Future<CodeServerInstance> runStop(std::string key, std::string projectId,
                                               std::string slug, bool waitFirst);
  platform::Future<void> waitForOperation(std::string key);
  // Records `run` as the key's operation under way until it ends, and yields its result.
  platform::Future<CodeServerInstance> track(std::string key, bool isStart,
                                             platform::Future<CodeServerInstance> run);

  // Keys and paths.
  static std::string instanceKey(const std::string& projectId, const std::string& slug);
  std::string instanceKeyForSlug(const std::string& slug) const;
  std::optional<std::string> environmentValue(const std::string& name) const;
  std::string homeDirectory() const;
  std::string configDirectoryPath() const;
  static std::string joinPath(const std::string& base, const std::string& name);
  std::string stateFilePath() const;
  RemoteDevelopmentConfigService& remoteDevelopmentConfig();

  // Ports.
  bool portHeldByOtherRecord(const std::string& key, int port) const;
  int allocateLocalPort(const std::string& key) const;

  // The executable.
  std::vector<std::string> codeServerUnixCandidates() const;
  std::optional<std::string> resolveCodeServerExecutable() const;
  std::vector<std::string> codeServerTrustedOriginArgs();

  // Processes.
  platform::Future<void> waitForCodeServerReady(int port, pid_t pid, std::string log);
  // `startTime`: the one recorded at launch (0: not known).
  platform::Future<void> terminateProcess(pid_t pid, std::string userDataDirectory,
                                          unsigned long long startTime);
  platform::Future<void> terminateProcessId(int pid, std::string userDataDirectory);
  platform::Future<void> terminateProcessOnPort(int port, std::string userDataDirectory);
  platform::Future<void> endSessions(std::vector<pid_t> sessions, std::vector<pid_t> members);

  // code-server's log: its path, the last start's set aside, and its last lines for a message.
  static std::string codeServerLogPath(const std::string& userDataDirectory);
  static void rotateCodeServerLog(const std::string& log);
  static std::string lastLogLines(const std::string& log);

  void persistState();
  void recordInstance(const std::string& key, CodeServerInstance instance);

  // Files (code_server_files.cc).
  static std::string safeProjectStorageName(const std::string& projectId,
                                            const std::string& slug);
  std::string userDataDirectoryPath(const std::string& projectId, const std::string& slug) const;
  std::string workspaceFilePath(const std::string& projectId, const std::string& slug) const;
  std::vector<std::string> codeServerSettingsPaths() const;
  static nlohmann::ordered_json workspaceSettings();
  static std::string workspaceDisplayName(const std::string& workspacePath,
                                          const std::string& slug);
  static std::string resolveWorkspacePath(const std::string& workspacePath,
                                          const std::string& slug,
                                          const std::vector<WorkspaceRepository>& repositories,
                                          const std::string& workspaceRoot);
  static void resetWorkspaceSessionState(const std::string& userDataDirectory);
  static void writeProjectUserSettings(const std::string& userDataDirectory);
  static void writeCoderStartupQuery(const std::string& userDataDirectory,
                                     const std::string& workspaceFolder);
  std::string writeWorkspaceFile(const std::string& projectId, const std::string& slug,
                                 const std::string& workspaceFolder) const;
  void ensureCodeServerAutoDetectColorScheme() const;
  static void writeCodeServerSettings(const std::string& path);
  // The edited text, or none when it must stay as it is (it holds no object to add to).
  static std::optional<std::string> settingsWithAutoDetectColorScheme(const std::string& text);

  CodeServerControllerOptions options_;
  platform::Clock* clock_;
  std::unique_ptr<RemoteDevelopmentConfigService> ownConfig_;

  // Records in the order their keys were first set.
  std::vector<std::string> order_;
  std::map<std::string, CodeServerInstance> instances_;
  std::map<std::string, LaunchedProcess> processes_;
  // The port each start under way holds from the moment it chose it.
  std::map<std::string, int> claimedPorts_;
  // The operation under way per key, and whether it is a start (which a second start joins).
  struct Operation {
    Operation(bool isStart, std::uint64_t number, platform::Future<CodeServerInstance> result)
        : isStart(isStart), number(number), result(std::move(result)) {}
    bool isStart;
    std::uint64_t number;
    platform::Future<CodeServerInstance> result;
  };
  std::map<std::string, Operation> operations_;
  std::uint64_t operationCount_ = 0;
};

}  // namespace orvanta
