// The code-server controller: records, ports, the launch, readiness, stops and the state file.
// The per-project files it writes before a launch are in code_server_files.cc.

#include "app/services/remote_development/code_server_controller_service.h"

#include <arpa/inet.h>
#include <gio/gio.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "app/core/di.h"
#include "app/core/logger.h"
#include "app/models/json_fields.h"
#include "app/services/remote_development/remote_development_config_service.h"
#include "platform/http/encoding.h"
#include "platform/json/bounded_json.h"
#include "platform/process/line_splitter.h"
#include "platform/process/proc_stat.h"
#include "platform/process/process.h"
#include "platform/process/tcp_listeners.h"
#include "platform/process/which.h"
#include "platform/util/atomic_file.h"
#include "platform/util/base64.h"
#include "platform/util/home_directory.h"
#include "platform/util/secure_random.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

constexpr char kLogPrefix[] = "[CodeServerController] ";
// How often a stop looks whether the signalled processes have ended.
constexpr std::chrono::milliseconds kStopPollInterval{50};

// code-server's output and errors, in the project's user data folder.
constexpr char kLogFileName[] = "code-server.log";
// What a failed start shows of the log: its last lines, read from its last bytes.
constexpr std::streamoff kLogTailBytes = 16 * 1024;
constexpr size_t kLogLines = 8;
constexpr size_t kLogLineBytes = 400;

// The launch, as bash runs it ($1 the log, $2 its limit in bytes, then code-server's command
// line). code-server's output and errors go to a keeper that writes them to the log, at most the
// limit a file (a full log becomes "<log>.1" and a new one begins); then bash becomes code-server
// (exec), so the pid is code-server's and it leads its session. The keeper makes its files for
// the user alone, ignores the signals that stop code-server (its last words are kept) and ends
// when code-server's output closes; head writes what it reads at once (stdbuf -o0: the log is
// read while code-server runs). Should one of them be missing, it still reads on, so code-server
// never writes into a closed pipe.
constexpr char kLaunchScript[] =
    "log=$1 limit=$2\n"
    "shift 2\n"
    "exec > >(\n"
    "  trap '' TERM INT HUP\n"
    "  umask 077\n"
    "  while stdbuf -o0 head -c \"$limit\" >\"$log\" && [ \"$(wc -c <\"$log\")\" -ge \"$limit\" ]; do\n"
    "    mv -f -- \"$log\" \"$log.1\"\n"
    "  done\n"
    "  while IFS= read -r _; do :; done\n"
    ") 2>&1\n"
    "exec \"$@\"\n";

// --- Processes as /proc shows them ---

using platform::process::ProcStat;
using platform::process::readProcStat;

// Alive and not a zombie.
bool processAlive(pid_t pid) {
  std::optional<ProcStat> stat = readProcStat(pid);
  return stat && !stat->ended();
}

// Whether `arguments` give code-server the user data folder `userDataDirectory`.
bool givesUserDataDirectory(const std::vector<std::string>& arguments,
                            const std::string& userDataDirectory) {
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == "--user-data-dir" && i + 1 < arguments.size() &&
        arguments[i + 1] == userDataDirectory) {
      return true;
    }
    if (arguments[i] == "--user-data-dir=" + userDataDirectory) return true;
  }
  return false;
}

// Whether `session` is a live session leader started with the project's user data folder: the
// code-server of one project, started by a controller. That folder is the controller's own, so it
// tells the project's code-server whatever the install names its program: the standalone
// release runs "<prefix>/lib/code-server-<version>/lib/node <prefix>/lib/code-server-<version>
// …", Debian's package "/usr/lib/code-server/lib/node /usr/lib/code-server …", npm's
// "node <prefix>/bin/code-server …".
bool isProjectCodeServerSession(pid_t session, const std::string& userDataDirectory) {
  std::optional<ProcStat> stat = readProcStat(session);
  if (!stat || stat->session != session || stat->ended()) return false;
  return givesUserDataDirectory(platform::process::readProcCommandLine(session),
                                userDataDirectory);
}

