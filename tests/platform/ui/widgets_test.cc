// Tests of the widgets of the UI toolkit layer (its pictures: pictures_test.cc).

#include <gtest/gtest.h>
#include <gtkmm/button.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/fixed.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include <cmath>
#include <limits>
#include <map>

#include "platform/async/run_loop.h"
#include "platform/ui/automation.h"
#include "platform/ui/buttons.h"
#include "platform/ui/cached_painting.h"
#include "platform/ui/card.h"
#include "platform/ui/decorated_box.h"
#include "platform/ui/dialog.h"
#include "platform/ui/flow_row.h"
#include "platform/ui/icon.h"
#include "platform/ui/navigator.h"
#include "platform/ui/popup_menu.h"
#include "platform/ui/progress_indicator.h"
#include "platform/ui/responsive_builder.h"
#include "platform/ui/scroll_view.h"
#include "platform/ui/selectable_label.h"
#include "platform/ui/shimmer.h"
#include "platform/ui/tappable.h"
#include "platform/ui/text_field.h"
#include "platform/ui/wrap_layout.h"
#include "tests/platform/ui/widget_test_fixture.h"
#include "tests/support/ui_harness.h"

namespace platform::ui {
namespace {

using namespace std::chrono_literals;
namespace harness = testsupport::ui;

// A fixed-height stand-in child.
Gtk::Widget* block(int height) {
  auto* box = DecoratedBox::sized({.color = Color::rgb(0x888888)}, 10, height);
  box->set_halign(Gtk::ALIGN_FILL);
  box->set_valign(Gtk::ALIGN_FILL);
  return box;
}

int xIn(Gtk::Widget& child, Gtk::Widget& parent) {
  int x = 0, y = 0;
  child.translate_coordinates(parent, 0, 0, x, y);
  return x;
}
int yIn(Gtk::Widget& child, Gtk::Widget& parent) {
  int x = 0, y = 0;
  child.translate_coordinates(parent, 0, 0, x, y);
  return y;
}

// ---- wrap layout ----

TEST_F(WidgetTest, WrapLayoutGivesEveryChildItsExactWidthAndWrapsRows) {
  struct Case {
    int width;
    bool fixed;
    std::vector<int> xs, widths;
    int secondRowStart;
  };
  const std::vector<Case> cases = {
      // 280 wide with gap 12: four fit in 1156 exactly, the fifth wraps.
      {1156, true, {0, 292, 584, 876}, {280, 280, 280, 280}, 4},
      // A fractional grid tile (976 / 3) rounds so the row spans exactly 1000.
      {1000, false, {0, 337, 675}, {325, 326, 325}, 3},
      // Narrower than one child: one column at the child width.
      {200, true, {0}, {280}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    window = std::make_unique<harness::TestWindow>(c.width, 400);
    auto* layout = Gtk::manage(new WrapLayout(280, 12, 12));
    if (!c.fixed) layout->setChildWidthForWidth(gridTileWidth);
    std::vector<Gtk::Widget*> children;
    for (int i = 0; i < 6; ++i) {
      children.push_back(Gtk::manage(block(i == 1 ? 60 : 40)));
      layout->append(*children.back());
    }
    auto* hidden = Gtk::manage(block(40));
    layout->append(*hidden);
    auto* scroller = Gtk::manage(new Gtk::ScrolledWindow());
    scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
    scroller->add(*layout);
    window->setChild(*scroller);
    hidden->hide();
    ASSERT_TRUE(harness::waitForFrame(window->window()));
    ASSERT_EQ(layout->get_allocated_width(), std::max(c.width, 280));
    for (std::size_t i = 0; i < c.xs.size(); ++i) {
      EXPECT_EQ(xIn(*children[i], *layout), c.xs[i]) << i;
      EXPECT_EQ(children[i]->get_allocated_width(), c.widths[i]) << i;
      EXPECT_EQ(yIn(*children[i], *layout), 0) << i;
    }
    const int firstRowHeight = c.secondRowStart > 1 ? 60 : 40;
    EXPECT_EQ(xIn(*children[c.secondRowStart], *layout), 0);
    EXPECT_EQ(yIn(*children[c.secondRowStart], *layout), firstRowHeight + 12);
    // Children of a row share its height.
    if (c.secondRowStart > 1) {
      EXPECT_EQ(children[0]->get_allocated_height(), 60);
    }
    EXPECT_EQ(layout->columnsFor(c.width), static_cast<int>(c.xs.size()));
  }
}

TEST_F(WidgetTest, LazyWrapLayoutBuildsTheRowsInAndNearTheViewOnly) {
  // 1000 children of 40 under a 100 high header, in a 700 high window: three columns of the
  // grid's widths, rows 52 apart.
  window = std::make_unique<harness::TestWindow>(1000, 700);
  int alive = 0;
  auto* layout = Gtk::manage(new LazyWrapLayout(1000, 40, gridTileWidth, [&](std::size_t index) {
    Gtk::Widget* child = Gtk::manage(block(40));
    setAutomationId(*child, "cell-" + std::to_string(index));
    ++alive;
    g_signal_connect(child->gobj(), "destroy",
                     G_CALLBACK(+[](GtkWidget*, gpointer count) { --*static_cast<int*>(count); }),
                     &alive);
    return child;
  }));
  auto* column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
  column->pack_start(*Gtk::manage(block(100)), Gtk::PACK_SHRINK);
  column->pack_start(*layout, Gtk::PACK_SHRINK);
  auto* scroller = Gtk::manage(new Gtk::ScrolledWindow());
  scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller->add(*column);
  window->setChild(*scroller);
  ASSERT_TRUE(harness::pumpUntil([&] { return !layout->built().empty(); }));
  ASSERT_TRUE(harness::waitForFrame(window->window()));
  // The whole list's height; the rows the 600 shown below the header reach, and one more.
  EXPECT_EQ(layout->get_allocated_height(), 334 * 52 - 12);
  EXPECT_EQ(layout->built().begin()->first, 0u);
  EXPECT_EQ(layout->built().rbegin()->first, 38u);
  EXPECT_EQ(alive, 39);
  // The cells as the wrap layout places them.
  const std::vector<int> xs = {0, 337, 675}, widths = {325, 326, 325};
  for (std::size_t i = 0; i < 6; ++i) {
    Gtk::Widget* child = layout->built().at(i);
    EXPECT_EQ(xIn(*child, *layout), xs[i % 3]) << i;
    EXPECT_EQ(child->get_allocated_width(), widths[i % 3]) << i;
    EXPECT_EQ(yIn(*child, *layout), static_cast<int>(i / 3) * 52) << i;
  }
  // At the end: the last rows are built and the first ones gone.
  auto adjustment = scroller->get_vadjustment();
  adjustment->set_value(adjustment->get_upper() - adjustment->get_page_size());
  ASSERT_TRUE(harness::pumpUntil([&] { return harness::findById("cell-999") != nullptr; }));
  ASSERT_TRUE(harness::waitForFrame(window->window()));
  EXPECT_EQ(harness::findById("cell-0"), nullptr);
  EXPECT_EQ(layout->built().rbegin()->first, 999u);
  EXPECT_LE(alive, 45);
  EXPECT_EQ(yIn(*harness::findById("cell-999"), *layout), 333 * 52);
  // Back at the top, the first ones again.
  adjustment->set_value(0);
  ASSERT_TRUE(harness::pumpUntil([&] { return harness::findById("cell-0") != nullptr; }));
  EXPECT_EQ(harness::findById("cell-999"), nullptr);
  EXPECT_EQ(alive, 39);
}

TEST_F(WidgetTest, LazyWrapLayoutKeepsToItsBuildsPerFrameAndFollowsANewCount) {
  // The 45 children in and near a 700 high view, at most two per frame of the clock: allocation,
  // scrolling and the next frame's tick share one frame's budget.
  std::map<gint64, int> buildsByFrame;
  LazyWrapLayout* layout = nullptr;
  layout = Gtk::manage(new LazyWrapLayout(1000, 40, gridTileWidth, [&](std::size_t index) {
    ++buildsByFrame[gdk_frame_clock_get_frame_counter(
        gtk_widget_get_frame_clock(GTK_WIDGET(layout->gobj())))];
    Gtk::Widget* child = Gtk::manage(block(40));
    setAutomationId(*child, "cell-" + std::to_string(index));
    return child;
  }));
  layout->setMaxBuildsPerFrame(2);
  // The frame it is first laid out in builds none.
  gint64 firstLaidOut = -1;
  layout->signal_size_allocate().connect([&](Gtk::Allocation& allocation) {
    if (firstLaidOut < 0 && allocation.get_width() > 1) {
      firstLaidOut = gdk_frame_clock_get_frame_counter(
          gtk_widget_get_frame_clock(GTK_WIDGET(layout->gobj())));
    }
  });
  auto* scroller = Gtk::manage(new Gtk::ScrolledWindow());
  scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller->add(*layout);
  window->setChild(*scroller);
  ASSERT_TRUE(harness::pumpUntil([&] { return layout->built().size() == 45; }));
  ASSERT_GE(firstLaidOut, 0);
  EXPECT_EQ(buildsByFrame.count(firstLaidOut), 0u);
  int builds = 0;
  for (const auto& [frame, count] : buildsByFrame) {
    EXPECT_LE(count, 2) << "frame " << frame;
    builds += count;
  }
  EXPECT_EQ(builds, 45);
  EXPECT_GE(buildsByFrame.size(), 23u);
  // Fewer children: the built ones go, those of the new count are built and the height follows.
  layout->setCount(4);
  EXPECT_TRUE(layout->built().empty());
  ASSERT_TRUE(harness::pumpUntil([&] { return layout->built().size() == 4; }));
  ASSERT_TRUE(harness::waitForFrame(window->window()));
  EXPECT_EQ(layout->built().rbegin()->first, 3u);
  int minimum = 0, natural = 0;
  layout->get_preferred_height_for_width(layout->get_allocated_width(), minimum, natural);
  EXPECT_EQ(natural, 2 * 52 - 12);
  EXPECT_EQ(harness::findById("cell-4"), nullptr);
  // A new count that keeps the children it says still stand for theirs (within the count).
  std::map<std::size_t, Gtk::Widget*> before = layout->built();
  layout->setCount(3, [](std::size_t index) { return index != 1; });
  EXPECT_EQ(layout->built(), (std::map<std::size_t, Gtk::Widget*>{{0, before[0]}, {2, before[2]}}));
  ASSERT_TRUE(harness::pumpUntil([&] { return layout->built().size() == 3; }));
  EXPECT_EQ(layout->built().at(0), before[0]);
  EXPECT_EQ(layout->built().at(2), before[2]);
  EXPECT_EQ(harness::findById("cell-3"), nullptr);
}

TEST_F(WidgetTest, LazyWrapLayoutBuildsAsManyChildrenAFrameAsItsTimeBudgetAllows) {
  // A clock of the layout's own that each build moves on by the child's cost: what the frames
  // build follows from the costs alone, however fast the machine is.
  std::int64_t now = 0;
  std::int64_t cost = 3'000;
  // A frame is the work from one painted frame to the next (a build between two frames, on a
  // scroll, is the next one's).
  int painted = 0;
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(window->window().gobj()));
  ASSERT_NE(clock, nullptr);
  const gulong paints = g_signal_connect(
      clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
        ++*static_cast<int*>(data);
      }),
      &painted);
  std::map<int, int> buildsByFrame;
  auto* layout = Gtk::manage(new LazyWrapLayout(1000, 40, gridTileWidth, [&](std::size_t index) {
    ++buildsByFrame[painted];
    now += cost;
    Gtk::Widget* child = Gtk::manage(block(40));
    setAutomationId(*child, "cell-" + std::to_string(index));
    return child;
  }));
  layout->setFrameTimeBudget({.budgetUs = 10'000, .firstCostUs = 4'000, .clock = [&] { return now; }});
  auto* scroller = Gtk::manage(new Gtk::ScrolledWindow());
  scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller->add(*layout);
  window->setChild(*scroller);
  // The 45 children in and near the view: two in the first frame that builds (by the first
  // guess, 4 ms), then three a frame (3 ms each in 10 ms).
  ASSERT_TRUE(harness::pumpUntil([&] { return layout->built().size() == 45; }));
  std::vector<int> perFrame;
  for (const auto& [frame, count] : buildsByFrame) perFrame.push_back(count);
  ASSERT_GE(perFrame.size(), 3u);
  EXPECT_EQ(perFrame[0], 2);
  for (std::size_t i = 1; i + 1 < perFrame.size(); ++i) EXPECT_EQ(perFrame[i], 3) << i;
  EXPECT_LE(perFrame.back(), 3);

