// Start-up benchmark, for the bundle's launcher against peers that show what a GTK 3 start costs,
// measured alternately in one run:
// - the start screen: whole-process time from exec to the first drawn frame (the app holds its
//   window's first frame until the start screen is in place, so for the app this is the start
//   screen's first frame), and resident memory 5 s after that frame (the app, without a stored
//   session, then shows the sign-in screen), against
//     a bare GTK 3 window as GTK runs it (with GL set up at display open, as GDK does on X11),
//     the same bare window without GL (GDK_GL=disable, as the launcher runs the app),
//     a plain-GTK start screen (a label and an image, no app library), without GL;
// - signed in: a stored session and a tool-status cache against the sandbox, in a process of its
//   own as a backend is, on the build's API port, the selected organization holding 2, then 1,000
//   projects (last-opened times in every group, none cloned): exec to the main window's first
//   frame (its layout painted) and to the first frame with a project card in the grid, reported by
//   the startup_probe GTK module, against both bare windows.
// Each figure is printed as min / median / max over the runs, each ratio as the median's, with
// the least and greatest ratio of the runs' pairs beside it.
//
//   startup_bench [--runs N] [--bundle DIR] [--baseline PROGRAM] [--settle-ms MS] [--keep-home 1]
//                 [--case start|signed-in|all] [--projects N]
//
// Run it on a display (xvfb-run -a). Each start gets a fresh temporary HOME (with --keep-home 1
// one HOME for all starts, so every start but the first finds what the previous one wrote, as
// every start after the first does on a desktop; a signed-in start gets its settings file afresh
// either way; --projects N signs in with N projects only), no session bus, the benchmark's own
// environment without GDK_GL (each peer sets its own), and the write end of a pipe as
// EMBEDDER_FIRST_FRAME_FD; the time runs until the byte arrives.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib-unix.h>
#include <glib.h>

#include <algorithm>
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

