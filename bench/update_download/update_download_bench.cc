// update_download_bench [runs] [megabytes]: the sandbox program serves a package of `megabytes`
// (100) from its releases folder; AppUpdateService::install downloads it and checks its digest
// (its installer stands in and stops after verifying), each run followed on the same server by
// `curl | sha256sum` and `curl | openssl dgst -sha256` (the same work: the download and its
// digest) and by `curl -o` (the download alone), `runs` (5) rounds after one untimed install.
// Prints the throughput of each (min / median / max), the ratios to each (median and lowest), the
// goal against the faster of the two that do the same work, the peak resident memory (VmHWM)
// above the one before the first download, and the longest gap of the main loop during the
// downloads (a 1 ms timer's late ticks). The temporary folder goes also when a run fails.

#include <glib.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/services/app_update_service.h"
#include "bench/support/sandbox_process.h"
#include "bench/support/temporary_tree.h"
#include "bench/support/timing.h"
#include "platform/async/run_loop.h"
#include "platform/process/process.h"
#include "platform/util/sha256.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// VmHWM of this process in kB.
long peakResidentKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

using bench::median;

// The longest time between two ticks of a 1 ms timer while it runs.
struct LoopGapMeter {
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  double longestMs = 0;
  guint source = 0;

  void start() {
    last = std::chrono::steady_clock::now();
    source = g_timeout_add(1, &LoopGapMeter::tick, this);
  }
  void stop() {
    if (source) g_source_remove(source);
    source = 0;
  }
  static gboolean tick(gpointer self) {
    auto* meter = static_cast<LoopGapMeter*>(self);
    auto now = std::chrono::steady_clock::now();
    meter->longestMs = std::max(meter->longestMs, bench::Milliseconds(now - meter->last).count());
    meter->last = now;
    return G_SOURCE_CONTINUE;
  }
};

platform::Future<bool> follow(orvanta::AppUpdateSession session) {
  bool verified = false;
  for (;;) {
    std::optional<orvanta::AppUpdateProgress> event = co_await session.stream.next();
    if (!event) break;
    if (event->state == orvanta::AppUpdateState::failed) {
      std::cerr << "update failed: " << event->message.value_or("") << "\n";
      co_return false;
    }
    if (event->state == orvanta::AppUpdateState::installing) verified = true;
  }
  co_return verified;
}