  // Children dearer than the budget: one a frame at most, and never two frames running without.
  cost = 25'000;
  buildsByFrame.clear();
  auto adjustment = scroller->get_vadjustment();
  adjustment->set_value(adjustment->get_upper() - adjustment->get_page_size());
  ASSERT_TRUE(harness::pumpUntil([&] { return buildsByFrame.size() >= 10; }));
  int last = buildsByFrame.begin()->first;
  for (const auto& [frame, count] : buildsByFrame) {
    EXPECT_EQ(count, 1) << "frame " << frame;
    EXPECT_LE(frame - last, 2) << "frame " << frame;
    last = frame;
  }
  g_signal_handler_disconnect(clock, paints);
}

TEST_F(WidgetTest, LazyWrapLayoutDestroyedWhileItBuildsLeavesTheFramesThatFollow) {
  // Children dearer than the budget come one a frame, so the view's take many frames; the layout
  // goes while they are being built, on its own or with its window. A handler or tick it left
  // behind would build on, or reach its freed budget in the frames that follow.
  for (bool withWindow : {false, true}) {
    SCOPED_TRACE(withWindow ? "with its window" : "on its own");
    if (!window) window = std::make_unique<harness::TestWindow>(1000, 700);
    std::int64_t now = 0;
    int builds = 0;
    auto* layout = Gtk::manage(new LazyWrapLayout(1000, 40, gridTileWidth, [&](std::size_t) {
      ++builds;
      now += 25'000;
      return Gtk::manage(block(40));
    }));
    layout->setFrameTimeBudget(
        {.budgetUs = 10'000, .firstCostUs = 4'000, .clock = [&] { return now; }});
    auto* scroller = Gtk::manage(new Gtk::ScrolledWindow());
    scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
    scroller->add(*layout);
    window->setChild(*scroller);
    bool gone = false;
    g_object_weak_ref(
        G_OBJECT(layout->gobj()), +[](gpointer data, GObject*) { *static_cast<bool*>(data) = true; },
        &gone);
    ASSERT_TRUE(harness::pumpUntil([&] { return builds >= 2; }));
    const int built = builds;
    if (withWindow) {
      window.reset();
      window = std::make_unique<harness::TestWindow>(1000, 700);
    } else {
      gtk_widget_destroy(GTK_WIDGET(scroller->gobj()));
    }
    ASSERT_TRUE(gone);
    for (int frame = 0; frame < 3; ++frame) ASSERT_TRUE(harness::waitForFrame(window->window()));
    EXPECT_EQ(builds, built);
  }
}

TEST_F(WidgetTest, LazyWrapLayoutOutsideAScrolledWindowBuildsEveryChild) {
  auto* layout = Gtk::manage(new LazyWrapLayout(
      5, 40, gridTileWidth, [](std::size_t) { return Gtk::manage(block(40)); }));
  window->setChild(*layout);
  ASSERT_TRUE(harness::pumpUntil([&] { return layout->built().size() == 5; }));
}

// ---- responsive builder ----

