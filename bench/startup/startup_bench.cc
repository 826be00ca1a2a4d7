// Start-up benchmark, for the bundle's launcher against a bare GTK 3 window, measured alternately
// in one run:
// - whole-process time from exec to the first drawn frame (the app holds its window's first frame
//   until the start screen is in place, so for the app this is the start screen's first frame);
// - resident memory 5 s after that frame (the app, without a stored session, then shows the
//   sign-in screen).
//
//   startup_bench [--runs N] [--bundle DIR] [--baseline PROGRAM] [--settle-ms MS] [--keep-home 1]
//
// Run it on a display (xvfb-run -a). Each start gets a fresh temporary HOME (with --keep-home 1
// one HOME for all starts, so every start but the first finds what the previous one wrote, as
// every start after the first does on a desktop), no session bus and the write end of a pipe as
// EMBEDDER_FIRST_FRAME_FD; the time runs until the byte arrives.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFrameFd = 3;
constexpr int kTimeoutMs = 60000;

struct Sample {
  double firstFrameMs = 0;
  double residentKiB = 0;  // after the settle time; 0 when not asked for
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

// The start of `program` to its first-frame byte and, after `settle`, its resident memory;
// nullopt when no frame came.
std::optional<Sample> measure(const std::string& program, const fs::path& home, bool keepHome,
                              std::chrono::milliseconds settle = std::chrono::milliseconds(0)) {
  if (!keepHome) fs::remove_all(home);
  fs::create_directories(home);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    for (const char* name : {"HOME=", "EMBEDDER_FIRST_FRAME_FD=", "DBUS_SESSION_BUS_ADDRESS="}) {
      if (text.rfind(name, 0) == 0) text.clear();
    }
    if (!text.empty()) env.push_back(text);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("EMBEDDER_FIRST_FRAME_FD=" + std::to_string(kFrameFd));
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string());
  std::vector<char*> envp;
  for (auto& text : env) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::string path = program;
  char* argv[] = {path.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], kFrameFd);
  pid_t pid = -1;
  auto start = Clock::now();
  int failed = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::optional<Sample> result;
  if (failed == 0) {
    pollfd readable{fds[0], POLLIN, 0};
    char byte = 0;
    if (poll(&readable, 1, kTimeoutMs) == 1 && read(fds[0], &byte, 1) == 1) {
      result = Sample{std::chrono::duration<double, std::milli>(Clock::now() - start).count()};
      if (settle.count() > 0) {
        std::this_thread::sleep_for(settle);
        result->residentKiB = residentKiB(pid);
      }
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  close(fds[0]);
  return result;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 15;
  int settleMs = 5000;
  bool keepHome = false;
  std::string bundle = STARTUP_BENCH_BUNDLE;
  std::string baseline = STARTUP_BENCH_BASELINE;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--bundle") == 0) bundle = argv[i + 1];
    if (std::strcmp(argv[i], "--baseline") == 0) baseline = argv[i + 1];
    if (std::strcmp(argv[i], "--settle-ms") == 0) settleMs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--keep-home") == 0) keepHome = std::atoi(argv[i + 1]) != 0;
  }
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
    std::fprintf(stderr, "startup_bench: no display (run it under xvfb-run -a)\n");
    return 2;
  }
  char pattern[] = "/tmp/orvanta-startup-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  fs::path home = pattern;
  const std::string launcher = (fs::path(bundle) / "orvanta_app").string();

  auto fail = [&](const std::string& program) {
    std::fprintf(stderr, "startup_bench: no first frame from %s\n", program.c_str());
    fs::remove_all(home);
    return 1;
  };
  std::vector<double> app, bare;
  // One unmeasured start of each warms the file cache; then they alternate.
  measure(launcher, home, keepHome);
  measure(baseline, home, keepHome);
  for (int i = 0; i < runs; ++i) {
    auto a = measure(launcher, home, keepHome);
    if (!a) return fail(launcher);
    auto b = measure(baseline, home, keepHome);
    if (!b) return fail(baseline);
    app.push_back(a->firstFrameMs);
    bare.push_back(b->firstFrameMs);
  }
  // Memory: three settled starts of each, alternating.
  std::vector<double> appMemory, bareMemory;
  const std::chrono::milliseconds settle(settleMs);
  for (int i = 0; i < 3; ++i) {
    auto a = measure(launcher, home, keepHome, settle);
    if (!a) return fail(launcher);
    auto b = measure(baseline, home, keepHome, settle);
    if (!b) return fail(baseline);
    appMemory.push_back(a->residentKiB);
    bareMemory.push_back(b->residentKiB);
  }
  fs::remove_all(home);
  double appMedian = median(app);
  double bareMedian = median(bare);
  std::printf("start-up to the first frame (the app's start screen), median of %d runs%s:\n", runs,
              keepHome ? ", one HOME for all starts" : "");
  std::printf("  orvanta_app (launcher + app)  %8.1f ms\n", appMedian);
  std::printf("  bare GTK 3 window             %8.1f ms\n", bareMedian);
  std::printf("  ratio                         %8.2f\n", appMedian / bareMedian);
  double appRss = median(appMemory) / 1024;
  double bareRss = median(bareMemory) / 1024;
  std::printf(
      "resident memory %d ms after the first frame (the app's sign-in screen), median of 3:\n",
      settleMs);
  std::printf("  orvanta_app (launcher + app)  %8.1f MiB\n", appRss);
  std::printf("  bare GTK 3 window             %8.1f MiB\n", bareRss);
  std::printf("  ratio                         %8.2f\n", appRss / bareRss);
  return 0;
}