// Sends `signal` to the process group `group`; a group that is gone already is no failure.
void signalGroup(pid_t group, int signal) {
  if (group <= 0) return;
  if (::kill(-group, signal) != 0 && errno != ESRCH) {
    QnLogger::info(std::string(kLogPrefix) + "cannot signal code-server group " +
                   std::to_string(group) + ": " + std::strerror(errno));
  }
}

// --- Ports ---

// Whether 127.0.0.1:`port` can be bound now (nothing listens there, on any address).
bool portIsFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

void onProbeConnected(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<platform::Promise<bool>> promise(static_cast<platform::Promise<bool>*>(data));
  GSocketConnection* connection =
      g_socket_client_connect_finish(G_SOCKET_CLIENT(source), result, nullptr);
  if (connection) {
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    g_object_unref(connection);
  }
  promise->resolve(connection != nullptr);
}

// Whether a TCP connection to 127.0.0.1:`port` opens (within 2 s), without blocking the loop.
platform::Future<bool> loopbackConnects(int port) {
  platform::Promise<bool> promise;
  GSocketClient* client = g_socket_client_new();
  g_socket_client_set_enable_proxy(client, FALSE);
  g_socket_client_set_timeout(client, 2);
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* address = g_inet_socket_address_new(loopback, static_cast<guint16>(port));
  g_socket_client_connect_async(client, G_SOCKET_CONNECTABLE(address), nullptr, onProbeConnected,
                                new platform::Promise<bool>(promise));
  g_object_unref(address);
  g_object_unref(loopback);
  g_object_unref(client);
  return promise.future();
}

// --- The password ---

// A random secret in argon2id's encoded form. code-server takes a HASHED_PASSWORD of that form
// and then accepts exactly this text as its session cookie; no password leads to it.
std::string newSessionSecret() {
  using platform::Base64Padding;
  return "$argon2id$v=19$m=65536,t=3,p=4$" +
         platform::base64Encode(platform::secureRandomBytes(16), Base64Padding::kWithout) + "$" +
         platform::base64Encode(platform::secureRandomBytes(32), Base64Padding::kWithout);
}

// --- Small helpers ---

platform::Future<void> settle(platform::Future<CodeServerInstance> operation) {
  try {
    co_await operation;
  } catch (...) {
    // The caller of that operation sees its failure; the next one only waits for its end.
  }
}

}  // namespace

// --- CodeServerInstance ---

ordered_json CodeServerInstance::toJson() const {
  ordered_json object = ordered_json::object();
  object["projectId"] = projectId;
  object["projectSlug"] = projectSlug;
  object["upstreamPort"] = upstreamPort;
  object["status"] = status;
  object["url"] = url;
  if (workspacePath) object["workspacePath"] = *workspacePath;
  object["lastError"] = nullptr;
  object["processId"] = processId ? ordered_json(*processId) : ordered_json(nullptr);
  object["containerName"] = containerName ? ordered_json(*containerName) : ordered_json(nullptr);
  return object;
}

CodeServerInstance CodeServerInstance::copyWith() const {
  CodeServerInstance copy;
  copy.projectId = projectId;
  copy.projectSlug = projectSlug;
  copy.upstreamPort = upstreamPort;
  copy.status = kStopped;
  copy.url = url;
  copy.workspacePath = workspacePath;
  return copy;
}

// --- Construction, keys and paths ---

CodeServerControllerService::CodeServerControllerService(CodeServerControllerOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? options_.clock : &platform::systemClock()) {}

CodeServerControllerService::~CodeServerControllerService() = default;

std::string CodeServerControllerService::instanceKey(const std::string& projectId,
                                                     const std::string& slug) {
  std::string id = json_fields::trimmed(projectId);
  return id.empty() ? json_fields::trimmed(slug) : id;
}

std::string CodeServerControllerService::instanceKeyOf(const CodeServerInstance& instance) {
  return instanceKey(instance.projectId, instance.projectSlug);
}

std::string CodeServerControllerService::instanceKeyForSlug(const std::string& slug) const {
  std::string trimmed = json_fields::trimmed(slug);
  for (const std::string& key : order_) {
    if (instances_.at(key).projectSlug == trimmed) return key;
  }
  return trimmed;
}

