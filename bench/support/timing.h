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

// The lowest, the middle and the highest of figures taken over rounds.
struct Spread {
  double min = 0;
  double median = 0;
  double max = 0;
};

// Of `values`; all zero when there are none.
inline Spread spread(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  return {values.front(), values[values.size() / 2], values.back()};
}

}  // namespace bench