TEST_F(WidgetTest, ResponsiveBuilderRebuildsOnlyWhenTheWidthCrossesABreakpoint) {
  ResponsiveBuilder probe({880}, nullptr);
  EXPECT_EQ(probe.layoutFor(879.9), 0u);
  EXPECT_EQ(probe.layoutFor(880), 1u);
  EXPECT_EQ(probe.layoutFor(std::numeric_limits<double>::infinity()), 1u);
  EXPECT_EQ(probe.layoutFor(std::nan("")), 1u);

  int warnings = 0;
  guint handler = g_log_set_handler(
      "Gtk", GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL),
      [](const gchar*, GLogLevelFlags, const gchar*, gpointer data) { ++*static_cast<int*>(data); },
      &warnings);
  std::vector<double> widths;
  auto* builder = Gtk::manage(new ResponsiveBuilder({880}, [&widths](double width) {
    widths.push_back(width);
    auto* label = new Gtk::Label(width < 880 ? "compact" : "wide");
    setAutomationId(*label, width < 880 ? "compact" : "wide");
    return label;
  }));
  auto* holder = Gtk::manage(new Gtk::Box());
  builder->set_size_request(1000, -1);
  holder->pack_start(*builder, Gtk::PACK_SHRINK);
  window->setChild(*holder);
  EXPECT_EQ(builder->builds(), 1);  // built once, for the unknown (widest) width
  ASSERT_NE(harness::findById("wide"), nullptr);

  builder->set_size_request(600, -1);
  ASSERT_TRUE(harness::pumpUntil([] { return harness::findById("compact") != nullptr; }));
  EXPECT_EQ(builder->builds(), 2);
  EXPECT_EQ(widths.back(), 600);
  EXPECT_EQ(harness::findById("wide"), nullptr);

  builder->set_size_request(700, -1);  // same layout: no rebuild
  harness::waitForFrame(window->window());
  EXPECT_EQ(builder->builds(), 2);
  builder->set_size_request(880, -1);
  ASSERT_TRUE(harness::pumpUntil([] { return harness::findById("wide") != nullptr; }));
  EXPECT_EQ(builder->builds(), 3);
  EXPECT_TRUE(harness::isShowing(*harness::findById("wide")));
  g_log_remove_handler("Gtk", handler);
  EXPECT_EQ(warnings, 0);
}

// ---- progress indicators and shimmer ----

TEST_F(WidgetTest, IndeterminateIndicatorsAnimateOnlyWhileMapped) {
  auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
  auto* circle = Gtk::manage(new CircularProgressIndicator());
  auto* bar = Gtk::manage(new LinearProgressIndicator(3));
  auto* dots = Gtk::manage(new WaveDotsIndicator(32));
  box->add(*circle);
  box->add(*bar);
  box->add(*dots);
  window->setChild(*box);
  EXPECT_TRUE(circle->isAnimating());
  EXPECT_TRUE(bar->isAnimating());
  EXPECT_TRUE(dots->isAnimating());
  EXPECT_EQ(circle->get_allocated_width(), 36);
  EXPECT_EQ(bar->get_allocated_height(), 3);
  EXPECT_EQ(dots->get_allocated_height(), 32);

  bar->setValue(1.5);  // determinate, clamped
  EXPECT_EQ(bar->value(), 1.0);
  EXPECT_FALSE(bar->isAnimating());
  bar->setValue(std::nullopt);
  EXPECT_TRUE(bar->isAnimating());

  box->hide();
  EXPECT_FALSE(circle->isAnimating());
  EXPECT_FALSE(bar->isAnimating());
  EXPECT_FALSE(dots->isAnimating());
  box->show();
  EXPECT_TRUE(circle->isAnimating());
}

// Assistive tools read each indicator as a progress bar: a determinate one by its value, an
// indeterminate one (a step's spinner) as busy; a bar that moves every frame (a countdown)
// announces its value a tenth at a time, not every frame.
TEST_F(WidgetTest, IndicatorsAreProgressBarsWithAValueOrBusy) {
  auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
  auto* circle = Gtk::manage(new CircularProgressIndicator());
  auto* bar = Gtk::manage(new LinearProgressIndicator(3));
  auto* dots = Gtk::manage(new WaveDotsIndicator(32));
  for (Gtk::Widget* w : std::initializer_list<Gtk::Widget*>{circle, bar, dots}) box->add(*w);
  window->setChild(*box);
  bar->setValue(0.25);
  const auto read = [](Gtk::Widget& widget) {
    AtkObject* accessible = gtk_widget_get_accessible(widget.gobj());
    struct Read {
      AtkRole role;
      bool hasValue;
      double value, minimum, maximum;
      bool busy, indeterminate;
    } r{atk_object_get_role(accessible), ATK_IS_VALUE(accessible), -1, -1, -1, false, false};
    if (r.hasValue) {
      atk_value_get_value_and_text(ATK_VALUE(accessible), &r.value, nullptr);
      AtkRange* range = atk_value_get_range(ATK_VALUE(accessible));
      r.minimum = atk_range_get_lower_limit(range);
      r.maximum = atk_range_get_upper_limit(range);
      atk_range_free(range);
    }
    AtkStateSet* states = atk_object_ref_state_set(accessible);
    r.busy = atk_state_set_contains_state(states, ATK_STATE_BUSY);
    r.indeterminate = atk_state_set_contains_state(states, ATK_STATE_INDETERMINATE);
    g_object_unref(states);
    return r;
  };
  for (Gtk::Widget* w : std::initializer_list<Gtk::Widget*>{circle, bar, dots}) {
    const auto r = read(*w);
    const bool determinate = w == bar;
    EXPECT_EQ(r.role, ATK_ROLE_PROGRESS_BAR);
    EXPECT_TRUE(r.hasValue);
    EXPECT_EQ(r.busy, !determinate);
    EXPECT_EQ(r.indeterminate, !determinate);
    EXPECT_DOUBLE_EQ(r.value, determinate ? 0.25 : 0.0);
    EXPECT_DOUBLE_EQ(r.minimum, 0.0);
    EXPECT_DOUBLE_EQ(r.maximum, 1.0);
  }
  // The state's change is announced as it comes and goes.
  AtkObject* circleAccessible = gtk_widget_get_accessible(circle->gobj());
  std::vector<std::pair<std::string, bool>> changes;
  const gulong handler = g_signal_connect(
      circleAccessible, "state-change",
      G_CALLBACK(+[](AtkObject*, const char* name, gboolean set, gpointer data) {
        static_cast<decltype(changes)*>(data)->emplace_back(name, set);
      }),
      &changes);
  circle->setValue(0.5);
  circle->setValue(std::nullopt);
  g_signal_handler_disconnect(circleAccessible, handler);
  EXPECT_EQ(changes, (decltype(changes){{"busy", false}, {"indeterminate", false},
                                        {"busy", true}, {"indeterminate", true}}));

  // A countdown of 300 frames from full to empty: the ten steps between and the end.
  const int before = bar->valueAnnouncements();
  bar->setValue(1.0);
  for (int frame = 1; frame <= 300; ++frame) bar->setValue(1.0 - frame / 300.0);
  EXPECT_EQ(read(*bar).value, 0.0);
  EXPECT_LE(bar->valueAnnouncements() - before, 12);
  EXPECT_GE(bar->valueAnnouncements() - before, 10);
}