std::optional<std::string> CodeServerControllerService::environmentValue(
    const std::string& name) const {
  if (options_.environment) {
    auto it = options_.environment->find(name);
    if (it == options_.environment->end()) return std::nullopt;
    return it->second;
  }
  if (const char* value = std::getenv(name.c_str())) return std::string(value);
  return std::nullopt;
}

std::string CodeServerControllerService::homeDirectory() const {
  std::optional<std::string> home = environmentValue("HOME");
  return platform::homeDirectory(home ? home->c_str() : nullptr).string();
}

std::string CodeServerControllerService::configDirectoryPath() const {
  return homeDirectory() + "/.config/orvanta";
}

std::string CodeServerControllerService::joinPath(const std::string& base,
                                                  const std::string& name) {
  std::string trimmed = json_fields::trimmed(base);
  if (trimmed.empty()) return name;
  if (trimmed.ends_with('/') || trimmed.ends_with('\\')) return trimmed + name;
  return trimmed + "/" + name;
}

std::string CodeServerControllerService::stateFilePath() const {
  return joinPath(configDirectoryPath(), kStateFileName);
}

std::string CodeServerControllerService::sharedExtensionsDirectoryPath() const {
  return joinPath(configDirectoryPath(), "code-server-extensions");
}

RemoteDevelopmentConfigService& CodeServerControllerService::remoteDevelopmentConfig() {
  if (options_.remoteDevelopmentConfig) return *options_.remoteDevelopmentConfig;
  if (di.isRegistered<RemoteDevelopmentConfigService>()) {
    return di.get<RemoteDevelopmentConfigService>();
  }
  if (!ownConfig_) ownConfig_ = std::make_unique<RemoteDevelopmentConfigService>();
  return *ownConfig_;
}

// --- Records ---

void CodeServerControllerService::recordInstance(const std::string& key,
                                                 CodeServerInstance instance) {
  auto [it, inserted] = instances_.insert_or_assign(key, std::move(instance));
  if (inserted) order_.push_back(key);
}

std::vector<CodeServerInstance> CodeServerControllerService::listInstances() const {
  std::vector<CodeServerInstance> list;
  list.reserve(order_.size());
  for (const std::string& key : order_) list.push_back(instances_.at(key));
  return list;
}

std::optional<CodeServerInstance> CodeServerControllerService::runningInstanceWithSlug(
    std::string_view slug) const {
  for (const std::string& key : order_) {
    const CodeServerInstance& instance = instances_.at(key);
    if (instance.isRunning() && instance.projectSlug == slug) return instance;
  }
  return std::nullopt;
}

std::optional<std::string> CodeServerControllerService::upstreamSessionCookie(
    const std::string& key) const {
  auto instance = instances_.find(key);
  auto process = processes_.find(key);
  if (instance == instances_.end() || !instance->second.isRunning() ||
      process == processes_.end() || !process->second.sessionSecret) {
    return std::nullopt;
  }
  return std::string(kSessionCookieName) + "=" +
         platform::http::encodeUriComponent(*process->second.sessionSecret);
}

void CodeServerControllerService::adoptRunningInstanceForTesting(
    CodeServerInstance instance, std::optional<std::string> sessionSecret) {
  std::string key = instanceKeyOf(instance);
  instance.status = CodeServerInstance::kRunning;
  LaunchedProcess process;
  process.pid = instance.processId.value_or(-1);
  process.sessionSecret = std::move(sessionSecret);
  processes_[key] = std::move(process);
  recordInstance(key, std::move(instance));
}

void CodeServerControllerService::persistState() {
  fs::create_directories(configDirectoryPath());
  ordered_json list = ordered_json::array();
  for (const std::string& key : order_) list.push_back(instances_.at(key).toJson());
  platform::writeFileAtomically(stateFilePath(), platform::dumpJson(list));
}

