#include "platform/async/future.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/async/run_loop.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Collects what reaches the unobserved-error sink while it lives.
class SinkRecorder {
 public:
  SinkRecorder()
      : previous_(setUnobservedErrorSink([this](std::exception_ptr error) {
          try {
            std::rethrow_exception(error);
          } catch (const std::exception& e) {
            messages.push_back(e.what());
          }
        })) {}
  ~SinkRecorder() { setUnobservedErrorSink(std::move(previous_)); }

  std::vector<std::string> messages;

 private:
  ErrorSink previous_;
};

Future<int> waitFor(Promise<int> promise, std::vector<std::string>* log, std::string name) {
  log->push_back(name + " start");
  int value = co_await promise.future();
  log->push_back(name + " got " + std::to_string(value));
  co_return value * 2;
}

TEST(Future, StartsEagerlyAndResumesAwaitersInlineInOrder) {
  std::vector<std::string> log;
  Promise<int> promise;
  Future<int> a = waitFor(promise, &log, "a");
  log.push_back("after a");
  Future<int> b = waitFor(promise, &log, "b");
  EXPECT_EQ(log, (std::vector<std::string>{"a start", "after a", "b start"}));
  EXPECT_FALSE(a.isDone());

  promise.resolve(21);
  log.push_back("resolved");
  EXPECT_EQ(log, (std::vector<std::string>{"a start", "after a", "b start", "a got 21", "b got 21",
                                           "resolved"}));
  EXPECT_EQ(runUntilComplete(a), 42);
  EXPECT_EQ(runUntilComplete(b), 42);
}

Future<int> immediate(int value) { co_return value + 1; }

Future<int> sumOf(Future<int> future, int times) {
  int sum = 0;
  for (int i = 0; i < times; ++i) sum += co_await future;
  co_return sum;
}

TEST(Future, ManyAwaitersBeforeAndAfterCompletion) {
  Promise<int> promise;
  Future<int> shared = promise.future();
  std::vector<Future<int>> early;
  for (int i = 0; i < 5; ++i) early.push_back(sumOf(shared, 2));
  promise.resolve(3);
  promise.resolve(100);  // a second resolve does nothing
  for (auto& f : early) EXPECT_EQ(runUntilComplete(f), 6);
  EXPECT_EQ(runUntilComplete(sumOf(shared, 3)), 9);
  EXPECT_EQ(runUntilComplete(sumOf(immediate(1), 4)), 8);
}

Future<void> failAfter(Promise<void> gate, std::string message) {
  co_await gate.future();
  throw std::runtime_error(message);
}

TEST(Future, ADroppedFutureKeepsRunningAndItsErrorReachesTheSinkOnce) {
  SinkRecorder sink;
  Promise<void> gate;
  spawn(failAfter(gate, "dropped failure"));
  EXPECT_TRUE(sink.messages.empty());
  gate.resolve();
  EXPECT_EQ(sink.messages, std::vector<std::string>{"dropped failure"});
}

TEST(Future, AnErrorIsReportedWhenTheLastUnawaitedHandleGoes) {
  SinkRecorder sink;
  Promise<void> open;
  open.resolve();
  {
    Future<void> failed = failAfter(open, "kept failure");
    EXPECT_TRUE(failed.hasError());
    Future<void> copy = failed;
    EXPECT_TRUE(sink.messages.empty()) << "reported while handles live";
  }
  EXPECT_EQ(sink.messages, std::vector<std::string>{"kept failure"});
}

Future<std::string> catchError(Future<void> future) {
  try {
    co_await future;
  } catch (const std::exception& e) {
    co_return std::string("caught ") + e.what();
  }
  co_return "no error";
}

TEST(Future, AnAwaitedErrorIsNotReported) {
  SinkRecorder sink;
  Promise<void> gate;
  Future<void> failing = failAfter(gate, "boom");
  Future<std::string> first = catchError(failing);
  gate.resolve();
  EXPECT_EQ(runUntilComplete(first), "caught boom");
  EXPECT_EQ(runUntilComplete(catchError(failing)), "caught boom");
  EXPECT_THROW(runUntilComplete(failing), std::runtime_error);
  first = {};
  failing = {};
  EXPECT_TRUE(sink.messages.empty());

  EXPECT_EQ(runUntilComplete(catchError(Future<void>::failed(
                std::make_exception_ptr(std::runtime_error("ready failure"))))),
            "caught ready failure");
  spawn(Future<int>::failed(std::make_exception_ptr(std::runtime_error("never awaited"))));
  EXPECT_EQ(sink.messages, std::vector<std::string>{"never awaited"});
}