// A selectable label is no stop of Tab (a focused one shows its whole text selected); the
// pointer's press in it gives it the focus, so that the keys copy what was selected, until the
// focus leaves it.
TEST_F(WidgetTest, ASelectableLabelTakesTheFocusOnlyFromThePointer) {
  auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
  auto* before = Gtk::manage(new Gtk::Button("Before"));
  auto* label = Gtk::manage(new Gtk::Label("/home/ada/Projects/kompass"));
  auto* after = Gtk::manage(new Gtk::Button("After"));
  makeSelectable(*label);
  for (Gtk::Widget* w : std::initializer_list<Gtk::Widget*>{before, label, after}) box->add(*w);
  window->setChild(*box);
  before->grab_focus();
  harness::pressKey(*before, GDK_KEY_Tab);
  EXPECT_TRUE(after->is_focus());
  EXPECT_FALSE(label->child_focus(Gtk::DIR_TAB_FORWARD));
  ASSERT_TRUE(harness::click(*label));
  EXPECT_TRUE(label->is_focus());
  int start = 0, end = 0;
  EXPECT_FALSE(label->get_selection_bounds(start, end)) << "a click selects nothing";
  harness::pressKey(*label, GDK_KEY_Tab);
  EXPECT_TRUE(after->is_focus());
  harness::pressKeyChord(*after, GDK_KEY_ISO_Left_Tab, GDK_SHIFT_MASK);
  EXPECT_TRUE(before->is_focus());
}

TEST(WaveDotsIndicatorTest, TheDotsRiseOneAfterAnotherAndRestBetweenWaves) {
  struct Case {
    int index;
    double seconds;
    double lift;
  };
  const Case cases[] = {
      {0, 0.0, 0.0},  {0, 0.36, 1.0}, {0, 0.72, 0.0}, {0, 1.0, 0.0},  // rises, falls, rests
      {1, 0.1, 0.0},  {1, 0.52, 1.0}, {2, 0.68, 1.0},                 // the next ones 0.16 s later
      {0, 1.56, 1.0},                                                 // and again each 1.2 s
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(WaveDotsIndicator::liftAt(c.index, c.seconds), c.lift, 1e-9)
        << "dot " << c.index << " at " << c.seconds << " s";
  }
}

TEST_F(WidgetTest, DeterminateBarFillsItsShareInTheIndicatorColour) {
  auto* bar = Gtk::manage(new LinearProgressIndicator(4));
  bar->setValue(0.25);
  bar->setColor(Color::rgb(0xFF0000));
  bar->set_size_request(200, 4);
  auto* holder = Gtk::manage(new Gtk::Box());
  holder->set_halign(Gtk::ALIGN_START);
  holder->pack_start(*bar, Gtk::PACK_SHRINK);
  window->setChild(*holder);
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, 200, 4);
  auto cr = Cairo::Context::create(surface);
  gtk_widget_draw(GTK_WIDGET(bar->gobj()), cr->cobj());
  surface->flush();
  auto pixel = [&](int x) {
    const unsigned char* p = surface->get_data() + x * 4;  // B, G, R, A (premultiplied)
    return std::array<int, 4>{p[2], p[1], p[0], p[3]};
  };
  EXPECT_EQ(pixel(10), (std::array<int, 4>{255, 0, 0, 255}));
  EXPECT_EQ(pixel(49), (std::array<int, 4>{255, 0, 0, 255}));
  // The track: red at 24 % opacity.
  EXPECT_EQ(pixel(150)[3], 61);
}

// A rounded, outlined square in `colour`, drawn through a shared cache.
void drawFrameIn(const Cairo::RefPtr<Cairo::Context>& cr, int width, int height, Color colour) {
  roundedRectangle(cr, 0.5, 0.5, width - 1, height - 1, 8);
  setSourceColor(cr, colour.withOpacity(0.5));
  cr->fill_preserve();
  setSourceColor(cr, colour);
  cr->stroke();
}

class CachedFrame : public Gtk::DrawingArea {
 public:
  CachedFrame(CachedPainting& cache, Color colour, int width, int height)
      : cache_(cache), colour_(colour) {
    set_size_request(width, height);
  }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    const int width = get_allocated_width();
    const int height = get_allocated_height();
    const Color colour = colour_;
    cache_.paint(cr, *this, colour.argb(), width, height,
                 [=](const Cairo::RefPtr<Cairo::Context>& target) {
                   drawFrameIn(target, width, height, colour);
                 });
    return true;
  }

 private:
  CachedPainting& cache_;
  Color colour_;
};

// The widget's picture as it draws itself, as premultiplied ARGB bytes.
std::vector<unsigned char> pictureOf(Gtk::Widget& widget) {
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, widget.get_allocated_width(),
                                             widget.get_allocated_height());
  gtk_widget_draw(widget.gobj(), Cairo::Context::create(surface)->cobj());
  surface->flush();
  const unsigned char* data = surface->get_data();
  return {data, data + surface->get_stride() * surface->get_height()};
}

// How many bytes of two pictures of the same size differ by more than `tolerance`.
int differingBytes(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b,
                   int tolerance) {
  int count = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) count += std::abs(a[i] - b[i]) > tolerance;
  return count;
}

TEST_F(WidgetTest, ACachedPaintingIsDrawnOncePerKeyAndSizeAndPaintsWhatItDrew) {
  CachedPainting cache(3);
  const Color red = Color::rgb(0xD03030);
  const Color blue = Color::rgb(0x3050D0);
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 4));
  std::vector<CachedFrame*> frames = {
      Gtk::manage(new CachedFrame(cache, red, 50, 40)),
      Gtk::manage(new CachedFrame(cache, red, 50, 40)),
      Gtk::manage(new CachedFrame(cache, red, 60, 40)),
      Gtk::manage(new CachedFrame(cache, blue, 50, 40)),
  };
  for (CachedFrame* frame : frames) {
    frame->set_valign(Gtk::ALIGN_START);
    row->pack_start(*frame, Gtk::PACK_SHRINK);
  }
  row->set_halign(Gtk::ALIGN_START);
  window->setChild(*row);
  for (CachedFrame* frame : frames) pictureOf(*frame);
  EXPECT_EQ(cache.drawn(), 3) << "red 50 x 40, red 60 x 40, blue 50 x 40";

  auto direct = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, 50, 40);
  drawFrameIn(Cairo::Context::create(direct), 50, 40, red);
  direct->flush();
  const std::vector<unsigned char> expected(
      direct->get_data(), direct->get_data() + direct->get_stride() * direct->get_height());
  // The server's rasteriser may round the coverage of the rounded corners' edges differently.
  const int bytes = static_cast<int>(expected.size());
  EXPECT_LE(differingBytes(pictureOf(*frames[0]), expected, 16), bytes / 100);
  EXPECT_LE(differingBytes(pictureOf(*frames[1]), expected, 16), bytes / 100);
  EXPECT_GT(differingBytes(pictureOf(*frames[3]), expected, 16), bytes / 2) << "another key";
  EXPECT_EQ(cache.drawn(), 3) << "painted from the cache, not drawn again";

  CachedPainting small(2);
  for (CachedFrame* frame : {frames[0], frames[2], frames[3], frames[0]}) {
    small.paint(Cairo::Context::create(direct), *frame, frame == frames[3] ? 2 : 1,
                frame->get_allocated_width(), 40, [](const Cairo::RefPtr<Cairo::Context>&) {});
  }
  EXPECT_EQ(small.drawn(), 4) << "a third picture drops the two before it";
}

TEST_F(WidgetTest, ShimmerKeepsTheChildsShapeAndSweepsWhileShown) {
  auto* shimmer = Gtk::manage(new ShimmerMask(Color::rgb(0x101010), Color::rgb(0xF0F0F0), 400ms));
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL));
  auto* shape = Gtk::manage(DecoratedBox::sized({.color = Color::rgb(0x0000FF)}, 40, 10));
  row->pack_start(*shape, Gtk::PACK_SHRINK);
  shimmer->pack_start(*row);
  shimmer->set_size_request(100, 10);
  auto* holder = Gtk::manage(new Gtk::Box());
  holder->set_halign(Gtk::ALIGN_START);
  holder->set_valign(Gtk::ALIGN_START);
  holder->pack_start(*shimmer, Gtk::PACK_SHRINK);
  window->setChild(*holder);
  EXPECT_TRUE(shimmer->isAnimating());
  const double first = shimmer->value();
  ASSERT_TRUE(harness::pumpUntil([&] { return shimmer->value() != first; }));

  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, 100, 10);
  auto cr = Cairo::Context::create(surface);
  gtk_widget_draw(GTK_WIDGET(shimmer->gobj()), cr->cobj());
  surface->flush();
  const unsigned char* inside = surface->get_data() + 5 * surface->get_stride() + 20 * 4;
  const unsigned char* outside = surface->get_data() + 5 * surface->get_stride() + 70 * 4;
  EXPECT_EQ(inside[3], 255);        // painted where the child paints
  EXPECT_EQ(inside[0], inside[2]);  // grey of the gradient, not the child's blue
  EXPECT_EQ(outside[3], 0);         // nothing where the child paints nothing

  holder->hide();
  EXPECT_FALSE(shimmer->isAnimating());
}