platform::Future<void> CodeServerControllerService::restorePersistedState() {
  try {
    std::string path = stateFilePath();
    std::error_code missing;
    if (!fs::exists(path, missing)) co_return;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    json list = platform::readJson(text.str());
    if (!list.is_array()) co_return;
    for (const json& entry : list) {
      if (!entry.is_object()) continue;
      std::string slug = json_fields::trimmed(
          json_fields::optionalString(entry, "projectSlug").value_or(""));
      if (slug.empty()) continue;
      CodeServerInstance instance;
      instance.projectId = json_fields::optionalString(entry, "projectId").value_or(slug);
      instance.projectSlug = slug;
      std::optional<std::int64_t> port = json_fields::optionalInteger(entry, "upstreamPort");
      instance.upstreamPort = port ? static_cast<int>(*port) : options_.firstPort;
      instance.status = CodeServerInstance::kStopped;
      std::optional<std::string> url = json_fields::optionalString(entry, "url");
      instance.url = url ? *url : remoteDevelopmentConfig().codeServerUrl(instance.upstreamPort, slug);
      instance.workspacePath = json_fields::optionalString(entry, "workspacePath");
      instance.containerName = json_fields::optionalString(entry, "containerName");
      std::string key = instanceKey(instance.projectId, slug);
      recordInstance(key, std::move(instance));
    }
  } catch (...) {
    QnLogger::error(std::string(kLogPrefix) + "restore failed", std::current_exception());
  }
  notifyListeners();
}

// --- Ports ---

bool CodeServerControllerService::portHeldByOtherRecord(const std::string& key, int port) const {
  for (const auto& [other, instance] : instances_) {
    if (other != key && instance.upstreamPort == port) return true;
  }
  for (const auto& [other, claimed] : claimedPorts_) {
    if (other != key && claimed == port) return true;
  }
  return false;
}

int CodeServerControllerService::allocateLocalPort(const std::string& key) const {
  for (int port = options_.firstPort; port <= 65535; ++port) {
    if (portHeldByOtherRecord(key, port)) continue;
    if (auto own = instances_.find(key); own != instances_.end() && own->second.upstreamPort == port) {
      continue;
    }
    if (portIsFree(port)) return port;
  }
  throw std::runtime_error("Kein freier Port ab " + std::to_string(options_.firstPort) + ".");
}

// --- The executable ---

std::vector<std::string> CodeServerControllerService::codeServerUnixCandidates() const {
  std::string home = homeDirectory();
  return {home + "/.local/bin/code-server",
          "/opt/homebrew/bin/code-server",
          "/usr/local/bin/code-server",
          "/home/linuxbrew/.linuxbrew/bin/code-server",
          home + "/.linuxbrew/bin/code-server",
          "/usr/bin/code-server",
          "code-server"};
}

std::optional<std::string> CodeServerControllerService::resolveCodeServerExecutable() const {
  std::optional<std::string> path = environmentValue("PATH");
  std::string searchPath = path ? *path : platform::process::defaultSearchPath();
  for (const std::string& candidate : codeServerUnixCandidates()) {
    try {
      // A path is taken when it is an executable file; a bare name is looked up on PATH.
      if (std::optional<std::string> found = platform::process::which(candidate, searchPath)) {
        return found;
      }
    } catch (const std::exception&) {
      // The next candidate.
    }
  }
  return std::nullopt;
}

platform::Future<bool> CodeServerControllerService::isCodeServerInstalled() {
  try {
    return platform::Future<bool>::ready(resolveCodeServerExecutable().has_value());
  } catch (const std::exception&) {
    // No home folder: no candidate under it either.
    return platform::Future<bool>::ready(false);
  }
}

std::vector<std::string> CodeServerControllerService::codeServerTrustedOriginArgs() {
  std::string url = remoteDevelopmentConfig().overviewUrl();
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return {};
  std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  std::string scheme = g_uri_get_scheme(uri);
  int port = g_uri_get_port(uri);
  g_uri_unref(uri);
  if (host.empty()) return {};
  int defaultPort = scheme == "https" ? 443 : 80;
  if (port < 0 || port == defaultPort) return {"--trusted-origins", host};
  return {"--trusted-origins", host + ":" + std::to_string(port)};
}

