// relay_bench's downloads and uploads through the tunnel (--only tunnel, and the last part of a
// whole run).
//
// A browser downloads 20 MiB answers, and uploads 20 MiB bodies (PUT), through the sandbox's
// gateway (the backend, in a process of its own on the proxies' core), the app's tunnel and the
// agent, from and to an upstream nginx (its WebDAV PUT takes a body whole before it answers).
// Each answer travels to the backend as one "http_response" message, each upload from it as one
// "http" message, the body in base64 inside JSON. In each round, on the agent: /health at 200
// requests a second for 5 s (1,000 requests, open loop) and the longest gap of a probe at the
// window's redraw priority (16 ms ticks), idle, then while curl downloads one answer after
// another, then while it uploads one body after another; then one answer's and one upload's
// throughput through the tunnel against the same from the agent itself, and the agent's CPU time
// per MiB relayed through the tunnel each way.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/relay/relay_bench.h"
#include "bench/support/timing.h"

namespace relaybench {
namespace {

constexpr std::size_t kAnswerBytes = 20 * 1024 * 1024;
constexpr int kHealthRate = 200, kHealthSeconds = 5;

// A download or an upload by curl on the clients' cores: its bytes and seconds (zeros when it
// failed).
struct Fetched {
  double bytes = 0;
  double seconds = 0;
  // What curl said ("<status> <bytes> <seconds>").
  std::string said;
};

Fetched curl(const std::string& arguments, const char* size, const std::string& url) {
  const std::string output =
      runCapture("taskset -c " + cores.clients + " curl -s -o /dev/null " + arguments +
                 " -w '%{http_code} %{" + size + "} %{time_total}' '" + url + "'");
  int status = 0;
  Fetched fetched;
  if (std::sscanf(output.c_str(), "%d %lf %lf", &status, &fetched.bytes, &fetched.seconds) != 3 ||
      status / 100 != 2) {
    fetched = {};
  }
  fetched.said = output;
  return fetched;
}

Fetched fetch(const std::string& url) { return curl("", "size_download", url); }

// A PUT of the file `body` (nginx answers 201, then 204 for the file it replaces).
Fetched upload(const fs::path& body, const std::string& url) {
  return curl("-X PUT -H 'Content-Type: application/octet-stream' --data-binary '@" +
                  body.string() + "'",
              "size_upload", url);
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

int measureTunnelTransfers(int rounds) {
  if (!have("nginx", "nginx-light") || !have("curl", "curl")) return 2;
  // (Made before the children, so that they share it.)
  sharedLoopProbe();
  const fs::path prefix =
      fs::temp_directory_path() / ("orvanta-relay-tunnel-" + std::to_string(getpid()));
  const int upstreamPort = freePort();
  const pid_t nginx = startNginx(prefix / "upstream", cores.upstreams.c_str(), upstreamPort, 0, 0);
  // The answer, and the body of the uploads: bytes that look like a file's, not zeros.
  const fs::path answerFile = prefix / "upstream/html/answer";
  {
    std::ofstream answer(answerFile, std::ios::binary);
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
  const std::string throughTunnel = "http://127.0.0.1:" + std::to_string(sandboxPorts[1]);
  const std::string fromAgent = "http://127.0.0.1:" + std::to_string(agentPort);
  const std::string answerPath = "/project/ws/answer", uploadPath = "/project/ws/uploads/body";
  auto end = [&] {
    for (pid_t child : {agent, backend, nginx}) {
      if (child <= 0) continue;
      kill(child, SIGTERM);
      waitpid(child, nullptr, 0);
    }
    fs::remove_all(prefix);
  };
  if (nginx < 0 || backend < 0 || agent < 0 || !waitForPort(upstreamPort) || agentPort == 0) {
    std::fprintf(stderr, "relay_bench: the tunnel's transfers could not be set up\n");
    end();
    return 1;
  }
  pinTo(cores.clients);
  // Until the tunnel has connected and an answer comes through it.
  for (int i = 0; i < 100 && fetch(throughTunnel + answerPath).bytes != kAnswerBytes; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (const Fetched first = upload(answerFile, throughTunnel + uploadPath);
      first.bytes != kAnswerBytes) {
    std::fprintf(stderr, "relay_bench: an upload through the tunnel failed (%s)\n",
                 first.said.c_str());
    end();
    return 1;
  }
  // One direction's figures over the rounds.
  struct Direction {
    const char* name;
    std::function<Fetched(const std::string& base)> transfer;
    std::vector<double> p99, aboveIdle, gap, gapCpu, perSecond, tunnelRate, agentRate, ofAgent,
        cpuMsPerMiB, backendCpuMsPerMiB;
  };
  Direction directions[] = {
      {"downloads", [&](const std::string& base) { return fetch(base + answerPath); }},
      {"uploads", [&](const std::string& base) { return upload(answerFile, base + uploadPath); }},
  };
  const double mib = 1024.0 * 1024.0;
  std::vector<double> idleP99, idleGap;
  for (int round = 0; round < rounds; ++round) {
    const Window idle = measureWindow(agentPort);
    idleP99.push_back(idle.health.p99Ms);
    idleGap.push_back(idle.longestGapMs);
    for (Direction& direction : directions) {
      // Transfers one after another while the window is measured.
      std::atomic<bool> stop = false;
      double bytes = 0;
      int transfers = 0;
      const double cpuBefore = cpuSeconds(agent);
      const double backendCpuBefore = cpuSeconds(backend);
      const Clock::time_point start = Clock::now();
      std::thread transferring([&] {
        while (!stop) {
          const Fetched done = direction.transfer(throughTunnel);
          if (done.bytes != kAnswerBytes) break;
          bytes += done.bytes;
          ++transfers;
        }
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const Window busy = measureWindow(agentPort);
      stop = true;
      transferring.join();
      const double busySeconds = secondsSince(start);
      const double cpu = cpuSeconds(agent) - cpuBefore;
      const double backendCpu = cpuSeconds(backend) - backendCpuBefore;
      // One transfer through the tunnel, and the same with the agent itself.
      const Fetched tunnel = direction.transfer(throughTunnel);
      const Fetched direct = direction.transfer(fromAgent);
      direction.p99.push_back(busy.health.p99Ms);
      direction.aboveIdle.push_back(busy.health.p99Ms - idle.health.p99Ms);
      direction.gap.push_back(busy.longestGapMs);
      direction.gapCpu.push_back(busy.cpuInLongestMs);
      direction.perSecond.push_back(transfers / busySeconds);
      direction.tunnelRate.push_back(tunnel.seconds > 0 ? tunnel.bytes / mib / tunnel.seconds : 0);
      direction.agentRate.push_back(direct.seconds > 0 ? direct.bytes / mib / direct.seconds : 0);
      direction.ofAgent.push_back(direction.agentRate.back() > 0
                                      ? direction.tunnelRate.back() / direction.agentRate.back()
                                      : 0);
      direction.cpuMsPerMiB.push_back(bytes > 0 ? cpu * 1000 / (bytes / mib) : 0);
      direction.backendCpuMsPerMiB.push_back(bytes > 0 ? backendCpu * 1000 / (bytes / mib) : 0);
    }
  }
  std::printf(
      "Transfers through the tunnel: %zu MiB by curl through the sandbox's gateway, answers and "
      "uploads (PUT), %d rounds; min / median / max over the rounds\n",
      kAnswerBytes >> 20, rounds);
  printSpread("idle agent: /health p99 at 200/s", idleP99, "ms");
  printSpread("idle agent: main loop's longest gap", idleGap, "ms");
  for (const Direction& direction : directions) {
    const std::string during = std::string("during ") + direction.name + ": ";
    const std::string one = direction.name == std::string("downloads") ? "one answer" : "one upload";
    printSpread((during + "/health p99 at 200/s").c_str(), direction.p99, "ms");
    printSpread((during + "/health p99 above the idle one of its round").c_str(),
                direction.aboveIdle, "ms (goal <= 20)");
    printSpread((during + "main loop's longest gap").c_str(), direction.gap, "ms");
    printSpread((during + "the agent's CPU in that gap").c_str(), direction.gapCpu, "ms");
    printSpread((during + "transfers a second").c_str(), direction.perSecond, "");
    printSpread((one + " through the tunnel").c_str(), direction.tunnelRate, "MiB/s");
    printSpread((one + " with the agent itself").c_str(), direction.agentRate, "MiB/s");
    printSpread((one + ": through the tunnel / with the agent, of its round").c_str(),
                direction.ofAgent, "");
    printSpread((during + "the agent's CPU per MiB").c_str(), direction.cpuMsPerMiB, "ms");
    printSpread((during + "the sandbox's CPU per MiB (its end and its gateway)").c_str(),
                direction.backendCpuMsPerMiB, "ms");
  }
  end();
  return 0;
}

}  // namespace relaybench
