// The aggregate rule of platform/async/async.h: the forms it allows destroy every temporary once,
// and the forms it forbids are miscompiled by g++ 12 (coroutine_rule_probe.cc).

#include <glib.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/async/future.h"
#include "platform/async/run_loop.h"
#include "tests/support/test_paths.h"

namespace platform {
namespace {

int constructed = 0;
int destroyed = 0;

// Counts its constructions and destructions, and owns heap memory, so that a second destruction
// is also a double free for AddressSanitizer.
class Counted {
 public:
  Counted() : text_("a text long enough to be kept on the heap") { ++constructed; }
  Counted(const Counted& other) : text_(other.text_) { ++constructed; }
  Counted(Counted&& other) noexcept : text_(std::move(other.text_)) { ++constructed; }
  Counted& operator=(const Counted&) = default;
  ~Counted() { ++destroyed; }

 private:
  std::string text_;
};

// An aggregate with a member that has a destructor: what the rule keeps out of awaiting
// statements.
struct Holder {
  Counted counted;
};

// Like Holder, but with a constructor, as the rule asks of default arguments.
class Options {
 public:
  Options() = default;

  Counted counted;
};

// The awaited calls wait for the gate, so that every case suspends while its temporaries live.
Promise<void>* gate = nullptr;

Future<int> take(Holder holder) {
  co_await gate->future();
  co_return 1;
}

Future<int> takeCounted(Counted counted) {
  co_await gate->future();
  co_return 1;
}

Future<int> takeWithDefault(int value, Options options = {}) {
  co_await gate->future();
  co_return value;
}

Future<int> takeFunction(std::function<void()> fn) {
  co_await gate->future();
  fn();
  co_return 1;
}

Future<int> failAfter(Counted counted) {
  co_await gate->future();
  throw std::runtime_error("failed");
}

Holder makeHolder() { return Holder{Counted()}; }

Future<void> classTemporary() { co_await takeCounted(Counted()); }

Future<void> defaultArgumentWithAConstructor() { co_await takeWithDefault(1); }

Future<void> aggregateVariableMoved() {
  Holder holder{Counted()};
  co_await take(std::move(holder));
}

Future<void> aggregateVariableCopied() {
  Holder holder{Counted()};
  co_await take(holder);
}

Future<void> aggregateReturnedByAFunction() { co_await take(makeHolder()); }

Future<void> lambdaVariable() {
  Counted counted;
  std::function<void()> fn = [counted] {};
  co_await takeFunction(fn);
}

Future<void> aggregateArgumentThroughANamedFuture() {
  Future<int> pending = take(Holder{Counted()});
  co_await pending;
}

Future<void> failingCall() {
  try {
    co_await failAfter(Counted());
  } catch (const std::runtime_error&) {
  }
}

TEST(CoroutineRule, AllowedFormsDestroyEveryTemporaryOnce) {
  struct Case {
    const char* name;
    Future<void> (*run)();
  };
  const Case cases[] = {
      {"temporary of a class", classTemporary},
      {"default argument of a class with a constructor", defaultArgumentWithAConstructor},
      {"aggregate variable, moved", aggregateVariableMoved},
      {"aggregate variable, copied", aggregateVariableCopied},
      {"aggregate returned by a function", aggregateReturnedByAFunction},
      {"lambda in a variable", lambdaVariable},
      {"aggregate argument through a named future", aggregateArgumentThroughANamedFuture},
      {"failing call", failingCall},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    constructed = 0;
    destroyed = 0;
    Promise<void> open;
    gate = &open;
    Future<void> done = c.run();
    EXPECT_FALSE(done.isDone());
    open.resolve();
    runUntilComplete(done);
    EXPECT_GT(constructed, 0);
    EXPECT_EQ(destroyed, constructed);
  }
}

// Runs the probe; per case the objects it constructed and the destructions it counted.
std::map<std::string, std::pair<int, int>> runProbe(std::string* output) {
  gchar* out = nullptr;
  gint status = 0;
  GError* error = nullptr;
  gchar* argv[] = {const_cast<gchar*>(testsupport::testPath("ORVANTA_COROUTINE_RULE_PROBE")), nullptr};
  if (!g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, nullptr,
                    &status, &error)) {
    std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("cannot run the probe: " + message);
  }
  *output = out;
  g_free(out);
  if (!g_spawn_check_wait_status(status, nullptr)) throw std::runtime_error("the probe failed");
  std::map<std::string, std::pair<int, int>> counts;
  std::istringstream lines(*output);
  std::string name;
  int made = 0;
  int ended = 0;
  while (lines >> name >> made >> ended) counts[name] = {made, ended};
  return counts;
}

TEST(CoroutineRule, Gcc12DestroysAggregateTemporariesOfAnAwaitingStatementTwice) {
  std::string output;
  std::map<std::string, std::pair<int, int>> counts = runProbe(&output);
  ASSERT_EQ(counts.size(), 5u) << output;
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
  // One aggregate (or closure) per case, and its member destroyed once too often. Should this
  // fail with a fixed compiler, the aggregate rule of async.h can be revisited.
  for (const auto& [name, count] : counts) {
    SCOPED_TRACE(name);
    EXPECT_EQ(count.second, count.first + 1);
  }
#else
  GTEST_SKIP() << "the fault was measured with g++ 12; this compiler's counts:\n" << output;
#endif
}

}  // namespace
}  // namespace platform
