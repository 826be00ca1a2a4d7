// The workspace agent's relays against a direct connection and against nginx.
//
//   relay_bench [--cores CLIENTS/AGENT/UPSTREAMS/PROXIES] [--seconds N] [--rounds N]
//               [--only http|download|websocket|browser|tunnel]
//       measure (default 15 s for the wrk rounds of a path together, at least 3 s a round, and
//       as much for the fixed-rate rounds; 5 rounds), everything or one part; --cores pins the
//       parts (default 0,1/2/3,4/5, as below)
//   relay_bench --agent UPSTREAM_PORT
//       keep an agent up on a free port whose one running project "bench" is served by
//       127.0.0.1:UPSTREAM_PORT, until SIGINT or SIGTERM (to profile the relay on its own)
//   relay_bench --descriptors REQUESTS [--limit FILES]
//       REQUESTS requests (wrk, in rounds of 20 s) to an agent whose soft limit of open files is
//       FILES (1024): directly with a connection each, directly kept alive, and through the
//       tunnel of the sandbox program; after each, the agent's descriptors against their count
//       at rest (waiting up to the agent's idle time-out for the tunnel's kept-alive calls to
//       it) and whether /health answers
//   relay_bench --serve [--port N]
//       keep an agent up (default port 9400) with two fixture projects whose code-server is the
//       fake one (tools/sandbox/fake_code_server.cc), until SIGINT or SIGTERM
//
// Measuring needs Debian's nginx-light, wrk and curl (each missing one is named with its apt-get
// line). Run pinned apart on a quiet machine of 6 cores or more: wrk on cores 0-1, the agent (this
// program's child) on core 2, the upstream nginx on cores 3-4, the proxy nginx on core 5.
//   HTTP: a 4 KiB file of an upstream nginx, `wrk -t2 -c32 --latency` in rounds: direct, through nginx
//         as a proxy in a process of its own (one worker, as the agent has one thread) with its
//         upstream connections kept alive (`keepalive 32`, as the relay keeps its own) and with
//         plain proxy_pass (a connection per request), and through the agent; then the latency
//         of direct, the kept-alive nginx and the agent at a fixed 2,000 requests/s (open loop),
//         the three in turns for N rounds.
//   WebSocket: 1 GiB each way in 64 KiB frames between raw-socket ends, direct, through the
//         agent and through nginx's WebSocket proxy (its default buffers and 64 KiB ones), the
//         paths in turns for N rounds, with the CPU time per GiB of the relays; 1 KiB echo round
//         trips.
//   Download: 1 GiB by curl through the agent, with and without --limit-rate, the agent's peak
//         resident memory growth, and the throughput against direct; during the full-speed one,
//         the agent's main loop's longest gap (a probe at the window's redraw priority) and
//         /health's latency at 200 requests a second.
//   Browser: a client that offers permessage-deflate, as browsers do, downloads direct, through
//         the agent, through the tunnel and from a socket with the extension on the agent's loop,
//         while /health is asked 1,000 times at 100 and at 200 requests a second and a probe at
//         the window's redraw priority times the loop's longest frame (section "The browser's
//         path"; the sandbox is the backend, on core 5); then the stream of 1 KiB messages in
//         rounds with the paths in turns.
//   Tunnel: 20 MiB answers and uploads (PUT) by curl through the sandbox's gateway and the
//         tunnel, in rounds: the agent's main loop's longest gap and /health's p99 at 200 requests
//         a second during downloads one after another, and during uploads, next to the same idle;
//         one answer's and one upload's throughput against the agent's own; the agent's CPU time
//         per MiB relayed each way.

#include <glib-unix.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/services/auth_session_service.h"
#include "app/services/remote_development/code_server_controller_service.h"
#include "app/services/remote_development/developer_computer_service.h"
#include "app/services/remote_development/remote_development_config_service.h"
#include "app/services/remote_development/remote_development_tunnel_service.h"
#include "app/services/remote_development/workspace_agent_service.h"
#include "app/services/workspace_context_service.h"
#include "bench/support/sandbox_process.h"
#include "bench/support/timing.h"
#include "platform/async/run_loop.h"
#include "platform/http/client/client.h"
#include "platform/http/server/server.h"
#include "platform/store/secret_store.h"
#include "platform/store/settings_store.h"
#include "platform/util/thread_cpu_time.h"
#include "tools/sandbox/sandbox.h"

#include "bench/relay/relay_bench.h"

namespace relaybench {




DeveloperToolStatus installedTool(const std::string& id, const std::string& name) {
  DeveloperToolStatus status;
  status.executable = id;
  status.name = name;
  status.installed = true;
  return status;
}

volatile sig_atomic_t stopRequested = 0;

// Serves on the main loop until SIGINT or SIGTERM (watched on the loop, so that its wait wakes up
// for them).
void waitForStopSignal() {
  for (int signalNumber : {SIGINT, SIGTERM}) {
    g_unix_signal_add(
        signalNumber,
        [](gpointer) -> gboolean {
          stopRequested = 1;
          return G_SOURCE_CONTINUE;
        },
        nullptr);
  }
  while (stopRequested == 0)
    platform::pumpUntil([] { return stopRequested != 0; }, std::chrono::hours(1));
}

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
  await(agent.startLocalRemoteDevelopment(
      DeveloperWorkspaceSnapshot((home / "workspace").string(),
                                 {installedTool("code-server", "Code-Server"),
                                  installedTool("orvanta-extension", "Orvanta Extension")},
                                 projects)));
  std::printf("http://127.0.0.1:%d/\n", agent.port());
  std::fflush(stdout);
  waitForStopSignal();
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
  long requests = 0;
};

double latencyMs(const std::string& value, const std::string& unit) {
  double number = std::stod(value);
  if (unit == "us") return number / 1000;
  if (unit == "s") return number * 1000;
  return number;
}

