#pragma once

// What relay_bench's parts share (relay_bench.cc: the HTTP, download, WebSocket and descriptor
// measurements and the command line; browser_path.cc: the browser's path): an agent in a HOME of
// its own, children pinned to a core, and the raw-socket WebSocket helpers.

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/services/auth_session_service.h"
#include "app/services/remote_development/code_server_controller_service.h"
#include "app/services/remote_development/developer_computer_service.h"
#include "app/services/remote_development/remote_development_config_service.h"
#include "app/services/remote_development/remote_development_tunnel_service.h"
#include "app/services/remote_development/workspace_agent_service.h"
#include "app/services/workspace_context_service.h"
#include "platform/async/future.h"
#include "platform/async/run_loop.h"
#include "platform/store/secret_store.h"
#include "platform/store/settings_store.h"

namespace relaybench {

namespace fs = std::filesystem;
using namespace orvanta;
namespace http = platform::http;
using Clock = std::chrono::steady_clock;

// Everything an agent needs, in a HOME of its own.
struct AgentWorld {
  explicit AgentWorld(fs::path home, std::map<std::string, std::string> environment)
      : home(std::move(home)),
        settingsStore(this->home / "settings.json"),
        config(RemoteDevelopmentNetworkAccess::localhost, &settingsStore),
        contextService((this->home / ".config/orvanta/").string()),
        tunnel(tunnelOptions()) {
    fs::create_directories(this->home / ".config/orvanta");
    CodeServerControllerOptions options;
    options.environment = std::move(environment);
    options.remoteDevelopmentConfig = &config;
    controller = std::make_unique<CodeServerControllerService>(options);
    AuthSessionOptions sessionOptions;
    sessionOptions.compiledBackendUrl = "http://127.0.0.1:9";
    session = std::make_unique<AuthSessionService>(
        settingsStore, &secrets, [](std::string) { return platform::Future<bool>::ready(false); },
        sessionOptions);
    computer = std::make_unique<DeveloperComputerService>(settingsStore, &secrets);
  }

  WorkspaceAgentService& makeAgent(int port) {
    WorkspaceAgentOptions options;
    options.port = port;
    options.session = [this]() -> AuthSessionService& { return *session; };
    options.developerComputer = [this]() -> DeveloperComputerService& { return *computer; };
    options.homeDirectory = home.string();
    agent = std::make_unique<WorkspaceAgentService>(*controller, contextService, config, tunnel,
                                                    options);
    return *agent;
  }

  // The tunnel replays to this world's agent.
  RemoteDevelopmentTunnelOptions tunnelOptions() {
    RemoteDevelopmentTunnelOptions options;
    options.agentPort = [this] { return agent ? agent->port() : 0; };
    return options;
  }

  fs::path home;
  platform::store::SettingsStore settingsStore;
  platform::store::InMemorySecretStore secrets;
  RemoteDevelopmentConfigService config;
  WorkspaceContextService contextService;
  // (Replaying to the agent's port, whichever it is: tunnelOptions().)
  RemoteDevelopmentTunnelService tunnel;
  std::unique_ptr<CodeServerControllerService> controller;
  std::unique_ptr<AuthSessionService> session;
  std::unique_ptr<DeveloperComputerService> computer;
  std::unique_ptr<WorkspaceAgentService> agent;
};

template <class T>
T await(platform::Future<T> future) {
  platform::pumpUntil([&] { return future.isDone(); }, std::chrono::minutes(2));
  return platform::runUntilComplete(future);
}

// Whether `program` is there; else names the apt-get line for `package`.
bool have(const char* program, const char* package);

struct RateFigures {
  double p50Ms = 0;
  double p99Ms = 0;
  // How many requests the percentiles are of.
  std::size_t samples = 0;
};

// The percentiles of `latencies` (ms).
RateFigures percentiles(std::vector<double> latencies);

// The latency of GET `path` on `port` at a fixed `rate` a second for `seconds` (open loop over 32
// kept-alive connections, each request timed from when it was due); each request's latency is
// also appended to `pool` when given.
RateFigures fixedRateLatency(int port, const std::string& path, int rate, int seconds,
                             std::vector<double>* pool = nullptr);

// The cores the parts run on, each a list as taskset takes it (`--cores
// CLIENTS/AGENT/UPSTREAMS/PROXIES`, by default 0,1/2/3,4/5): wrk, curl and the WebSocket ends;
// the agent; the upstream nginx and WebSocket server; the proxies to compare with and the
// sandbox. The agent and the proxies may share a core: they are measured one at a time.
struct BenchCores {
  BenchCores() = default;

