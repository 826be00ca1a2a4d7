// relay_bench's downloads through the tunnel (--only tunnel, and the last part of a whole run).
//
// A browser downloads 20 MiB answers through the sandbox's gateway (the backend, in a process of
// its own on the proxies' core), the app's tunnel and the agent, from an upstream nginx. Each
// answer travels to the backend as one "http_response" message, its body in base64 inside JSON.
// In each round, on the agent: /health at 200 requests a second for 5 s (1,000 requests, open
// loop) and the longest gap of a probe at the window's redraw priority (16 ms ticks), idle and
// then while curl downloads one answer after another; then one answer's throughput through the
// tunnel against the same answer from the agent itself, and the agent's CPU time per MiB relayed
// through the tunnel.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/relay/relay_bench.h"
#include "bench/support/timing.h"

namespace relaybench {
namespace {

constexpr std::size_t kAnswerBytes = 20 * 1024 * 1024;
constexpr int kHealthRate = 200, kHealthSeconds = 5;

// A download by curl on the clients' cores: its bytes and seconds (zeros when it failed).
struct Fetched {
  double bytes = 0;
  double seconds = 0;
};

Fetched fetch(const std::string& url) {
  const std::string output =
      runCapture("taskset -c " + cores.clients + " curl -s -o /dev/null -w '%{http_code} " +
                 "%{size_download} %{time_total}' '" + url + "'");
  int status = 0;
  Fetched fetched;
  if (std::sscanf(output.c_str(), "%d %lf %lf", &status, &fetched.bytes, &fetched.seconds) != 3 ||
      status != 200) {
    return {};
  }
  return fetched;
}

struct Window {
  RateFigures health;
  double longestGapMs = 0;
  double cpuInLongestMs = 0;
};

// /health for kHealthSeconds at kHealthRate, and the loop probe's figures over that time.
Window measureWindow(int agentPort) {
  LoopProbe& probe = *sharedLoopProbe();
  probe.reset = 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Window window;
  window.health = fixedRateLatency(agentPort, "/health", kHealthRate, kHealthSeconds);
  window.longestGapMs = probe.longestGapUs / 1000.0;
  window.cpuInLongestMs = probe.cpuInLongestUs / 1000.0;
  return window;
}

void printSpread(const char* name, const std::vector<double>& values, const char* unit) {
  const bench::Spread spread = bench::spread(values);
  std::printf("  %-66s %8.2f / %8.2f / %8.2f %s\n", name, spread.min, spread.median, spread.max,
              unit);
}

}  // namespace

int measureTunnelDownloads(int rounds) {
  if (!have("nginx", "nginx-light") || !have("curl", "curl")) return 2;
  // (Made before the children, so that they share it.)
  sharedLoopProbe();
  const fs::path prefix =
      fs::temp_directory_path() / ("orvanta-relay-tunnel-" + std::to_string(getpid()));
  const int upstreamPort = freePort();
  const pid_t nginx = startNginx(prefix / "upstream", cores.upstreams.c_str(), upstreamPort, 0, 0);
  {
    // Bytes that look like a download's, not zeros.
    std::ofstream answer(prefix / "upstream/html/answer", std::ios::binary);
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    std::string block(kAnswerBytes, '\0');
    for (char& c : block) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      c = static_cast<char>(state >> 56);
    }
    answer << block;
  }
  std::array<int, 2> sandboxPorts{}, agentPorts{};
  const pid_t backend = startSandbox(sandboxPorts);
  const pid_t agent = startBrowserPathAgent(upstreamPort, sandboxPorts[0], agentPorts);
  const int agentPort = agentPorts[0];
  const std::string throughTunnel =
      "http://127.0.0.1:" + std::to_string(sandboxPorts[1]) + "/project/ws/answer";
  const std::string fromAgent = "http://127.0.0.1:" + std::to_string(agentPort) + "/project/ws/answer";
  auto end = [&] {
    for (pid_t child : {agent, backend, nginx}) {
      if (child <= 0) continue;
      kill(child, SIGTERM);
      waitpid(child, nullptr, 0);
    }
    fs::remove_all(prefix);
  };
  if (nginx < 0 || backend < 0 || agent < 0 || !waitForPort(upstreamPort) || agentPort == 0) {
    std::fprintf(stderr, "relay_bench: the tunnel's downloads could not be set up\n");
    end();
    return 1;
  }
  pinTo(cores.clients);
  // Until the tunnel has connected and an answer comes through it.
  for (int i = 0; i < 100 && fetch(throughTunnel).bytes != kAnswerBytes; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::vector<double> idleP99, idleGap, busyP99, busyGap, busyGapCpu, aboveIdle, tunnelRate,
      agentRate, ofAgent, cpuMsPerMiB, backendCpuMsPerMiB, downloadsPerSecond;
  for (int round = 0; round < rounds; ++round) {
    const Window idle = measureWindow(agentPort);
    // Downloads one after another while the window is measured.
    std::atomic<bool> stop = false;
    double bytes = 0;
    int downloads = 0;
    const double cpuBefore = cpuSeconds(agent);
    const double backendCpuBefore = cpuSeconds(backend);
    const Clock::time_point start = Clock::now();
    std::thread downloading([&] {
      while (!stop) {
        const Fetched fetched = fetch(throughTunnel);
        if (fetched.bytes != kAnswerBytes) break;
        bytes += fetched.bytes;
        ++downloads;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Window busy = measureWindow(agentPort);
    stop = true;
    downloading.join();
    const double busySeconds = secondsSince(start);
    const double cpu = cpuSeconds(agent) - cpuBefore;
    const double backendCpu = cpuSeconds(backend) - backendCpuBefore;
    // One answer through the tunnel, and the same from the agent itself.
    const Fetched tunnel = fetch(throughTunnel);
    const Fetched direct = fetch(fromAgent);
    idleP99.push_back(idle.health.p99Ms);
    idleGap.push_back(idle.longestGapMs);
    busyP99.push_back(busy.health.p99Ms);
    busyGap.push_back(busy.longestGapMs);
    busyGapCpu.push_back(busy.cpuInLongestMs);
    aboveIdle.push_back(busy.health.p99Ms - idle.health.p99Ms);
    const double mib = 1024.0 * 1024.0;
    tunnelRate.push_back(tunnel.seconds > 0 ? tunnel.bytes / mib / tunnel.seconds : 0);
    agentRate.push_back(direct.seconds > 0 ? direct.bytes / mib / direct.seconds : 0);
    ofAgent.push_back(agentRate.back() > 0 ? tunnelRate.back() / agentRate.back() : 0);
    cpuMsPerMiB.push_back(bytes > 0 ? cpu * 1000 / (bytes / mib) : 0);
    backendCpuMsPerMiB.push_back(bytes > 0 ? backendCpu * 1000 / (bytes / mib) : 0);
    downloadsPerSecond.push_back(downloads / busySeconds);
  }
  std::printf(
      "Downloads through the tunnel: answers of %zu MiB by curl through the sandbox's gateway, %d "
      "rounds; min / median / max over the rounds\n",
      kAnswerBytes >> 20, rounds);
  printSpread("idle agent: /health p99 at 200/s", idleP99, "ms");
  printSpread("idle agent: main loop's longest gap", idleGap, "ms");
  printSpread("during downloads: /health p99 at 200/s", busyP99, "ms");
  printSpread("during downloads: /health p99 above the idle one of its round", aboveIdle,
              "ms (goal <= 20)");
  printSpread("during downloads: main loop's longest gap", busyGap, "ms");
  printSpread("during downloads: the agent's CPU in that gap", busyGapCpu, "ms");
  printSpread("during downloads: answers a second", downloadsPerSecond, "");
  printSpread("one answer through the tunnel", tunnelRate, "MiB/s");
  printSpread("the same answer from the agent itself", agentRate, "MiB/s");
  printSpread("through the tunnel / from the agent, of its round", ofAgent, "");
  printSpread("the agent's CPU per MiB relayed through the tunnel", cpuMsPerMiB, "ms");
  printSpread("the sandbox's CPU per MiB (the backend's end and its gateway)", backendCpuMsPerMiB,
              "ms");
  end();
  return 0;
}

}  // namespace relaybench