// ---- text field, buttons, menus, dialogs ----

TEST_F(WidgetTest, TextFieldTakesTypedTextAndShowsItsError) {
  auto* field = Gtk::manage(new TextField({.label = "Name",
                                           .hint = "Search project",
                                           .leadingIcon = icons::search,
                                           .autofocus = true}));
  setAutomationId(*field, "field");
  int changes = 0;
  field->signal_changed().connect([&changes] { ++changes; });
  window->setChild(*field);
  EXPECT_TRUE(field->entry().is_focus());
  EXPECT_EQ(field->entry().get_placeholder_text(), "Search project");
  ASSERT_TRUE(harness::typeText(*harness::findById("field"), "shop"));
  ASSERT_TRUE(harness::typeText(*field, "-2"));
  EXPECT_EQ(field->text(), "shop-2");
  EXPECT_GE(changes, 2);

  field->setError("Required");
  EXPECT_NE(harness::findByText("Required"), nullptr);
  field->setError(std::nullopt);
  EXPECT_EQ(harness::findByText("Required"), nullptr);
}

TEST_F(WidgetTest, BusyButtonIgnoresPressesAndKeepsItsLabel) {
  auto* button = Gtk::manage(new Button(ButtonStyle::filled, "Sign in", icons::login));
  int presses = 0;
  button->signal_clicked().connect([&presses] { ++presses; });
  window->setChild(*button);
  ASSERT_TRUE(harness::click(*button));
  EXPECT_EQ(presses, 1);
  button->setBusy(true);
  EXPECT_FALSE(harness::click(*button));
  EXPECT_EQ(presses, 1);
  EXPECT_EQ(button->text(), "Sign in");
  bool indicatorShown = false;
  for (Gtk::Widget* child : harness::descendants(*button)) {
    if (dynamic_cast<CircularProgressIndicator*>(child) && harness::isShowing(*child)) {
      indicatorShown = true;
    }
    if (dynamic_cast<Icon*>(child)) {
      EXPECT_FALSE(harness::isShowing(*child));
    }
  }
  EXPECT_TRUE(indicatorShown);
  button->setBusy(false);
  EXPECT_TRUE(harness::click(*button));
  EXPECT_EQ(presses, 2);
}

TEST_F(WidgetTest, PopupMenuGivesTheChosenValueOrNone) {
  auto* anchor = Gtk::manage(new Gtk::Button("More"));
  auto* holder = Gtk::manage(new Gtk::Box());
  holder->set_halign(Gtk::ALIGN_START);
  holder->set_valign(Gtk::ALIGN_START);
  holder->pack_start(*anchor, Gtk::PACK_SHRINK);
  window->setChild(*holder);
  auto choice =
      showMenu(*anchor, {{.value = "edit", .label = "Edit", .automationId = "menu-edit"},
                         {.value = "logout", .label = "Logout", .automationId = "menu-logout"}});
  ASSERT_TRUE(harness::pumpUntil([] {
    Gtk::Widget* item = harness::findById("menu-logout");
    return item && harness::isShowing(*item);
  }));
  ASSERT_TRUE(harness::clickById("menu-logout"));
  ASSERT_TRUE(choice.isDone());
  EXPECT_EQ(runUntilComplete(choice), std::optional<std::string>("logout"));
  ASSERT_TRUE(harness::pumpUntil([] { return harness::findById("menu-logout") == nullptr; }));

  auto dismissed = showMenu(*anchor, {{.value = "edit", .label = "Edit", .automationId = "m2"}});
  ASSERT_TRUE(harness::pumpUntil([] { return harness::findById("m2") != nullptr; }));
  harness::pressKey(*harness::findById("m2"), GDK_KEY_Escape);
  ASSERT_TRUE(harness::pumpUntil([&] { return dismissed.isDone(); }));
  EXPECT_EQ(runUntilComplete(dismissed), std::nullopt);
}

// A choice whose handler takes the menu's anchor and the menu itself away (a page rebuilt on the
// choice) is given, and nothing touches the destroyed menu afterwards.
TEST_F(WidgetTest, APopupMenuChoiceMayDestroyTheMenu) {
  std::string chosen;
  auto* button = Gtk::manage(new MenuButton(
      {{.value = "logout", .label = "Logout", .automationId = "menu-logout"}},
      [&](const std::string& value) {
        chosen = value;
        window->setChild(*Gtk::manage(new Gtk::Label("signed out")));
      }));
  setAutomationId(*button, "menu-button");
  auto* holder = Gtk::manage(new Gtk::Box());
  holder->set_halign(Gtk::ALIGN_START);
  holder->set_valign(Gtk::ALIGN_START);
  holder->pack_start(*button, Gtk::PACK_SHRINK);
  window->setChild(*holder);
  ASSERT_TRUE(harness::clickById("menu-button"));
  ASSERT_TRUE(harness::pumpUntil([] {
    Gtk::Widget* item = harness::findById("menu-logout");
    return item && harness::isShowing(*item);
  }));
  ASSERT_TRUE(harness::clickById("menu-logout"));
  EXPECT_EQ(chosen, "logout");
  ASSERT_TRUE(harness::pumpUntil([] { return harness::findById("menu-logout") == nullptr; }));
  EXPECT_NE(harness::findByText("signed out"), nullptr);
}

TEST_F(WidgetTest, AlertDialogActionsCloseWithTheirResults) {
  auto* navigator = Gtk::manage(
      new Navigator({.routes = {{"/", [](const RouteSettings&) { return new Gtk::Label("page"); }}},
                     .initialRoute = "/"}));
  window->setChild(*navigator);
  auto answer = navigator->showDialog<bool>([] {
    return buildAlertDialog(
        "Open page?", "The page opens in the browser.",
        {{.label = "Cancel", .result = false, .automationId = "cancel"},
         {.label = "Open",
          .style = ButtonStyle::filled,
          .result = true,
          .automationId = "open",
          .styleClass = "attention"}});
  });
  ASSERT_NE(harness::findByText("Open page?"), nullptr);
  // Only the action given a style class carries it.
  EXPECT_TRUE(harness::findById("open")->get_style_context()->has_class("attention"));
  EXPECT_FALSE(harness::findById("cancel")->get_style_context()->has_class("attention"));
  ASSERT_TRUE(harness::clickById("open"));
  ASSERT_TRUE(answer.isDone());
  EXPECT_EQ(runUntilComplete(answer), std::optional<bool>(true));
}

TEST_F(WidgetTest, CardTapsAndStrengthensItsOutlineWhileHovered) {
  auto* card = Gtk::manage(new Card());
  card->content().pack_start(*Gtk::manage(new Gtk::Label("Shop")));
  int taps = 0;
  card->setOnTap([&taps] { ++taps; });
  auto* holder = Gtk::manage(new Gtk::Box());
  holder->set_halign(Gtk::ALIGN_START);
  holder->set_valign(Gtk::ALIGN_START);
  holder->pack_start(*card, Gtk::PACK_SHRINK);
  window->setChild(*holder);
  Gtk::Widget* frame = card->get_child();
  ASSERT_NE(frame, nullptr);
  EXPECT_TRUE(frame->get_style_context()->has_class("ui-card"));
  ASSERT_TRUE(harness::click(*card));
  EXPECT_EQ(taps, 1);
  harness::hover(*card);
  EXPECT_TRUE(card->isHovered());
  EXPECT_TRUE(frame->get_style_context()->has_class("ui-hover"));
  harness::hover(*card, false);
  EXPECT_FALSE(card->isHovered());
  EXPECT_FALSE(frame->get_style_context()->has_class("ui-hover"));
}

