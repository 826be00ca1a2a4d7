#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/async/future.h"

namespace platform {

// The SHA-256 of a stream of pieces, taken on a thread of GLib's worker pool while the pieces
// still come: add() hands each piece over, in order, as an owned copy; finishHex() completes on
// the main loop once the worker has taken in the last one. At most `maxBacklog` bytes wait for
// the worker: an add() beyond that waits until the worker has caught up below it (a hash slower
// than its source then sets the pace, one piece's digest at a time, about 0.25 ms for 64 KiB),
// so that a fast source cannot pile up its bytes in memory. Dropping the object before the end
// stops the worker and discards what waits. Used from the main thread only.
class BackgroundSha256 {
 public:
  static constexpr std::size_t kDefaultBacklog = std::size_t{4} << 20;

  explicit BackgroundSha256(std::size_t maxBacklog = kDefaultBacklog);
  ~BackgroundSha256();
  BackgroundSha256(const BackgroundSha256&) = delete;
  BackgroundSha256& operator=(const BackgroundSha256&) = delete;

  void add(std::string_view piece);
  // The digest of all pieces as 64 lower-case hexadecimal digits. Once: adding or finishing
  // after it is a programming error (std::logic_error).
  Future<std::string> finishHex();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  bool finishing_ = false;
};

}  // namespace platform