void run(int runs, long megabytes) {
  bench::TemporaryTree tree("orvanta-update-bench-");
  const fs::path root = tree.path();
  const fs::path releases = root / "releases";
  fs::create_directories(releases);
  fs::create_directories(root / "tmp");
  const std::string name = "orvanta-app_9.0.0-1_amd64.deb";
  {
    std::ofstream out(releases / name, std::ios::binary);
    std::string block(1024 * 1024, '\0');
    for (long i = 0; i < megabytes; ++i) {
      for (size_t j = 0; j < block.size(); j += 64) block[j] = static_cast<char>(i + j);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const auto size = static_cast<std::int64_t>(fs::file_size(releases / name));

  // The sandbox program, in its own process, on a port the system picks.
  bench::SandboxProcess sandbox(ORVANTA_SANDBOX_PROGRAM, {"--releases", releases.string()});
  const std::string url = sandbox.baseUrl() + "/homepage/downloads/" + name;

  orvanta::RemoteAppUpdateAsset asset;
  asset.platform = "linux";
  asset.arch = "x64";
  asset.installerType = orvanta::AppUpdateInstallerType::deb;
  asset.fileName = name;
  asset.url = url;
  asset.sizeBytes = size;
  asset.sha256 = platform::runUntilComplete(
      orvanta::AppUpdateService::sha256ForFile((releases / name).string()));

  orvanta::AppUpdateOptions options;
  options.temporaryDirectory = (root / "tmp").string();
  options.startInstaller = [](std::string file, orvanta::RemoteAppUpdateAsset) {
    fs::remove_all(fs::path(file).parent_path());
    return platform::Future<void>::ready();
  };
  orvanta::AppUpdateService service(platform::http::Client(), [](int) {}, options);
  auto install = [&] {
    if (!platform::runUntilComplete(follow(service.install(asset)))) {
      throw std::runtime_error("the update failed");
    }
  };
  const std::string target = (root / "curl.out").string();
  auto curl = [&] {
    platform::process::RunResult result = platform::runUntilComplete(platform::process::run(
        platform::process::Command::program({"curl", "-s", "-o", target, url})));
    if (!result.status.success()) throw std::runtime_error("curl failed");
    fs::remove(target);
  };
  // The same work as the install's: the download, and its digest as it comes, by `digester`
  // (whose output ends with the digest in hex).
  auto curlDigest = [&](const std::string& digester) {
    platform::process::RunResult result = platform::runUntilComplete(
        platform::process::run(platform::process::Command::program(
            {"bash", "-c", "set -o pipefail; curl -s \"$1\" | " + digester, "curl-digest", url})));
    if (!result.status.success() ||
        result.stdoutText().find(asset.sha256) == std::string::npos) {
      throw std::runtime_error("curl | " + digester + " failed or gave another digest");
    }
  };
  auto megabytesPerSecond = [size](double ms) {
    return static_cast<double>(size) / 1e6 / (ms / 1000);
  };

  // Warm up once (connections, page cache), then measure; the peak counts from before it.
  const long peakBefore = peakResidentKb();
  install();
  // Each peer's throughput and the install's ratio to it, round by round.
  struct Peer {
    const char* name;
    std::function<void()> run;
    bool sameWork;
    std::vector<double> rates, ratios;
  };
  std::vector<Peer> peers = {
      {"curl | sha256sum", [&] { curlDigest("sha256sum"); }, true, {}, {}},
      {"curl | openssl dgst -sha256", [&] { curlDigest("openssl dgst -sha256"); }, true, {}, {}},
      {"curl -o (no digest)", curl, false, {}, {}},
  };
  std::vector<double> ours;
  LoopGapMeter gaps;
  for (int i = 0; i < runs; ++i) {
    gaps.start();
    const double ms = bench::timeMs(install);
    gaps.stop();
    ours.push_back(megabytesPerSecond(ms));
    for (Peer& peer : peers) {
      const double peerMs = bench::timeMs(peer.run);
      peer.rates.push_back(megabytesPerSecond(peerMs));
      peer.ratios.push_back(peerMs / ms);
    }
  }
  const long peakAfter = peakResidentKb();

  std::printf("package: %ld MB, %d rounds (throughput min / median / max)\n", megabytes, runs);
  auto printRates = [](const char* name, const std::vector<double>& rates) {
    const bench::Spread figures = bench::spread(rates);
    std::printf("  %-34s %5.0f / %5.0f / %5.0f MB/s\n", name, figures.min, figures.median,
                figures.max);
  };
  printRates("install (download + digest)", ours);
  for (const Peer& peer : peers) printRates(peer.name, peer.rates);
  // The goal is against the fastest peer that does the same work (download and digest).
  const Peer* fastest = nullptr;
  for (const Peer& peer : peers) {
    if (peer.sameWork && (!fastest || median(peer.rates) > median(fastest->rates))) fastest = &peer;
  }
  for (const Peer& peer : peers) {
    std::printf("install / %-28s median %.2f, lowest %.2f%s\n", peer.name, median(peer.ratios),
                bench::spread(peer.ratios).min,
                &peer == fastest ? " (goal >= 0.90: the fastest peer doing the same work)" : "");
  }
  std::printf("peak resident memory: +%.1f MB above the start (goal < 10 MB)\n",
              static_cast<double>(peakAfter - peakBefore) / 1024.0);
  std::printf("longest main-loop gap during the downloads: %.1f ms\n", gaps.longestMs);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const long megabytes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;
  platform::process::ignoreSigpipe();
  try {
    run(runs, megabytes);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "update_download_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
