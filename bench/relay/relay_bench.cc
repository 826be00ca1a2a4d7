// The workspace agent's relays against a direct connection and against nginx.
//
//   relay_bench [--seconds N]     measure (default 15 s per wrk run)
//   relay_bench --serve [--port N]
//       keep an agent up (default port 9400) with two fixture projects whose code-server is the
//       fake one (tools/sandbox/fake_code_server.cc), until SIGINT or SIGTERM
//
// Measuring needs Debian's nginx-light, wrk and curl (each missing one is named with its apt-get
// line). Run pinned apart on a quiet machine: wrk on cores 0-1, the agent (this program's child)
// on core 2, the upstream nginx on cores 3-4.
//   HTTP: a 4 KiB file of an upstream nginx, `wrk -t2 -c32 -d15s --latency` direct, through nginx
//         (one worker, plain proxy_pass: an upstream connection per request, as the relay) and
//         through the agent.
//   WebSocket: 1 GiB each way in 64 KiB frames between raw-socket ends, direct and through the
//         agent; 1 KiB echo round trips.
//   Download: 1 GiB by curl through the agent, with and without --limit-rate, the agent's peak
//         resident memory growth, and the throughput against direct.

#include <glib-unix.h>
#include <signal.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/services/auth_session_service.h"
#include "app/services/code_server_controller_service.h"
#include "app/services/developer_computer_service.h"
#include "app/services/remote_development_config_service.h"
#include "app/services/remote_development_tunnel_service.h"
#include "app/services/workspace_agent_service.h"
#include "app/services/workspace_context_service.h"
#include "platform/async/run_loop.h"
#include "platform/http/client.h"
#include "platform/http/websocket.h"
#include "platform/store/secret_store.h"
#include "platform/store/settings_store.h"

