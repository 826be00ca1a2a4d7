#pragma once

// The main loop's longest gap while something runs on it: a timer at the window's redraw priority
// (GDK's, below the default one of requests, timers and I/O) ticks every few milliseconds and
// records the longest time between two of its ticks. A loop on the main thread that never gives
// the main loop a turn shows as one gap as long as the loop.
//
// The wall time of a gap also counts the time the main thread waited for a core, which on a busy
// machine (two cores, every test beside it) reaches 100 ms without any code holding the loop.
// longestHeld() counts the main thread's own CPU time within a gap instead: what the code on the
// main loop took before the timer's turn came. Bounds on the app's code use it, beside a loose
// one on the wall time (a system call that blocks holds the loop without using CPU).
//
//   testsupport::LoopGaps gaps;
//   ... run the transfer on the main loop ...
//   EXPECT_LT(gaps.longestHeld(), 100ms);

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/util/thread_cpu_time.h"

namespace testsupport {

class LoopGaps {
 public:
  // GDK_PRIORITY_REDRAW: the frame clock's layout and paint.
  static constexpr int kRedrawPriority = G_PRIORITY_HIGH_IDLE + 20;

  explicit LoopGaps(std::chrono::milliseconds interval = std::chrono::milliseconds(5)) {
    source_ = g_timeout_source_new(static_cast<guint>(interval.count()));
    g_source_set_priority(source_, kRedrawPriority);
    g_source_set_callback(source_, &LoopGaps::tick, this, nullptr);
    g_source_attach(source_, nullptr);
  }
  ~LoopGaps() {
    g_source_destroy(source_);
    g_source_unref(source_);
  }
  LoopGaps(const LoopGaps&) = delete;
  LoopGaps& operator=(const LoopGaps&) = delete;

  // From now on only: the longest gap and the ticks so far begin again.
  void restart() {
    last_ = Clock::now();
    lastCpuUs_ = platform::threadCpuMicroseconds();
    longestUs_ = 0;
    longestHeldUs_ = 0;
    ticks_ = 0;
  }
  // The longest gap in wall time, the one still open included (on the main thread).
  std::chrono::microseconds longest() const {
    const auto open = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - last_);
    return std::max(open, std::chrono::microseconds(longestUs_.load()));
  }
  // The most CPU time the main thread spent within one gap, the one still open included (on the
  // main thread).
  std::chrono::microseconds longestHeld() const {
    return std::chrono::microseconds(std::max(platform::threadCpuMicroseconds() - lastCpuUs_, longestHeldUs_.load()));
  }
  // How often the timer has ticked (readable from other threads).
  int ticks() const { return ticks_.load(); }

 private:
  using Clock = std::chrono::steady_clock;

  static gboolean tick(gpointer data) {
    auto* self = static_cast<LoopGaps*>(data);
    const Clock::time_point now = Clock::now();
    const auto gap = std::chrono::duration_cast<std::chrono::microseconds>(now - self->last_);
    if (gap.count() > self->longestUs_) self->longestUs_ = gap.count();
    self->last_ = now;
    const std::int64_t cpu = platform::threadCpuMicroseconds();
    self->longestHeldUs_ = std::max(self->longestHeldUs_.load(), cpu - self->lastCpuUs_);
    self->lastCpuUs_ = cpu;
    ++self->ticks_;
    return G_SOURCE_CONTINUE;
  }

  GSource* source_ = nullptr;
  Clock::time_point last_ = Clock::now();
  std::int64_t lastCpuUs_ = platform::threadCpuMicroseconds();
  std::atomic<std::int64_t> longestUs_{0};
  std::atomic<std::int64_t> longestHeldUs_{0};
  std::atomic<int> ticks_{0};
};

}  // namespace testsupport
