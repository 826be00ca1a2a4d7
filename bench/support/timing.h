#pragma once

// Wall-clock timing for the benchmarks.

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace bench {

using Milliseconds = std::chrono::duration<double, std::milli>;

// How long `work` takes, in milliseconds.
inline double timeMs(const std::function<void()>& work) {
  const auto begin = std::chrono::steady_clock::now();
  work();
  return Milliseconds(std::chrono::steady_clock::now() - begin).count();
}

// The middle value (of an even count the upper of the two middle ones); `values` not empty.
inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace bench
