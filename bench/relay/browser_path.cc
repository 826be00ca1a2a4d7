// relay_bench's browser's path (--only browser, and the last part of a whole run).

#include <glib.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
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
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/relay/relay_bench.h"
#include "bench/support/timing.h"
#include "platform/async/future.h"
#include "platform/http/server/server.h"
#include "platform/http/websocket/websocket.h"
#include "platform/http/websocket/websocket_protocol.h"
#include "tools/sandbox/sandbox.h"

namespace relaybench {
namespace {

// --- The browser's path -----------------------------------------------------------------------
//
// A browser-like client downloads as fast as it can for a while: it offers permessage-deflate as
// browsers do, and speaks it where it is taken. Direct from the upstream stand-in; through the
// agent (which takes no extension, so frames pass); through the tunnel (the sandbox's gateway as
// the backend, the app's tunnel, the agent); and from a server socket on the agent's main loop
// that takes the extension, as any peer that negotiates it would have. Meanwhile, on the agent:
// GET /health 1,000 times at 100 and at 200 requests a second (open loop; the idle agent's own
// figures beside each), and a probe at the window's redraw
// priority (GDK's, below the relay's default-priority work): the longest gap between its 16 ms
// ticks and the main thread's CPU time within it. Messages of 1 KiB and of 64 KiB.

// Lines of a terminal's output, for what compresses as such.
std::string terminalText(std::size_t size, std::uint64_t& line) {
  std::string text;
  text.reserve(size + 128);
  while (text.size() < size) {
    text += "-rw-r--r-- 1 dev dev " + std::to_string(1000 + line * 7919 % 90000) +
            " Mar 14 09:" + std::to_string(10 + line % 50) + " src/module_" +
            std::to_string(line) + ".cc\n";
    ++line;
  }
  text.resize(size);
  return text;
}

// In the agent's process: a server that takes permessage-deflate and sends terminal text in
// messages of frame=F bytes for as long as the client reads (GET /source?frame=F), 64 different
// ones made beforehand so that making them costs nothing.
std::unique_ptr<http::Server> startDeflateSource() {
  auto server = std::make_unique<http::Server>();
  server->route("/source", [](http::Request request) {
    std::size_t size = 64 * 1024;
    std::string query = request.query.value_or("");
    if (std::size_t at = query.find("frame="); at != std::string::npos) {
      size = std::stoul(query.substr(at + 6));
    }
    return platform::Future<http::Response>::ready(
        http::Response::webSocket([size](std::shared_ptr<http::WebSocket> socket) {
          platform::spawn([](std::shared_ptr<http::WebSocket> socket,
                             std::size_t size) -> platform::Future<void> {
            std::uint64_t line = 0;
            std::vector<http::WebSocketMessage> texts;
            for (int i = 0; i < 64; ++i) texts.push_back(http::WebSocketMessage::text(terminalText(size, line)));
            for (std::size_t i = 0; socket->isOpen(); ++i) {
              socket->send(http::WebSocketMessage(texts[i % texts.size()]));
              if (socket->bufferedAmount() > 1024 * 1024) co_await socket->drained(256 * 1024);
            }
          }(socket, size));
        }));
  });
  server->listen(http::BindAddress::loopback, 0);
  return server;
}

// What a browser-like client took in `seconds`, in MiB/s of messages, and whether the server took
// its offer of permessage-deflate. Zero when the handshake failed.
struct BrowserStream {
  double mibPerSecond = 0;
  bool deflate = false;
};

BrowserStream browserDownload(int port, const std::string& path, double seconds) {
  namespace ws = platform::http::detail;
  // (As browsers do, it offers permessage-deflate.)
  int fd = sendUpgrade(port, path, "permessage-deflate; client_max_window_bits");
  if (fd < 0) return {};
  std::string head;
  std::vector<char> buffer(256 * 1024);
  std::size_t headEnd = std::string::npos;
  while (headEnd == std::string::npos) {
    ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
    if (got <= 0) {
      close(fd);
      return {};
    }
    head.append(buffer.data(), static_cast<std::size_t>(got));
    headEnd = head.find("\r\n\r\n");
  }
  if (head.rfind("HTTP/1.1 101", 0) != 0) {
    std::fprintf(stderr, "relay_bench: the browser's handshake of %s failed: %s\n", path.c_str(),
                 head.substr(0, head.find('\r')).c_str());
    close(fd);
    return {};
  }
  BrowserStream result;
  result.deflate = headerValue(head.substr(0, headEnd + 4), "Sec-WebSocket-Extensions")
                       .starts_with("permessage-deflate");
  ws::MessageInflater inflater;
  ws::WebSocketFrameReader reader(ws::WebSocketRole::client, result.deflate ? &inflater : nullptr);
  std::string early = head.substr(headEnd + 4);
  std::uint64_t bytes = 0;
  auto take = [&](const char* data, std::size_t size) {
    std::size_t at = 0;
    while (at < size && !reader.isStopped()) {
      ws::WebSocketFrameReader::Event event;
      at += reader.read(data + at, size - at, event);
      if (event.kind == ws::WebSocketFrameReader::Event::Kind::message) {
        bytes += event.message.data.size();
      }
    }
  };
  take(early.data(), early.size());
  const Clock::time_point start = Clock::now();
  while (secondsSince(start) < seconds && !reader.isStopped()) {
    ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
    if (got <= 0) break;
    take(buffer.data(), static_cast<std::size_t>(got));
  }
  result.mibPerSecond = bytes / secondsSince(start) / (1024 * 1024);
  sendFrame(fd, kClose, std::string("\x03\xe8", 2), true);
  close(fd);
  return result;
}

struct UnderLoad {
  BrowserStream stream;
  RateFigures light;  // 100 requests a second
  RateFigures heavy;  // 200 requests a second
  double longestGapMs = 0;
  double cpuInLongestMs = 0;
  // The share of one core the agent's and the sandbox's processes took.
  double agentCpu = 0;
  double backendCpu = 0;
};

// The processes whose CPU shares underLoad() reports.
pid_t browserPathAgent = 0;
pid_t browserPathBackend = 0;

// Enough requests at each rate for a p99 (1,000).
constexpr int kLightRate = 100, kLightSeconds = 10;
constexpr int kHeavyRate = 200, kHeavySeconds = 5;

// A download on `port` (none: no stream) for as long as the agent's /health is probed at the
// light and then at the heavy rate, and the loop probe's figures.
UnderLoad underLoad(int agentPort, int port, const std::string& path) {
  const int seconds = kLightSeconds + kHeavySeconds + 1;
  UnderLoad figures;
  LoopProbe& probe = *sharedLoopProbe();
  std::thread downloading;
  if (port > 0) {
    downloading = std::thread([&] { figures.stream = browserDownload(port, path, seconds); });
  }
  // (The stream first gets going.)
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  probe.reset = 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const double agentBefore = cpuSeconds(browserPathAgent);
  const double backendBefore = cpuSeconds(browserPathBackend);
  const Clock::time_point start = Clock::now();
  figures.light = fixedRateLatency(agentPort, "/health", kLightRate, kLightSeconds);
  figures.heavy = fixedRateLatency(agentPort, "/health", kHeavyRate, kHeavySeconds);
  figures.longestGapMs = probe.longestGapUs / 1000.0;
  figures.cpuInLongestMs = probe.cpuInLongestUs / 1000.0;
  figures.agentCpu = (cpuSeconds(browserPathAgent) - agentBefore) / secondsSince(start);
  figures.backendCpu = (cpuSeconds(browserPathBackend) - backendBefore) / secondsSince(start);
  if (downloading.joinable()) downloading.join();
  return figures;
}

// With the idle agent's own /health p99 beside the figures (none for the idle agent itself).
void printUnderLoad(const char* name, const UnderLoad& figures, double direct,
                    const UnderLoad* idle) {
  std::printf("  %-34s", name);
  if (direct > 0) {
    std::printf(" %7.0f MiB/s (%.2f of direct%s)", figures.stream.mibPerSecond,
                figures.stream.mibPerSecond / direct, figures.stream.deflate ? ", deflate" : "");
  } else {
    std::printf(" %33s", "");
  }
  std::printf("  /health p99 %6.2f ms at %d/s, %6.2f ms at %d/s (p50 %5.2f; of %zu, %zu)",
              figures.light.p99Ms, kLightRate, figures.heavy.p99Ms, kHeavyRate,
              figures.heavy.p50Ms, figures.light.samples, figures.heavy.samples);
  if (idle) {
    std::printf(" idle agent's %6.2f, %6.2f ms", idle->light.p99Ms, idle->heavy.p99Ms);
  }
  std::printf("  longest frame %6.1f ms, %5.1f ms CPU  agent %3.0f%%, sandbox %3.0f%% of a core\n",
              figures.longestGapMs, figures.cpuInLongestMs, figures.agentCpu * 100,
              figures.backendCpu * 100);
}

}  // namespace

pid_t startServingChild(const std::string& core, const std::function<std::array<int, 2>()>& setUp,
                        std::array<int, 2>& values, const fs::path& home) {
  return startChildOnCore(
      core,
      [&](const auto& give) {
        give(setUp());
        if (!home.empty()) serveUntilSignalled(home);
        for (;;) platform::pumpUntil([] { return false; }, std::chrono::hours(1));
      },
      values);
}

pid_t startSandbox(std::array<int, 2>& ports) {
  return startServingChild(cores.proxies, [] {
    static sandbox::Sandbox backend;
    int port = backend.start(0);
    std::string gateway = backend.gatewayUrl(sandbox::TunnelIdentity::workspace("ws-nordlicht-1"));
    return std::array<int, 2>{port, std::stoi(gateway.substr(gateway.rfind(':') + 1))};
  }, ports);
}

pid_t startBrowserPathAgent(int upstreamPort, int sandboxPort, std::array<int, 2>& ports) {
  const fs::path home =
      fs::temp_directory_path() / ("orvanta-relay-browser-" + std::to_string(getpid()));
  return startServingChild(cores.agent, [&] {
    static AgentWorld world(home, {{"HOME", home.string()}, {"PATH", "/nonexistent"}});
    WorkspaceAgentService& agent = world.makeAgent(0);
    await(agent.startLocalRemoteDevelopment(DeveloperWorkspaceSnapshot("", {}, {})));
    CodeServerInstance instance;
    instance.projectId = instance.projectSlug = "ws";
    instance.upstreamPort = upstreamPort;
    instance.status = CodeServerInstance::kRunning;
    world.controller->adoptRunningInstanceForTesting(instance);
    await(world.tunnel.startForWorkspace("sandbox-workspace-agent-token",
                                         "http://127.0.0.1:" + std::to_string(sandboxPort),
                                         "ws-nordlicht-1"));
    static std::unique_ptr<http::Server> deflateSource = startDeflateSource();
    startLoopProbe(16);
    return std::array<int, 2>{agent.port(), deflateSource->port()};
  }, ports, home);
}

int measureBrowserPath(int rounds) {
  // (Made before the children, so that they share it.)
  sharedLoopProbe();
  int webSocketPort = 0;
  pid_t webSocketServer = startWebSocketServer(&webSocketPort);
  std::array<int, 2> sandboxPorts{}, agentPorts{};
  pid_t backend = startSandbox(sandboxPorts);
  pid_t agent = startBrowserPathAgent(webSocketPort, sandboxPorts[0], agentPorts);
  const int gatewayPort = sandboxPorts[1];
  const int agentPort = agentPorts[0], deflatePort = agentPorts[1];
  browserPathAgent = agent;
  browserPathBackend = backend;
  if (webSocketServer < 0 || backend < 0 || agent < 0 || agentPort == 0 || gatewayPort == 0) {
    std::fprintf(stderr, "relay_bench: the browser's path could not be set up\n");
    return 1;
  }
  pinTo(cores.clients);
  // The tunnel connects.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::printf("The browser's path: a client that offers permessage-deflate downloads for %d s\n",
              kLightSeconds + kHeavySeconds + 1);
  std::printf("  (goals: /health p99 <= 5 ms, at 200/s <= 10 ms, longest frame within 16 ms of "
              "CPU, stream >= 0.9 of direct)\n");
  // The idle agent first: its figures are this machine's floor.
  const UnderLoad idle = underLoad(agentPort, 0, "");
  printUnderLoad("idle agent", idle, 0, nullptr);
  for (std::size_t size : {std::size_t{1024}, std::size_t{64 * 1024}}) {
    std::string source = "source?bytes=" + std::to_string(1ULL << 50) + "&frame=" + std::to_string(size);
    std::printf(" messages of %zu KiB\n", size / 1024);
    UnderLoad direct = underLoad(agentPort, webSocketPort, "/" + source);
    double directRate = direct.stream.mibPerSecond;
    printUnderLoad("direct (the agent idle)", direct, directRate, &idle);
    printUnderLoad("through the agent", underLoad(agentPort, agentPort, "/project/ws/" + source),
                   directRate, &idle);
    printUnderLoad("through the tunnel", underLoad(agentPort, gatewayPort, "/project/ws/" + source),
                   directRate, &idle);
    printUnderLoad("deflate socket on the agent's loop",
                   underLoad(agentPort, deflatePort, "/source?frame=" + std::to_string(size)),
                   directRate, &idle);
  }
  // The stream of 1 KiB messages once more, in rounds with the paths in turns, so that the paths
  // meet the same load and each round's ratio is to the direct run just before it; the agent's
  // CPU time per MiB beside.
  constexpr double kRoundSeconds = 4;
  const std::string source = "source?bytes=" + std::to_string(1ULL << 50) + "&frame=1024";
  struct StreamPath {
    const char* name;
    int port;
    std::string path;
    std::vector<double> rate, ratio, cpuMsPerMiB;
  };
  StreamPath paths[] = {{"direct (the agent idle)", webSocketPort, "/" + source},
                        {"through the agent", agentPort, "/project/ws/" + source},
                        {"through the tunnel", gatewayPort, "/project/ws/" + source},
                        {"deflate socket on the agent's loop", deflatePort, "/source?frame=1024"}};
  for (int round = 0; round < rounds; ++round) {
    double direct = 0;
    for (StreamPath& path : paths) {
      const double cpuBefore = cpuSeconds(agent);
      const BrowserStream stream = browserDownload(path.port, path.path, kRoundSeconds);
      const double cpu = cpuSeconds(agent) - cpuBefore;
      if (&path == &paths[0]) direct = stream.mibPerSecond;
      path.rate.push_back(stream.mibPerSecond);
      path.ratio.push_back(direct > 0 ? stream.mibPerSecond / direct : 0);
      const double mib = stream.mibPerSecond * kRoundSeconds;
      path.cpuMsPerMiB.push_back(mib > 0 ? cpu * 1000 / mib : 0);
    }
  }
  std::printf(" messages of 1 KiB, %d rounds of %.0f s with the paths in turns; min / median / max\n",
              rounds, kRoundSeconds);
  for (const StreamPath& path : paths) {
    const bench::Spread rate = bench::spread(path.rate);
    std::printf("  %-34s %6.0f / %6.0f / %6.0f MiB/s", path.name, rate.min, rate.median, rate.max);
    if (&path != &paths[0]) {
      const bench::Spread ratio = bench::spread(path.ratio);
      const bench::Spread cpu = bench::spread(path.cpuMsPerMiB);
      std::printf("  of direct %.2f / %.2f / %.2f  agent CPU %.1f / %.1f / %.1f ms per MiB",
                  ratio.min, ratio.median, ratio.max, cpu.min, cpu.median, cpu.max);
    }
    std::printf("\n");
  }
  for (pid_t child : {agent, backend, webSocketServer}) {
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
  }
  return 0;
}

}  // namespace relaybench