// ---- views that act as buttons ----

std::string focusedId(Gtk::Window& window) {
  Gtk::Widget* focus = window.get_focus();
  return focus ? automationId(*focus) : std::string();
}

// A row of tappable views (the second a card with a button inside), reached by Tab in order,
// the card's button after the card; Enter and Space tap the focused view; the arrows move between
// views; assistive tools see buttons, a selectable one with its state.
TEST_F(WidgetTest, TappableViewsTakeTheFocusAndAnswerEnterAndSpace) {
  std::map<std::string, int> taps;
  auto* column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4));
  auto* plain = Gtk::manage(new Tappable([&taps] { ++taps["plain"]; }));
  plain->add(*Gtk::manage(new Gtk::Label("Plain")));
  setAutomationId(*plain, "plain");
  auto* card = Gtk::manage(new Card());
  card->setOnTap([&taps] { ++taps["card"]; });
  setAutomationId(*card, "card");
  auto* inner = Gtk::manage(new Gtk::Button("Inner"));
  setAutomationId(*inner, "inner");
  inner->signal_clicked().connect([&taps] { ++taps["inner"]; });
  card->content().pack_start(*inner, Gtk::PACK_SHRINK);
  auto* chip = Gtk::manage(new Tappable([&taps] { ++taps["chip"]; }));
  chip->add(*Gtk::manage(new Gtk::Label("Chip")));
  setAutomationId(*chip, "chip");
  chip->setAccessibleSelected(true);
  auto* inert = Gtk::manage(new Tappable());
  inert->add(*Gtk::manage(new Gtk::Label("Inert")));
  setAutomationId(*inert, "inert");
  for (Gtk::Widget* view : std::vector<Gtk::Widget*>{plain, card, chip, inert}) {
    column->pack_start(*view, Gtk::PACK_SHRINK);
  }
  window->setChild(*column);
  Gtk::Window& top = window->window();

  std::vector<std::string> order;
  for (int i = 0; i < 4; ++i) {
    harness::pressKey(*column, GDK_KEY_Tab);
    order.push_back(focusedId(top));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"plain", "card", "inner", "chip"}));
  harness::pressKeyChord(*column, GDK_KEY_ISO_Left_Tab, GDK_SHIFT_MASK);
  EXPECT_EQ(focusedId(top), "inner");
  harness::pressKeyChord(*column, GDK_KEY_ISO_Left_Tab, GDK_SHIFT_MASK);
  EXPECT_EQ(focusedId(top), "card");
  harness::pressKey(*column, GDK_KEY_Return);
  harness::pressKey(*column, GDK_KEY_Up);
  EXPECT_EQ(focusedId(top), "plain");
  harness::pressKey(*column, GDK_KEY_space);
  harness::pressKey(*column, GDK_KEY_KP_Enter);
  EXPECT_EQ(taps, (std::map<std::string, int>{{"card", 1}, {"plain", 2}}));
  EXPECT_FALSE(inert->get_can_focus());

  AtkObject* accessible = gtk_widget_get_accessible(GTK_WIDGET(chip->gobj()));
  EXPECT_EQ(atk_object_get_role(accessible), ATK_ROLE_PUSH_BUTTON);
  AtkStateSet* states = atk_object_ref_state_set(accessible);
  EXPECT_TRUE(atk_state_set_contains_state(states, ATK_STATE_SELECTABLE));
  EXPECT_TRUE(atk_state_set_contains_state(states, ATK_STATE_SELECTED));
  g_object_unref(states);
  chip->setAccessibleSelected(false);
  states = atk_object_ref_state_set(accessible);
  EXPECT_TRUE(atk_state_set_contains_state(states, ATK_STATE_SELECTABLE));
  EXPECT_FALSE(atk_state_set_contains_state(states, ATK_STATE_SELECTED));
  g_object_unref(states);
  states = atk_object_ref_state_set(gtk_widget_get_accessible(GTK_WIDGET(plain->gobj())));
  EXPECT_FALSE(atk_state_set_contains_state(states, ATK_STATE_SELECTABLE));
  g_object_unref(states);
}

// An icon-only button is named by its tooltip; a button with a label keeps its label's name.
TEST_F(WidgetTest, AnIconButtonIsNamedByItsTooltip) {
  auto* icon = Gtk::manage(new Button(ButtonStyle::icon, "", 0xe5cd));
  setTooltip(*icon, "Close");
  auto* labelled = Gtk::manage(new Button(ButtonStyle::text, "Save"));
  setTooltip(*labelled, "Saves the settings");
  EXPECT_STREQ(atk_object_get_name(gtk_widget_get_accessible(GTK_WIDGET(icon->gobj()))), "Close");
  EXPECT_STREQ(atk_object_get_name(gtk_widget_get_accessible(GTK_WIDGET(labelled->gobj()))), "Save");
}

// ---- what assistive tools read ----

const char* accessibleName(Gtk::Widget& widget) {
  return atk_object_get_name(gtk_widget_get_accessible(widget.gobj()));
}

bool hasState(Gtk::Widget& widget, AtkStateType state) {
  AtkStateSet* states = atk_object_ref_state_set(gtk_widget_get_accessible(widget.gobj()));
  const bool has = atk_state_set_contains_state(states, state);
  g_object_unref(states);
  return has;
}

// A control is named by what it says, never by the icon glyph beside it: a button by its first
// shown label that is more than glyphs, else by its tooltip; a label by its text without glyphs.
// The glyph itself has no name, and readers pass over it.
TEST_F(WidgetTest, AssistiveToolsReadTheTextNotTheGlyph) {
  const std::string glyph = utf8(icons::login);
  auto withContent = [](std::vector<Gtk::Widget*> children) {
    auto* button = Gtk::manage(new Gtk::Button());
    auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
    for (Gtk::Widget* child : children) row->pack_start(*child, Gtk::PACK_SHRINK);
    button->add(*row);
    return button;
  };
  auto* icon = Gtk::manage(new Icon(icons::login, 18));
  auto* glyphAndText = withContent({icon, Gtk::manage(new Gtk::Label("Sign in"))});
  auto* glyphOnly = withContent({Gtk::manage(new Icon(icons::close, 18))});
  glyphOnly->set_tooltip_text("Close");
  auto* ours = Gtk::manage(new Button(ButtonStyle::filled, "Open", icons::playArrow));
  auto* logRow = Gtk::manage(new Gtk::Label(glyph + "\u2002Klonen: backend"));
  auto* column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4));
  for (Gtk::Widget* widget : std::vector<Gtk::Widget*>{glyphAndText, glyphOnly, ours, logRow}) {
    column->pack_start(*widget, Gtk::PACK_SHRINK);
  }
  window->setChild(*column);
  EXPECT_STREQ(accessibleName(*glyphAndText), "Sign in");
  EXPECT_STREQ(accessibleName(*glyphOnly), "Close");
  EXPECT_STREQ(accessibleName(*ours), "Open");
  EXPECT_STREQ(accessibleName(*logRow), "Klonen: backend");
  EXPECT_STREQ(accessibleName(*icon), "");
  EXPECT_EQ(atk_object_get_role(gtk_widget_get_accessible(GTK_WIDGET(icon->gobj()))), ATK_ROLE_IMAGE);
  EXPECT_FALSE(hasState(*icon, ATK_STATE_SHOWING));
  EXPECT_FALSE(hasState(*icon, ATK_STATE_VISIBLE));
  EXPECT_TRUE(hasState(*logRow, ATK_STATE_SHOWING));
  EXPECT_EQ(rowActionName("Tool settings", "Git"), "Tool settings: Git");
}

