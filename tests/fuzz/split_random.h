#pragma once

// The fuzz targets' generator of split points and piece sizes (xorshift32), seeded by the input,
// so that a failing input splits the same way when it runs again.

#include <cstddef>
#include <cstdint>

namespace fuzzsupport {

class SplitRandom {
 public:
  explicit SplitRandom(std::uint32_t seed) : state_(seed * 2654435761u + 1) {}
  std::uint32_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }
  std::size_t below(std::size_t bound) { return bound == 0 ? 0 : next() % bound; }
  bool coin() { return next() & 1; }

 private:
  std::uint32_t state_;
};

}  // namespace fuzzsupport