// --- Operations, one per key ---

platform::Future<void> CodeServerControllerService::waitForOperation(std::string key) {
  auto it = operations_.find(key);
  if (it == operations_.end()) co_return;
  co_await settle(it->second.result);
}

platform::Future<CodeServerInstance> CodeServerControllerService::startLocal(
    std::string projectId, std::string workspacePath, std::string projectSlug,
    std::vector<WorkspaceRepository> repositories, std::string workspaceRoot,
    std::optional<int> upstreamPort) {
  std::string slug = json_fields::trimmed(projectSlug);
  if (slug.empty()) throw std::invalid_argument("Invalid argument (projectSlug): must not be empty");
  std::string id = json_fields::trimmed(projectId);
  if (id.empty()) id = slug;
  std::string key = instanceKey(id, slug);

  // A second start joins the one under way.
  if (auto it = operations_.find(key); it != operations_.end() && it->second.isStart) {
    platform::Future<CodeServerInstance> joined = it->second.result;
    co_return co_await joined;
  }
  platform::Future<CodeServerInstance> run =
      runStart(key, id, std::move(workspacePath), slug, std::move(repositories),
               std::move(workspaceRoot), upstreamPort);
  co_return co_await track(key, true, run);
}

platform::Future<CodeServerInstance> CodeServerControllerService::track(
    std::string key, bool isStart, platform::Future<CodeServerInstance> run) {
  std::uint64_t number = ++operationCount_;
  operations_.insert_or_assign(key, Operation(isStart, number, run));
  std::exception_ptr failure;
  CodeServerInstance result;
  try {
    result = co_await run;
  } catch (...) {
    failure = std::current_exception();
  }
  // A later operation of the key may have taken the place already.
  if (auto it = operations_.find(key); it != operations_.end() && it->second.number == number) {
    operations_.erase(it);
  }
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

platform::Future<CodeServerInstance> CodeServerControllerService::stopLocal(
    std::optional<std::string> projectId, std::string projectSlug) {
  std::string slug = json_fields::trimmed(projectSlug);
  std::string id = json_fields::trimmed(projectId.value_or(""));
  std::string key = id.empty() ? instanceKeyForSlug(slug) : instanceKey(id, slug);

  platform::Future<CodeServerInstance> run = runStop(key, id, slug, true);
  return track(key, false, run);
}

platform::Future<void> CodeServerControllerService::stopAllLocal() {
  for (const CodeServerInstance& instance : listInstances()) {
    co_await stopLocal(instance.projectId, instance.projectSlug);
  }
}

// --- Start ---

platform::Future<CodeServerInstance> CodeServerControllerService::runStart(
    std::string key, std::string projectId, std::string workspacePath, std::string slug,
    std::vector<WorkspaceRepository> repositories, std::string workspaceRoot,
    std::optional<int> upstreamPort) {
  co_await waitForOperation(key);
  std::exception_ptr failure;
  CodeServerInstance started;
  try {
    started = co_await launch(key, projectId, workspacePath, slug, repositories, workspaceRoot,
                              upstreamPort);
  } catch (...) {
    failure = std::current_exception();
  }
  claimedPorts_.erase(key);
  if (failure) std::rethrow_exception(failure);
  co_return started;
}

platform::Future<CodeServerInstance> CodeServerControllerService::launch(
    std::string key, std::string projectId, std::string workspacePath, std::string slug,
    std::vector<WorkspaceRepository> repositories, std::string workspaceRoot,
    std::optional<int> upstreamPort) {
  // 3. The port: the given one; the recorded one unless another record holds it; else the lowest
  // free one. The key holds it from here on.
  enum class PortSource { given, recorded, allocated };
  PortSource source = PortSource::allocated;
  int port = 0;
  auto recorded = instances_.find(key);
  if (upstreamPort) {
    port = *upstreamPort;
    source = PortSource::given;
  } else if (recorded != instances_.end() &&
             !portHeldByOtherRecord(key, recorded->second.upstreamPort)) {
    port = recorded->second.upstreamPort;
    source = PortSource::recorded;
  } else {
    port = allocateLocalPort(key);
  }
  claimedPorts_[key] = port;

  // 4. to 7. The folder and the project's files.
  std::string workspaceFolder =
      resolveWorkspacePath(workspacePath, slug, repositories, workspaceRoot);
  ensureCodeServerAutoDetectColorScheme();
  std::string userDataDirectory = userDataDirectoryPath(projectId, slug);
  fs::create_directories(userDataDirectory);
  std::string extensionsDirectory = sharedExtensionsDirectoryPath();
  fs::create_directories(extensionsDirectory);
  resetWorkspaceSessionState(userDataDirectory);
  writeProjectUserSettings(userDataDirectory);
  writeCoderStartupQuery(userDataDirectory, workspaceFolder);
  writeWorkspaceFile(projectId, slug, workspaceFolder);

  // 8. Whatever ran for the project before. Its port must be free now: a port that something
  // else holds fails a given port and replaces a recorded or chosen one.
  co_await runStop(key, projectId, slug, false);
  if (!portIsFree(port)) {
    if (source == PortSource::given) {
      throw std::runtime_error("Port " + std::to_string(port) + " ist bereits belegt.");
    }
    QnLogger::info(std::string(kLogPrefix) + "port " + std::to_string(port) +
                   " is taken; choosing another one for " + slug);
    claimedPorts_.erase(key);
    port = allocateLocalPort(key);
    claimedPorts_[key] = port;
  }
  // The port it launches on is recorded (and stored) before the launch: a code-server that
  // answers only after the wait gave up is swept by the project's next stop, in a later run too.
  if (CodeServerInstance& pending = instances_.at(key); pending.upstreamPort != port) {
    pending.upstreamPort = port;
    pending.url = remoteDevelopmentConfig().codeServerUrl(port, slug);
    persistState();
  }

  // 9. The executable.
  std::optional<std::string> executable = resolveCodeServerExecutable();
  if (!executable) throw std::runtime_error(kNotInstalledMessage);

  // 10. The launch, detached: it outlives the app. The password goes by the environment only; its
  // output goes to the project's log, the last start's kept beside it.
  std::string secret = newSessionSecret();
  std::string log = codeServerLogPath(userDataDirectory);
  rotateCodeServerLog(log);
  std::vector<std::string> argv{"/bin/bash", "-c", kLaunchScript, "code-server", log,
                                std::to_string(options_.logLimitBytes), *executable,
                                "--bind-addr",
                                "127.0.0.1:" + std::to_string(port),
                                "--auth",
                                "password",
                                "--disable-telemetry",
                                "--disable-workspace-trust"};
  for (std::string& argument : codeServerTrustedOriginArgs()) argv.push_back(std::move(argument));
  argv.insert(argv.end(), {"--extensions-dir", extensionsDirectory, "--user-data-dir",
                           userDataDirectory, workspaceFolder});
  platform::process::Command command = platform::process::Command::program(std::move(argv));
  if (options_.environment) {
    command.environment = platform::process::environmentReplacing(*options_.environment);
  }
  command.environment["HASHED_PASSWORD"] = secret;
  command.environment["PASSWORD"] = std::nullopt;
  pid_t pid = platform::process::startDetached(std::move(command));

  // 11. The process of this run.
  LaunchedProcess process;
  process.pid = pid;
  if (std::optional<ProcStat> stat = readProcStat(pid)) process.startTime = stat->startTime;
  process.sessionSecret = secret;
  processes_[key] = std::move(process);

  // 12. Until the port answers.
  co_await waitForCodeServerReady(port, pid, log);

  // 13., 14. The running record.
  CodeServerInstance instance;
  instance.projectId = projectId;
  instance.projectSlug = slug;
  instance.upstreamPort = port;
  instance.status = CodeServerInstance::kRunning;
  instance.url = remoteDevelopmentConfig().codeServerUrl(port, slug);
  instance.workspacePath = workspaceFolder;
  instance.processId = pid;
  recordInstance(key, instance);
  persistState();
  notifyListeners();
  co_return instance;
}

platform::Future<void> CodeServerControllerService::waitForCodeServerReady(int port, pid_t pid,
                                                                         std::string log) {
  std::string timeout =
      "Code-Server hat nicht rechtzeitig geantwortet (Port " + std::to_string(port) + ").";
  platform::Clock::TimePoint deadline = clock_->now() + options_.readinessTimeout;
  // The failure with what code-server said last, in the app's log and after the message.
  auto failure = [&](const std::string& what) {
    std::string said = lastLogLines(log);
    QnLogger::info(std::string(kLogPrefix) + "code-server on port " + std::to_string(port) + " " +
                   what + (said.empty() ? "; it wrote nothing" : "; its last output:\n" + said));
    return std::runtime_error(said.empty() ? timeout : timeout + "\n" + said);
  };
  while (true) {
    if (clock_->now() >= deadline) throw failure("did not answer in time");
    if (!processAlive(pid)) throw failure("ended before it answered");
    if (co_await loopbackConnects(port)) co_return;
    co_await platform::delay(options_.readinessInterval, *clock_);
  }
}

// --- code-server's log ---

std::string CodeServerControllerService::codeServerLogPath(const std::string& userDataDirectory) {
  return joinPath(userDataDirectory, kLogFileName);
}

void CodeServerControllerService::rotateCodeServerLog(const std::string& log) {
  std::error_code error;
  if (!fs::exists(log, error)) return;
  fs::rename(log, log + ".1", error);
  if (error) {
    QnLogger::info(std::string(kLogPrefix) + "cannot keep the last log " + log + ": " +
                   error.message());
    fs::remove(log, error);
  }
}

std::string CodeServerControllerService::lastLogLines(const std::string& log) {
  std::ifstream in(log, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::streamoff size = in.tellg();
  std::streamoff from = std::max<std::streamoff>(0, size - kLogTailBytes);
  in.seekg(from);
  std::string tail(static_cast<size_t>(size - from), '\0');
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  tail.resize(static_cast<size_t>(in.gcount()));
  std::vector<std::string> lines;
  platform::process::LineSplitter splitter;
  auto keep = [&lines](std::string line) {
    // Control characters (colours, bells) go; a line is cut at a length a message can show.
    std::erase_if(line, [](char c) { return (c >= 0 && c < 0x20 && c != '\t') || c == 0x7f; });
    std::string trimmed = json_fields::trimmed(line);
    if (trimmed.empty()) return;
    if (trimmed.size() > kLogLineBytes) {
      size_t cut = kLogLineBytes;  // not inside a character
      while (cut > 0 && (static_cast<unsigned char>(trimmed[cut]) & 0xC0) == 0x80) --cut;
      trimmed = trimmed.substr(0, cut) + "…";
    }
    lines.push_back(std::move(trimmed));
  };
  splitter.feed(tail, keep);
  splitter.finish(keep);
  // A first line that the tail cut into is not shown.
  if (from > 0 && !lines.empty()) lines.erase(lines.begin());
  if (lines.size() > kLogLines) lines.erase(lines.begin(), lines.end() - kLogLines);
  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
  return text;
}

// --- Stop ---

platform::Future<CodeServerInstance> CodeServerControllerService::runStop(std::string key,
                                                                          std::string projectId,
                                                                          std::string slug,
                                                                          bool waitFirst) {
  if (waitFirst) co_await waitForOperation(key);
  // 2. The record and this run's process.
  std::optional<CodeServerInstance> existing;
  if (auto it = instances_.find(key); it != instances_.end()) existing = it->second;
  std::optional<LaunchedProcess> launched;
  if (auto it = processes_.find(key); it != processes_.end()) {
    launched = it->second;
    processes_.erase(it);
  }
  // 3. A placeholder for a project never seen.
  CodeServerInstance record;
  if (existing) {
    record = *existing;
  } else {
    record.projectId = projectId.empty() ? slug : projectId;
    record.projectSlug = slug;
    record.upstreamPort = options_.firstPort;
    record.status = CodeServerInstance::kStopped;
    record.url = remoteDevelopmentConfig().codeServerUrl(options_.firstPort, slug);
  }
  // 4. Recorded stopped at once (nothing is relayed to it any more) ...
  CodeServerInstance stopped = record.copyWith();
  recordInstance(key, stopped);

  // 5., 6. ... the process, then the port (only this project's code-server is signalled) ...
  std::string userDataDirectory = userDataDirectoryPath(record.projectId, record.projectSlug);
  if (launched) {
    co_await terminateProcess(launched->pid, userDataDirectory, launched->startTime);
  } else if (existing && existing->processId && *existing->processId > 0) {
    co_await terminateProcessId(*existing->processId, userDataDirectory);
  }
  if (existing) co_await terminateProcessOnPort(existing->upstreamPort, userDataDirectory);

  // ... then stored and told: a state file that cannot be written fails the stop, but only after
  // the code-server was ended.
  std::exception_ptr failure;
  try {
    persistState();
  } catch (...) {
    failure = std::current_exception();
  }
  notifyListeners();
  if (failure) std::rethrow_exception(failure);
  co_return stopped;
}

platform::Future<void> CodeServerControllerService::endSessions(std::vector<pid_t> sessions,
                                                                std::vector<pid_t> members) {
  for (pid_t session : sessions) signalGroup(session, SIGTERM);
  platform::Clock::TimePoint deadline = clock_->now() + options_.stopGrace;
  auto anyAlive = [&members] {
    return std::any_of(members.begin(), members.end(), [](pid_t pid) { return processAlive(pid); });
  };
  while (anyAlive() && clock_->now() < deadline) {
    co_await platform::delay(kStopPollInterval, *clock_);
  }
  if (!anyAlive()) co_return;
  for (pid_t session : sessions) {
    QnLogger::info(std::string(kLogPrefix) + "code-server session " + std::to_string(session) +
                   " did not end after SIGTERM; sending SIGKILL");
    signalGroup(session, SIGKILL);
  }
}

platform::Future<void> CodeServerControllerService::terminateProcess(
    pid_t pid, std::string userDataDirectory, unsigned long long startTime) {
  // A pid that is not reaped by us may belong to another process by now: the one started for the
  // project has the same start time and still the project's user data folder.
  if (pid <= 0 || !isProjectCodeServerSession(pid, userDataDirectory)) co_return;
  if (startTime != 0) {
    std::optional<ProcStat> stat = readProcStat(pid);
    if (!stat || stat->startTime != startTime) co_return;
  }
  std::vector<pid_t> sessions(1, pid);
  co_await endSessions(sessions, sessions);
}

platform::Future<void> CodeServerControllerService::terminateProcessId(
    int pid, std::string userDataDirectory) {
  co_await terminateProcess(static_cast<pid_t>(pid), std::move(userDataDirectory), 0);
}

platform::Future<void> CodeServerControllerService::terminateProcessOnPort(
    int port, std::string userDataDirectory) {
  std::vector<pid_t> listeners;
  try {
    listeners = platform::process::processesListeningOnTcpPort(port);
  } catch (const std::exception& error) {
    // No /proc: no sweep. Said once, not at every stop.
    QnLogger::warningOnce("code-server port sweep",
                          std::string(kLogPrefix) + "ports cannot be swept (" + error.what() +
                              "); a code-server left from an earlier run keeps its port");
    co_return;
  }
  std::vector<pid_t> sessions;
  std::vector<pid_t> members;
  for (pid_t pid : listeners) {
    std::optional<ProcStat> stat = readProcStat(pid);
    if (stat && isProjectCodeServerSession(stat->session, userDataDirectory)) {
      if (std::find(sessions.begin(), sessions.end(), stat->session) == sessions.end()) {
        sessions.push_back(stat->session);
        members.push_back(stat->session);
      }
      members.push_back(pid);
    } else {
      QnLogger::info(std::string(kLogPrefix) + "port " + std::to_string(port) + " is held by process " +
                     std::to_string(pid) + ", which is not this project's code-server; left running");
    }
  }
  if (!sessions.empty()) co_await endSessions(sessions, members);
}

}  // namespace orvanta