// A view that acts as a button is one to assistive tools: named by its text, with the action
// "click" that taps it, none once it cannot be tapped.
TEST_F(WidgetTest, ATappableViewHasTheActionClick) {
  int taps = 0;
  auto* entry = Gtk::manage(new Tappable([&taps] { ++taps; }));
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  row->pack_start(*Gtk::manage(new Icon(icons::folder, 20)), Gtk::PACK_SHRINK);
  row->pack_start(*Gtk::manage(new Gtk::Label("Projects")), Gtk::PACK_SHRINK);
  entry->add(*row);
  window->setChild(*entry);
  AtkObject* accessible = gtk_widget_get_accessible(GTK_WIDGET(entry->gobj()));
  EXPECT_EQ(atk_object_get_role(accessible), ATK_ROLE_PUSH_BUTTON);
  EXPECT_STREQ(atk_object_get_name(accessible), "Projects");
  ASSERT_TRUE(ATK_IS_ACTION(accessible));
  ASSERT_EQ(atk_action_get_n_actions(ATK_ACTION(accessible)), 1);
  EXPECT_STREQ(atk_action_get_name(ATK_ACTION(accessible), 0), "click");
  EXPECT_TRUE(atk_action_do_action(ATK_ACTION(accessible), 0));
  EXPECT_EQ(taps, 1);
  entry->setOnTap({});
  EXPECT_EQ(atk_action_get_n_actions(ATK_ACTION(accessible)), 0);
  EXPECT_NE(atk_object_get_role(accessible), ATK_ROLE_PUSH_BUTTON);
}

// Choices of one group: radio buttons, each a member of the group of all of them, one checked;
// a change of the checked state is announced.
TEST_F(WidgetTest, ChoicesAreOneGroupOfRadioButtons) {
  auto* column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4));
  std::vector<Gtk::Widget*> choices;
  for (const char* name : {"Localhost", "Local network", "Cloud"}) {
    auto* choice = Gtk::manage(new Gtk::Button(name));
    setAccessibleChecked(*choice, std::string(name) == "Cloud");
    column->pack_start(*choice, Gtk::PACK_SHRINK);
    choices.push_back(choice);
  }
  setAccessibleRadioGroup(choices);
  window->setChild(*column);
  int announced = 0;
  g_signal_connect(gtk_widget_get_accessible(choices[1]->gobj()), "state-change::checked",
                   G_CALLBACK(+[](AtkObject*, gchar*, gboolean, gpointer data) {
                     ++*static_cast<int*>(data);
                   }),
                   &announced);
  for (Gtk::Widget* choice : choices) {
    AtkObject* accessible = gtk_widget_get_accessible(choice->gobj());
    EXPECT_EQ(atk_object_get_role(accessible), ATK_ROLE_RADIO_BUTTON);
    EXPECT_TRUE(hasState(*choice, ATK_STATE_CHECKABLE));
    EXPECT_EQ(hasState(*choice, ATK_STATE_CHECKED), choice == choices[2]);
    AtkRelationSet* relations = atk_object_ref_relation_set(accessible);
    AtkRelation* group = atk_relation_set_get_relation_by_type(relations, ATK_RELATION_MEMBER_OF);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(atk_relation_get_target(group)->len, 3u);
    g_object_unref(relations);
  }
  setAccessibleChecked(*choices[1], true);
  EXPECT_TRUE(hasState(*choices[1], ATK_STATE_CHECKED));
  EXPECT_EQ(announced, 1);
}

// A list of choices (an organization switcher's rows): each row a radio button of the group of
// the list's rows as they are when a reader asks, the current one checked.
TEST_F(WidgetTest, AChoiceListIsOneGroupOfItsRowsAsTheyAre) {
  auto* list = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4));
  setAccessibleChoiceList(*list);
  std::vector<Tappable*> rows;
  const auto addRow = [&](int i) {
    auto* row = Gtk::manage(new Tappable([] {}));
    row->add(*Gtk::manage(new Gtk::Label("Organization " + std::to_string(i))));
    setAccessibleChoice(*row, i == 3);
    list->pack_start(*row, Gtk::PACK_SHRINK);
    rows.push_back(row);
  };
  for (int i = 0; i < 1000; ++i) addRow(i);
  auto* note = Gtk::manage(new Gtk::Label("No more"));  // not a choice
  list->pack_start(*note, Gtk::PACK_SHRINK);
  window->setChild(*list);
  const auto groupOf = [](Gtk::Widget& row) -> int {
    AtkRelationSet* relations = atk_object_ref_relation_set(gtk_widget_get_accessible(row.gobj()));
    AtkRelation* group = atk_relation_set_get_relation_by_type(relations, ATK_RELATION_MEMBER_OF);
    const int members = group ? static_cast<int>(atk_relation_get_target(group)->len) : -1;
    g_object_unref(relations);
    return members;
  };
  AtkObject* current = gtk_widget_get_accessible(GTK_WIDGET(rows[3]->gobj()));
  EXPECT_EQ(atk_object_get_role(current), ATK_ROLE_RADIO_BUTTON);
  EXPECT_STREQ(atk_object_get_name(current), "Organization 3");
  EXPECT_TRUE(hasState(*rows[3], ATK_STATE_CHECKED));
  EXPECT_TRUE(hasState(*rows[4], ATK_STATE_CHECKABLE));
  EXPECT_FALSE(hasState(*rows[4], ATK_STATE_CHECKED));
  EXPECT_EQ(groupOf(*rows[0]), 1000);
  EXPECT_EQ(groupOf(*rows[0]), 1000) << "asked again, the group is not counted twice";
  EXPECT_EQ(groupOf(*note), -1);
  gtk_widget_destroy(GTK_WIDGET(rows[999]->gobj()));
  rows.pop_back();
  addRow(1000);
  addRow(1001);
  EXPECT_EQ(groupOf(*rows[3]), 1001);
  EXPECT_EQ(groupOf(*rows.back()), 1001);
}

// A rebuilt view keeps the focus: the control with the same automation id (the second of two
// with one id) takes it; a mark whose id went gives the first control of the view.
TEST_F(WidgetTest, TheFocusMarkFindsTheRebuiltControl) {
  auto* holder = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
  auto build = [](const std::vector<std::string>& ids) {
    auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4));
    for (const std::string& id : ids) {
      auto* button = Gtk::manage(new Gtk::Button(id));
      setAutomationId(*button, id);
      box->pack_start(*button, Gtk::PACK_SHRINK);
    }
    box->show_all();
    return box;
  };
  Gtk::Box* before = build({"first", "row-open", "row-open"});
  holder->pack_start(*before);
  window->setChild(*holder);
  before->get_children()[2]->grab_focus();
  std::optional<FocusMark> mark = markFocus(*holder);
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->id, "row-open");
  EXPECT_EQ(mark->ordinal, 1u);
  gtk_widget_destroy(GTK_WIDGET(before->gobj()));
  Gtk::Box* after = build({"first", "row-open", "row-open"});
  holder->pack_start(*after);
  EXPECT_TRUE(restoreFocus(*holder, *mark));
  EXPECT_TRUE(after->get_children()[2]->is_focus());
  EXPECT_FALSE(restoreFocus(*holder, FocusMark{"gone", 0}));
  EXPECT_FALSE(markFocus(*after->get_children()[0]));  // the focus is not in there
}

