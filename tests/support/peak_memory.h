#pragma once

// The growth of the process's peak resident memory from a point on: the kernel's high-water mark
// (VmHWM) reset through /proc/self/clear_refs, then read again. For tests of what a peer can make
// a process hold.

#include <cstddef>
#include <fstream>
#include <string>

namespace testsupport {

class PeakMemory {
 public:
  PeakMemory() { reset(); }

  // From now on.
  void reset() {
    std::ofstream("/proc/self/clear_refs") << "5";
    start_ = peakKiB();
  }

  // How far the peak rose since the reset. (The kernel's resident counts are gathered per CPU:
  // the peak read later may lie a few pages below the reading at the reset; no growth then.)
  std::size_t growthKiB() const {
    std::size_t now = peakKiB();
    return now > start_ ? now - start_ : 0;
  }

  static std::size_t peakKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
    }
    return 0;
  }

 private:
  std::size_t start_ = 0;
};

}  // namespace testsupport