WrkFigures wrk(const std::string& url, int seconds) {
  std::string output = runCapture("taskset -c " + cores.clients + " wrk -t2 -c32 -d" + std::to_string(seconds) +
                                  "s --latency " + url + " 2>&1");
  WrkFigures figures;
  std::smatch match;
  if (std::regex_search(output, match, std::regex("Requests/sec:\\s+([0-9.]+)"))) {
    figures.requestsPerSecond = std::stod(match[1]);
  }
  if (std::regex_search(output, match, std::regex("99%\\s+([0-9.]+)(us|ms|s)"))) {
    figures.p99Ms = latencyMs(match[1], match[2]);
  }
  if (std::regex_search(output, match, std::regex("([0-9]+) requests in"))) {
    figures.requests = std::stol(match[1]);
  }
  if (figures.requestsPerSecond == 0) std::fprintf(stderr, "%s\n", output.c_str());
  return figures;
}

// Latency at a fixed request rate (open loop, as browsers load a page): `rate` GETs of `path` a
// second for `seconds`, over at most 32 kept-alive connections, each request timed from the moment
// it was due, so that a request that waited for a free connection counts its wait. wrk's closed
// loop instead keeps 32 requests in flight at the server's pace, where the p99 is mostly the queue
// in front of the slowest stage. Runs on cores 0-1. Empty figures when a connection failed.
RateFigures fixedRateLatency(int port, const std::string& path, int rate, int seconds,
                             std::vector<double>* pool) {
  cpu_set_t previous;
  sched_getaffinity(0, sizeof previous, &previous);
  pinTo(cores.clients);
  using Clock = std::chrono::steady_clock;
  constexpr int kConnections = 32;
  std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  struct Connection {
    int fd = -1;
    bool busy = false;
    Clock::time_point due;
    std::string received;
  };
  std::vector<Connection> connections(kConnections);
  bool failed = false;
  auto connectTo = [&](Connection& c) {
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    int on = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (!failed && connect(c.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      std::fprintf(stderr, "relay_bench: no connection to port %d: %s\n", port, std::strerror(errno));
      failed = true;
    }
  };
  for (Connection& c : connections) connectTo(c);
  std::vector<double> latencies;
  const long total = static_cast<long>(rate) * seconds;
  const auto interval = std::chrono::nanoseconds(1'000'000'000L / rate);
  const Clock::time_point start = Clock::now();
  long next = 0;  // the next request to send
  long done = 0;
  char buffer[16384];
  while (!failed && done < total) {
    Clock::time_point now = Clock::now();
    // Every due request goes out on an idle connection; the rest wait for one.
    for (Connection& c : connections) {
      if (next >= total || start + next * interval > now) break;
      if (c.busy) continue;
      c.busy = true;
      c.due = start + next * interval;
      c.received.clear();
      failed = failed || send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                             static_cast<ssize_t>(request.size());
      ++next;
    }
    std::vector<pollfd> polled;
    for (const Connection& c : connections) {
      if (c.busy) polled.push_back({c.fd, POLLIN, 0});
    }
    int timeoutMs = 1;
    if (polled.empty() && next < total) {
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(start + next * interval -
                                                                        Clock::now());
      timeoutMs = static_cast<int>(std::max<long>(0, wait.count()));
    }
    poll(polled.data(), polled.size(), next < total ? std::min(timeoutMs, 1) : 100);
    for (Connection& c : connections) {
      if (!c.busy) continue;
      ssize_t got = recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN)) {
        std::fprintf(stderr, "relay_bench: a connection to port %d failed: %s\n", port,
                     got == 0 ? "closed by the server" : std::strerror(errno));
        failed = true;
        break;
      }
      if (got < 0) continue;
      c.received.append(buffer, static_cast<std::size_t>(got));
      std::size_t headEnd = c.received.find("\r\n\r\n");
      if (headEnd == std::string::npos) continue;
      std::size_t length = 0;
      std::smatch match;
      std::string head = c.received.substr(0, headEnd);
      static const std::regex contentLength("content-length: *([0-9]+)", std::regex::icase);
      if (std::regex_search(head, match, contentLength)) {
        length = std::stoul(match[1]);
      }
      if (c.received.size() < headEnd + 4 + length) continue;
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - c.due).count());
      c.busy = false;
      ++done;
      // A server that ends kept-alive connections after so many requests (nginx: 1,000) says so.
      static const std::regex closing("connection: *close", std::regex::icase);
      if (std::regex_search(head, closing)) {
        close(c.fd);
        connectTo(c);
      }
    }
  }
  for (Connection& c : connections) close(c.fd);
  sched_setaffinity(0, sizeof previous, &previous);
  if (failed) return {};
  if (pool) pool->insert(pool->end(), latencies.begin(), latencies.end());
  return percentiles(std::move(latencies));
}

RateFigures percentiles(std::vector<double> latencies) {
  if (latencies.empty()) return {};
  std::sort(latencies.begin(), latencies.end());
  return {latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100],
          latencies.size()};
}

