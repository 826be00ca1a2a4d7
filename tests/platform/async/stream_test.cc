#include "platform/async/stream.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/async/run_loop.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Everything a listener saw, as text: "a", "b", "done" or "error: …".
struct Recorder {
  std::vector<std::string> events;

  Subscription listenTo(const Stream<std::string>& stream) {
    return stream.listen([this](std::string value) { events.push_back(value); },
                         [this](std::exception_ptr error) { events.push_back(describe(error)); },
                         [this] { events.push_back("done"); });
  }

  static std::string describe(std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
  }
};

TEST(Stream, ALateListenerGetsEveryBufferedEventAndTheClose) {
  StreamController<std::string> controller;
  controller.add("a");
  controller.add("b");
  controller.close();
  controller.add("after close");

  Recorder recorder;
  Subscription subscription = recorder.listenTo(controller.stream());
  EXPECT_TRUE(recorder.events.empty()) << "delivery runs from the main loop";
  pumpPending();
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"a", "b", "done"}));
}

TEST(Stream, LiveEventsArriveInOrderAndTheErrorEndsTheStream) {
  StreamController<std::string> controller;
  Recorder recorder;
  Subscription subscription = recorder.listenTo(controller.stream());
  controller.add("a");
  pumpPending();
  controller.add("b");
  controller.addError(std::make_exception_ptr(std::runtime_error("broken pipe")));
  controller.close();
  controller.add("c");
  pumpPending();
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"a", "b", "error: broken pipe"}));
  EXPECT_FALSE(controller.hasListener());
}

TEST(Stream, CancelStopsDeliveryDropsTheBufferAndTellsTheProducer) {
  StreamController<std::string> controller;
  int cancels = 0;
  controller.setOnCancel([&cancels] { ++cancels; });
  Recorder recorder;
  Subscription subscription;
  subscription = controller.stream().listen([&](std::string value) {
    recorder.events.push_back(value);
    if (value == "stop") subscription.cancel();
  });
  for (std::string value : {"a", "stop", "b"}) controller.add(value);
  controller.close();
  pumpPending();
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"a", "stop"}));
  EXPECT_EQ(cancels, 1);
  EXPECT_TRUE(controller.isCancelled());
  subscription.cancel();
  EXPECT_EQ(cancels, 1);
}

TEST(Stream, DestroyingTheSubscriptionCancels) {
  StreamController<std::string> controller;
  Recorder recorder;
  {
    Subscription subscription = recorder.listenTo(controller.stream());
    controller.add("unseen");
  }
  pumpPending();
  EXPECT_TRUE(recorder.events.empty());
  EXPECT_TRUE(controller.isCancelled());
}

Future<std::vector<std::string>> collect(Stream<std::string> stream) {
  std::vector<std::string> values;
  while (std::optional<std::string> value = co_await stream.next()) values.push_back(*value);
  co_return values;
}

TEST(Stream, NextYieldsBufferedAndLiveEventsThenNothing) {
  StreamController<std::string> controller;
  controller.add("buffered");
  Future<std::vector<std::string>> values = collect(controller.stream());
  controller.add("live 1");
  controller.add("live 2");
  pumpPending();
  EXPECT_FALSE(values.isDone());
  controller.close();
  EXPECT_EQ(runUntilComplete(values), (std::vector<std::string>{"buffered", "live 1", "live 2"}));
  EXPECT_EQ(runUntilComplete(controller.stream().next()), std::nullopt);
}

Future<std::string> collectUntilError(Stream<std::string> stream) {
  std::string seen;
  try {
    while (std::optional<std::string> value = co_await stream.next()) seen += *value;
  } catch (const std::exception& e) {
    co_return seen + " / " + e.what();
  }
  co_return seen + " / no error";
}

TEST(Stream, NextThrowsTheErrorEndOnceThenEnds) {
  StreamController<std::string> controller;
  Future<std::string> result = collectUntilError(controller.stream());
  controller.add("x");
  controller.addError(std::make_exception_ptr(std::runtime_error("failed")));
  EXPECT_EQ(runUntilComplete(result), "x / failed");
  EXPECT_EQ(runUntilComplete(controller.stream().next()), std::nullopt);
}

// Counts its copies (moves are free).
struct Counted {
  static inline int copies = 0;
  Counted() = default;
  Counted(const Counted&) { ++copies; }
  Counted(Counted&&) noexcept = default;
  Counted& operator=(const Counted&) {
    ++copies;
    return *this;
  }
  Counted& operator=(Counted&&) noexcept = default;
};

Future<int> countEvents(Stream<Counted> stream) {
  int events = 0;
  while (std::optional<Counted> value = co_await stream.next()) ++events;
  co_return events;
}

// An event reaches a next() that waits for it moved, not copied (a large message would be copied
// on the main loop), as a buffered one does.
TEST(Stream, EventsAreMovedToNextNotCopied) {
  StreamController<Counted> controller;
  controller.add(Counted());
  Counted::copies = 0;
  Future<int> events = countEvents(controller.stream());
  for (int i = 0; i < 3; ++i) {
    pumpPending();
    controller.add(Counted());
  }
  pumpPending();
  controller.close();
  EXPECT_EQ(runUntilComplete(events), 4);
  EXPECT_EQ(Counted::copies, 0);
}

TEST(Stream, CancelEndsAPendingNext) {
  StreamController<std::string> controller;
  Stream<std::string> stream = controller.stream();
  Future<std::vector<std::string>> values = collect(stream);
  stream.cancel();
  EXPECT_EQ(runUntilComplete(values), std::vector<std::string>{});
}

TEST(Stream, ADroppedControllerEndsTheStreamWithAnError) {
  Stream<std::string> stream;
  {
    StreamController<std::string> controller;
    stream = controller.stream();
    controller.add("x");
  }
  EXPECT_EQ(runUntilComplete(collectUntilError(stream)),
            "x / stream controller dropped before close");
}

TEST(Stream, IsSingleSubscription) {
  StreamController<std::string> controller;
  Recorder recorder;
  Subscription subscription = recorder.listenTo(controller.stream());
  EXPECT_THROW(recorder.listenTo(controller.stream()), std::logic_error);
  EXPECT_THROW(spawn(controller.stream().next()), std::logic_error);
}

TEST(Broadcast, DeliversToEveryCurrentListenerWithoutReplay) {
  Broadcast<std::string> broadcast;
  broadcast.add("before anyone");
  std::vector<std::string> first, second;
  Subscription a = broadcast.listen([&first](const std::string& v) { first.push_back(v); });
  broadcast.add("one");
  Subscription b = broadcast.listen([&second](const std::string& v) { second.push_back(v); }, {},
                                    [&second] { second.push_back("done"); });
  broadcast.add("two");
  a.cancel();
  broadcast.add("three");
  broadcast.close();
  broadcast.add("after close");
  EXPECT_EQ(first, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(second, (std::vector<std::string>{"two", "three", "done"}));
  EXPECT_FALSE(broadcast.hasListeners());
}

}  // namespace
}  // namespace platform
