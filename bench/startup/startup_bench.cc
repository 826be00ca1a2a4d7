// Start-up benchmark, for the bundle's launcher against a bare GTK 3 window, measured alternately
// in one run:
// - the start screen: whole-process time from exec to the first drawn frame (the app holds its
//   window's first frame until the start screen is in place, so for the app this is the start
//   screen's first frame), and resident memory 5 s after that frame (the app, without a stored
//   session, then shows the sign-in screen);
// - signed in: a stored session and a tool-status cache against the in-process sandbox on the
//   build's API port, the selected organization holding 2, then 1,000 projects (last-opened times
//   in every group, none cloned): exec to the main window's first frame (its layout painted) and
//   to the first frame with a project card in the grid, reported by the startup_probe GTK module.
//
//   startup_bench [--runs N] [--bundle DIR] [--baseline PROGRAM] [--settle-ms MS] [--keep-home 1]
//                 [--case start|signed-in|all] [--projects N]
//
// Run it on a display (xvfb-run -a). Each start gets a fresh temporary HOME (with --keep-home 1
// one HOME for all starts, so every start but the first finds what the previous one wrote, as
// every start after the first does on a desktop; a signed-in start gets its settings file afresh
// either way; --projects N signs in with N projects only), no session bus and the write end of a pipe as EMBEDDER_FIRST_FRAME_FD; the time
// runs until the byte arrives.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/signed_in_settings.h"
#include "tools/sandbox/sandbox.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFrameFd = 3;
constexpr int kProbeFd = 4;
constexpr int kTimeoutMs = 60000;

struct Sample {
  double firstFrameMs = 0;
  // Signed in: the main window's first frame and the grid's first card (startup_probe).
  double layoutMs = 0;
  double gridMs = 0;
  double residentKiB = 0;  // after the settle time; 0 when not asked for
};

// How a start is made: the program, and for a signed-in start the settings file it finds and
// the probe that reports its stages.
struct StartSetup {
  std::string program;
  const std::string* settings = nullptr;
  bool probe = false;
};