// How a start is made: its name in the figures, the program and its arguments, GDK_GL (none: not
// set), and for a signed-in start the settings file it finds and the probe that reports its
// stages.
struct StartSetup {
  std::string name;
  std::string program;
  std::vector<std::string> arguments;
  std::optional<std::string> gdkGl;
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
// timed from `start`; false when one does not come in time. (The sandbox serves from a process of
// its own, so nothing else runs here meanwhile.)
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
// its resident memory; nullopt when one did not come.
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
                             "GTK_MODULES=", "STARTUP_PROBE_FD=", "GDK_GL="}) {
      if (text.rfind(name, 0) == 0) text.clear();
    }
    if (!text.empty()) env.push_back(text);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("EMBEDDER_FIRST_FRAME_FD=" + std::to_string(kFrameFd));
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string());
  if (setup.gdkGl) env.push_back("GDK_GL=" + *setup.gdkGl);
  if (setup.probe) {
    env.push_back(std::string("GTK_MODULES=") + STARTUP_BENCH_PROBE);
    env.push_back("STARTUP_PROBE_FD=" + std::to_string(kProbeFd));
  }
  std::vector<char*> envp;
  for (auto& text : env) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> arguments = {setup.program};
  arguments.insert(arguments.end(), setup.arguments.begin(), setup.arguments.end());
  std::vector<char*> argv;
  for (auto& text : arguments) argv.push_back(text.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, frame[1], kFrameFd);
  if (setup.probe) posix_spawn_file_actions_adddup2(&actions, marks[1], kProbeFd);
  pid_t pid = -1;
  auto start = Clock::now();
  int failed = posix_spawn(&pid, setup.program.c_str(), &actions, nullptr, argv.data(),
                           envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(frame[1]);
  if (setup.probe) close(marks[1]);
  std::optional<Sample> result;
  if (failed == 0) {
    Sample sample;
    if (awaitMarks(frame[0], marks[0], start, sample)) {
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

// The samples of each of `setups`, started in turn `runs` times, one unmeasured start of each
// first when nothing settles (it warms the file cache); empty when one gave no frame.
std::vector<std::vector<Sample>> alternate(const std::vector<StartSetup>& setups,
                                           const fs::path& home, const Options& options, int runs,
                                           std::chrono::milliseconds settle) {
  if (settle.count() == 0) {
    for (const StartSetup& setup : setups) measure(setup, home, options.keepHome);
  }
  std::vector<std::vector<Sample>> samples(setups.size());
  for (int i = 0; i < runs; ++i) {
    for (size_t s = 0; s < setups.size(); ++s) {
      std::optional<Sample> sample = measure(setups[s], home, options.keepHome, settle);
      if (!sample) {
        std::fprintf(stderr, "startup_bench: no first frame from %s\n", setups[s].name.c_str());
        return {};
      }
      samples[s].push_back(*sample);
    }
  }
  return samples;
}

template <class Field>
std::vector<double> valuesOf(const std::vector<Sample>& samples, Field field) {
  std::vector<double> values;
  for (const Sample& sample : samples) values.push_back(sample.*field);
  return values;
}

// "min / median / max" of `values`, each divided by `unit`.
std::string spread(std::vector<double> values, double unit = 1) {
  std::sort(values.begin(), values.end());
  char text[96];
  std::snprintf(text, sizeof text, "%7.1f / %7.1f / %7.1f", values.front() / unit,
                median(values) / unit, values.back() / unit);
  return text;
}

// The ratio of the medians of `app` to `peer`, with the least and the greatest ratio of the
// runs' pairs (run i of the app to run i of the peer).
std::string ratio(const std::vector<double>& app, const std::vector<double>& peer) {
  std::vector<double> pairs;
  for (size_t i = 0; i < app.size() && i < peer.size(); ++i) pairs.push_back(app[i] / peer[i]);
  std::sort(pairs.begin(), pairs.end());
  char text[96];
  std::snprintf(text, sizeof text, "%5.2f x (pairs %.2f to %.2f)", median(app) / median(peer),
                pairs.front(), pairs.back());
  return text;
}

// The start screen: first frames, then resident memory on the sign-in screen, of the app (the
// first of `setups`) against the peers.
bool runStartScreen(const Options& options, const std::vector<StartSetup>& setups,
                    const fs::path& home) {
  const std::vector<std::vector<Sample>> frames =
      alternate(setups, home, options, options.runs, std::chrono::milliseconds(0));
  if (frames.empty()) return false;
  const std::vector<std::vector<Sample>> settled =
      alternate(setups, home, options, 3, std::chrono::milliseconds(options.settleMs));
  if (settled.empty()) return false;
  std::printf("start-up to the first frame (the app's start screen), %d runs each%s, min / median "
              "/ max, ms, and the app's ratio to each:\n",
              options.runs, options.keepHome ? ", one HOME for all starts" : "");
  const std::vector<double> app = valuesOf(frames[0], &Sample::firstFrameMs);
  for (size_t s = 0; s < setups.size(); ++s) {
    const std::vector<double> own = valuesOf(frames[s], &Sample::firstFrameMs);
    std::printf("  %-42s %s%s%s\n", setups[s].name.c_str(), spread(own).c_str(),
                s == 0 ? "" : "   ", s == 0 ? "" : ratio(app, own).c_str());
  }
  std::printf("resident memory %d ms after the first frame (the app's sign-in screen), 3 runs "
              "each, MiB:\n",
              options.settleMs);
  const std::vector<double> appRss = valuesOf(settled[0], &Sample::residentKiB);
  for (size_t s = 0; s < setups.size(); ++s) {
    const std::vector<double> own = valuesOf(settled[s], &Sample::residentKiB);
    std::printf("  %-42s %s%s%s\n", setups[s].name.c_str(), spread(own, 1024).c_str(),
                s == 0 ? "" : "   ", s == 0 ? "" : ratio(appRss, own).c_str());
  }
  return true;
}

// The sandbox in a process of its own, as a backend is: forked once it holds the session's
// tokens and projects, serving on `port` until it is ended.
class SandboxProcess {
 public:
  SandboxProcess(orvanta::sandbox::Sandbox& sandbox, uint16_t port) {
    int ready[2] = {-1, -1};
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      char started = 0;
      try {
        sandbox.start(port);
        started = 1;
      } catch (const std::exception& error) {
        std::fprintf(stderr, "startup_bench: the sandbox cannot listen on port %u: %s\n", port,
                     error.what());
      }
      if (write(ready[1], &started, 1) != 1 || started == 0) _exit(1);
      close(ready[1]);
      GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
      g_unix_signal_add(SIGTERM, +[](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return gboolean(G_SOURCE_REMOVE);
      }, loop);
      g_main_loop_run(loop);
      sandbox.stop();
      _exit(0);
    }
    close(ready[1]);
    char started = 0;
    listening_ = pid_ > 0 && read(ready[0], &started, 1) == 1 && started == 1;
    close(ready[0]);
  }
  ~SandboxProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  SandboxProcess(const SandboxProcess&) = delete;
  SandboxProcess& operator=(const SandboxProcess&) = delete;

  bool listening() const { return listening_; }

 private:
  pid_t pid_ = -1;
  bool listening_ = false;
};

// Signed in with `projects` projects in the selected organization (the seed's two, the rest
// generated), against a fresh sandbox on `port`, of the app against `peers`.
bool runSignedIn(const Options& options, const std::vector<StartSetup>& peers,
                 const fs::path& home, uint16_t port, int projects) {
  orvanta::sandbox::Sandbox sandbox;
  constexpr int kSeedProjects = 2;  // the seed's projects of "org-nordlicht" for "user-ada"
  const int generated = std::max(0, projects - kSeedProjects);
  if (generated > 0) sandbox.addGeneratedProjects("org-nordlicht", "nordlicht", generated, "user-ada");
  const std::string settings =
      bench::signedInSettings(sandbox, options.bundle, generated).dump();
  SandboxProcess server(sandbox, port);
  if (!server.listening()) return false;
  std::vector<StartSetup> setups = {{"orvanta_app (launcher + app)",
                                     (fs::path(options.bundle) / "orvanta_app").string(),
                                     {},
                                     std::nullopt,
                                     &settings,
                                     true}};
  setups.insert(setups.end(), peers.begin(), peers.end());
  const std::vector<std::vector<Sample>> samples =
      alternate(setups, home, options, options.runs, std::chrono::milliseconds(0));
  if (samples.empty()) return false;
  std::printf("signed in (stored session, tool-status cache), %d projects, %d runs each%s, min / "
              "median / max, ms:\n",
              projects, options.runs, options.keepHome ? ", one HOME for all starts" : "");
  const struct {
    const char* what;
    double Sample::*field;
  } stages[] = {{"start screen's first frame", &Sample::firstFrameMs},
                {"main window's first frame", &Sample::layoutMs},
                {"first frame with a project card", &Sample::gridMs}};
  for (const auto& stage : stages) {
    const std::vector<double> app = valuesOf(samples[0], stage.field);
    std::printf("  %-34s %s\n", stage.what, spread(app).c_str());
    for (size_t s = 1; s < setups.size(); ++s) {
      std::printf("    against %-38s %s\n", setups[s].name.c_str(),
                  ratio(app, valuesOf(samples[s], &Sample::firstFrameMs)).c_str());
    }
  }
  for (size_t s = 1; s < setups.size(); ++s) {
    std::printf("  %-34s %s\n", setups[s].name.c_str(),
                spread(valuesOf(samples[s], &Sample::firstFrameMs)).c_str());
  }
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
  const StartSetup app{"orvanta_app (launcher + app)",
                       (fs::path(options.bundle) / "orvanta_app").string()};
  const StartSetup bare{"bare GTK 3 window", options.baseline};
  const StartSetup bareWithoutGl{"bare GTK 3 window, GDK_GL=disable", options.baseline, {},
                                 "disable"};
  const StartSetup plainStartScreen{
      "plain GTK start screen, GDK_GL=disable", STARTUP_BENCH_PLAIN_START_SCREEN,
      {(fs::path(options.bundle) / "data/assets/branding/orvanta_logo.png").string()}, "disable"};
  bool ok = true;
  if (options.cases != "signed-in") {
    ok = runStartScreen(options, {app, bare, bareWithoutGl, plainStartScreen}, home);
  }
  if (ok && options.cases != "start") {
    const std::vector<int> counts =
        options.projects > 0 ? std::vector<int>{options.projects} : std::vector<int>{2, 1000};
    for (int projects : counts) {
      if (ok) ok = runSignedIn(options, {bare, bareWithoutGl}, home, port, projects);
    }
  }
  fs::remove_all(home);
  return ok ? 0 : 1;
}
