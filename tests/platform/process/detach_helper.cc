// Test helper: detaches `echo started; exec sleep 300` with its output appended to the log file
// named by the one argument, prints its own pid and the child's, and exits.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "platform/process/process.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  // Open without close-on-exec: the detached child must not inherit it.
  int stray = open("/dev/null", O_RDONLY);
  if (stray < 0) return 3;
  pid_t child = platform::process::startDetached(
      platform::process::Command::bash("echo started; exec sleep 300"), argv[1]);
  std::printf("%d\n%d\n", static_cast<int>(getpid()), static_cast<int>(child));
  return 0;
}
