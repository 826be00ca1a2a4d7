#include "platform/async/timer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/async/run_loop.h"
#include "platform/async/test_clock.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(Delay, CompletesOnTheRealMainLoop) {
  auto start = std::chrono::steady_clock::now();
  runUntilComplete(delay(20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST(Delay, FollowsTheTestClock) {
  TestClock clock;
  Future<void> done = delay(100ms, clock);
  clock.advance(99ms);
  EXPECT_FALSE(done.isDone());
  clock.advance(1ms);
  EXPECT_TRUE(done.isDone());
}

}  // namespace
}  // namespace platform
