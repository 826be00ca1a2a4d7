// Work on GLib's worker pool, its result or its error back on the main loop.
#include "platform/async/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/run_loop.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// The work runs on another thread while the main loop goes on; its owned input comes back
// transformed, and the awaiter resumes on the main thread.
TEST(RunOnWorker, RunsOffTheMainThreadWhileTheLoopTurns) {
  const std::thread::id mainThread = std::this_thread::get_id();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> started{false};
  std::thread::id workThread;
  std::string input(100000, 'a');
  Future<std::size_t> counted = runOnWorker<std::size_t>(
      [&, input = std::move(input)] {
        workThread = std::this_thread::get_id();
        started = true;
        released.wait();
        return input.size();
      });
  ASSERT_TRUE(pumpUntil([&] { return started.load(); }, 10s));
  // Held by the work's latch: the loop still turns and the future is pending.
  int turns = 0;
  ASSERT_TRUE(pumpUntil([&] { return ++turns > 3; }, 10s));
  EXPECT_FALSE(counted.isDone());
  release.set_value();
  EXPECT_EQ(runUntilComplete(counted), 100000u);
  EXPECT_NE(workThread, mainThread);
  EXPECT_EQ(std::this_thread::get_id(), mainThread);
}

TEST(RunOnWorker, AnErrorOfTheWorkFailsTheFuture) {
  Future<std::vector<int>> failed =
      runOnWorker<std::vector<int>>([]() -> std::vector<int> { throw std::invalid_argument("bad"); });
  EXPECT_THROW(runUntilComplete(failed), std::invalid_argument);
}

// A result that counts its copies (a large one would hold the main loop while it is copied).
struct Counted {
  explicit Counted(std::string text) : text(std::move(text)) {}
  Counted(const Counted& other) : text(other.text) { ++copies; }
  Counted(Counted&&) = default;
  std::string text;
  static inline int copies = 0;
};

Future<std::string> awaitCounted() {
  Future<Counted> counted =
      runOnWorker<Counted>([owned = std::string(1000, 'c')] { return Counted(owned); });
  Counted result = co_await std::move(counted);
  co_return result.text;
}

// The result comes back to its awaiter moved, never copied.
TEST(RunOnWorker, TheResultIsMovedToItsAwaiter) {
  Counted::copies = 0;
  EXPECT_EQ(runUntilComplete(awaitCounted()), std::string(1000, 'c'));
  EXPECT_EQ(Counted::copies, 0);
}

// Work on a small input runs at once on the main thread, its result or error ready on return;
// on a larger one it goes to a worker.
TEST(RunOnWorkerIfLarge, SmallWorkRunsAtOnceAndLargeWorkOnAWorker) {
  const std::thread::id mainThread = std::this_thread::get_id();
  for (std::size_t bytes : {std::size_t{0}, std::size_t{1000}, std::size_t{1001}}) {
    SCOPED_TRACE(bytes);
    std::thread::id workThread;
    Future<std::size_t> done = runOnWorkerIfLarge<std::size_t>(bytes, 1000, [&, bytes] {
      workThread = std::this_thread::get_id();
      return bytes;
    });
    EXPECT_EQ(done.isDone(), bytes <= 1000);
    EXPECT_EQ(runUntilComplete(done), bytes);
    EXPECT_EQ(workThread == mainThread, bytes <= 1000);
  }
  Future<int> failed =
      runOnWorkerIfLarge<int>(10, 1000, []() -> int { throw std::invalid_argument("bad"); });
  EXPECT_TRUE(failed.hasError());
  EXPECT_THROW(runUntilComplete(failed), std::invalid_argument);
}

}  // namespace
}  // namespace platform
