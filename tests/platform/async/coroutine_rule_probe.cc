// Breaks the aggregate rule of platform/async/async.h on purpose, one way per case, and prints how
// often the objects of each case were destroyed. Run by coroutine_rule_test.cc; a program of its
// own, so that the miscompiled code stays out of the test binary.
//
// The counted objects own no memory: a second destruction is counted here, not reported by
// AddressSanitizer, so that every case runs to its end.
//
// Output, one line per case: "<case> <objects constructed> <destructions>".

#include <cstdio>
#include <functional>

#include "platform/async/future.h"
#include "platform/async/run_loop.h"

namespace {

using platform::Future;
using platform::Promise;

int constructed = 0;
int destroyed = 0;

// Counts its constructions and destructions.
class Counted {
 public:
  Counted() { born(); }
  Counted(const Counted&) { born(); }
  Counted(Counted&&) noexcept { born(); }
  Counted& operator=(const Counted&) = default;
  ~Counted() { ++destroyed; }

 private:
  void born() { ++constructed; }
};

// An aggregate with a member that has a destructor.
struct Holder {
  Counted counted;
};

// The awaited calls: they wait for the gate, so that each case really suspends.
Promise<void>* gate = nullptr;

Future<int> take(Holder holder) {
  co_await gate->future();
  co_return 1;
}

Future<int> takeWithDefault(int value, Holder holder = {}) {
  co_await gate->future();
  co_return value;
}

Future<int> takeFunction(std::function<void()> fn) {
  co_await gate->future();
  fn();
  co_return 1;
}

Future<int> ready() {
  co_await gate->future();
  co_return 1;
}

int size(Holder) { return 1; }

Future<void> aggregateArgument() {
  int value = co_await take(Holder{Counted()});
  (void)value;
}

Future<void> bracesForAnAggregateParameter() {
  int value = co_await take({});
  (void)value;
}

Future<void> aggregateDefaultArgument() {
  int value = co_await takeWithDefault(1);
  (void)value;
}

Future<void> lambdaWithCaptures() {
  Counted counted;
  int value = co_await takeFunction([counted] {});
  (void)value;
}

Future<void> aggregateElsewhereInTheStatement() {
  int value = size(Holder{Counted()}) + co_await ready();
  (void)value;
}

}  // namespace

int main() {
  struct Case {
    const char* name;
    Future<void> (*run)();
  };
  const Case cases[] = {
      {"aggregate-argument", aggregateArgument},
      {"braces-for-an-aggregate-parameter", bracesForAnAggregateParameter},
      {"aggregate-default-argument", aggregateDefaultArgument},
      {"lambda-with-captures", lambdaWithCaptures},
      {"aggregate-elsewhere-in-the-statement", aggregateElsewhereInTheStatement},
  };
  for (const Case& c : cases) {
    constructed = 0;
    destroyed = 0;
    Promise<void> open;
    gate = &open;
    Future<void> done = c.run();
    open.resolve();
    platform::runUntilComplete(done);
    std::printf("%s %d %d\n", c.name, constructed, destroyed);
  }
  return 0;
}
