#include "platform/async/timer.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/async/periodic_task.h"
#include "platform/async/run_loop.h"
#include "platform/async/test_clock.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// A TestClock and a log of "<name>@<ms since start>" entries.
class TimerTest : public testing::Test {
 protected:
  std::function<void()> record(std::string name) {
    return [this, name] { log.push_back(name + "@" + std::to_string(elapsedMs())); };
  }
  long elapsedMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
  }

  TestClock clock;
  Clock::TimePoint start = clock.now();
  std::vector<std::string> log;
};

TEST_F(TimerTest, OneShotAndPeriodicFireAtTheirTimesInOrder) {
  Timer tick = Timer::periodic(30ms, record("tick"), clock);
  Timer once(45ms, record("once"), clock);
  Timer tie(60ms, record("tie"), clock);
  clock.advance(100ms);
  // At 60 ms "tie" goes first: it was started before the tick rescheduled at 30 ms.
  EXPECT_EQ(log, (std::vector<std::string>{"tick@30", "once@45", "tie@60", "tick@60", "tick@90"}));
  EXPECT_EQ(elapsedMs(), 100);
  EXPECT_TRUE(tick.isActive());
  EXPECT_FALSE(once.isActive());
}

TEST_F(TimerTest, CancelAndDestructionStopATimer) {
  Timer cancelled(10ms, record("cancelled"), clock);
  std::optional<Timer> destroyed(std::in_place, 10ms, record("destroyed"), clock);
  Timer periodic = Timer::periodic(10ms, record("periodic"), clock);
  cancelled.cancel();
  destroyed.reset();
  clock.advance(25ms);
  periodic.cancel();
  clock.advance(100ms);
  EXPECT_EQ(log, (std::vector<std::string>{"periodic@10", "periodic@20"}));
  EXPECT_EQ(clock.pendingTimers(), 0u);
  EXPECT_FALSE(periodic.isActive());
}

TEST_F(TimerTest, ACallbackMayCancelReplaceOrDestroyItsOwnTimer) {
  Timer periodic;
  int ticks = 0;
  periodic = Timer::periodic(
      10ms,
      [&] {
        if (++ticks == 3) periodic.cancel();
      },
      clock);

  Timer replaced;
  replaced = Timer(
      5ms, [&] { replaced = Timer(5ms, record("replacement"), clock); }, clock);

  std::optional<Timer> destroyed;
  destroyed.emplace(
      7ms,
      [&, name = std::string("destroyed")] {
        destroyed.reset();
        log.push_back(name);  // the callback's own captures are still alive here
      },
      clock);

  clock.advance(100ms);
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(log, (std::vector<std::string>{"destroyed", "replacement@10"}));
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(TimerTest, MovingATimerKeepsItRunning) {
  Timer first(10ms, record("moved"), clock);
  Timer second = std::move(first);
  EXPECT_FALSE(first.isActive());
  clock.advance(10ms);
  EXPECT_EQ(log, std::vector<std::string>{"moved@10"});
}

TEST(SystemTimer, PeriodicTimerOnTheRealMainLoop) {
  int ticks = 0;
  Timer timer = Timer::periodic(5ms, [&ticks] { ++ticks; });
  EXPECT_TRUE(pumpUntil([&ticks] { return ticks >= 3; }, 5s));
  timer.cancel();
  int stopped = ticks;
  pumpUntil([] { return false; }, 20ms);
  EXPECT_EQ(ticks, stopped);
}

TEST(Delay, CompletesOnTheRealMainLoop) {
  auto start = std::chrono::steady_clock::now();
  runUntilComplete(delay(20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

Future<std::vector<long>> wakeUps(Clock* clock, Clock::TimePoint start) {
  std::vector<long> times;
  for (int i = 0; i < 3; ++i) {
    co_await delay(100ms, *clock);
    times.push_back(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - start).count());
  }
  co_return times;
}

TEST(Delay, FollowsTheTestClock) {
  TestClock clock;
  Future<std::vector<long>> times = wakeUps(&clock, clock.now());
  clock.advance(99ms);
  EXPECT_FALSE(times.isDone());
  clock.advance(1000ms);
  ASSERT_TRUE(times.isDone()) << "delays started by a callback fire within the same advance";
  EXPECT_EQ(runUntilComplete(times), (std::vector<long>{100, 200, 300}));
}

// Whichever comes first: the future's end (with a value or an error) or the limit. The future
// goes on after the limit, and its error stays with it.
TEST(CompletesWithin, TellsWhetherTheFutureEndedInTime) {
  struct Case {
    const char* what;
    std::optional<std::chrono::milliseconds> endsAfter;  // none: already ended before the wait
    bool fails;
    bool inTime;
  };
  const Case cases[] = {
      {"ended already", std::nullopt, false, true},
      {"ends before the limit", 99ms, false, true},
      {"fails before the limit", 50ms, true, true},
      {"ends at the limit", 100ms, false, false},
      {"ends after the limit", 250ms, false, false},
      {"fails after the limit", 250ms, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestClock clock;
    Promise<void> work;
    auto end = [&] {
      if (c.fails) {
        work.reject(std::make_exception_ptr(std::runtime_error("kaputt")));
      } else {
        work.resolve();
      }
    };
    if (!c.endsAfter) end();
    Future<bool> within = completesWithin(work.future(), 100ms, clock);
    if (c.endsAfter) {
      clock.advance(*c.endsAfter);
      EXPECT_EQ(within.isDone(), !c.inTime);
      end();
    }
    ASSERT_TRUE(within.isDone());
    EXPECT_EQ(runUntilComplete(within), c.inTime);
    if (c.fails) {
      EXPECT_THROW(runUntilComplete(work.future()), std::runtime_error);
    } else {
      EXPECT_NO_THROW(runUntilComplete(work.future()));
    }
  }
}

// Each run waits for a promise the test resolves: a run that hangs spans the ticks.
TEST_F(TimerTest, APeriodicTaskSkipsTicksWhileItsLastRunIsUnderWay) {
  std::vector<Promise<void>> runs;
  auto task = [&]() -> Future<void> {
    log.push_back("run@" + std::to_string(elapsedMs()));
    runs.emplace_back();
    return runs.back().future();
  };
  PeriodicTask periodic(30ms, task, clock);
  periodic.runNow();
  EXPECT_TRUE(periodic.isRunning());
  clock.advance(95ms);  // ticks at 30, 60 and 90 find the first run under way
  periodic.runNow();    // so does an extra run
  ASSERT_EQ(runs.size(), 1u);
  runs[0].resolve();
  EXPECT_FALSE(periodic.isRunning());
  clock.advance(30ms);  // the tick at 120 runs again
  ASSERT_EQ(runs.size(), 2u);
  runs[1].resolve();
  periodic.runNow();
  EXPECT_EQ(log, (std::vector<std::string>{"run@0", "run@120", "run@125"}));
  runs[2].resolve();

  periodic.cancel();
  EXPECT_FALSE(periodic.isActive());
  clock.advance(100ms);
  EXPECT_EQ(runs.size(), 3u);
}

TEST_F(TimerTest, AReplacedPeriodicTaskTicksNoMore) {
  int first = 0;
  int second = 0;
  PeriodicTask periodic(10ms, [&] { ++first; return Future<void>::ready(); }, clock);
  clock.advance(25ms);
  periodic = PeriodicTask(10ms, [&] { ++second; return Future<void>::ready(); }, clock);
  clock.advance(25ms);
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 2);
  EXPECT_EQ(clock.pendingTimers(), 1u);
}

}  // namespace
}  // namespace platform
