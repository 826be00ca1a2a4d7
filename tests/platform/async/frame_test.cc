#include "platform/async/frame.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <vector>

#include "platform/async/run_loop.h"
#include "platform/async/timer.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(AfterFrame, WithoutAWindowRunsFromAnIdleInOrder) {
  std::vector<int> order;
  afterFrame([&order] { order.push_back(1); });
  afterFrame([&order] {
    order.push_back(2);
    afterFrame([&order] { order.push_back(3); });
  });
  EXPECT_TRUE(order.empty());
  EXPECT_TRUE(pumpUntil([&order] { return order.size() == 3; }, 5s));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// A mapped window whose frame clock counts painted frames.
class FrameClockTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 100, 100);
    gtk_widget_show(window);
    ASSERT_TRUE(pumpUntil([this] { return gtk_widget_get_mapped(window); }, 5s));
    clock = gtk_widget_get_frame_clock(window);
    ASSERT_NE(clock, nullptr);
    g_signal_connect(clock, "after-paint",
                     G_CALLBACK(+[](GdkFrameClock*, gpointer data) { ++*static_cast<int*>(data); }),
                     &painted);
    // Let the first frames settle.
    pumpUntil([this] { return painted > 0; }, 15s);
  }
  void TearDown() override {
    if (window) {
      g_signal_handlers_disconnect_by_data(clock, &painted);
      gtk_widget_destroy(window);
      pumpPending();
    }
  }

  GtkWidget* window = nullptr;
  GdkFrameClock* clock = nullptr;
  int painted = 0;
};

TEST_F(FrameClockTest, RunsAfterTheNextPaintAndRequestsIt) {
  const int paintedBefore = painted;
  int paintedSeen = -1;
  afterFrame([&] { paintedSeen = painted; });
  ASSERT_TRUE(pumpUntil([&] { return paintedSeen >= 0; }, 5s));
  EXPECT_EQ(paintedSeen, paintedBefore + 1) << "after the paint of the next frame";

  Future<void> frame = nextFrame();
  ASSERT_TRUE(pumpUntil([&] { return frame.isDone(); }, 5s));
  EXPECT_GE(painted, paintedBefore + 2);
}

// Holds the main loop in `pieces` stretches of 5 ms, awaiting a loop turn (or, without
// `loopTurns`, a zero delay) after each; counts the frames painted while it runs.
Future<void> busyInPieces(int pieces, bool loopTurns, const int* painted, int* paintedDuring) {
  const int before = *painted;
  for (int i = 0; i < pieces; ++i) {
    const auto until = std::chrono::steady_clock::now() + 5ms;
    while (std::chrono::steady_clock::now() < until) {
    }
    if (loopTurns) {
      co_await loopTurn();
    } else {
      co_await delay(0ms);
    }
  }
  *paintedDuring = *painted - before;
}

TEST_F(FrameClockTest, ALoopThatAwaitsLoopTurnsLetsFramesBePainted) {
  gdk_frame_clock_begin_updating(clock);
  int withZeroDelays = -1;
  Future<void> delays = busyInPieces(40, false, &painted, &withZeroDelays);
  ASSERT_TRUE(pumpUntil([&] { return delays.isDone(); }, 10s));
  int withLoopTurns = -1;
  Future<void> turns = busyInPieces(40, true, &painted, &withLoopTurns);
  ASSERT_TRUE(pumpUntil([&] { return turns.isDone(); }, 10s));
  gdk_frame_clock_end_updating(clock);
  EXPECT_EQ(withZeroDelays, 0) << "a zero delay outranks the frame clock's redraws";
  EXPECT_GE(withLoopTurns, 2) << "200 ms of work in pieces, a frame asked for all along";
}

TEST(LoopTurn, CompletesFromTheMainLoop) {
  Future<void> turn = loopTurn();
  EXPECT_FALSE(turn.isDone());
  EXPECT_TRUE(pumpUntil([&] { return turn.isDone(); }, 5s));
}

}  // namespace
}  // namespace platform
