#include "platform/async/notifier.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/async/cancellation.h"
#include "platform/async/future.h"
#include "platform/async/run_loop.h"

namespace platform {
namespace {

// A notifier with named listeners that log their calls.
class NotifierTest : public testing::Test {
 protected:
  void add(const std::string& name, std::function<void()> extra = {}) {
    subscriptions[name] = notifier->addListener([this, name, extra] {
      log.push_back(name);
      if (extra) extra();
    });
  }

  std::unique_ptr<Notifier> notifier = std::make_unique<Notifier>();
  std::map<std::string, Subscription> subscriptions;
  std::vector<std::string> log;
};

TEST_F(NotifierTest, CallsListenersInOrderUntilTheirSubscriptionEnds) {
  add("a");
  add("b");
  notifier->notifyListeners();
  subscriptions.erase("a");
  notifier->notifyListeners();
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "b"}));
  subscriptions.clear();
  EXPECT_FALSE(notifier->hasListeners());
}

TEST_F(NotifierTest, AListenerRemovingItselfAndALaterOne) {
  add("a");
  add("b", [this] {
    subscriptions["b"].cancel();
    subscriptions["c"].cancel();
  });
  add("c");
  add("d");
  notifier->notifyListeners();
  notifier->notifyListeners();
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "d", "a", "d"}));
}

TEST_F(NotifierTest, AListenerAddedDuringANotificationIsCalledFromTheNextOne) {
  add("a", [this] {
    if (!subscriptions.contains("late")) add("late");
  });
  notifier->notifyListeners();
  notifier->notifyListeners();
  EXPECT_EQ(log, (std::vector<std::string>{"a", "a", "late"}));
}

TEST_F(NotifierTest, NestedNotificationsAndRemovalInsideThem) {
  int depth = 0;
  add("a", [&] {
    if (depth++ == 0) {
      notifier->notifyListeners();
      subscriptions["a"].cancel();
    }
  });
  add("b");
  notifier->notifyListeners();
  notifier->notifyListeners();
  EXPECT_EQ(log, (std::vector<std::string>{"a", "a", "b", "b", "b"}));
}

TEST_F(NotifierTest, AListenerMayDestroyTheNotifierAndSubscriptionsOutliveIt) {
  add("a", [this] { notifier.reset(); });
  add("b");
  notifier->notifyListeners();
  EXPECT_EQ(log, std::vector<std::string>{"a"});
  subscriptions.clear();  // cancelling after the notifier is gone is harmless
}

// A listener that owns its own subscription (a pending job that lives as long as it listens):
// destroying the notifier, or cancelling from inside the listener, destroys it and its
// subscription with it.
TEST_F(NotifierTest, AListenerThatOwnsItsOwnSubscription) {
  struct Owner {
    Subscription subscription;
  };
  int calls = 0;
  auto listenWhileOwned = [&](bool cancelOnCall) {
    auto owner = std::make_shared<Owner>();
    owner->subscription = notifier->addListener([owner, cancelOnCall, &calls] {
      ++calls;
      if (cancelOnCall) owner->subscription.cancel();
    });
  };
  listenWhileOwned(true);
  listenWhileOwned(false);
  add("b");
  notifier->notifyListeners();
  notifier->notifyListeners();
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(log, (std::vector<std::string>{"b", "b"}));
  notifier.reset();
}

TEST_F(NotifierTest, AThrowingListenerIsReportedAndTheOthersStillRun) {
  std::vector<std::string> reported;
  ErrorSink previous = setUnobservedErrorSink([&reported](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      reported.push_back(e.what());
    }
  });
  add("a", [] { throw std::runtime_error("listener failed"); });
  add("b");
  notifier->notifyListeners();
  setUnobservedErrorSink(std::move(previous));
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(reported, std::vector<std::string>{"listener failed"});
}

TEST(CancellationToken, RunsCallbacksOnceAndAtOnceWhenAlreadyCancelled) {
  CancellationToken token;
  CancellationToken copy = token;
  std::vector<std::string> log;
  Subscription kept = token.onCancel([&log] { log.push_back("kept"); });
  Subscription dropped = token.onCancel([&log] { log.push_back("dropped"); });
  dropped.cancel();
  EXPECT_NO_THROW(token.throwIfCancelled());
  copy.cancel();
  copy.cancel();
  EXPECT_TRUE(token.isCancelled());
  EXPECT_THROW(token.throwIfCancelled(), CancelledError);
  Subscription late = token.onCancel([&log] { log.push_back("late"); });
  EXPECT_FALSE(late.isActive());
  EXPECT_EQ(log, (std::vector<std::string>{"kept", "late"}));
}

Future<int> countUntilCancelled(Promise<void> step, CancellationToken token) {
  int steps = 0;
  while (true) {
    co_await step.future();
    token.throwIfCancelled();
    ++steps;
  }
  co_return steps;
}

TEST(CancellationToken, StopsACoroutineAtItsNextCheck) {
  Promise<void> step;
  CancellationToken token;
  Future<int> counting = countUntilCancelled(step, token);
  token.cancel();
  step.resolve();
  EXPECT_THROW(runUntilComplete(counting), CancelledError);
}

}  // namespace
}  // namespace platform
