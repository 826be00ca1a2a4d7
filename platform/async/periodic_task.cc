/*
 * Timer ticks and manual calls share one check that starts the coroutine only when its previous
 * run has finished.
 */
#include "platform/async/periodic_task.h"

#include <utility>

namespace platform {

PeriodicTask::PeriodicTask(std::chrono::milliseconds interval, Task task, Clock& clock)
    : state_(std::make_shared<State>()) {
  state_->task = std::move(task);
  std::weak_ptr<State> weak = state_;
  timer_ = Timer::periodic(
      interval,
      [weak] {
        // The locked pointer keeps the state alive through this tick, even if the task destroys
        // its owner.
        if (std::shared_ptr<State> state = weak.lock()) tick(state);
      },
      clock);
}

PeriodicTask& PeriodicTask::operator=(PeriodicTask&& other) noexcept {
  if (this != &other) {
    cancel();
    state_ = std::move(other.state_);
    timer_ = std::move(other.timer_);
  }
  return *this;
}

PeriodicTask::~PeriodicTask() { cancel(); }

void PeriodicTask::tick(const std::shared_ptr<State>& state) {
  // An empty future means that no run has started yet.
  if (state->running.valid() && !state->running.isDone()) return;
  state->running = state->task();
}

void PeriodicTask::runNow() {
  // The state is null after default construction or a move.
  if (state_) tick(state_);
}

void PeriodicTask::cancel() { timer_.cancel(); }

bool PeriodicTask::isRunning() const {
  return state_ && state_->running.valid() && !state_->running.isDone();
}

}  // namespace platform
