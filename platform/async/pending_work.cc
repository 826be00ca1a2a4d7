/*
 * Keeps one process-wide count of live objects, raised on construction and lowered on destruction.
 */
#include "platform/async/pending_work.h"

#include <atomic>

namespace platform {

namespace {
// Atomic, so objects may come and go on different threads.
std::atomic<int> pendingCount{0};
}  // namespace

PendingWork::PendingWork() noexcept { pendingCount.fetch_add(1, std::memory_order_relaxed); }

PendingWork::~PendingWork() { pendingCount.fetch_sub(1, std::memory_order_relaxed); }

int PendingWork::count() noexcept { return pendingCount.load(std::memory_order_relaxed); }

}  // namespace platform