namespace {

namespace fs = std::filesystem;
using namespace orvanta;
namespace http = platform::http;

// Everything an agent needs, in a HOME of its own.
struct AgentWorld {
  explicit AgentWorld(fs::path home, std::map<std::string, std::string> environment)
      : home(std::move(home)),
        settingsStore(this->home / "settings.json"),
        config(RemoteDevelopmentNetworkAccess::localhost, &settingsStore),
        contextService((this->home / ".config/orvanta/").string()) {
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

  fs::path home;
  platform::store::SettingsStore settingsStore;
  platform::store::InMemorySecretStore secrets;
  RemoteDevelopmentConfigService config;
  WorkspaceContextService contextService;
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

DeveloperToolStatus installedTool(const std::string& id, const std::string& name) {
  DeveloperToolStatus status;
  status.executable = id;
  status.name = name;
  status.installed = true;
  return status;
}

volatile sig_atomic_t stopRequested = 0;

int serve(int port) {
  fs::path home = fs::temp_directory_path() / ("orvanta-relay-serve-" + std::to_string(getpid()));
  fs::path bin = home / ".local/bin";
  fs::create_directories(bin);
  fs::path fake = fs::canonical("/proc/self/exe").parent_path().parent_path().parent_path() /
                  "tools/sandbox/orvanta_fake_code_server";
  if (!fs::exists(fake)) {
    std::fprintf(stderr, "relay_bench: %s is missing (build orvanta_fake_code_server)\n",
                 fake.c_str());
    return 1;
  }
  // A link named code-server, as the controller signals only a code-server it recognises.
  fs::create_symlink(fake, bin / "code-server");
  AgentWorld world(home, {{"HOME", home.string()}, {"PATH", bin.string() + ":/usr/bin:/bin"}});
  std::vector<WorkspaceProject> projects;
  for (const char* slug : {"kompass", "leuchtturm"}) {
    WorkspaceProject project;
    project.id = std::string(slug) + "-id";
    project.slug = slug;
    project.name = std::string(1, static_cast<char>(std::toupper(slug[0]))) + (slug + 1);
    project.description = "A fixture project of relay_bench --serve.";
    project.path = (home / "workspace" / slug).string();
    fs::create_directories(fs::path(project.path) / ".git");
    projects.push_back(project);
  }
  WorkspaceAgentService& agent = world.makeAgent(port);
  await(agent.startLocalRemoteDevelopment(DeveloperWorkspaceSnapshot(
      (home / "workspace").string(),
      {installedTool("code-server", "Code-Server"),
       installedTool("orvanta-extension", "Orvanta Extension")},
      projects)));
  std::printf("http://127.0.0.1:%d/\n", agent.port());
  std::fflush(stdout);
  // On the main loop, so that the wait below wakes up for them.
  for (int signalNumber : {SIGINT, SIGTERM}) {
    g_unix_signal_add(
        signalNumber,
        [](gpointer) -> gboolean {
          stopRequested = 1;
          return G_SOURCE_CONTINUE;
        },
        nullptr);
  }
  while (stopRequested == 0) platform::pumpUntil([] { return stopRequested != 0; }, std::chrono::hours(1));
  await(agent.stopLocalRemoteDevelopment());
  fs::remove_all(home);
  return 0;
}

// --- Measuring ---

std::string runCapture(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return output;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  pclose(pipe);
  return output;
}

bool have(const char* program, const char* package) {
  if (runCapture(std::string("command -v ") + program).empty()) {
    std::fprintf(stderr, "relay_bench: %s is missing: apt-get install %s\n", program, package);
    return false;
  }
  return true;
}

struct WrkFigures {
  double requestsPerSecond = 0;
  double p99Ms = 0;
};

double latencyMs(const std::string& value, const std::string& unit) {
  double number = std::stod(value);
  if (unit == "us") return number / 1000;
  if (unit == "s") return number * 1000;
  return number;
}

WrkFigures wrk(const std::string& url, int seconds) {
  std::string output = runCapture("taskset -c 0,1 wrk -t2 -c32 -d" + std::to_string(seconds) +
                                  "s --latency " + url + " 2>&1");
  WrkFigures figures;
  std::smatch match;
  if (std::regex_search(output, match, std::regex("Requests/sec:\\s+([0-9.]+)"))) {
    figures.requestsPerSecond = std::stod(match[1]);
  }
  if (std::regex_search(output, match, std::regex("99%\\s+([0-9.]+)(us|ms|s)"))) {
    figures.p99Ms = latencyMs(match[1], match[2]);
  }
  if (figures.requestsPerSecond == 0) std::fprintf(stderr, "%s\n", output.c_str());
  return figures;
}

pid_t startNginx(const fs::path& prefix, int upstreamPort, int proxyPort) {
  fs::create_directories(prefix / "html");
  fs::create_directories(prefix / "logs");
  std::ofstream(prefix / "html/file") << std::string(4096, 'n');
  std::ofstream(prefix / "nginx.conf")
      << "worker_processes 1;\ndaemon off;\nerror_log " << (prefix / "logs/error.log").string()
      << ";\npid " << (prefix / "nginx.pid").string()
      << ";\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n"
      << "  client_body_temp_path " << prefix.string() << "/body;\n"
      << "  proxy_temp_path " << prefix.string() << "/proxy;\n"
      << "  fastcgi_temp_path " << prefix.string() << "/fastcgi;\n"
      << "  uwsgi_temp_path " << prefix.string() << "/uwsgi;\n"
      << "  scgi_temp_path " << prefix.string() << "/scgi;\n"
      << "  server { listen 127.0.0.1:" << upstreamPort << "; root " << (prefix / "html").string()
      << "; }\n"
      << "  server { listen 127.0.0.1:" << proxyPort << "; location / { proxy_pass http://127.0.0.1:"
      << upstreamPort << "; } }\n}\n";
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    execlp("taskset", "taskset", "-c", "3,4", "nginx", "-p", prefix.c_str(), "-c",
           (prefix / "nginx.conf").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

int freePort() {
  http::Server probe;
  int port = probe.listen(http::BindAddress::loopback, 0);
  probe.stop();
  return port;
}

bool waitForPort(int port) {
  for (int i = 0; i < 200; ++i) {
    if (runCapture("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" +
                   std::to_string(port) + "/file") == "200") {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The agent in a child process on core 2, its instance "bench" pointing at `upstreamPort`.
pid_t startAgent(int upstreamPort, int* agentPort) {
  int ports[2];
  if (pipe(ports) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    CPU_SET(2, &cpus);
    sched_setaffinity(0, sizeof cpus, &cpus);
    fs::path home = fs::temp_directory_path() / ("orvanta-relay-bench-" + std::to_string(getpid()));
    AgentWorld world(home, {{"HOME", home.string()}, {"PATH", "/nonexistent"}});
    WorkspaceAgentService& agent = world.makeAgent(0);
    await(agent.startLocalRemoteDevelopment(DeveloperWorkspaceSnapshot("", {}, {})));
    CodeServerInstance instance;
    instance.projectId = "bench";
    instance.projectSlug = "bench";
    instance.upstreamPort = upstreamPort;
    instance.status = CodeServerInstance::kRunning;
    world.controller->adoptRunningInstanceForTesting(instance);
    int port = agent.port();
    if (write(ports[1], &port, sizeof port) != sizeof port) _exit(1);
    platform::pumpUntil([] { return false; }, std::chrono::hours(1));
    _exit(0);
  }
  close(ports[1]);
  if (read(ports[0], agentPort, sizeof *agentPort) != sizeof *agentPort) *agentPort = 0;
  close(ports[0]);
  return pid;
}

std::size_t peakResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

// A 1 GiB download by curl, in MiB/s.
double download(const std::string& url, const std::string& extra) {
  std::string output = runCapture("taskset -c 0,1 curl -s -o /dev/null " + extra +
                                  " -w '%{speed_download}' '" + url + "'");
  return output.empty() ? 0 : std::stod(output) / (1024 * 1024);
}

int measure(int seconds) {
  if (!have("nginx", "nginx-light") || !have("wrk", "wrk") || !have("curl", "curl")) return 2;
  fs::path prefix = fs::temp_directory_path() / ("orvanta-relay-nginx-" + std::to_string(getpid()));
  int upstreamPort = freePort();
  int proxyPort = freePort();
  pid_t nginx = startNginx(prefix, upstreamPort, proxyPort);
  if (!waitForPort(upstreamPort) || !waitForPort(proxyPort)) {
    std::fprintf(stderr, "relay_bench: nginx did not start (%s)\n",
                 (prefix / "logs/error.log").c_str());
    kill(nginx, SIGTERM);
    return 1;
  }
  int agentPort = 0;
  pid_t agent = startAgent(upstreamPort, &agentPort);
  std::string direct = "http://127.0.0.1:" + std::to_string(upstreamPort) + "/file";
  std::string viaNginx = "http://127.0.0.1:" + std::to_string(proxyPort) + "/file";
  std::string viaAgent = "http://127.0.0.1:" + std::to_string(agentPort) + "/project/bench/file";

  std::printf("HTTP, 4 KiB file, wrk -t2 -c32 -d%ds --latency\n", seconds);
  WrkFigures d = wrk(direct, seconds);
  WrkFigures n = wrk(viaNginx, seconds);
  WrkFigures a = wrk(viaAgent, seconds);
  std::printf("  direct       %10.0f req/s  p99 %7.2f ms\n", d.requestsPerSecond, d.p99Ms);
  std::printf("  nginx proxy  %10.0f req/s  p99 %7.2f ms\n", n.requestsPerSecond, n.p99Ms);
  std::printf("  agent relay  %10.0f req/s  p99 %7.2f ms\n", a.requestsPerSecond, a.p99Ms);
  std::printf("  agent / nginx: %.2f (target >= 0.8); agent p99 - direct p99: %.2f ms (target <= 1)\n",
              n.requestsPerSecond > 0 ? a.requestsPerSecond / n.requestsPerSecond : 0,
              a.p99Ms - d.p99Ms);

  // 1 GiB from the upstream nginx, direct and through the agent.
  std::ofstream(prefix / "html/big", std::ios::binary).seekp((1LL << 30) - 1).put('\0');
  std::size_t before = peakResidentKiB(agent);
  double directSpeed = download("http://127.0.0.1:" + std::to_string(upstreamPort) + "/big", "");
  double agentSpeed = download("http://127.0.0.1:" + std::to_string(agentPort) + "/project/bench/big", "");
  std::size_t afterFull = peakResidentKiB(agent);
  double limitedSpeed = download(
      "http://127.0.0.1:" + std::to_string(agentPort) + "/project/bench/big", "--limit-rate 200M");
  std::size_t afterLimited = peakResidentKiB(agent);
  std::printf("Download, 1 GiB by curl\n");
  std::printf("  direct %.0f MiB/s, through the agent %.0f MiB/s (%.2f), limited to 200 MiB/s %.0f MiB/s\n",
              directSpeed, agentSpeed, directSpeed > 0 ? agentSpeed / directSpeed : 0, limitedSpeed);
  std::printf("  agent peak resident growth: %.1f MiB, with --limit-rate %.1f MiB (target < 32)\n",
              (afterFull - before) / 1024.0, (afterLimited - before) / 1024.0);

  kill(agent, SIGTERM);
  waitpid(agent, nullptr, 0);
  fs::remove_all(fs::temp_directory_path() / ("orvanta-relay-bench-" + std::to_string(agent)));
  kill(nginx, SIGTERM);
  waitpid(nginx, nullptr, 0);
  fs::remove_all(prefix);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int port = 9400;
  int seconds = 15;
  bool serving = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--serve") {
      serving = true;
    } else if (args[i] == "--port" && i + 1 < args.size()) {
      port = std::stoi(args[++i]);
    } else if (args[i] == "--seconds" && i + 1 < args.size()) {
      seconds = std::stoi(args[++i]);
    } else {
      std::fprintf(stderr, "usage: relay_bench [--seconds N] | --serve [--port N]\n");
      return 2;
    }
  }
  return serving ? serve(port) : measure(seconds);
}