// One nginx of one worker in a process of its own on `cores`, its files under `prefix`: the
// upstream (a 4 KiB file and what else lies in prefix/html) when `upstreamPort` is 0, else a proxy
// to it, with `keepalive` upstream connections kept alive (0: one upstream connection per
// request, as plain proxy_pass).
namespace {

// The head of an nginx configuration under `prefix`: one worker, all its paths there.
void writeNginxHead(std::ofstream& conf, const fs::path& prefix, bool singleProcess) {
  fs::create_directories(prefix / "logs");
  conf << "worker_processes 1;\ndaemon off;\n"
       << (singleProcess ? "master_process off;\n" : "") << "error_log "
       << (prefix / "logs/error.log").string() << ";\npid " << (prefix / "nginx.pid").string()
       << ";\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n"
       << "  client_body_temp_path " << prefix.string() << "/body;\n"
       << "  proxy_temp_path " << prefix.string() << "/proxy;\n"
       << "  fastcgi_temp_path " << prefix.string() << "/fastcgi;\n"
       << "  uwsgi_temp_path " << prefix.string() << "/uwsgi;\n"
       << "  scgi_temp_path " << prefix.string() << "/scgi;\n";
}

pid_t execNginx(const fs::path& prefix, const char* cores) {
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    execlp("taskset", "taskset", "-c", cores, "nginx", "-p", prefix.c_str(), "-c",
           (prefix / "nginx.conf").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

}  // namespace

pid_t startNginx(const fs::path& prefix, const char* cores, int port, int upstreamPort,
                 int keepalive) {
  fs::create_directories(prefix / "html");
  if (upstreamPort == 0) {
    std::ofstream(prefix / "html/file") << std::string(4096, 'n');
    // (nginx's worker may run as another user.)
    fs::create_directories(prefix / "html/uploads");
    fs::permissions(prefix / "html/uploads", fs::perms::all);
  }
  std::ofstream conf(prefix / "nginx.conf");
  // (A proxy in one process, so that its CPU time is the process's.)
  writeNginxHead(conf, prefix, upstreamPort != 0);
  if (upstreamPort == 0) {
    // (/uploads/ takes a PUT whole, to a file, before it answers.)
    conf << "  server { listen 127.0.0.1:" << port << "; root " << (prefix / "html").string()
         << "; location /uploads/ { dav_methods PUT; create_full_put_path on; "
            "client_max_body_size 64m; } }\n";
  } else if (keepalive == 0) {
    conf << "  server { listen 127.0.0.1:" << port
         << "; location / { proxy_pass http://127.0.0.1:" << upstreamPort << "; } }\n";
  } else {
    conf << "  upstream kept { server 127.0.0.1:" << upstreamPort << "; keepalive " << keepalive
         << "; }\n"
         << "  server { listen 127.0.0.1:" << port
         << "; location / { proxy_pass http://kept; proxy_http_version 1.1; "
            "proxy_set_header Connection \"\"; } }\n";
  }
  conf << "}\n";
  conf.close();
  return execNginx(prefix, cores);
}

// nginx as a WebSocket proxy to `upstreamPort`, in one process (so that its CPU time is the
// process's), with its default buffers or with buffers of `bufferKiB` (0: the defaults; the
// upgraded connection moves its bytes through proxy_buffer_size).
pid_t startWebSocketNginx(const fs::path& prefix, const char* cores, int port, int upstreamPort,
                          int bufferKiB) {
  fs::create_directories(prefix);
  std::ofstream conf(prefix / "nginx.conf");
  writeNginxHead(conf, prefix, true);
  conf << "  server { listen 127.0.0.1:" << port << "; location / { proxy_pass http://127.0.0.1:"
       << upstreamPort
       << "; proxy_http_version 1.1; proxy_set_header Upgrade $http_upgrade; "
          "proxy_set_header Connection \"upgrade\"; proxy_read_timeout 300s; ";
  if (bufferKiB > 0) {
    // (nginx wants its busy buffers below all buffers less one.)
    conf << "proxy_buffer_size " << bufferKiB << "k; proxy_buffers 8 " << bufferKiB
         << "k; proxy_busy_buffers_size " << 2 * bufferKiB << "k; ";
  }
  conf << "} }\n}\n";
  conf.close();
  return execNginx(prefix, cores);
}

int freePort() {
  http::Server probe;
  int port = probe.listen(http::BindAddress::loopback, 0);
  probe.stop();
  return port;
}

bool waitForPort(int port, bool anyAnswer) {
  for (int i = 0; i < 200; ++i) {
    std::string status = runCapture("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" +
                                    std::to_string(port) + "/file");
    // (curl's "000": no answer.)
    if (status == "200" || (anyAnswer && !status.empty() && status != "000")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Serves on the main loop until SIGINT or SIGTERM, then removes `home` and ends the process (an
// exit, not a return: the agent's world would wait for the agent's stop in its destructors).
[[noreturn]] void serveUntilSignalled(const fs::path& home) {
  waitForStopSignal();
  fs::remove_all(home);
  std::fflush(stdout);
  _exit(0);
}

// An agent whose running projects are served by the given upstreams (slug and port); calls
// `ready` with the agent's port, then serves until the process is ended.
[[noreturn]] void runAgent(const std::vector<std::pair<std::string, int>>& upstreams,
                           const std::function<void(int)>& ready) {
  fs::path home = fs::temp_directory_path() / ("orvanta-relay-bench-" + std::to_string(getpid()));
  AgentWorld world(home, {{"HOME", home.string()}, {"PATH", "/nonexistent"}});
  WorkspaceAgentService& agent = world.makeAgent(0);
  await(agent.startLocalRemoteDevelopment(DeveloperWorkspaceSnapshot("", {}, {})));
  for (const auto& [slug, upstreamPort] : upstreams) {
    CodeServerInstance instance;
    instance.projectId = slug;
    instance.projectSlug = slug;
    instance.upstreamPort = upstreamPort;
    instance.status = CodeServerInstance::kRunning;
    world.controller->adoptRunningInstanceForTesting(instance);
  }
  ready(agent.port());
  serveUntilSignalled(home);
}

BenchCores cores;

void pinTo(const std::string& list) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  std::string_view rest = list;
  while (!rest.empty()) {
    std::string_view item = rest.substr(0, rest.find(','));
    rest = item.size() < rest.size() ? rest.substr(item.size() + 1) : std::string_view();
    std::size_t dash = item.find('-');
    int first = std::stoi(std::string(item.substr(0, dash)));
    int last = dash == std::string_view::npos ? first : std::stoi(std::string(item.substr(dash + 1)));
    for (int core = first; core <= last; ++core) CPU_SET(core, &cpus);
  }
  sched_setaffinity(0, sizeof cpus, &cpus);
}

pid_t startChildOnCore(const std::string& core,
                       const std::function<void(const std::function<void(std::array<int, 2>)>& give)>& child,
                       std::array<int, 2>& values) {
  int channel[2];
  if (pipe(channel) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    pinTo(core);
    child([&](std::array<int, 2> given) {
      if (write(channel[1], given.data(), sizeof given) != sizeof given) _exit(1);
      close(channel[1]);
    });
    _exit(0);
  }
  close(channel[1]);
  values = {0, 0};
  if (read(channel[0], values.data(), sizeof values) != sizeof values) values = {0, 0};
  close(channel[0]);
  return pid;
}

// The agent in a child process on core 2.
pid_t startAgent(const std::vector<std::pair<std::string, int>>& upstreams, int* agentPort) {
  std::array<int, 2> values{};
  pid_t pid = startChildOnCore(
      cores.agent,
      [&](const auto& give) {
        // Its main loop's gaps, in steps of a millisecond.
        startLoopProbe(1);
        runAgent(upstreams, [&](int port) { give({port, 0}); });
      },
      values);
  *agentPort = values[0];
  return pid;
}

// --- The agent's main loop ---

// GDK_PRIORITY_REDRAW: the frame clock's layout and paint.
constexpr int kRedrawPriority = G_PRIORITY_HIGH_IDLE + 20;

LoopProbe* sharedLoopProbe() {
  static LoopProbe* probe = [] {
    void* memory = mmap(nullptr, sizeof(LoopProbe), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return new (memory) LoopProbe();
  }();
  return probe;
}

void startLoopProbe(int intervalMs) {
  struct Last {
    std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
    std::int64_t cpu = platform::threadCpuMicroseconds();
  };
  static Last last;
  GSource* source = g_timeout_source_new(static_cast<guint>(intervalMs));
  g_source_set_priority(source, kRedrawPriority);
  g_source_set_callback(
      source,
      [](gpointer) -> gboolean {
        LoopProbe& probe = *sharedLoopProbe();
        auto now = std::chrono::steady_clock::now();
        std::int64_t cpu = platform::threadCpuMicroseconds();
        if (probe.reset.exchange(0) != 0) {
          probe.longestGapUs = 0;
          probe.cpuInLongestUs = 0;
        } else {
          std::int64_t gap =
              std::chrono::duration_cast<std::chrono::microseconds>(now - last.at).count();
          if (gap > probe.longestGapUs) {
            probe.longestGapUs = gap;
            probe.cpuInLongestUs = cpu - last.cpu;
          }
        }
        last.at = now;
        last.cpu = cpu;
        return G_SOURCE_CONTINUE;
      },
      nullptr, nullptr);
  g_source_attach(source, nullptr);
}

// The peak resident size of `pid` (VmHWM) in KiB.
std::size_t peakResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

// The CPU time (user and system) that `pid` has used so far, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command's name (in parentheses, which may hold spaces): utime and stime
  // are the 12th and 13th of them.
  std::size_t at = text.rfind(')');
  if (at == std::string::npos) return 0;
  std::istringstream fields(text.substr(at + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i >= 12) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// How much the peak grew from `before` to `after`, in MiB. (The kernel's resident counts are
// gathered per CPU and may read a few pages lower later: no growth then.)
double growthMiB(std::size_t before, std::size_t after) {
  return after > before ? (after - before) / 1024.0 : 0.0;
}

// A 1 GiB download by curl, in MiB/s.
double download(const std::string& url, const std::string& extra) {
  std::string output = runCapture("taskset -c " + cores.clients + " curl -s -o /dev/null " + extra +
                                  " -w '%{speed_download}' '" + url + "'");
  return output.empty() ? 0 : std::stod(output) / (1024 * 1024);
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}


// --- Descriptors under a flood (by hand, see --descriptors) ---

// The open descriptors of `pid`.
int descriptorsOf(pid_t pid) {
  std::error_code error;
  auto entries = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
  return error ? -1 : static_cast<int>(std::distance(entries, fs::directory_iterator()));
}

// wrk for `seconds` with `connectionClose` (a new connection per request): the requests answered
// and the failures (errors and statuses other than 2xx and 3xx).
struct Flood {
  long requests = 0;
  long failures = 0;
};

Flood flood(const std::string& url, int seconds, bool connectionClose) {
  std::string output = runCapture("taskset -c " + cores.clients + " wrk -t2 -c32 -d" + std::to_string(seconds) + "s " +
                                  (connectionClose ? "-H 'Connection: close' " : "") + url + " 2>&1");
  Flood result;
  std::smatch match;
  if (std::regex_search(output, match, std::regex("([0-9]+) requests in"))) {
    result.requests = std::stol(match[1]);
  }
  if (std::regex_search(output, match, std::regex("Non-2xx or 3xx responses: ([0-9]+)"))) {
    result.failures += std::stol(match[1]);
  }
  if (std::regex_search(output, match,
                        std::regex("connect ([0-9]+), read ([0-9]+), write ([0-9]+), timeout ([0-9]+)"))) {
    for (int i = 1; i <= 4; ++i) result.failures += std::stol(match[i]);
  }
  if (result.requests == 0) std::fprintf(stderr, "%s\n", output.c_str());
  return result;
}

// The agent and its tunnel to the sandbox program in a child process on core 2, its soft limit of
// open files `limit`; writes the agent's port to `ports`, then serves until SIGTERM.
[[noreturn]] void runTunnelledAgent(const std::string& sandboxUrl, rlim_t limit, int ports) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  pinTo(cores.agent);
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::min(limit, files.rlim_max);
  setrlimit(RLIMIT_NOFILE, &files);
  fs::path home = fs::temp_directory_path() / ("orvanta-relay-flood-" + std::to_string(getpid()));
  AgentWorld world(home, {{"HOME", home.string()}, {"PATH", "/nonexistent"}});
  WorkspaceAgentService& agent = world.makeAgent(0);
  await(agent.startLocalRemoteDevelopment(DeveloperWorkspaceSnapshot("", {}, {})));
  await(world.tunnel.startForWorkspace("sandbox-workspace-agent-token", sandboxUrl,
                                       "ws-nordlicht-1"));
  int port = agent.port();
  if (write(ports, &port, sizeof port) != sizeof port) _exit(1);
  close(ports);
  serveUntilSignalled(home);
}

// `requests` requests (at least) directly, with a connection each and kept alive, and through
// the sandbox's tunnel, against an agent whose soft limit of open files is `limit`: after each,
// the agent's descriptors against their count at rest, and whether /health still answers.
int measureDescriptors(long requests, rlim_t limit) {
  if (!have("wrk", "wrk") || !have("curl", "curl")) return 2;
  fs::path sandboxProgram = fs::canonical("/proc/self/exe").parent_path().parent_path().parent_path() /
                            "tools/sandbox/orvanta_sandbox";
  bench::SandboxProcess sandbox(sandboxProgram.string(), {});
  int ports[2];
  if (pipe(ports) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    close(ports[0]);
    runTunnelledAgent(sandbox.baseUrl(), limit, ports[1]);
  }
  close(ports[1]);
  int agentPort = 0;
  if (read(ports[0], &agentPort, sizeof agentPort) != sizeof agentPort) agentPort = 0;
  close(ports[0]);
  int status = 1;
  if (agentPort > 0) {
    std::string config = runCapture(
        "curl -s -H 'X-Workspace-Agent-Token: sandbox-workspace-agent-token' " +
        sandbox.baseUrl() + "/workspace-agent/ws-nordlicht-1/config");
    std::smatch match;
    std::regex_search(config, match, std::regex("\"workspaceStartUrl\":\"http://localhost:([0-9]+)/"));
    std::string gateway = match.empty() ? "" : "http://127.0.0.1:" + match[1].str();
    std::string direct = "http://127.0.0.1:" + std::to_string(agentPort);
    auto health = [&] {
      return runCapture("curl -s -o /dev/null -w '%{http_code}' " + direct + "/health");
    };
    health();
    if (!gateway.empty()) runCapture("curl -s -o /dev/null " + gateway + "/health");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int atRest = descriptorsOf(child);
    std::printf("agent: soft limit %lu, %d descriptors at rest\n", static_cast<unsigned long>(limit),
                atRest);
    struct Phase {
      const char* name;
      std::string url;
      bool connectionClose;
    } phases[] = {{"directly, a connection per request", direct + "/health", true},
                  {"directly, kept alive", direct + "/health", false},
                  {"through the tunnel", gateway + "/health", false}};
    status = 0;
    for (const Phase& phase : phases) {
      if (phase.url.rfind("/health") == 0) {
        std::printf("  %s: no gateway address from the sandbox\n", phase.name);
        status = 1;
        continue;
      }
      Flood total;
      int most = atRest;
      auto started = std::chrono::steady_clock::now();
      while (total.requests < requests) {
        Flood round = flood(phase.url, 20, phase.connectionClose);
        if (round.requests == 0) break;
        total.requests += round.requests;
        total.failures += round.failures;
        most = std::max(most, descriptorsOf(child));
      }
      double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      // Back at rest: at once for the clients' own connections; the tunnel's calls to the agent
      // keep their connections alive until the agent's idle time-out ends them.
      const auto ended = std::chrono::steady_clock::now();
      const auto patience = platform::http::kServerIdleTimeout + std::chrono::seconds(10);
      int after = descriptorsOf(child);
      while (after > atRest && std::chrono::steady_clock::now() - ended < patience) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        after = descriptorsOf(child);
      }
      const double settled =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - ended).count();
      const std::string answer = health();
      std::printf(
          "  %s: %ld requests in %.0f s (%.0f/s), %ld failed; descriptors after %d (at rest %d, "
          "most seen %d) %.0f s after the last request; /health %s\n",
          phase.name, total.requests, seconds, total.requests / seconds, total.failures, after,
          atRest, most, settled, answer.c_str());
      if (after > atRest || answer != "200" || total.requests < requests) status = 1;
    }
  }
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  return status;
}


int measure(int seconds, int rounds, const std::string& only) {
  auto runs = [&](const char* part) { return only.empty() || only == part; };
  if (only == "browser") return measureBrowserPath(rounds);
  if (only == "tunnel") return measureTunnelTransfers(rounds);
  if (!have("nginx", "nginx-light") || !have("wrk", "wrk") || !have("curl", "curl")) return 2;
  // (Made before the agent's child, so that they share it.)
  sharedLoopProbe();
  fs::path prefix = fs::temp_directory_path() / ("orvanta-relay-nginx-" + std::to_string(getpid()));
  // The upstream on cores 3-4; each proxy in a process of its own on core 5 (one runs at a time).
  int upstreamPort = freePort();
  int proxyPort = freePort();
  int keptProxyPort = freePort();
  pid_t nginx = startNginx(prefix / "upstream", cores.upstreams.c_str(), upstreamPort, 0, 0);
  pid_t proxyNginx = startNginx(prefix / "proxy", cores.proxies.c_str(), proxyPort, upstreamPort, 0);
  pid_t keptNginx = startNginx(prefix / "kept", cores.proxies.c_str(), keptProxyPort, upstreamPort, 32);
  if (!waitForPort(upstreamPort) || !waitForPort(proxyPort) || !waitForPort(keptProxyPort)) {
    std::fprintf(stderr, "relay_bench: nginx did not start (%s)\n", prefix.c_str());
    for (pid_t each : {nginx, proxyNginx, keptNginx}) kill(each, SIGTERM);
    return 1;
  }
  int webSocketPort = 0;
  pid_t webSocketServer = startWebSocketServer(&webSocketPort);
  int agentPort = 0;
  pid_t agent = startAgent({{"bench", upstreamPort}, {"ws", webSocketPort}}, &agentPort);
  std::string direct = "http://127.0.0.1:" + std::to_string(upstreamPort) + "/file";
  std::string viaNginx = "http://127.0.0.1:" + std::to_string(proxyPort) + "/file";
  std::string viaKeptNginx = "http://127.0.0.1:" + std::to_string(keptProxyPort) + "/file";
  std::string viaAgent = "http://127.0.0.1:" + std::to_string(agentPort) + "/project/bench/file";

  if (runs("http")) {
    // The four paths in turns, so that each round's four meet the same load; the agent's rate
    // and p99 are compared with the same round's kept-alive nginx.
    const int wrkSeconds = std::max(3, seconds / rounds);
    std::printf(
        "HTTP, 4 KiB file, wrk -t2 -c32 -d%ds --latency, %d rounds with the paths in turns; min / "
        "median / max over the rounds\n",
        wrkSeconds, rounds);
    // The relays' CPU time per request beside: the rate swings with the machine's load, the CPU
    // a request takes much less.
    struct WrkPath {
      const char* name;
      std::string url;
      pid_t process;
      std::vector<double> rate, p99, cpuUs;
    };
    WrkPath wrkPaths[] = {{"direct", direct, 0},
                          {"nginx proxy, keep-alive", viaKeptNginx, keptNginx},
                          {"nginx proxy, plain", viaNginx, proxyNginx},
                          {"agent relay", viaAgent, agent}};
    std::vector<double> ofKept, ofPlain, aboveKept, aboveDirect, cpuOfKept;
    for (int round = 0; round < rounds; ++round) {
      for (WrkPath& path : wrkPaths) {
        const double cpuBefore = path.process ? cpuSeconds(path.process) : 0;
        WrkFigures figures = wrk(path.url, wrkSeconds);
        path.rate.push_back(figures.requestsPerSecond);
        path.p99.push_back(figures.p99Ms);
        if (path.process && figures.requests > 0) {
          path.cpuUs.push_back((cpuSeconds(path.process) - cpuBefore) * 1e6 /
                               static_cast<double>(figures.requests));
        }
      }
      if (!wrkPaths[3].cpuUs.empty() && !wrkPaths[1].cpuUs.empty()) {
        cpuOfKept.push_back(wrkPaths[3].cpuUs.back() / wrkPaths[1].cpuUs.back());
      }
      const double agent = wrkPaths[3].rate.back();
      ofKept.push_back(wrkPaths[1].rate.back() > 0 ? agent / wrkPaths[1].rate.back() : 0);
      ofPlain.push_back(wrkPaths[2].rate.back() > 0 ? agent / wrkPaths[2].rate.back() : 0);
      aboveKept.push_back(wrkPaths[3].p99.back() - wrkPaths[1].p99.back());
      aboveDirect.push_back(wrkPaths[3].p99.back() - wrkPaths[0].p99.back());
    }
    for (const WrkPath& path : wrkPaths) {
      bench::Spread rate = bench::spread(path.rate), p99 = bench::spread(path.p99);
      std::printf("  %-23s %8.0f / %8.0f / %8.0f req/s  p99 %6.2f / %6.2f / %6.2f ms", path.name,
                  rate.min, rate.median, rate.max, p99.min, p99.median, p99.max);
      if (!path.cpuUs.empty()) {
        bench::Spread cpu = bench::spread(path.cpuUs);
        std::printf("  CPU %5.1f / %5.1f / %5.1f us a request", cpu.min, cpu.median, cpu.max);
      }
      std::printf("\n");
    }
    bench::Spread cpuRatio = bench::spread(cpuOfKept);
    std::printf("  agent's CPU a request / nginx keep-alive's of its round: %.2f / %.2f / %.2f\n",
                cpuRatio.min, cpuRatio.median, cpuRatio.max);
    bench::Spread kept = bench::spread(ofKept), plain = bench::spread(ofPlain);
    bench::Spread overKept = bench::spread(aboveKept), overDirect = bench::spread(aboveDirect);
    std::printf(
        "  agent / nginx keep-alive of its round: %.2f / %.2f / %.2f (target >= 1.0); agent / "
        "nginx plain: %.2f / %.2f / %.2f\n",
        kept.min, kept.median, kept.max, plain.min, plain.median, plain.max);
    std::printf(
        "  agent p99 - nginx keep-alive p99 of its round: %.2f / %.2f / %.2f ms (target <= 1); "
        "agent p99 - direct p99: %.2f / %.2f / %.2f ms\n",
        overKept.min, overKept.median, overKept.max, overDirect.min, overDirect.median,
        overDirect.max);
    // Direct, nginx and the agent in turns, so that each round's three meet the same load; the
    // spread of direct's own p99 over the rounds is the machine's.
    constexpr int kRate = 2000;
    const int roundSeconds = std::max(1, seconds / rounds);
    std::printf(
        "HTTP, 4 KiB file at a fixed %d requests/s, %d rounds of %d s in turns (open loop, 32 "
        "connections); min / median / max over the rounds\n",
        kRate, rounds, roundSeconds);
    struct RatePath {
      const char* name;
      int port;
      std::string path;
      std::vector<double> p50, p99, aboveDirect;
      std::size_t samples = 0;
    };
    RatePath ratePaths[] = {{"direct", upstreamPort, "/file"},
                            {"nginx proxy, keep-alive", keptProxyPort, "/file"},
                            {"agent relay", agentPort, "/project/bench/file"}};
    for (int round = 0; round < rounds; ++round) {
      double directP99 = 0;
      for (RatePath& path : ratePaths) {
        RateFigures figures = fixedRateLatency(path.port, path.path, kRate, roundSeconds);
        if (&path == &ratePaths[0]) directP99 = figures.p99Ms;
        path.p50.push_back(figures.p50Ms);
        path.p99.push_back(figures.p99Ms);
        path.aboveDirect.push_back(figures.p99Ms - directP99);
        path.samples = figures.samples;
      }
    }
    for (const RatePath& path : ratePaths) {
      bench::Spread p50 = bench::spread(path.p50), p99 = bench::spread(path.p99);
      std::printf("  %-23s p50 %6.3f / %6.3f / %6.3f ms  p99 %6.3f / %6.3f / %6.3f ms (%zu "
                  "requests a round)\n",
                  path.name, p50.min, p50.median, p50.max, p99.min, p99.median, p99.max,
                  path.samples);
    }
    bench::Spread agentAbove = bench::spread(ratePaths[2].aboveDirect);
    bench::Spread nginxAbove = bench::spread(ratePaths[1].aboveDirect);
    bench::Spread directP99 = bench::spread(ratePaths[0].p99);
    std::printf(
        "  agent p99 - direct p99 of its round: %.3f / %.3f / %.3f ms (target <= 1); nginx's: "
        "%.3f / %.3f / %.3f ms; direct's own p99 spread over the rounds: %.3f ms\n",
        agentAbove.min, agentAbove.median, agentAbove.max, nginxAbove.min, nginxAbove.median,
        nginxAbove.max, directP99.max - directP99.min);
  }

  if (runs("download")) {
    // 1 GiB from the upstream nginx, direct and through the agent.
    std::ofstream(prefix / "upstream/html/big", std::ios::binary).seekp((1LL << 30) - 1).put('\0');
    std::size_t before = peakResidentKiB(agent);
    double directSpeed = download("http://127.0.0.1:" + std::to_string(upstreamPort) + "/big", "");
    // /health at 200 requests a second with the agent idle (this machine's floor), then the same
    // during the download through the agent (in windows of a second, the worst window's figures),
    // and the agent's main loop probed at the redraw priority meanwhile.
    const RateFigures idleHealth = fixedRateLatency(agentPort, "/health", 200, 5);
    LoopProbe& probe = *sharedLoopProbe();
    probe.reset = 1;
    std::atomic<bool> downloaded = false;
    double agentSpeed = 0;
    std::thread downloading([&] {
      agentSpeed =
          download("http://127.0.0.1:" + std::to_string(agentPort) + "/project/bench/big", "");
      downloaded = true;
    });
    // Windows of a second while the download runs, their requests pooled.
    std::vector<double> pooled;
    while (!downloaded) fixedRateLatency(agentPort, "/health", 200, 1, &pooled);
    downloading.join();
    const RateFigures health = percentiles(pooled);
    const double longestGapMs = probe.longestGapUs / 1000.0;
    const double cpuInLongestMs = probe.cpuInLongestUs / 1000.0;
    std::size_t afterFull = peakResidentKiB(agent);
    double limitedSpeed =
        download("http://127.0.0.1:" + std::to_string(agentPort) + "/project/bench/big",
                 "--limit-rate 200M");
    std::size_t afterLimited = peakResidentKiB(agent);
    std::printf("Download, 1 GiB by curl\n");
    std::printf(
        "  direct %.0f MiB/s, through the agent %.0f MiB/s (%.2f), limited to 200 MiB/s %.0f "
        "MiB/s\n",
        directSpeed, agentSpeed, directSpeed > 0 ? agentSpeed / directSpeed : 0, limitedSpeed);
    std::printf(
        "  agent peak resident growth: %.1f MiB, with --limit-rate %.1f MiB (target < 32)\n",
        growthMiB(before, afterFull), growthMiB(before, afterLimited));
    std::printf(
        "  during the download through the agent: its main loop's longest gap %.1f ms (%.1f ms "
        "CPU; goal <= 16), /health at 200/s p99 %.2f ms, p50 %.2f ms (goal p99 <= 5; of %zu "
        "requests; the idle agent's p99 %.2f ms, p50 %.2f ms, of %zu)\n",
        longestGapMs, cpuInLongestMs, health.p99Ms, health.p50Ms, health.samples,
        idleHealth.p99Ms, idleHealth.p50Ms, idleHealth.samples);
  }

  if (runs("websocket")) {
    // WebSocket: this process is the browser's end, on cores 0-1.
    pinTo(cores.clients);
    constexpr std::uint64_t kGiB = 1ULL << 30;
    constexpr int kEchoes = 10000;
    // nginx's WebSocket proxy, one process on core 5, with its defaults and with 64 KiB buffers.
    const int nginxWsPort = freePort(), nginxWs64Port = freePort();
    const pid_t nginxWs = startWebSocketNginx(prefix / "ws", cores.proxies.c_str(), nginxWsPort, webSocketPort, 0);
    const pid_t nginxWs64 =
        startWebSocketNginx(prefix / "ws64", cores.proxies.c_str(), nginxWs64Port, webSocketPort, 64);
    // (They answer a plain GET with 502: the WebSocket server takes only upgrades.)
    if (!waitForPort(nginxWsPort, true) || !waitForPort(nginxWs64Port, true)) {
      std::fprintf(stderr, "relay_bench: nginx's WebSocket proxy did not start (%s)\n",
                   prefix.c_str());
    }
    // Every path in turn in each round, each direction's 1 GiB: so the paths meet the same load,
    // and each round's ratio is to the direct run just before it.
    struct WebSocketPath {
      const char* name;
      int port;
      std::string base;
      pid_t process;  // whose CPU time counts (0: none)
      std::vector<double> rate[2], ratio[2], cpuPerGiB[2];
    };
    WebSocketPath paths[] = {{"direct", webSocketPort, "/", 0},
                             {"through the agent", agentPort, "/project/ws/", agent},
                             {"nginx, default buffers", nginxWsPort, "/", nginxWs},
                             {"nginx, 64 KiB buffers", nginxWs64Port, "/", nginxWs64}};
    std::size_t beforeWebSocket = peakResidentKiB(agent);
    for (int round = 0; round < rounds; ++round) {
      for (int down = 0; down < 2; ++down) {
        double direct = 0;
        for (WebSocketPath& path : paths) {
          double cpuBefore = path.process ? cpuSeconds(path.process) : 0;
          double rate = down ? webSocketDownload(path.port, path.base, kGiB)
                             : webSocketUpload(path.port, path.base, kGiB);
          if (path.process) path.cpuPerGiB[down].push_back(cpuSeconds(path.process) - cpuBefore);
          if (&path == &paths[0]) direct = rate;
          path.rate[down].push_back(rate);
          path.ratio[down].push_back(direct > 0 ? rate / direct : 0);
        }
      }
    }
    std::size_t afterWebSocket = peakResidentKiB(agent);
    EchoTimes directEcho = webSocketEcho(webSocketPort, "/", kEchoes);
    EchoTimes agentEcho = webSocketEcho(agentPort, "/project/ws/", kEchoes);
    std::printf(
        "WebSocket, 1 GiB each way in 64 KiB frames, raw-socket ends, %d rounds with the paths in "
        "turns; min / median / max over the rounds\n",
        rounds);
    for (int down = 0; down < 2; ++down) {
      std::printf(down ? "  from the upstream\n" : "  to the upstream\n");
      for (const WebSocketPath& path : paths) {
        bench::Spread rate = bench::spread(path.rate[down]);
        std::printf("    %-24s %6.0f / %6.0f / %6.0f MiB/s", path.name, rate.min, rate.median,
                    rate.max);
        if (&path != &paths[0]) {
          bench::Spread ratio = bench::spread(path.ratio[down]);
          bench::Spread cpu = bench::spread(path.cpuPerGiB[down]);
          std::printf("  of direct %.2f / %.2f / %.2f  CPU %.2f / %.2f / %.2f s per GiB",
                      ratio.min, ratio.median, ratio.max, cpu.min, cpu.median, cpu.max);
        }
        std::printf("\n");
      }
    }
    std::printf(
        "  (goals for the agent: median >= 0.95 of direct each way at <= 0.35 s of CPU per GiB, "
        "ahead of nginx in every row)\n");
    std::printf("  agent peak resident growth: %.1f MiB\n",
                growthMiB(beforeWebSocket, afterWebSocket));
    std::printf(
        "  1 KiB echo, %d round trips: direct median %.0f us, p99 %.0f us; through the agent "
        "median %.0f us, p99 %.0f us\n",
        kEchoes, directEcho.medianUs, directEcho.p99Us, agentEcho.medianUs, agentEcho.p99Us);
    for (pid_t each : {nginxWs, nginxWs64}) {
      kill(each, SIGTERM);
      waitpid(each, nullptr, 0);
    }
  }

  kill(agent, SIGTERM);
  waitpid(agent, nullptr, 0);
  kill(webSocketServer, SIGTERM);
  waitpid(webSocketServer, nullptr, 0);
  for (pid_t each : {nginx, proxyNginx, keptNginx}) {
    kill(each, SIGTERM);
    waitpid(each, nullptr, 0);
  }
  fs::remove_all(prefix);
  if (runs("browser") && measureBrowserPath(rounds) != 0) return 1;
  if (runs("tunnel")) return measureTunnelTransfers(rounds);
  return 0;
}

}  // namespace relaybench

using namespace relaybench;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int port = 9400;
  int seconds = 15;
  int rounds = 5;
  bool serving = false;
  int upstreamPort = 0;
  long floodRequests = 0;
  long limit = 1024;
  std::string only;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--serve") {
      serving = true;
    } else if (args[i] == "--port" && i + 1 < args.size()) {
      port = std::stoi(args[++i]);
    } else if (args[i] == "--agent" && i + 1 < args.size()) {
      upstreamPort = std::stoi(args[++i]);
    } else if (args[i] == "--only" && i + 1 < args.size() &&
               (args[i + 1] == "http" || args[i + 1] == "download" || args[i + 1] == "websocket" ||
                args[i + 1] == "browser" || args[i + 1] == "tunnel")) {
      only = args[++i];
    } else if (args[i] == "--seconds" && i + 1 < args.size()) {
      seconds = std::stoi(args[++i]);
    } else if (args[i] == "--rounds" && i + 1 < args.size()) {
      rounds = std::max(1, std::stoi(args[++i]));
    } else if (args[i] == "--descriptors" && i + 1 < args.size()) {
      floodRequests = std::stol(args[++i]);
    } else if (args[i] == "--limit" && i + 1 < args.size()) {
      limit = std::stol(args[++i]);
    } else if (args[i] == "--cores" && i + 1 < args.size() &&
               std::count(args[i + 1].begin(), args[i + 1].end(), '/') == 3) {
      std::string list = args[++i];
      std::string* parts[] = {&cores.clients, &cores.agent, &cores.upstreams, &cores.proxies};
      for (std::string* part : parts) {
        *part = list.substr(0, list.find('/'));
        list = list.find('/') == std::string::npos ? "" : list.substr(list.find('/') + 1);
      }
    } else {
      std::fprintf(
          stderr,
          "usage: relay_bench [--cores CLIENTS/AGENT/UPSTREAMS/PROXIES] [--seconds N] [--rounds N] "
          "[--only http|download|websocket|browser|tunnel] | --serve "
          "[--port N] | --agent UPSTREAM_PORT | --descriptors REQUESTS [--limit FILES]\n");
      return 2;
    }
  }
  if (upstreamPort > 0) {
    runAgent({{"bench", upstreamPort}}, [](int port) {
      std::printf("http://127.0.0.1:%d/project/bench/\n", port);
      std::fflush(stdout);
    });
  }
  if (floodRequests > 0) return measureDescriptors(floodRequests, static_cast<rlim_t>(limit));
  return serving ? serve(port) : measure(seconds, rounds, only);
}