// VmRSS of `pid` in KiB; 0 when it cannot be read.
double residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6);
  }
  return 0;
}

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Reads the first-frame byte from `frameFd` and, with a probe, its two marks from `probeFd`, each
// timed from `start`; false when one does not come in time. Runs on a thread of its own, so that
// the main thread serves the sandbox meanwhile and no mark waits for it.
bool awaitMarks(int frameFd, int probeFd, Clock::time_point start, Sample& sample) {
  bool frame = false;
  int marks = probeFd < 0 ? 2 : 0;
  const auto deadline = start + std::chrono::milliseconds(kTimeoutMs);
  while (!frame || marks < 2) {
    pollfd fds[2] = {{frame ? -1 : frameFd, POLLIN, 0}, {marks < 2 ? probeFd : -1, POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || poll(fds, 2, static_cast<int>(left.count())) <= 0) return false;
    char byte = 0;
    if (fds[0].revents != 0) {
      if (read(frameFd, &byte, 1) != 1) return false;
      sample.firstFrameMs = msSince(start);
      frame = true;
    }
    if (fds[1].revents != 0) {
      if (read(probeFd, &byte, 1) != 1) return false;
      (byte == 'm' ? sample.layoutMs : sample.gridMs) = msSince(start);
      ++marks;
    }
  }
  return true;
}

// A start of `setup.program` to its first-frame byte (and the probe's marks) and, after `settle`,
// its resident memory; nullopt when one did not come. The main loop (the sandbox) runs meanwhile.
std::optional<Sample> measure(const StartSetup& setup, const fs::path& home, bool keepHome,
                              std::chrono::milliseconds settle = std::chrono::milliseconds(0)) {
  if (!keepHome) fs::remove_all(home);
  fs::create_directories(home);
  if (setup.settings != nullptr) {
    const fs::path file = bench::settingsFileUnder(home / ".local/share");
    fs::create_directories(file.parent_path());
    std::ofstream(file) << *setup.settings;
  }
  int frame[2] = {-1, -1};
  int marks[2] = {-1, -1};
  if (pipe2(frame, O_CLOEXEC) != 0) return std::nullopt;
  if (setup.probe && pipe2(marks, O_CLOEXEC) != 0) {
    close(frame[0]);
    close(frame[1]);
    return std::nullopt;
  }
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    for (const char* name : {"HOME=", "EMBEDDER_FIRST_FRAME_FD=", "DBUS_SESSION_BUS_ADDRESS=",
                             "XDG_DATA_HOME=", "XDG_CONFIG_HOME=", "XDG_CACHE_HOME=",
                             "GTK_MODULES=", "STARTUP_PROBE_FD="}) {
      if (text.rfind(name, 0) == 0) text.clear();
    }
    if (!text.empty()) env.push_back(text);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("EMBEDDER_FIRST_FRAME_FD=" + std::to_string(kFrameFd));
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string());
  if (setup.probe) {
    env.push_back(std::string("GTK_MODULES=") + STARTUP_BENCH_PROBE);
    env.push_back("STARTUP_PROBE_FD=" + std::to_string(kProbeFd));
  }
  std::vector<char*> envp;
  for (auto& text : env) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::string path = setup.program;
  char* argv[] = {path.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, frame[1], kFrameFd);
  if (setup.probe) posix_spawn_file_actions_adddup2(&actions, marks[1], kProbeFd);
  pid_t pid = -1;
  auto start = Clock::now();
  int failed = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(frame[1]);
  if (setup.probe) close(marks[1]);
  std::optional<Sample> result;
  if (failed == 0) {
    Sample sample;
    std::atomic<bool> done{false};
    bool arrived = false;
    std::thread reader([&] {
      arrived = awaitMarks(frame[0], marks[0], start, sample);
      done = true;
      g_main_context_wakeup(nullptr);
    });
    while (!done) g_main_context_iteration(nullptr, TRUE);
    reader.join();
    if (arrived) {
      result = sample;
      if (settle.count() > 0) {
        std::this_thread::sleep_for(settle);
        result->residentKiB = residentKiB(pid);
      }
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  close(frame[0]);
  if (setup.probe) close(marks[0]);
  return result;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The build's API port, which the bundle talks to; 0 when it is not a loopback sandbox URL.
uint16_t buildPort() {
  const std::string base = STARTUP_BENCH_API_BASE_URL;
  const std::string prefix = "http://127.0.0.1:";
  if (base.rfind(prefix, 0) != 0) return 0;
  return static_cast<uint16_t>(std::atoi(base.c_str() + prefix.size()));
}

struct Options {
  int runs = 15;
  int settleMs = 5000;
  bool keepHome = false;
  std::string bundle = STARTUP_BENCH_BUNDLE;
  std::string baseline = STARTUP_BENCH_BASELINE;
  std::string cases = "all";
  int projects = 0;  // signed in: only this count (0: 2, then 1,000)
};

// Alternating starts of the app and the bare window, one unmeasured start of each first (it
// warms the file cache); false when one gave no frame.
bool alternate(const StartSetup& app, const StartSetup& bare, const fs::path& home,
               const Options& options, int runs, std::chrono::milliseconds settle,
               std::vector<Sample>& appSamples, std::vector<Sample>& bareSamples) {
  if (settle.count() == 0) {
    measure(app, home, options.keepHome);
    measure(bare, home, options.keepHome);
  }
  for (int i = 0; i < runs; ++i) {
    for (const auto& [setup, samples] : {std::pair{&app, &appSamples}, std::pair{&bare, &bareSamples}}) {
      std::optional<Sample> sample = measure(*setup, home, options.keepHome, settle);
      if (!sample) {
        std::fprintf(stderr, "startup_bench: no first frame from %s\n", setup->program.c_str());
        return false;
      }
      samples->push_back(*sample);
    }
  }
  return true;
}

template <class Field>
double medianOf(const std::vector<Sample>& samples, Field field) {
  std::vector<double> values;
  for (const Sample& sample : samples) values.push_back(sample.*field);
  return median(values);
}

// The start screen: first frames, then resident memory on the sign-in screen.
bool runStartScreen(const Options& options, const StartSetup& app, const StartSetup& bare,
                    const fs::path& home) {
  std::vector<Sample> appFrames, bareFrames, appSettled, bareSettled;
  if (!alternate(app, bare, home, options, options.runs, std::chrono::milliseconds(0), appFrames,
                 bareFrames) ||
      !alternate(app, bare, home, options, 3, std::chrono::milliseconds(options.settleMs),
                 appSettled, bareSettled)) {
    return false;
  }
  const double appMs = medianOf(appFrames, &Sample::firstFrameMs);
  const double bareMs = medianOf(bareFrames, &Sample::firstFrameMs);
  std::printf("start-up to the first frame (the app's start screen), median of %d runs%s:\n",
              options.runs, options.keepHome ? ", one HOME for all starts" : "");
  std::printf("  orvanta_app (launcher + app)  %8.1f ms\n", appMs);
  std::printf("  bare GTK 3 window             %8.1f ms\n", bareMs);
  std::printf("  ratio                         %8.2f\n", appMs / bareMs);
  const double appRss = medianOf(appSettled, &Sample::residentKiB) / 1024;
  const double bareRss = medianOf(bareSettled, &Sample::residentKiB) / 1024;
  std::printf(
      "resident memory %d ms after the first frame (the app's sign-in screen), median of 3:\n",
      options.settleMs);
  std::printf("  orvanta_app (launcher + app)  %8.1f MiB\n", appRss);
  std::printf("  bare GTK 3 window             %8.1f MiB\n", bareRss);
  std::printf("  ratio                         %8.2f\n", appRss / bareRss);
  return true;
}

// Signed in with `projects` projects in the selected organization (the seed's two, the rest
// generated), against a fresh sandbox on `port`.
bool runSignedIn(const Options& options, const StartSetup& bare, const fs::path& home,
                 uint16_t port, int projects) {
  orvanta::sandbox::Sandbox sandbox;
  constexpr int kSeedProjects = 2;  // the seed's projects of "org-nordlicht" for "user-ada"
  const int generated = std::max(0, projects - kSeedProjects);
  if (generated > 0) sandbox.addGeneratedProjects("org-nordlicht", "nordlicht", generated, "user-ada");
  try {
    sandbox.start(port);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "startup_bench: the sandbox cannot listen on port %u: %s\n", port,
                 error.what());
    return false;
  }
  const std::string settings =
      bench::signedInSettings(sandbox, options.bundle, generated).dump();
  StartSetup app{(fs::path(options.bundle) / "orvanta_app").string(), &settings, true};
  std::vector<Sample> appSamples, bareSamples;
  const bool measured = alternate(app, bare, home, options, options.runs,
                                  std::chrono::milliseconds(0), appSamples, bareSamples);
  sandbox.stop();
  if (!measured) return false;
  const double bareMs = medianOf(bareSamples, &Sample::firstFrameMs);
  const double startMs = medianOf(appSamples, &Sample::firstFrameMs);
  const double layoutMs = medianOf(appSamples, &Sample::layoutMs);
  const double gridMs = medianOf(appSamples, &Sample::gridMs);
  std::printf("signed in (stored session, tool-status cache), %d projects, median of %d runs%s:\n",
              projects, options.runs, options.keepHome ? ", one HOME for all starts" : "");
  std::printf("  start screen's first frame        %8.1f ms  %5.2f x\n", startMs, startMs / bareMs);
  std::printf("  main window's first frame         %8.1f ms  %5.2f x\n", layoutMs, layoutMs / bareMs);
  std::printf("  first frame with a project card   %8.1f ms  %5.2f x\n", gridMs, gridMs / bareMs);
  std::printf("  bare GTK 3 window                 %8.1f ms\n", bareMs);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) options.runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--bundle") == 0) options.bundle = argv[i + 1];
    if (std::strcmp(argv[i], "--baseline") == 0) options.baseline = argv[i + 1];
    if (std::strcmp(argv[i], "--settle-ms") == 0) {
      options.settleMs = std::max(1, std::atoi(argv[i + 1]));
    }
    if (std::strcmp(argv[i], "--keep-home") == 0) options.keepHome = std::atoi(argv[i + 1]) != 0;
    if (std::strcmp(argv[i], "--case") == 0) options.cases = argv[i + 1];
    if (std::strcmp(argv[i], "--projects") == 0) options.projects = std::max(1, std::atoi(argv[i + 1]));
  }
  if (options.cases != "all" && options.cases != "start" && options.cases != "signed-in") {
    std::fprintf(stderr, "startup_bench: --case is start, signed-in or all\n");
    return 2;
  }
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
    std::fprintf(stderr, "startup_bench: no display (run it under xvfb-run -a)\n");
    return 2;
  }
  const uint16_t port = buildPort();
  if (options.cases != "start" && port == 0) {
    std::fprintf(stderr,
                 "startup_bench: the signed-in case needs a build for the sandbox "
                 "(-DORVANTA_API_BASE_URL=http://127.0.0.1:<port>)\n");
    return 2;
  }
  char pattern[] = "/tmp/orvanta-startup-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const fs::path home = pattern;
  const StartSetup app{(fs::path(options.bundle) / "orvanta_app").string()};
  const StartSetup bare{options.baseline};
  bool ok = true;
  if (options.cases != "signed-in") ok = runStartScreen(options, app, bare, home);
  if (ok && options.cases != "start") {
    const std::vector<int> counts =
        options.projects > 0 ? std::vector<int>{options.projects} : std::vector<int>{2, 1000};
    for (int projects : counts) {
      if (ok) ok = runSignedIn(options, bare, home, port, projects);
    }
  }
  fs::remove_all(home);
  return ok ? 0 : 1;
}
