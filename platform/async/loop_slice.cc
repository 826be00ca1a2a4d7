#include "platform/async/loop_slice.h"

namespace platform {

namespace {

// Counts the turns that slices have given the main loop (one thread: no synchronisation).
std::uint64_t turnsGiven = 0;

}  // namespace

bool LoopSlice::spend(std::size_t bytes) {
  const auto now = std::chrono::steady_clock::now();
  if (turn_ != turnsGiven) {
    turn_ = turnsGiven;
    bytes_ = 0;
    start_ = now;
  }
  bytes_ += bytes;
  if (bytes_ < kLoopSliceBytes && now - start_ < kLoopSliceTime) return false;
  // (The caller's turn follows at once; every slice, this one included, begins after it.)
  ++turnsGiven;
  return true;
}

}  // namespace platform