// A view replaced by a rebuilt one: the rebuilt control takes the focus the old one held, in the
// same call; a replacement without controls leaves it to the caller; a view without the focus
// goes without moving it.
TEST_F(WidgetTest, AReplacedViewHandsItsFocusToTheNewOne) {
  auto* holder = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
  auto* outside = Gtk::manage(new Gtk::Button("outside"));
  holder->pack_start(*outside, Gtk::PACK_SHRINK);
  auto build = [&](const std::vector<std::string>& ids) {
    auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4));
    for (const std::string& id : ids) {
      auto* button = Gtk::manage(new Gtk::Button(id));
      setAutomationId(*button, id);
      box->pack_start(*button, Gtk::PACK_SHRINK);
    }
    holder->pack_start(*box, Gtk::PACK_SHRINK);
    box->show_all();
    return box;
  };
  Gtk::Box* old = build({"first", "chosen"});
  window->setChild(*holder);
  holder->show_all();
  old->get_children()[1]->grab_focus();
  Gtk::Box* next = build({"first", "chosen"});
  GtkWidget* gone = GTK_WIDGET(old->gobj());
  g_object_add_weak_pointer(G_OBJECT(gone), reinterpret_cast<gpointer*>(&gone));
  EXPECT_FALSE(replaceView(*old, next));
  EXPECT_EQ(gone, nullptr);
  EXPECT_TRUE(next->get_children()[1]->is_focus());

  // Nothing in the replacement takes the focus: the caller is told.
  auto* empty = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
  holder->pack_start(*empty, Gtk::PACK_SHRINK);
  empty->show();
  EXPECT_TRUE(replaceView(*next, empty));

  // The focus elsewhere stays where it is.
  outside->grab_focus();
  Gtk::Box* again = build({"first"});
  EXPECT_FALSE(replaceView(*empty, again));
  EXPECT_TRUE(outside->is_focus());
}

// ---- flow row ----

// Children at their natural widths, wrapping where the row is too narrow, packed to its end when
// asked; one child wider than the row gets the row's width.
TEST_F(WidgetTest, FlowRowWrapsChildrenAtTheirNaturalWidths) {
  for (FlowRow::Alignment alignment : {FlowRow::Alignment::start, FlowRow::Alignment::end}) {
    auto* row = Gtk::manage(new FlowRow(8, 6, alignment));
    std::vector<Gtk::Widget*> children;
    for (int width : {100, 150, 120}) {
      auto* child = DecoratedBox::sized({.color = Color::rgb(0x888888)}, width, 30);
      child->show();
      row->append(*Gtk::manage(child));
      children.push_back(child);
    }
    row->show();  // GTK measures a hidden widget as 0 wide
    int minimum = 0, natural = 0;
    row->get_preferred_width(minimum, natural);
    EXPECT_EQ(minimum, 150);
    EXPECT_EQ(natural, 100 + 150 + 120 + 2 * 8);
    EXPECT_EQ(row->rowsFor(400), 1);
    EXPECT_EQ(row->rowsFor(300), 2);
    EXPECT_EQ(row->rowsFor(150), 3);
    // A fixed container gives the row its minimum size: the width asked for here.
    auto* holder = Gtk::manage(new Gtk::Fixed());
    row->set_size_request(300, -1);
    holder->put(*row, 0, 0);
    holder->show_all();
    window->setChild(*holder);
    ASSERT_TRUE(harness::pumpUntil([&] { return row->get_allocated_width() == 300; }));
    EXPECT_EQ(row->get_allocated_height(), 30 + 6 + 30);
    const int x0 = row->get_allocation().get_x();
    const bool end = alignment == FlowRow::Alignment::end;
    EXPECT_EQ(children[0]->get_allocation().get_x() - x0, end ? 300 - 258 : 0);
    EXPECT_EQ(children[1]->get_allocation().get_x() - x0, end ? 300 - 258 + 108 : 108);
    EXPECT_EQ(children[2]->get_allocation().get_x() - x0, end ? 300 - 120 : 0);
    EXPECT_EQ(children[2]->get_allocation().get_y(), children[0]->get_allocation().get_y() + 36);
  }
}

// ---- scroll view ----

TEST_F(WidgetTest, ScrollViewKeepsItsOffsetUnderItsKeyWithinTheRoute) {
  auto tall = [](const std::string& key, int height) {
    auto* view = new ScrollView(key);
    view->add(*Gtk::manage(block(height)));
    return view;
  };
  auto* navigator = Gtk::manage(
      new Navigator({.routes = {{"/", [&](const RouteSettings&) { return tall("main", 3000); }}},
                     .initialRoute = "/"}));
  window->setChild(*navigator);
  auto route = navigator->currentRoute();
  auto* first = dynamic_cast<ScrollView*>(route->content());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->storage(), &route->pageStorage());
  first->get_vadjustment()->set_value(500);
  EXPECT_EQ(route->pageStorage().read("main"), std::optional<double>(500));

  // A rebuilt view under the same key starts at the kept offset; a shorter one is clamped.
  auto* page = dynamic_cast<Gtk::Container*>(route->view());
  ASSERT_NE(page, nullptr);
  page->remove(*first);
  auto* second = Gtk::manage(tall("main", 3000));
  page->add(*second);
  second->show_all();
  ASSERT_TRUE(harness::pumpUntil([&] { return second->offset() == 500; }));
  page->remove(*second);
  auto* shorter = Gtk::manage(tall("main", 800));
  page->add(*shorter);
  shorter->show_all();
  ASSERT_TRUE(harness::pumpUntil([&] { return shorter->get_allocated_height() > 1; }));
  harness::waitForFrame(window->window());
  auto adjustment = shorter->get_vadjustment();
  EXPECT_EQ(shorter->offset(), adjustment->get_upper() - adjustment->get_page_size());
  EXPECT_LT(shorter->offset(), 500);
}

// The keyboard's focus never goes out of sight in a scroll view: Tab scrolls to the focused
// control, and a view rebuilt around the focus (its offset kept at the top) shows the focused
// control instead.
TEST_F(WidgetTest, ScrollViewKeepsTheFocusedControlInView) {
  auto buttons = [](const std::string& key, std::vector<Gtk::Button*>* made) {
    auto* view = new ScrollView(key);
    view->set_size_request(-1, 200);
    auto* column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
    for (int i = 0; i < 30; ++i) {
      auto* button = Gtk::manage(new Gtk::Button("Row " + std::to_string(i)));
      button->set_size_request(-1, 40);
      setAutomationId(*button, "row-" + std::to_string(i));
      column->pack_start(*button, Gtk::PACK_SHRINK);
      if (made) made->push_back(button);
    }
    view->add(*column);
    return view;
  };
  std::vector<Gtk::Button*> rows;
  auto* holder = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
  ScrollView* view = Gtk::manage(buttons("focus-kept-rows", &rows));
  holder->pack_start(*view, Gtk::PACK_SHRINK);
  window->setChild(*holder);
  harness::waitForFrame(window->window());
  const auto inView = [](ScrollView& scroll, Gtk::Widget& row) {
    const double top = scroll.get_vadjustment()->get_value();
    const Gtk::Allocation place = row.get_allocation();
    return place.get_y() >= top &&
           place.get_y() + place.get_height() <= top + scroll.get_vadjustment()->get_page_size();
  };
  rows[0]->grab_focus();
  for (int i = 0; i < 12; ++i) harness::pressKey(window->window(), GDK_KEY_Tab);
  ASSERT_TRUE(rows[12]->is_focus());
  harness::waitForFrame(window->window());
  EXPECT_TRUE(inView(*view, *rows[12])) << view->offset();

  // Rebuilt with its focus: the kept offset would show the top rows; the focused one shows.
  view->setOffset(0);
  std::optional<FocusMark> mark = markFocus(*holder);
  ASSERT_TRUE(mark);
  gtk_widget_destroy(GTK_WIDGET(view->gobj()));
  std::vector<Gtk::Button*> again;
  view = Gtk::manage(buttons("focus-kept-rows", &again));
  holder->pack_start(*view, Gtk::PACK_SHRINK);
  view->show_all();
  ASSERT_TRUE(restoreFocus(*holder, *mark));
  ASSERT_TRUE(harness::pumpUntil([&] { return view->get_allocated_height() > 1; }));
  harness::waitForFrame(window->window());
  EXPECT_TRUE(again[12]->is_focus());
  EXPECT_TRUE(inView(*view, *again[12])) << view->offset();
}

}  // namespace
}  // namespace platform::ui