TEST(Future, ADroppedPromiseFailsItsFutureFromTheMainLoop) {
  Future<std::string> result;
  {
    Promise<void> promise;
    result = catchError(promise.future());
  }
  EXPECT_FALSE(result.isDone()) << "must not resume from the promise's destructor";
  EXPECT_EQ(runUntilComplete(result), "caught promise dropped without a result");
}

Future<std::size_t> lengthOf(Future<std::unique_ptr<std::string>> future) {
  const std::unique_ptr<std::string>& text = co_await future;
  co_return text->size();
}

TEST(Future, MoveOnlyValues) {
  Promise<std::unique_ptr<std::string>> promise;
  Future<std::size_t> length = lengthOf(promise.future());
  promise.resolve(std::make_unique<std::string>("four"));
  EXPECT_EQ(runUntilComplete(length), 4u);
  std::unique_ptr<std::string> taken = runUntilComplete(
      Future<std::unique_ptr<std::string>>::ready(std::make_unique<std::string>("x")));
  EXPECT_EQ(*taken, "x");
}

Future<int> failWith(Promise<void> gate, std::string message) {
  co_await gate.future();
  throw std::runtime_error(message);
}

TEST(WhenAll, YieldsValuesInOrderOnceAllComplete) {
  Promise<int> first, second;
  Future<std::vector<int>> all = whenAll<int>({first.future(), immediate(4), second.future()});
  second.resolve(2);
  EXPECT_FALSE(all.isDone());
  first.resolve(1);
  EXPECT_EQ(runUntilComplete(all), (std::vector<int>{1, 5, 2}));
  EXPECT_EQ(runUntilComplete(whenAll(std::vector<Future<int>>{})), std::vector<int>{});
}

TEST(WhenAll, AFailingMemberFailsTheWholeAfterTheOthersAndNothingIsReported) {
  SinkRecorder sink;
  Promise<void> failFirst, failSecond;
  Promise<int> slow;
  Future<std::vector<int>> all =
      whenAll<int>({failWith(failFirst, "first"), slow.future(), failWith(failSecond, "second")});
  failSecond.resolve();
  failFirst.resolve();
  EXPECT_FALSE(all.isDone()) << "waits for every member";
  slow.resolve(1);
  try {
    runUntilComplete(all);
    FAIL() << "expected an error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "first");
  }
  all = {};
  EXPECT_TRUE(sink.messages.empty());

  Promise<void> gate;
  Future<void> voidAll = whenAll({Future<void>::ready(), failAfter(gate, "void member")});
  gate.resolve();
  EXPECT_THROW(runUntilComplete(voidAll), std::runtime_error);
}

// Counts its copies (moves are free).
struct CopyCounted {
  static inline int copies = 0;
  CopyCounted() = default;
  CopyCounted(const CopyCounted&) { ++copies; }
  CopyCounted(CopyCounted&&) noexcept = default;
  CopyCounted& operator=(const CopyCounted&) {
    ++copies;
    return *this;
  }
  CopyCounted& operator=(CopyCounted&&) noexcept = default;
};

Future<CopyCounted> countedAfter(Future<void> gate) {
  co_await gate;
  co_return CopyCounted();
}

TEST(WhenAll, MovesTheValuesOfMembersNothingElseHolds) {
  Promise<void> gate;
  std::vector<Future<CopyCounted>> members;
  for (int i = 0; i < 3; ++i) members.push_back(countedAfter(gate.future()));
  members.push_back(Future<CopyCounted>::ready(CopyCounted()));
  Future<CopyCounted> keptElsewhere = countedAfter(gate.future());
  members.push_back(keptElsewhere);
  CopyCounted::copies = 0;
  Future<std::vector<CopyCounted>> all = whenAll(std::move(members));
  gate.resolve();
  ASSERT_TRUE(all.isDone());
  EXPECT_EQ(CopyCounted::copies, 1) << "only the member that is also held elsewhere is copied";
  EXPECT_EQ(runUntilComplete(all).size(), 5u);
}

