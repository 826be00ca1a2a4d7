#pragma once

// Work in flight that resumes a waiting coroutine from outside the program: a request waiting for
// its answer, a child program being run to its end. The count lets a test wait until nothing more
// will come back before it destroys the objects such work resumes (`settlePendingWork` in
// run_loop.h).

namespace platform {

// Counts itself as pending work for as long as it lives; a local of the coroutine that does the
// work.
class PendingWork {
 public:
  PendingWork() noexcept;
  ~PendingWork();
  PendingWork(const PendingWork&) = delete;
  PendingWork& operator=(const PendingWork&) = delete;

  // How many are alive in the process.
  static int count() noexcept;
};

}  // namespace platform
