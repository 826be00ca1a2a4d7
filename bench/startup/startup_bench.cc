// Start-up benchmark: whole-process time from exec to the first drawn frame of the app's view,
// for the bundle's launcher against a bare GTK 3 window, measured alternately in one run.
//
//   startup_bench [--runs N] [--bundle DIR] [--baseline PROGRAM]
//
// Run it on a display (xvfb-run -a). Each start gets a fresh temporary HOME, no session bus and
// the write end of a pipe as EMBEDDER_FIRST_FRAME_FD; the time runs until the byte arrives.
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
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFrameFd = 3;
constexpr int kTimeoutMs = 60000;

// Milliseconds from the start of `program` to its first-frame byte; nullopt when none came.
std::optional<double> measure(const std::string& program, const fs::path& home) {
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
  std::optional<double> result;
  if (failed == 0) {
    pollfd readable{fds[0], POLLIN, 0};
    char byte = 0;
    if (poll(&readable, 1, kTimeoutMs) == 1 && read(fds[0], &byte, 1) == 1) {
      result = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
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
  std::string bundle = STARTUP_BENCH_BUNDLE;
  std::string baseline = STARTUP_BENCH_BASELINE;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--bundle") == 0) bundle = argv[i + 1];
    if (std::strcmp(argv[i], "--baseline") == 0) baseline = argv[i + 1];
  }
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
    std::fprintf(stderr, "startup_bench: no display (run it under xvfb-run -a)\n");
    return 2;
  }
  char pattern[] = "/tmp/orvanta-startup-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  fs::path home = pattern;
  const std::string launcher = (fs::path(bundle) / "orvanta_app").string();

  std::vector<double> app, bare;
  // One unmeasured start of each warms the file cache; then they alternate.
  measure(launcher, home);
  measure(baseline, home);
  for (int i = 0; i < runs; ++i) {
    auto a = measure(launcher, home);
    auto b = measure(baseline, home);
    if (!a || !b) {
      std::fprintf(stderr, "startup_bench: no first frame from %s\n",
                   (!a ? launcher : baseline).c_str());
      fs::remove_all(home);
      return 1;
    }
    app.push_back(*a);
    bare.push_back(*b);
  }
  fs::remove_all(home);
  double appMedian = median(app);
  double bareMedian = median(bare);
  std::printf("start-up to first frame, median of %d runs:\n", runs);
  std::printf("  orvanta_app (launcher + app)  %8.1f ms\n", appMedian);
  std::printf("  bare GTK 3 window             %8.1f ms\n", bareMedian);
  std::printf("  ratio                         %8.2f\n", appMedian / bareMedian);
  return 0;
}
