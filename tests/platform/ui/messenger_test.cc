#include "platform/ui/messenger.h"

#include <gtest/gtest.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>

#include "platform/async/run_loop.h"
#include "platform/async/test_clock.h"
#include "tests/support/ui_harness.h"

namespace platform::ui {
namespace {

using namespace std::chrono_literals;
namespace harness = testsupport::ui;

class MessengerTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!harness::init()) GTEST_SKIP() << "no display";
    window = std::make_unique<harness::TestWindow>(800, 600);
    messenger = Gtk::manage(new Messenger(Messenger::Options{.key = &key, .clock = &clock}));
    messenger->setContent(*Gtk::manage(new Gtk::Label("content")));
    window->setChild(*messenger);
  }

  SnackBarClosedReason reasonOf(const SnackBarController& controller) {
    if (!controller.closed().isDone()) {
      ADD_FAILURE() << "the snack bar is still open";
      return SnackBarClosedReason::removed;
    }
    return runUntilComplete(controller.closed());
  }

  TestClock clock;
  MessengerKey key;
  std::unique_ptr<harness::TestWindow> window;
  Messenger* messenger = nullptr;
};

TEST_F(MessengerTest, ClosesWithTimeoutAfterItsDurationOnTheClock) {
  EXPECT_EQ(key.currentState(), messenger);
  auto bar = messenger->showSnackBar({.text = "Saved", .duration = 4000ms, .automationId = "bar"});
  ASSERT_NE(harness::findById("bar"), nullptr);
  EXPECT_EQ(harness::textOf(*harness::findById("bar")), "Saved");
  clock.advance(3999ms);
  EXPECT_TRUE(bar.isOpen());
  clock.advance(1ms);
  EXPECT_FALSE(bar.isOpen());
  EXPECT_EQ(reasonOf(bar), SnackBarClosedReason::timeout);
  EXPECT_FALSE(messenger->currentSnackBar().has_value());
  // The frame fades out and goes.
  EXPECT_TRUE(harness::pumpUntil([] { return harness::findById("bar") == nullptr; }));
}

