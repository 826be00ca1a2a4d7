#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace platform {

// A loop that moves bytes while both of its sides are ready (a source whose pieces are there at
// once, a socket that takes all it is given) never waits by itself, and would hold the main loop,
// and with it the window, until it ends. It counts what it moves in a LoopSlice and gives the main
// loop a turn once the slice is spent:
//
//   LoopSlice slice;
//   while (std::optional<std::string> piece = co_await source()) {
//     sink(*piece);
//     if (slice.spend(piece->size())) co_await loopTurn();
//   }
//
// A slice ends after kLoopSliceBytes or kLoopSliceTime, whichever comes first (empty pieces count
// for their time). A slice begins anew after any slice's turn: where one loop pulls from another
// (a relay's upload from the server's body reader), the two share their turns instead of taking
// one each.
inline constexpr std::size_t kLoopSliceBytes = 256 * 1024;
inline constexpr std::chrono::microseconds kLoopSliceTime{2000};

class LoopSlice {
 public:
  LoopSlice() = default;

  // Counts a piece of `bytes` moved; true once the slice is spent, and the caller then awaits
  // loopTurn() (frame.h) before it moves more.
  bool spend(std::size_t bytes);

 private:
  std::size_t bytes_ = 0;
  std::chrono::steady_clock::time_point start_;
  // The turn this slice began after; none yet.
  std::uint64_t turn_ = UINT64_MAX;
};

}  // namespace platform
