// Spawns and reaps N short processes (/bin/true, one after another) through platform::process and
// through posix_spawn + waitpid directly, and prints both times and their ratio.
//
//   process_bench [count]     (default 500)
//
// Each way runs three rounds, alternating, after a short warm-up; the best round of each counts.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>

#include "bench/support/timing.h"
#include "platform/async/run_loop.h"
#include "platform/process/process.h"

// POSIX leaves this declaration to the program; spawnDirectly passes it on so that the child gets
// this process's environment.
extern char** environ;

namespace {

using bench::timeMs;

constexpr const char* kProgram = "/bin/true";

void spawnDirectly(int count) {
  // posix_spawn takes non-const argument strings but does not modify them, hence the cast; the
  // null pointer ends the list.
  char* argv[] = {const_cast<char*>(kProgram), nullptr};
  for (int i = 0; i < count; ++i) {
    pid_t pid = -1;
    // A failure comes back as a nonzero error number, not as -1 with errno.
    if (posix_spawn(&pid, kProgram, nullptr, nullptr, argv, environ) != 0) {
      throw std::runtime_error("posix_spawn failed");
    }
    int status = 0;
    // A signal can interrupt the wait with -1; waiting again keeps the child reaped before the
    // next one starts.
    while (waitpid(pid, &status, 0) < 0) {
    }
  }
}

// Awaiting each exit before the next start keeps the processes sequential, as in spawnDirectly.
platform::Future<void> spawnThroughLayer(int count) {
  for (int i = 0; i < count; ++i) {
    platform::process::Process process =
        platform::process::start(platform::process::Command::program({kProgram}));
    platform::process::ExitStatus status = co_await process.exitStatus();
    // The inner parentheses build a std::string first, since two C strings cannot be added.
    if (!status.success())
      throw std::runtime_error(kProgram + (" ended with " + status.describe()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 500;
  // atoi gives 0 for text that is no number, so this catches it too, and the divisions by count
  // below stay valid.
  if (count <= 0) {
    std::fprintf(stderr, "usage: process_bench [count]\n");
    return 2;
  }
  platform::process::ignoreSigpipe();
  auto direct = [count] { spawnDirectly(count); };
  auto layer = [count] { platform::runUntilComplete(spawnThroughLayer(count)); };

  spawnDirectly(20);
  platform::runUntilComplete(spawnThroughLayer(20));
  // Larger than any real time, so the first round always replaces it.
  double bestDirect = 1e300, bestLayer = 1e300;
  for (int round = 0; round < 3; ++round) {
    bestDirect = std::min(bestDirect, timeMs(direct));
    bestLayer = std::min(bestLayer, timeMs(layer));
  }

  std::printf("spawn and reap %d x %s, best of 3 rounds\n", count, kProgram);
  std::printf("  posix_spawn + waitpid: %8.1f ms  (%.3f ms per process)\n", bestDirect,
              bestDirect / count);
  std::printf("  platform::process:     %8.1f ms  (%.3f ms per process)\n", bestLayer,
              bestLayer / count);
  // Above 1 the layer is slower: 300 ms against 250 ms prints 1.20.
  std::printf("  ratio (platform::process / posix_spawn): %.2f\n", bestLayer / bestDirect);
  return 0;
}