  std::string clients = "0,1";
  std::string agent = "2";
  std::string upstreams = "3,4";
  std::string proxies = "5";
};
extern BenchCores cores;
// Pins the calling process to `list` ("12,13" or "12-13").
void pinTo(const std::string& list);

// Forks a child on `cores` that ends with this process and runs `child`, which hands two numbers
// to this process with `give` (into `values`; zeros when it gave none) and never returns; -1
// when no child could be made.
pid_t startChildOnCore(
    const std::string& cores,
    const std::function<void(const std::function<void(std::array<int, 2>)>& give)>& child,
    std::array<int, 2>& values);

// The CPU time (user and system) `pid` has used, in seconds.
double cpuSeconds(pid_t pid);

double secondsSince(Clock::time_point start);

// WebSocket opcodes.
constexpr std::uint8_t kBinary = 0x2, kText = 0x1, kClose = 0x8, kPing = 0x9, kPong = 0xA;

bool sendAll(int fd, std::string_view data);
bool sendFrame(int fd, std::uint8_t opcode, std::string_view payload, bool masked);
// The value of the header `name` in an HTTP head, or "".
std::string headerValue(const std::string& head, std::string_view name);

// The raw-socket WebSocket server (the upstream stand-in) in a child process; its port in `port`.
pid_t startWebSocketServer(int* port);

// A loopback connection to `port` that has sent a WebSocket upgrade request for `path` (offering
// `extensions` when not empty), or -1.
int sendUpgrade(int port, const std::string& path, const std::string& extensions = "");

// Through the relay at `port` (its paths under `base`): `bytes` sent to the upstream's sink in
// 64 KiB frames, and `bytes` taken from its stream, in MiB/s (0 when the path failed).
double webSocketUpload(int port, const std::string& base, std::uint64_t bytes);
double webSocketDownload(int port, const std::string& base, std::uint64_t bytes);

// Round trips of 1 KiB messages through the upstream's echo, one at a time.
struct EchoTimes {
  double medianUs = 0;
  double p99Us = 0;
};
EchoTimes webSocketEcho(int port, const std::string& base, int count);

// A probe of the agent's main loop at the window's redraw priority (GDK's, below the default
// priority of requests, timers and I/O): the longest gap between its ticks and the main thread's
// CPU time within it. Shared by the agent's child process, which writes it, and this one, which
// reads it: made (sharedLoopProbe) before the children.
struct LoopProbe {
  std::atomic<std::int64_t> longestGapUs{0};
  std::atomic<std::int64_t> cpuInLongestUs{0};
  // Set to 1: the next tick begins the measurement again.
  std::atomic<int> reset{0};
};
LoopProbe* sharedLoopProbe();
// In the agent's process: ticks every `intervalMs`.
void startLoopProbe(int intervalMs);
// Serves on the main loop until SIGINT or SIGTERM, then removes `home` and ends the process.
[[noreturn]] void serveUntilSignalled(const fs::path& home);

// The output of a shell command.
std::string runCapture(const std::string& command);
// A free loopback port (nothing listens on it once this returns).
int freePort();
// nginx in one process on `cores`: serving `prefix`/html on `port` (`upstreamPort` 0; a PUT
// under /uploads/ is written there), else a proxy to `upstreamPort`, its upstream connections
// kept alive when `keepalive` > 0.
pid_t startNginx(const fs::path& prefix, const char* cores, int port, int upstreamPort,
                 int keepalive);
// Whether GET /file on `port` is answered with 200 (or, with `anyAnswer`, at all) within 10 s.
bool waitForPort(int port, bool anyAnswer = false);

// Runs `setUp` in a child process on `core` (a taskset list), hands the two numbers it gives to
// this process and serves the child's main loop until the process is ended (removing `home` then,
// when given); -1 when no child could be made.
pid_t startServingChild(const std::string& core, const std::function<std::array<int, 2>()>& setUp,
                        std::array<int, 2>& values, const fs::path& home = {});
// The sandbox as the backend, on the proxies' core: its port and the gateway's, for the seeded
// workspace ws-nordlicht-1.
pid_t startSandbox(std::array<int, 2>& ports);
// The agent on its core with the project "ws" on `upstreamPort`, its tunnel to the sandbox, the
// deflate source and the loop probe (16 ms): the agent's port and the deflate source's.
pid_t startBrowserPathAgent(int upstreamPort, int sandboxPort, std::array<int, 2>& ports);

// The browser's path (browser_path.cc), its stream rates in `rounds` with the paths in turns: 0
// when it ran.
int measureBrowserPath(int rounds);
// Downloads and uploads through the tunnel (tunnel_path.cc), in `rounds`: 0 when they ran.
int measureTunnelTransfers(int rounds);

}  // namespace relaybench
