#pragma once

// Wall-clock timing for the benchmarks.

#include <chrono>
#include <functional>

namespace bench {

using Milliseconds = std::chrono::duration<double, std::milli>;

// How long `work` takes, in milliseconds.
inline double timeMs(const std::function<void()>& work) {
  const auto begin = std::chrono::steady_clock::now();
  work();
  return Milliseconds(std::chrono::steady_clock::now() - begin).count();
}

}  // namespace bench