// Awaits `awaited` as a temporary or as a named future, and records the copies the await made.
Future<void> awaitAndCount(Future<CopyCounted> awaited, bool asTemporary, int* copies) {
  CopyCounted::copies = 0;
  CopyCounted value = asTemporary ? co_await std::move(awaited) : co_await awaited;
  *copies = CopyCounted::copies;
  (void)value;
}

TEST(Future, AwaitingATemporaryMovesTheValueThatNothingElseHolds) {
  const struct {
    const char* what;
    bool asTemporary;
    bool keptElsewhere;
    bool done;
    int copies;
  } cases[] = {
      {"temporary, completing later", true, false, false, 0},
      {"temporary, complete already", true, false, true, 0},
      {"temporary also held elsewhere", true, true, false, 1},
      {"named future", false, false, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Promise<void> gate;
    Future<CopyCounted> awaited =
        c.done ? Future<CopyCounted>::ready(CopyCounted()) : countedAfter(gate.future());
    Future<CopyCounted> other = c.keptElsewhere ? awaited : Future<CopyCounted>();
    int copies = -1;
    Future<void> awaiting = awaitAndCount(std::move(awaited), c.asTemporary, &copies);
    gate.resolve();
    runUntilComplete(awaiting);
    EXPECT_EQ(copies, c.copies);
    // The value stays for whoever else holds the future.
    if (c.keptElsewhere) {
      EXPECT_TRUE(other.isDone());
      EXPECT_NO_THROW(runUntilComplete(other));
    }
  }
}

// The last copy of a promise lets go of the result before its awaiter resumes: the value is
// moved to an awaiter that holds the only future. With another copy left it stays, copied.
TEST(Promise, ResolveLastMovesTheValueToTheOnlyAwaiter) {
  for (bool keptCopy : {false, true}) {
    SCOPED_TRACE(keptCopy ? "another copy kept" : "the last copy");
    Promise<CopyCounted> promise;
    std::optional<Promise<CopyCounted>> kept;
    if (keptCopy) kept = promise;
    int copies = -1;
    Future<void> awaiting = awaitAndCount(promise.future(), true, &copies);
    std::move(promise).resolveLast(CopyCounted());
    runUntilComplete(awaiting);
    EXPECT_EQ(copies, keptCopy ? 1 : 0);
    if (kept) {
      EXPECT_TRUE(kept->isCompleted());
    }
  }
}

// Waits for `awaited` first, then takes its value (or error), and records the copies made.
Future<std::string> settleThenTake(Future<CopyCounted> awaited, int* copies) {
  co_await completion(awaited);
  CopyCounted::copies = 0;
  try {
    CopyCounted value = co_await std::move(awaited);
    (void)value;
  } catch (const std::exception& e) {
    co_return std::string("caught ") + e.what();
  }
  *copies = CopyCounted::copies;
  co_return "taken";
}

Future<CopyCounted> failingAfter(Future<void> gate) {
  co_await gate;
  throw std::runtime_error("late failure");
}

// completion() waits without taking the value: handed on after, it is moved, not copied; an
// error stays in the future, for the one who awaits it after (or the sink when no one does).
TEST(Future, CompletionWaitsAndLeavesTheResultInTheFuture) {
  SinkRecorder sink;
  Promise<void> gate;
  int copies = -1;
  Future<std::string> taking = settleThenTake(countedAfter(gate.future()), &copies);
  Future<std::string> failing = settleThenTake(failingAfter(gate.future()), &copies);
  EXPECT_FALSE(taking.isDone());
  gate.resolve();
  EXPECT_EQ(runUntilComplete(taking), "taken");
  EXPECT_EQ(copies, 0);
  EXPECT_EQ(runUntilComplete(failing), "caught late failure");
  EXPECT_TRUE(sink.messages.empty());
  // Not awaited after: the error reaches the sink once the future goes.
  Promise<void> second;
  {
    Future<CopyCounted> unawaited = failingAfter(second.future());
    Future<void> settled = completion(unawaited);
    second.resolve();
    EXPECT_TRUE(settled.isDone());
    EXPECT_FALSE(settled.hasError());
  }
  EXPECT_EQ(sink.messages, std::vector<std::string>{"late failure"});
}

TEST(RunLoop, PumpUntilStopsAtTheConditionOrTheTimeout) {
  bool flag = false;
  detail::postToMainLoop([&flag] { flag = true; });
  EXPECT_TRUE(pumpUntil([&flag] { return flag; }, 5s));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(pumpUntil([] { return false; }, 30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

}  // namespace
}  // namespace platform
