#pragma once

// The calling thread's CPU time so far (user and system), in microseconds: what the thread itself
// spent, not the time it waited for a core.

#include <time.h>

#include <cstdint>

namespace platform {

inline std::int64_t threadCpuMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1'000;
}

}  // namespace platform