TEST_F(MessengerTest, PersistentSnackBarDoesNotTimeOut) {
  auto bar = messenger->showSnackBar({.text = "Stays", .persistent = true});
  clock.advance(60s);
  EXPECT_TRUE(bar.isOpen());
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(MessengerTest, ActionRunsItsCallbackAndClosesWithAction) {
  int pressed = 0;
  auto bar = messenger->showSnackBar(
      {.text = "Removed", .action = SnackBarAction{"Undo", [&pressed] { ++pressed; }}});
  Gtk::Widget* frame = bar.widget();
  ASSERT_NE(frame, nullptr);
  Gtk::Button* action = nullptr;
  for (Gtk::Widget* widget : harness::descendants(*frame)) {
    if (auto* button = dynamic_cast<Gtk::Button*>(widget)) action = button;
  }
  ASSERT_NE(action, nullptr);
  EXPECT_EQ(action->get_label(), "Undo");
  ASSERT_TRUE(harness::click(*action));
  EXPECT_EQ(pressed, 1);
  EXPECT_EQ(reasonOf(bar), SnackBarClosedReason::action);
  // A second press while it fades out does nothing.
  action->clicked();
  EXPECT_EQ(pressed, 2);
  EXPECT_EQ(reasonOf(bar), SnackBarClosedReason::action);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(MessengerTest, NewSnackBarReplacesTheShownOne) {
  auto first = messenger->showSnackBar({.text = "First"});
  auto second = messenger->showSnackBar({.text = "Second"});
  EXPECT_EQ(reasonOf(first), SnackBarClosedReason::replaced);
  EXPECT_TRUE(second.isOpen());
  ASSERT_TRUE(messenger->currentSnackBar().has_value());
  EXPECT_EQ(messenger->currentSnackBar()->widget(), second.widget());
  // The replaced bar's time-out is gone with it.
  EXPECT_EQ(clock.pendingTimers(), 1u);
  // While it fades out, assistive tools see the content and the new bar only (a reader would
  // find two actions of one name otherwise).
  ASSERT_EQ(first.widget()->get_parent(), messenger);
  AtkObject* accessible = messenger->get_accessible()->gobj();
  ASSERT_EQ(atk_object_get_n_accessible_children(accessible), 2);
  AtkObject* shown = atk_object_ref_accessible_child(accessible, 1);
  EXPECT_EQ(shown, second.widget()->get_accessible()->gobj());
  g_object_unref(shown);
}

TEST_F(MessengerTest, HideAndCloseGiveHiddenAndRemoveGivesRemoved) {
  auto hidden = messenger->showSnackBar({.text = "One"});
  messenger->hideCurrentSnackBar();
  EXPECT_EQ(reasonOf(hidden), SnackBarClosedReason::hidden);

  auto closed = messenger->showSnackBar({.text = "Two"});
  closed.close();
  EXPECT_EQ(reasonOf(closed), SnackBarClosedReason::hidden);
  // Closing again, or hiding with nothing shown, changes nothing.
  closed.close(SnackBarClosedReason::action);
  messenger->hideCurrentSnackBar();
  EXPECT_EQ(reasonOf(closed), SnackBarClosedReason::hidden);

  auto removed = messenger->showSnackBar({.text = "Three", .automationId = "three"});
  messenger->removeCurrentSnackBar();
  EXPECT_EQ(reasonOf(removed), SnackBarClosedReason::removed);
  EXPECT_EQ(harness::findById("three"), nullptr);  // gone at once
}

TEST_F(MessengerTest, ReasonArrivesBeforeCodeAfterTheCloseRuns) {
  std::vector<std::string> order;
  auto bar = messenger->showSnackBar({.text = "Order"});
  struct Watcher {
    static Future<void> watch(SnackBarController bar, std::vector<std::string>* order) {
      SnackBarClosedReason reason = co_await bar.closed();
      order->push_back(std::string("closed:") + toString(reason));
    }
  };
  Future<void> watching = Watcher::watch(bar, &order);
  bar.close();
  order.push_back("after close");
  EXPECT_EQ(order, (std::vector<std::string>{"closed:hidden", "after close"}));
}

TEST_F(MessengerTest, FloatsAtTheBottomCentreWithinItsWidthLimits) {
  auto bar = messenger->showSnackBar({.text = "Short"});
  harness::waitForFrame(window->window());
  ASSERT_TRUE(harness::pumpUntil([&] { return bar.widget()->get_allocated_width() > 1; }));
  int x = 0, y = 0;
  ASSERT_TRUE(bar.widget()->translate_coordinates(*messenger, 0, 0, x, y));
  const int barWidth = bar.widget()->get_allocated_width();
  const int barHeight = bar.widget()->get_allocated_height();
  EXPECT_GE(barWidth, 344);
  EXPECT_LE(barWidth, 672);
  EXPECT_NEAR(x + barWidth / 2, messenger->get_allocated_width() / 2, 1);
  EXPECT_EQ(y + barHeight, messenger->get_allocated_height() - 16);
}

TEST_F(MessengerTest, GoingAwayClosesTheShownSnackBarAsRemovedAndReleasesTheKey) {
  auto bar = messenger->showSnackBar({.text = "Bye"});
  window.reset();
  EXPECT_EQ(reasonOf(bar), SnackBarClosedReason::removed);
  EXPECT_EQ(key.currentState(), nullptr);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

// A snack bar that still fades out when its messenger goes is left alone afterwards: its fade
// neither runs on nor touches the destroyed frame.
TEST_F(MessengerTest, GoingAwayWhileABarFadesOutLeavesNothingRunning) {
  auto hidden = messenger->showSnackBar({.text = "Fading"});
  harness::waitForFrame(window->window());
  messenger->hideCurrentSnackBar();
  auto replaced = messenger->showSnackBar({.text = "Replacing"});
  auto shown = messenger->showSnackBar({.text = "Shown"});
  window.reset();
  EXPECT_EQ(reasonOf(hidden), SnackBarClosedReason::hidden);
  EXPECT_EQ(reasonOf(replaced), SnackBarClosedReason::replaced);
  EXPECT_EQ(reasonOf(shown), SnackBarClosedReason::removed);
  EXPECT_EQ(hidden.widget(), nullptr);
  EXPECT_EQ(replaced.widget(), nullptr);
  // Past the fade and its fallback end.
  harness::pumpFor(900ms);
}

}  // namespace
}  // namespace platform::ui
