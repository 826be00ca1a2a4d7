#pragma once

// PeriodicTask: a periodic timer whose work is a coroutine that never overlaps itself. A tick that
// comes while the previous run is still under way is skipped, so a run that hangs (a request to a
// backend that does not answer) costs the ticks it spans, not one more request per tick.

#include <chrono>
#include <functional>
#include <memory>

#include "platform/async/future.h"
#include "platform/async/timer.h"

namespace platform {

class PeriodicTask {
 public:
  using Task = std::function<Future<void>()>;

  PeriodicTask() = default;
  // Starts the timer: the first tick comes one interval from now. The clock must outlive the task.
  PeriodicTask(std::chrono::milliseconds interval, Task task, Clock& clock = systemClock());

  PeriodicTask(PeriodicTask&&) noexcept = default;
  PeriodicTask& operator=(PeriodicTask&& other) noexcept;
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;
  ~PeriodicTask();

  // Starts a run now, unless one is under way (also between ticks); the timer keeps its pace.
  void runNow();
  // Stops the ticks; a run under way goes on to its end.
  void cancel();
  bool isActive() const { return timer_.isActive(); }
  // Whether a run is under way.
  bool isRunning() const;

 private:
  struct State {
    Task task;
    Future<void> running;
  };
  static void tick(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  Timer timer_;
};

}  // namespace platform
