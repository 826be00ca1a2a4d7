#include "platform/ui/navigator.h"

#include <gtest/gtest.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/run_loop.h"
#include "platform/ui/automation.h"
#include "platform/ui/dialog.h"
#include "platform/ui/messenger.h"
#include "platform/async/test_clock.h"
#include "platform/async/frame.h"
#include "platform/ui/mounted.h"
#include "platform/ui/route_handover.h"
#include "platform/ui/style.h"
#include "tests/support/ui_harness.h"

namespace platform::ui {
namespace {

using namespace std::chrono_literals;
namespace harness = testsupport::ui;

Gtk::Widget* labelPage(const std::string& id) {
  auto* label = new Gtk::Label(id);
  setAutomationId(*label, id);
  return label;
}

// A window with a navigator of four named routes: "/a" (initial), "/b", "/c", "/d"; each shows a
// label with the automation id "page-a" and so on.
class NavigatorTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!harness::init()) GTEST_SKIP() << "no display";
    window = std::make_unique<harness::TestWindow>(640, 480);
    Navigator::Options options;
    for (std::string name : {"a", "b", "c", "d"}) {
      options.routes.emplace_back(
          "/" + name, [name](const RouteSettings&) { return labelPage("page-" + name); });
    }
    options.initialRoute = "/a";
    options.key = &key;
    navigator = Gtk::manage(new Navigator(std::move(options)));
    window->setChild(*navigator);
  }

  std::vector<std::string> stack() const {
    std::vector<std::string> names;
    for (const auto& route : navigator->routes()) names.push_back(route->name());
    return names;
  }
  // Runs the loop until no route view is fading any more.
  void settle() {
    harness::pumpUntil(
        [this] {
          for (const auto& route : navigator->routes()) {
            if (route->view() && route->view()->animation().isRunning()) return false;
          }
          return harness::descendants(*navigator).size() == expectedWidgets();
        },
        3s);
  }
  // Pushes a page of one button ("page-button"), waits until it has entered and gives the button
  // the focus; the button (null when it is not found).
  Gtk::Widget* pushFocusedButtonPage() {
    spawn(navigator->push([](const RouteSettings&) {
      auto* button = new Gtk::Button("Page button");
      setAutomationId(*button, "page-button");
      return button;
    }));
    settle();
    Gtk::Widget* button = harness::findById("page-button");
    if (button) button->grab_focus();
    return button;
  }
  // Pushes the page "/e", which holds a screen inside a box (so the screen can go while its route
  // stays), and waits until it has entered; the screen.
  Gtk::Widget* pushScreenPage() {
    spawn(navigator->push(
        [](const RouteSettings&) {
          auto* page = new Gtk::Box();
          auto* screen = Gtk::manage(new Gtk::Label("screen"));
          setAutomationId(*screen, "screen");
          page->pack_start(*screen);
          return page;
        },
        RouteSettings{"/e", {}}));
    settle();
    return harness::findById("screen");
  }
  // Pushes a page of a button ("page-first") and a row ("row") of two ("row-more", "row-open"),
  // and waits until it has entered.
  void pushRowPage() {
    spawn(navigator->push([](const RouteSettings&) {
      auto* box = new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0);
      auto* first = Gtk::manage(new Gtk::Button("First"));
      setAutomationId(*first, "page-first");
      box->pack_start(*first);
      auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0));
      setAutomationId(*row, "row");
      for (const char* id : {"row-more", "row-open"}) {
        auto* button = Gtk::manage(new Gtk::Button(id));
        setAutomationId(*button, id);
        row->pack_start(*button);
      }
      box->pack_start(*row);
      return box;
    }));
    settle();
  }
  // Runs the loop until a dialog that has left gave the focus back (after the turn that closed
  // it).
  void focusReturned() {
    harness::pumpUntil([this] { return !navigator->returningFocus(); }, 3s);
  }
  std::size_t expectedWidgets() const {
    std::size_t count = 1;
    for (const auto& route : navigator->routes()) {
      if (route->view()) count += harness::descendants(*route->view()).size();
    }
    return count;
  }

  NavigatorKey key;
  std::unique_ptr<harness::TestWindow> window;
  Navigator* navigator = nullptr;
};

template <class T>
T valueOf(const Future<T>& future) {
  if (!future.isDone()) {
    ADD_FAILURE() << "the future is not done";
    return T{};
  }
  return runUntilComplete(future);
}

TEST_F(NavigatorTest, PushThenPopCompletesWithTheResult) {
  EXPECT_EQ(key.currentState(), navigator);
  auto result = navigator->pushNamed<std::string>("/b");
  EXPECT_EQ(stack(), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_TRUE(navigator->currentRoute()->isCurrent());
  EXPECT_FALSE(navigator->routes().front()->isCurrent());
  EXPECT_FALSE(result.isDone());

  EXPECT_TRUE(navigator->popWith("chosen"));
  EXPECT_EQ(valueOf(result), std::optional<std::string>("chosen"));
  EXPECT_EQ(stack(), (std::vector<std::string>{"/a"}));

  auto none = navigator->pushNamed<std::string>("/c");
  EXPECT_TRUE(navigator->pop());
  EXPECT_EQ(valueOf(none), std::nullopt);
}

TEST_F(NavigatorTest, TheLastRouteIsNeverPopped) {
  EXPECT_FALSE(navigator->canPop());
  EXPECT_FALSE(navigator->pop());
  EXPECT_EQ(stack(), (std::vector<std::string>{"/a"}));
}

TEST_F(NavigatorTest, ReplacementCompletesTheOldRouteAndDestroysItsViewAfterTheFade) {
  auto first = navigator->pushNamed<int>("/b");
  settle();
  Gtk::Widget* oldPage = harness::findById("page-b");
  ASSERT_NE(oldPage, nullptr);
  Mounted oldMounted = Mounted::of(*oldPage);

  auto second = navigator->pushReplacementNamed<int>("/c", 7);
  EXPECT_EQ(stack(), (std::vector<std::string>{"/a", "/c"}));
  EXPECT_EQ(valueOf(first), std::optional<int>(7));
  EXPECT_FALSE(second.isDone());
  EXPECT_TRUE(harness::pumpUntil([&] { return !oldMounted; }));
  EXPECT_EQ(harness::findById("page-b"), nullptr);
}

// A route that leaves while it still fades in takes the views it was to replace with it: the
// page below shows, not a left-over picture of the replaced route.
TEST_F(NavigatorTest, RouteLeavingDuringItsEntranceTakesTheReplacedViewsAlong) {
  struct Case {
    const char* name;
    std::function<void(Navigator&)> replace;
    std::function<void(Navigator&)> leave;
  };
  const std::vector<Case> cases = {
      {"replace, pop", [](Navigator& n) { spawn(n.pushReplacementNamed("/c")); },
       [](Navigator& n) { n.pop(); }},
      {"remove until, pop",
       [](Navigator& n) { spawn(n.pushNamedAndRemoveUntil("/c", Navigator::withName("/a"))); },
       [](Navigator& n) { n.pop(); }},
      {"replace, close from below", [](Navigator& n) { spawn(n.pushReplacementNamed("/c")); },
       [](Navigator& n) {
         auto top = n.currentRoute();
         spawn(n.pushNamed("/d"));
         top->close();
         n.pop();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = navigator->pushNamed("/b");
    settle();
    Gtk::Widget* pageB = harness::findById("page-b");
    ASSERT_NE(pageB, nullptr);
    Mounted bMounted = Mounted::of(*pageB);
    c.replace(*navigator);
    ASSERT_TRUE(navigator->currentRoute()->view()->animation().isRunning());
    c.leave(*navigator);
    EXPECT_EQ(stack(), (std::vector<std::string>{"/a"}));
    EXPECT_TRUE(harness::pumpUntil([&] { return !bMounted; }));
    EXPECT_EQ(harness::findById("page-b"), nullptr);
    EXPECT_TRUE(harness::isShowing(*harness::findById("page-a")));
  }
}

TEST_F(NavigatorTest, RemoveUntilCompletesTheRemovedRoutesWithNone) {
  auto b = navigator->pushNamed<int>("/b");
  auto c = navigator->pushNamed<int>("/c");
  auto d = navigator->pushNamedAndRemoveUntil<int>("/d", Navigator::withName("/a"));
  EXPECT_EQ(stack(), (std::vector<std::string>{"/a", "/d"}));
  EXPECT_EQ(valueOf(b), std::nullopt);
  EXPECT_EQ(valueOf(c), std::nullopt);
  EXPECT_FALSE(d.isDone());

  // Without a route to keep, every route goes.
  auto only = navigator->pushNamedAndRemoveUntil<int>("/b", [](const Route&) { return false; });
  EXPECT_EQ(stack(), (std::vector<std::string>{"/b"}));
  EXPECT_EQ(valueOf(d), std::nullopt);
  settle();
  EXPECT_EQ(harness::findById("page-a"), nullptr);
  EXPECT_TRUE(harness::isShowing(*harness::findById("page-b")));
}

TEST_F(NavigatorTest, PopUntilStopsAtTheMatchingRoute) {
  auto b = navigator->pushNamed<int>("/b");
  auto c = navigator->pushNamed<int>("/c");
  auto d = navigator->pushNamed<int>("/d");
  navigator->popUntil(Navigator::withName("/b"));
  EXPECT_EQ(stack(), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(valueOf(c), std::nullopt);
  EXPECT_EQ(valueOf(d), std::nullopt);
  EXPECT_FALSE(b.isDone());
}

TEST_F(NavigatorTest, UnknownRouteAndWrongResultTypeFailTheFuture) {
  auto unknown = navigator->pushNamed("/nowhere");
  ASSERT_TRUE(unknown.isDone());
  EXPECT_THROW(runUntilComplete(unknown), std::invalid_argument);
  EXPECT_EQ(stack(), (std::vector<std::string>{"/a"}));

  auto typed = navigator->pushNamed<int>("/b");
  navigator->popWith("text");
  ASSERT_TRUE(typed.isDone());
  EXPECT_THROW(runUntilComplete(typed), RouteResultTypeError);
}

TEST_F(NavigatorTest, FailingBuilderLeavesTheStackAsItWas) {
  auto b = navigator->pushNamed<int>("/b");
  settle();
  auto failing = [](const RouteSettings&) -> Gtk::Widget* { throw std::runtime_error("no view"); };
  auto pushed = navigator->push(failing);
  ASSERT_TRUE(pushed.isDone());
  EXPECT_THROW(runUntilComplete(pushed), std::runtime_error);
  auto empty = navigator->push([](const RouteSettings&) -> Gtk::Widget* { return nullptr; });
  EXPECT_THROW(runUntilComplete(empty), std::logic_error);
  EXPECT_EQ(stack(), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_FALSE(b.isDone());
  EXPECT_TRUE(harness::isShowing(*harness::findById("page-b")));
}

// Pages enter and leave by fading only: the pushed page's opacity rises from 0 to 1 and falls
// again when it is popped, while the page below neither moves nor fades.
TEST_F(NavigatorTest, PagesFadeInAndOutOverThePageBelow) {
  Gtk::Widget* a = harness::findById("page-a");
  ASSERT_NE(a, nullptr);
  const Gtk::Allocation below = a->get_allocation();
  auto b = navigator->pushNamed("/b");
  RouteView* view = navigator->currentRoute()->view();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->get_opacity(), 0.0);
  std::vector<double> entering;
  bool belowStill = true;
  ASSERT_TRUE(harness::pumpUntil(
      [&] {
        entering.push_back(view->get_opacity());
        const Gtk::Allocation now = a->get_allocation();
        belowStill = belowStill && now.get_x() == below.get_x() && now.get_y() == below.get_y() &&
                     Route::of(*a)->view()->get_opacity() == 1.0;
        return !view->animation().isRunning();
      },
      3s));
  EXPECT_TRUE(belowStill);
  EXPECT_EQ(view->get_opacity(), 1.0);
  EXPECT_TRUE(std::is_sorted(entering.begin(), entering.end()));
  EXPECT_TRUE(std::any_of(entering.begin(), entering.end(),
                          [](double opacity) { return opacity > 0.0 && opacity < 1.0; }));

  navigator->pop();
  ASSERT_TRUE(view->animation().isRunning());
  std::vector<double> leaving;
  Mounted bMounted = Mounted::of(*harness::findById("page-b"));
  ASSERT_TRUE(harness::pumpUntil(
      [&] {
        if (!bMounted) return true;
        leaving.push_back(view->get_opacity());
        return false;
      },
      3s));
  EXPECT_TRUE(std::is_sorted(leaving.rbegin(), leaving.rend()));
  EXPECT_TRUE(std::any_of(leaving.begin(), leaving.end(),
                          [](double opacity) { return opacity > 0.0 && opacity < 1.0; }));
  EXPECT_TRUE(harness::isShowing(*a));
}

TEST_F(NavigatorTest, LowerPagesStopShowingOnceTheNewPageHasEntered) {
  Gtk::Widget* a = harness::findById("page-a");
  ASSERT_NE(a, nullptr);
  auto b = navigator->pushNamed("/b");
  settle();
  EXPECT_FALSE(harness::isShowing(*a));
  EXPECT_TRUE(harness::isShowing(*harness::findById("page-b")));
  navigator->pop();
  EXPECT_TRUE(harness::isShowing(*a));
  EXPECT_EQ(Route::of(*a), navigator->currentRoute());
}

TEST_F(NavigatorTest, RouteOfAndCloseWorkFromInsideTheView) {
  auto b = navigator->pushNamed<int>("/b");
  auto c = navigator->pushNamed<int>("/c");
  settle();
  // The page below the current one closes itself: it is removed, the current page stays.
  auto routeB = navigator->routes()[1];
  EXPECT_FALSE(routeB->isCurrent());
  routeB->close(3);
  EXPECT_EQ(valueOf(b), std::optional<int>(3));
  EXPECT_EQ(stack(), (std::vector<std::string>{"/a", "/c"}));
  EXPECT_FALSE(routeB->isActive());
  Gtk::Widget* pageC = harness::findById("page-c");
  ASSERT_NE(pageC, nullptr);
  EXPECT_EQ(Navigator::of(*pageC), navigator);
  Route::of(*pageC)->close(4);
  EXPECT_EQ(valueOf(c), std::optional<int>(4));
}

TEST_F(NavigatorTest, ChangesAreNotifiedAndTheKeyIsReleased) {
  int changes = 0;
  Subscription subscription = navigator->changes().addListener([&changes] { ++changes; });
  auto b = navigator->pushNamed("/b");
  navigator->pop();
  EXPECT_EQ(changes, 2);
  window.reset();
  EXPECT_EQ(key.currentState(), nullptr);
}

// ---- dialogs ----

struct DialogProbe {
  Gtk::Button* button = nullptr;
};

std::function<Gtk::Widget*()> dialogWith(const std::string& id, DialogProbe* probe = nullptr) {
  return [id, probe] {
    auto* box = new Gtk::Box(Gtk::ORIENTATION_VERTICAL);
    setAutomationId(*box, id);
    auto* button = Gtk::manage(new Gtk::Button("OK"));
    setAutomationId(*button, id + "-ok");
    button->signal_clicked().connect(
        [button] { Navigator::of(*button)->popWith(std::string("ok")); });
    box->pack_start(*button);
    if (probe) probe->button = button;
    return box;
  };
}

Gtk::Widget* barrierOf(const std::string& contentId) {
  Gtk::Widget* content = harness::findById(contentId);
  if (!content) return nullptr;
  auto route = Route::of(*content);
  return route && route->view() ? route->view()->barrier() : nullptr;
}

TEST_F(NavigatorTest, DismissedDialogGivesNoneAndAButtonGivesItsValue) {
  auto dismissed = navigator->showDialog<std::string>(dialogWith("dialog"));
  EXPECT_TRUE(navigator->currentRoute()->isDialog());
  // The page under the dialog stays visible.
  EXPECT_TRUE(harness::isShowing(*harness::findById("page-a")));
  ASSERT_TRUE(harness::pumpUntil([] { return harness::findById("dialog-ok") != nullptr; }));
  Gtk::Widget* barrier = barrierOf("dialog");
  ASSERT_NE(barrier, nullptr);
  ASSERT_TRUE(harness::click(*barrier));
  EXPECT_EQ(valueOf(dismissed), std::nullopt);
  EXPECT_EQ(stack(), (std::vector<std::string>{"/a"}));

  auto answered = navigator->showDialog<std::string>(dialogWith("dialog2"));
  ASSERT_TRUE(harness::clickById("dialog2-ok"));
  EXPECT_EQ(valueOf(answered), std::optional<std::string>("ok"));
}

TEST_F(NavigatorTest, EscapeDismissesADismissibleDialog) {
  auto result = navigator->showDialog<std::string>(dialogWith("dialog"));
  Gtk::Widget* ok = harness::findById("dialog-ok");
  ASSERT_NE(ok, nullptr);
  EXPECT_TRUE(ok->is_focus());  // the dialog took the focus
  harness::pressKey(*ok, GDK_KEY_Escape);
  EXPECT_EQ(valueOf(result), std::nullopt);
}

TEST_F(NavigatorTest, NonDismissingBarrierIgnoresClicksAndEscape) {
  DialogOptions options;
  options.barrierDismissible = false;
  auto result = navigator->showDialog<std::string>(dialogWith("modal"), options);
  Gtk::Widget* barrier = barrierOf("modal");
  ASSERT_NE(barrier, nullptr);
  harness::click(*barrier);
  harness::pressKey(*harness::findById("modal-ok"), GDK_KEY_Escape);
  harness::pumpFor(50ms);
  EXPECT_FALSE(result.isDone());
  EXPECT_TRUE(navigator->currentRoute()->isDialog());
  ASSERT_TRUE(harness::clickById("modal-ok"));
  EXPECT_EQ(valueOf(result), std::optional<std::string>("ok"));
}

TEST_F(NavigatorTest, StackedDialogsCloseFromTheTop) {
  auto lower = navigator->showDialog<std::string>(dialogWith("lower"));
  auto upper = navigator->showDialog<std::string>(dialogWith("upper"));
  EXPECT_EQ(navigator->routes().size(), 3u);
  // Both dialogs show; the upper barrier covers the lower dialog.
  EXPECT_TRUE(harness::isShowing(*harness::findById("lower")));
  EXPECT_TRUE(harness::isShowing(*harness::findById("upper")));
  ASSERT_TRUE(harness::click(*barrierOf("upper")));
  EXPECT_EQ(valueOf(upper), std::nullopt);
  EXPECT_FALSE(lower.isDone());
  EXPECT_TRUE(navigator->currentRoute()->isCurrent());
  ASSERT_TRUE(harness::clickById("lower-ok"));
  EXPECT_EQ(valueOf(lower), std::optional<std::string>("ok"));
  EXPECT_EQ(stack(), (std::vector<std::string>{"/a"}));
}

TEST_F(NavigatorTest, AutomationIdsAreFoundInsideADialogAndCarryTheAccessibleId) {
  auto result = navigator->showDialog(dialogWith("details"));
  Gtk::Widget* ok = harness::findById("details-ok");
  ASSERT_NE(ok, nullptr);
  EXPECT_TRUE(harness::isShowing(*ok));
  EXPECT_EQ(ok->get_name(), "details-ok");
  AtkObject* accessible = gtk_widget_get_accessible(ok->gobj());
  ASSERT_NE(accessible, nullptr);
  EXPECT_STREQ(atk_object_get_accessible_id(accessible), "details-ok");
}

TEST_F(NavigatorTest, DialogGivesTheFocusBackWhenItCloses) {
  Gtk::Widget* pageButton = pushFocusedButtonPage();
  ASSERT_NE(pageButton, nullptr);
  ASSERT_TRUE(pageButton->is_focus());
  auto result = navigator->showDialog(dialogWith("focus"));
  EXPECT_TRUE(harness::findById("focus-ok")->is_focus());
  EXPECT_FALSE(pageButton->is_focus());
  navigator->pop();
  focusReturned();
  EXPECT_TRUE(pageButton->is_focus());
}

TEST_F(NavigatorTest, WhenTheFocusedWidgetWentAwayTheFocusGoesToThePageNotTheLeavingDialog) {
  auto page = navigator->push([](const RouteSettings&) {
    auto* box = new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0);
    for (const char* id : {"page-first", "page-rebuilt"}) {
      auto* button = Gtk::manage(new Gtk::Button(id));
      setAutomationId(*button, id);
      box->pack_start(*button);
    }
    return box;
  });
  settle();
  Gtk::Widget* rebuilt = harness::findById("page-rebuilt");
  ASSERT_NE(rebuilt, nullptr);
  rebuilt->grab_focus();
  auto result = navigator->showDialog(dialogWith("focus"));
  ASSERT_TRUE(harness::findById("focus-ok")->is_focus());
  gtk_widget_destroy(GTK_WIDGET(rebuilt->gobj()));
  navigator->pop();  // fades out, its button still there
  focusReturned();
  EXPECT_TRUE(harness::findById("page-first")->is_focus());
}

// The automation ids of the route contents the navigator shows assistive tools, bottom first.
std::vector<std::string> exposedContents(Navigator& navigator) {
  AtkObject* accessible = gtk_widget_get_accessible(GTK_WIDGET(navigator.gobj()));
  std::vector<std::string> ids;
  for (int i = 0; i < atk_object_get_n_accessible_children(accessible); ++i) {
    AtkObject* child = atk_object_ref_accessible_child(accessible, i);
    GtkWidget* widget = child ? gtk_accessible_get_widget(GTK_ACCESSIBLE(child)) : nullptr;
    auto* view = widget ? dynamic_cast<RouteView*>(Glib::wrap(widget)) : nullptr;
    auto route = view ? view->route() : nullptr;
    ids.push_back(route && route->content() ? automationId(*route->content()) : "?");
    EXPECT_EQ(atk_object_get_index_in_parent(child), i);
    if (child) g_object_unref(child);
  }
  return ids;
}

// Under a dialog the page is out of assistive tools' reach, as it is out of the keyboard's: the
// navigator shows them the routes from the topmost dialog up, says when that changes, and shows
// the page again once the dialog has gone. The dialog is modal and named by its title.
TEST_F(NavigatorTest, UnderADialogThePageIsOutOfAssistiveToolsReach) {
  ASSERT_NE(pushFocusedButtonPage(), nullptr);
  EXPECT_EQ(exposedContents(*navigator), (std::vector<std::string>{"page-a", "page-button"}));
  AtkObject* accessible = gtk_widget_get_accessible(GTK_WIDGET(navigator->gobj()));
  std::vector<std::string> changes;
  const gulong handler = g_signal_connect(
      accessible, "children-changed",
      G_CALLBACK(+[](AtkObject*, guint index, gpointer, gpointer data) {
        static_cast<std::vector<std::string>*>(data)->push_back(std::to_string(index));
      }),
      &changes);
  auto result = navigator->showDialog([] {
    auto* surface = new DialogSurface(320);
    setAutomationId(*surface, "question");
    auto* title = Gtk::manage(new Gtk::Label("Enable it?"));
    style::addClass(*title, style::kDialogTitle);
    surface->pack_start(*title, Gtk::PACK_SHRINK);
    surface->pack_start(*Gtk::manage(new Gtk::Button("Enable")), Gtk::PACK_SHRINK);
    return surface;
  });
  EXPECT_EQ(exposedContents(*navigator), (std::vector<std::string>{"question"}));
  EXPECT_EQ(changes.size(), 3u);  // two pages out, the dialog in

  AtkObject* dialog = gtk_widget_get_accessible(harness::findById("question")->gobj());
  EXPECT_EQ(atk_object_get_role(dialog), ATK_ROLE_DIALOG);
  EXPECT_STREQ(atk_object_get_name(dialog), "Enable it?");
  AtkStateSet* states = atk_object_ref_state_set(dialog);
  EXPECT_TRUE(atk_state_set_contains_state(states, ATK_STATE_MODAL));
  g_object_unref(states);
  AtkRelationSet* relations = atk_object_ref_relation_set(dialog);
  AtkRelation* labelled = atk_relation_set_get_relation_by_type(relations, ATK_RELATION_LABELLED_BY);
  ASSERT_NE(labelled, nullptr);
  GtkWidget* title = gtk_accessible_get_widget(
      GTK_ACCESSIBLE(g_ptr_array_index(atk_relation_get_target(labelled), 0)));
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(title)), "Enable it?");
  g_object_unref(relations);

  changes.clear();
  navigator->pop();
  EXPECT_EQ(exposedContents(*navigator), (std::vector<std::string>{"page-a", "page-button"}));
  EXPECT_EQ(changes.size(), 3u);
  g_signal_handler_disconnect(accessible, handler);
}

// The control that opened a dialog was built anew while the dialog was open (its view followed
// a change): the focus goes back to the new one, which has its automation id.
TEST_F(NavigatorTest, TheFocusGoesBackToTheOpenerRebuiltWhileTheDialogWasOpen) {
  Gtk::Box* box = nullptr;
  auto page = navigator->push([&box](const RouteSettings&) {
    box = new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0);
    for (const char* id : {"page-first", "page-opener"}) {
      auto* button = Gtk::manage(new Gtk::Button(id));
      setAutomationId(*button, id);
      box->pack_start(*button);
    }
    return box;
  });
  settle();
  harness::findById("page-opener")->grab_focus();
  auto result = navigator->showDialog(dialogWith("focus"));
  ASSERT_TRUE(harness::findById("focus-ok")->is_focus());
  gtk_widget_destroy(GTK_WIDGET(harness::findById("page-opener")->gobj()));
  auto* again = Gtk::manage(new Gtk::Button("again"));
  setAutomationId(*again, "page-opener");
  box->pack_start(*again);
  again->show();
  navigator->pop();
  focusReturned();
  EXPECT_TRUE(again->is_focus());
}

// A dialog of three buttons, its content a DialogSurface of `width`; `extra` more rows can be
// shown later.
std::function<Gtk::Widget*()> surfaceDialog(const std::string& id, int width,
                                            Gtk::Box** extra = nullptr) {
  return [id, width, extra] {
    auto* surface = new DialogSurface(width, 8);
    setAutomationId(*surface, id);
    for (const char* name : {"first", "second", "third"}) {
      auto* button = Gtk::manage(new Gtk::Button(name));
      setAutomationId(*button, id + "-" + name);
      surface->pack_start(*button, Gtk::PACK_SHRINK);
    }
    auto* more = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
    more->set_size_request(-1, 120);
    more->set_no_show_all(true);
    surface->pack_start(*more, Gtk::PACK_SHRINK);
    if (extra) *extra = more;
    return surface;
  };
}

// The widget's box in its window's coordinates (a dialog lies in a window of its own, in which
// its allocation starts at 0, 0).
Gdk::Rectangle boxOf(Gtk::Widget& widget) {
  int x = 0, y = 0;
  widget.translate_coordinates(*widget.get_toplevel(), 0, 0, x, y);
  return Gdk::Rectangle(x, y, widget.get_allocated_width(), widget.get_allocated_height());
}

// A dialog is as wide as its surface says, unless the window offers less (40 px kept on either
// side); a short label does not make it narrower.
TEST_F(NavigatorTest, ADialogTakesItsOwnWidthBoundedByTheWindow) {
  struct Case {
    int windowWidth;
    int surfaceWidth;
    int expected;
  };
  for (const Case& c : {Case{640, 400, 400}, Case{640, 560, 560}, Case{640, 620, 560},
                        Case{500, 480, 420}}) {
    SCOPED_TRACE(::testing::Message() << c.windowWidth << " / " << c.surfaceWidth);
    window->window().resize(c.windowWidth, 480);
    ASSERT_TRUE(harness::pumpUntil([&] { return navigator->get_allocated_width() == c.windowWidth; }));
    auto shown = navigator->showDialog(surfaceDialog("sized", c.surfaceWidth));
    Gtk::Widget* surface = harness::findById("sized");
    ASSERT_NE(surface, nullptr);
    ASSERT_TRUE(harness::pumpUntil([&] { return surface->get_allocated_width() > 1; }));
    EXPECT_EQ(surface->get_allocated_width(), c.expected);
    navigator->pop();
    settle();
  }
}

// While the content changes the dialog keeps its top edge (it moves up only to stay inside the
// window); a new window size centres it again.
TEST_F(NavigatorTest, ADialogKeepsItsPlaceWhileItsContentChanges) {
  Gtk::Box* extra = nullptr;
  auto shown = navigator->showDialog(surfaceDialog("steady", 400, &extra));
  Gtk::Widget* surface = harness::findById("steady");
  ASSERT_TRUE(surface && extra);
  ASSERT_TRUE(harness::pumpUntil([&] { return surface->get_allocated_height() > 1; }));
  const Gdk::Rectangle before = boxOf(*surface);
  EXPECT_NEAR(before.get_y() + before.get_height() / 2, 240, 2) << "centred at first";
  extra->show();
  ASSERT_TRUE(harness::pumpUntil([&] { return surface->get_allocated_height() > before.get_height(); }));
  EXPECT_EQ(boxOf(*surface).get_y(), before.get_y());
  EXPECT_EQ(boxOf(*surface).get_x(), before.get_x());
  extra->hide();
  ASSERT_TRUE(harness::pumpUntil([&] { return surface->get_allocated_height() == before.get_height(); }));
  EXPECT_EQ(boxOf(*surface).get_y(), before.get_y());
  window->window().resize(640, 600);
  ASSERT_TRUE(harness::pumpUntil([&] { return navigator->get_allocated_height() == 600; }));
  harness::waitForFrame(window->window());
  EXPECT_NEAR(boxOf(*surface).get_y() + surface->get_allocated_height() / 2, 300, 2);
}

// Tab and Shift+Tab go round inside an open dialog: its controls in order, never the page below;
// Escape still closes it, and the focus goes back to the page's button that had it.
TEST_F(NavigatorTest, TabGoesRoundInsideTheDialog) {
  Gtk::Widget* pageButton = pushFocusedButtonPage();
  ASSERT_NE(pageButton, nullptr);
  auto shown = navigator->showDialog<std::string>(surfaceDialog("round", 400));
  // Tab follows the controls' places: they are laid out first.
  Gtk::Widget* surface = harness::findById("round");
  ASSERT_TRUE(harness::pumpUntil([&] { return surface && surface->get_allocated_width() > 1; }));
  const auto focused = [this] {
    Gtk::Widget* focus = window->window().get_focus();
    return focus ? automationId(*focus) : std::string();
  };
  EXPECT_EQ(focused(), "round-first");
  std::vector<std::string> forward;
  for (int i = 0; i < 4; ++i) {
    harness::pressKey(*pageButton, GDK_KEY_Tab);
    forward.push_back(focused());
  }
  EXPECT_EQ(forward, (std::vector<std::string>{"round-second", "round-third", "round-first",
                                               "round-second"}));
  std::vector<std::string> backward;
  for (int i = 0; i < 3; ++i) {
    harness::pressKeyChord(*pageButton, GDK_KEY_ISO_Left_Tab, GDK_SHIFT_MASK);
    backward.push_back(focused());
  }
  EXPECT_EQ(backward, (std::vector<std::string>{"round-first", "round-third", "round-second"}));
  harness::pressKey(*pageButton, GDK_KEY_Escape);
  EXPECT_EQ(valueOf(shown), std::nullopt);
  focusReturned();
  EXPECT_TRUE(pageButton->is_focus());
}

// A snack bar lies above the routes: while a dialog is open Tab goes round the dialog alone and
// never reaches the snack bar's action (a screen reader still announces the snack bar as it
// shows); on a page without a dialog, Tab reaches it.
TEST(NavigatorUnderSnackBarTest, TabInADialogNeverReachesTheSnackBarAbove) {
  if (!harness::init()) GTEST_SKIP() << "no display";
  harness::TestWindow window(640, 480);
  TestClock clock;
  auto* messenger = Gtk::manage(new Messenger(Messenger::Options{.clock = &clock}));
  Navigator::Options options;
  options.routes.emplace_back("/", [](const RouteSettings&) {
    auto* button = new Gtk::Button("Page button");
    setAutomationId(*button, "page-button");
    return button;
  });
  options.initialRoute = "/";
  auto* navigator = Gtk::manage(new Navigator(std::move(options)));
  messenger->setContent(*navigator);
  window.setChild(*messenger);
  Gtk::Widget* pageButton = harness::findById("page-button");
  ASSERT_NE(pageButton, nullptr);
  pageButton->grab_focus();
  messenger->showSnackBar({.text = "Could not be installed.", .persistent = true,
                           .action = SnackBarAction{"Open", [] {}}, .automationId = "bar"});
  ASSERT_TRUE(harness::pumpUntil([] { return harness::findById("bar") != nullptr; }));
  const auto focusIn = [&](const char* id) {
    Gtk::Widget* focus = window.window().get_focus();
    Gtk::Widget* holder = harness::findById(id);
    return focus && holder && (focus == holder || focus->is_ancestor(*holder));
  };
  // On the page: Tab goes on from the page's button to the snack bar's action.
  bool reached = false;
  for (int i = 0; i < 4 && !reached; ++i) {
    harness::pressKey(*pageButton, GDK_KEY_Tab);
    reached = focusIn("bar");
  }
  EXPECT_TRUE(reached) << "Tab never reached the snack bar over the page";
  pageButton->grab_focus();
  auto shown = navigator->showDialog<std::string>(surfaceDialog("round", 400));
  Gtk::Widget* surface = harness::findById("round");
  ASSERT_TRUE(harness::pumpUntil([&] { return surface && surface->get_allocated_width() > 1; }));
  for (int i = 0; i < 8; ++i) {
    harness::pressKey(*pageButton, GDK_KEY_Tab);
    EXPECT_TRUE(focusIn("round")) << "Tab " << i + 1 << " left the dialog";
    EXPECT_FALSE(focusIn("bar")) << "Tab " << i + 1 << " reached the snack bar";
  }
  for (int i = 0; i < 4; ++i) {
    harness::pressKeyChord(*pageButton, GDK_KEY_ISO_Left_Tab, GDK_SHIFT_MASK);
    EXPECT_TRUE(focusIn("round")) << "Shift+Tab " << i + 1 << " left the dialog";
  }
  navigator->pop();
}

// A dialog whose content has no control yet (it still loads) holds the focus on its surface, the
// named dialog a screen reader reads, not on an unnamed panel around it; once its controls have
// come, Tab goes on to them and round them, never back to the surface, and Escape still leaves.
TEST_F(NavigatorTest, ADialogWithoutControlsHoldsTheFocusOnItsSurfaceUntilItHasSome) {
  Gtk::Widget* pageButton = pushFocusedButtonPage();
  ASSERT_NE(pageButton, nullptr);
  DialogSurface* surface = nullptr;
  auto shown = navigator->showDialog([&surface] {
    surface = new DialogSurface(400, 8);
    setAutomationId(*surface, "loading");
    auto* title = Gtk::manage(new Gtk::Label("Loading dialog"));
    style::addClass(*title, style::kDialogTitle);
    surface->pack_start(*title, Gtk::PACK_SHRINK);
    return surface;
  });
  ASSERT_NE(surface, nullptr);
  Gtk::Widget* focus = window->window().get_focus();
  ASSERT_EQ(focus, surface);
  AtkObject* accessible = gtk_widget_get_accessible(focus->gobj());
  EXPECT_EQ(atk_object_get_role(accessible), ATK_ROLE_DIALOG);
  EXPECT_STREQ(atk_object_get_name(accessible), "Loading dialog");
  // Nothing to go to yet: Tab leaves it where it is.
  harness::pressKey(*pageButton, GDK_KEY_Tab);
  EXPECT_EQ(window->window().get_focus(), surface);
  // The controls come.
  for (const char* id : {"loaded-check", "loaded-close"}) {
    auto* button = Gtk::manage(new Gtk::Button(id));
    setAutomationId(*button, id);
    surface->pack_start(*button, Gtk::PACK_SHRINK);
    button->show();
  }
  ASSERT_TRUE(harness::pumpUntil([&] { return harness::findById("loaded-close")->get_allocated_width() > 1; }));
  std::vector<std::string> stops;
  for (int i = 0; i < 3; ++i) {
    harness::pressKey(*pageButton, GDK_KEY_Tab);
    Gtk::Widget* now = window->window().get_focus();
    stops.push_back(now ? automationId(*now) : "<none>");
  }
  EXPECT_EQ(stops, (std::vector<std::string>{"loaded-check", "loaded-close", "loaded-check"}));
  EXPECT_FALSE(surface->get_can_focus()) << "the surface is no stop of Tab once it let go";
  harness::pressKey(*pageButton, GDK_KEY_Escape);
  EXPECT_TRUE(shown.isDone());
  focusReturned();
  EXPECT_TRUE(pageButton->is_focus());
}

// One rule for the stack of dialogs: Escape on a dialog gives the focus back to the control that
// opened it while that is still there (in a dialog that stays below), else to the control that
// opened the outermost dialog (its opener closed under it, or it came while the focus was nowhere,
// its opener gone insensitive); when that control was rebuilt meanwhile, to the new one with its
// id; when it is gone, to the first control of its row.
struct OpenerCase {
  const char* name;
  // Between the page's button taking the focus and the dialog on top opening.
  std::function<void(Navigator&, Gtk::Widget& opener)> before;
  // While the dialog on top is open.
  std::function<void(Navigator&, Gtk::Widget& row)> meanwhile;
  const char* focusAfter;
};

void PrintTo(const OpenerCase& c, std::ostream* os) { *os << c.name; }

class DialogOpeners : public NavigatorTest, public testing::WithParamInterface<OpenerCase> {};

TEST_P(DialogOpeners, EscapeGivesTheFocusBackWhereTheUserCameFrom) {
  const OpenerCase& c = GetParam();
  pushRowPage();
  Gtk::Widget* opener = harness::findById("row-open");
  ASSERT_NE(opener, nullptr);
  opener->grab_focus();
  c.before(*navigator, *opener);
  auto top = navigator->showDialog<std::string>(dialogWith("top"));
  ASSERT_TRUE(harness::findById("top-ok")->is_focus());
  c.meanwhile(*navigator, *harness::findById("row"));
  harness::pressKey(*harness::findById("top-ok"), GDK_KEY_Escape);
  ASSERT_TRUE(top.isDone());
  focusReturned();
  Gtk::Widget* focus = window->window().get_focus();
  ASSERT_NE(focus, nullptr);
  EXPECT_EQ(automationId(*focus), c.focusAfter);
}

void rebuildRow(Gtk::Widget& row, bool withOpen) {
  auto* box = dynamic_cast<Gtk::Box*>(&row);
  for (Gtk::Widget* child : box->get_children()) gtk_widget_destroy(GTK_WIDGET(child->gobj()));
  for (const char* id : {"row-more", "row-open"}) {
    if (!withOpen && std::string(id) == "row-open") continue;
    auto* button = Gtk::manage(new Gtk::Button(id));
    setAutomationId(*button, id);
    box->pack_start(*button);
    button->show();
  }
}

void openFirst(Navigator& navigator, Gtk::Widget&) {
  spawn(navigator.showDialog<std::string>(dialogWith("first")));
}

void closeFirst(Navigator& navigator) {
  navigator.routes()[navigator.routes().size() - 2]->close();
}

INSTANTIATE_TEST_SUITE_P(
    Stack, DialogOpeners,
    testing::Values(
        OpenerCase{"OpenerDialogStaysBelow", openFirst, [](Navigator&, Gtk::Widget&) {},
                   "first-ok"},
        OpenerCase{"OpenerDialogClosedUnderIt", openFirst,
                   [](Navigator& navigator, Gtk::Widget&) { closeFirst(navigator); }, "row-open"},
        OpenerCase{"OpenerWentInsensitive",
                   [](Navigator&, Gtk::Widget& opener) { opener.set_sensitive(false); },
                   [](Navigator&, Gtk::Widget& row) {
                     dynamic_cast<Gtk::Box&>(row).get_children()[1]->set_sensitive(true);
                   },
                   "row-open"},
        OpenerCase{"OpenerRebuiltMeanwhile", openFirst,
                   [](Navigator& navigator, Gtk::Widget& row) {
                     closeFirst(navigator);
                     rebuildRow(row, true);
                   },
                   "row-open"},
        OpenerCase{"OpenerGone", [](Navigator&, Gtk::Widget&) {},
                   [](Navigator&, Gtk::Widget& row) { rebuildRow(row, false); }, "row-more"}),
    [](const auto& info) { return std::string(info.param.name); });

// A page that comes takes the focus from the page it covers at once (a sign-out's sign-in
// screen): it is never nowhere while the old page fades out and goes.
TEST_F(NavigatorTest, APageThatComesTakesTheFocusFromThePageItCovers) {
  Gtk::Widget* pageButton = pushFocusedButtonPage();
  ASSERT_NE(pageButton, nullptr);
  std::vector<GtkWidget*> changes;
  const gulong handler = g_signal_connect(
      window->window().gobj(), "set-focus", G_CALLBACK(+[](GtkWindow*, GtkWidget* next, gpointer data) {
        static_cast<std::vector<GtkWidget*>*>(data)->push_back(next);
      }),
      &changes);
  spawn(navigator->push([](const RouteSettings&) {
    auto* button = new Gtk::Button("Sign in");
    setAutomationId(*button, "next-page-button");
    return button;
  }));
  Gtk::Widget* next = harness::findById("next-page-button");
  ASSERT_NE(next, nullptr);
  EXPECT_TRUE(next->is_focus());
  settle();
  EXPECT_TRUE(next->is_focus());
  g_signal_handler_disconnect(window->window().gobj(), handler);
  EXPECT_EQ(std::count(changes.begin(), changes.end(), nullptr), 0);
}

// The automation ids of the widgets the window's focus went to while it is recorded ("<none>"
// for none, "?" for a widget without one).
class FocusRecorder {
 public:
  explicit FocusRecorder(Gtk::Window& window) : window_(window) {
    handler_ = g_signal_connect(window_.gobj(), "set-focus",
                                G_CALLBACK(+[](GtkWindow*, GtkWidget* next, gpointer data) {
                                  auto* ids = static_cast<std::vector<std::string>*>(data);
                                  const std::string id =
                                      next ? automationId(*Glib::wrap(next)) : "<none>";
                                  ids->push_back(id.empty() ? "?" : id);
                                }),
                                &ids_);
  }
  ~FocusRecorder() { g_signal_handler_disconnect(window_.gobj(), handler_); }
  const std::vector<std::string>& ids() const { return ids_; }

 private:
  Gtk::Window& window_;
  gulong handler_ = 0;
  std::vector<std::string> ids_;
};

// A dialog that the answer of another one opens (Configure over a tool's settings, a clone's
// progress after the missing-tools question) takes the focus from the one that left, never through
// the page behind, and gives it back to the page's control that opened the first; work between the
// two holds the focus where it is; a hold that ends without a dialog gives it back as usual, and
// a key pressed during the work goes to the page's control at once.
struct ReplacementCase {
  const char* name;
  bool work;    // between the two: a hold, while the first dialog fades out and goes
  bool second;  // whether the second dialog comes
  bool key = false;  // a key pressed during the work
};

void PrintTo(const ReplacementCase& c, std::ostream* os) { *os << c.name; }

class DialogReplacement : public NavigatorTest,
                          public testing::WithParamInterface<ReplacementCase> {};

Future<void> openSecondOnAnswer(Navigator* navigator, Future<std::optional<std::string>> first,
                                Future<void> workDone, ReplacementCase c) {
  co_await first;
  Navigator::FocusHold hold;
  if (c.work) {
    hold = navigator->holdFocus();
    co_await workDone;
  }
  if (c.second) spawn(navigator->showDialog<std::string>(dialogWith("second")));
}

TEST_P(DialogReplacement, TheFocusGoesFromTheFirstDialogToTheSecond) {
  const ReplacementCase& c = GetParam();
  Gtk::Widget* pageButton = pushFocusedButtonPage();
  ASSERT_NE(pageButton, nullptr);
  FocusRecorder focus(window->window());
  Promise<void> work;
  spawn(openSecondOnAnswer(navigator, navigator->showDialog<std::string>(dialogWith("first")),
                           work.future(), c));
  ASSERT_TRUE(harness::findById("first-ok")->is_focus());
  ASSERT_TRUE(harness::clickById("first-ok"));
  if (c.work) {
    // Turns of the loop go by: the first dialog fades out and its view goes.
    ASSERT_TRUE(harness::pumpUntil([] { return harness::findById("first-ok") == nullptr; }, 3s));
    EXPECT_TRUE(navigator->returningFocus()) << testing::PrintToString(focus.ids());
    if (c.key) {
      harness::pressKey(*pageButton, GDK_KEY_Escape);
      EXPECT_FALSE(navigator->returningFocus());
      EXPECT_TRUE(pageButton->is_focus());
    }
    work.resolve();
  }
  focusReturned();
  if (!c.second) {
    EXPECT_TRUE(pageButton->is_focus());
    return;
  }
  ASSERT_NE(harness::findById("second-ok"), nullptr);
  EXPECT_TRUE(harness::findById("second-ok")->is_focus());
  EXPECT_EQ(std::count(focus.ids().begin(), focus.ids().end(), "page-button"), 0)
      << testing::PrintToString(focus.ids());
  harness::pressKey(*harness::findById("second-ok"), GDK_KEY_Escape);
  focusReturned();
  EXPECT_TRUE(pageButton->is_focus());
}

INSTANTIATE_TEST_SUITE_P(Dialogs, DialogReplacement,
                         testing::Values(ReplacementCase{"InTheSameTurn", false, true},
                                         ReplacementCase{"AfterWork", true, true},
                                         ReplacementCase{"WorkThatOpensNone", true, false},
                                         ReplacementCase{"KeyDuringWork", true, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

Future<void> replaceSectionOnAnswer(Future<std::optional<std::string>> answer, Gtk::Box* holder) {
  co_await answer;
  Gtk::Widget* old = holder->get_children().front();
  auto* next = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
  for (const char* id : {"next-first", "next-second"}) {
    auto* button = Gtk::manage(new Gtk::Button(id));
    setAutomationId(*button, id);
    next->pack_start(*button);
  }
  holder->pack_start(*next);
  next->show_all();
  replaceView(*old, next);
}

// A dialog whose answer replaces the view its opener lies in (a search result that switches the
// section): the new view takes the focus, its first control, not the page's first.
TEST_F(NavigatorTest, AViewThatReplacesTheOpenersTakesTheFocusTheDialogGivesBack) {
  Gtk::Box* holder = nullptr;
  auto page = navigator->push([&holder](const RouteSettings&) {
    auto* box = new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0);
    auto* first = Gtk::manage(new Gtk::Button("First"));
    setAutomationId(*first, "page-first");
    box->pack_start(*first);
    holder = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
    auto* section = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
    auto* opener = Gtk::manage(new Gtk::Button("Menu"));
    setAutomationId(*opener, "section-menu");
    section->pack_start(*opener);
    holder->pack_start(*section);
    box->pack_start(*holder);
    return box;
  });
  settle();
  harness::findById("section-menu")->grab_focus();
  FocusRecorder focus(window->window());
  spawn(replaceSectionOnAnswer(navigator->showDialog<std::string>(dialogWith("search")), holder));
  ASSERT_TRUE(harness::clickById("search-ok"));
  focusReturned();
  EXPECT_EQ(focus.ids(), (std::vector<std::string>{"search-ok", "next-first"}));
}

Future<void> closeLowerAndRebuildOnAnswer(Navigator* navigator,
                                          Future<std::optional<std::string>> upper,
                                          Gtk::Widget* row) {
  co_await upper;
  navigator->currentRoute()->close();
  rebuildRow(*row, true);
}

// A dialog that came while the focus was nowhere (its opener went insensitive as it was pressed:
// "Start remote development", then the wait's dialog) and one opened over it (the missing tools):
// Escape closes the upper one, and its answer closes the lower one and gives the opener back (it
// is rebuilt) in the same turn. The focus goes back to that opener, not to the page's first
// control.
TEST_F(NavigatorTest, EscapeFromADialogOverADialogGoesBackToTheControlThatOpenedBoth) {
  pushRowPage();
  Gtk::Widget* opener = harness::findById("row-open");
  ASSERT_NE(opener, nullptr);
  opener->grab_focus();
  opener->set_sensitive(false);
  DialogOptions waiting;
  waiting.barrierDismissible = false;
  auto lower = navigator->showDialog<std::string>(dialogWith("lower"), waiting);
  ASSERT_TRUE(harness::findById("lower-ok")->is_focus());
  spawn(closeLowerAndRebuildOnAnswer(
      navigator, navigator->showDialog<std::string>(dialogWith("upper")),
      harness::findById("row")));
  ASSERT_TRUE(harness::findById("upper-ok")->is_focus());
  harness::pressKey(*harness::findById("upper-ok"), GDK_KEY_Escape);
  ASSERT_TRUE(lower.isDone());
  focusReturned();
  Gtk::Widget* focus = window->window().get_focus();
  ASSERT_NE(focus, nullptr);
  EXPECT_EQ(automationId(*focus), "row-open");
}

TEST_F(NavigatorTest, DestroyingTheNavigatorCompletesOpenRoutesWithNone) {
  auto b = navigator->pushNamed<int>("/b");
  auto dialog = navigator->showDialog<int>(dialogWith("dialog"));
  window.reset();
  EXPECT_EQ(valueOf(b), std::nullopt);
  EXPECT_EQ(valueOf(dialog), std::nullopt);
}

// A route handed over after the frame: only a screen that is still mounted and whose route is
// still the current one replaces it, with the route named at that moment.
struct HandoverCase {
  const char* name;
  // What happens between the request and the frame; `screen` is the widget handing over.
  std::function<void(Navigator& navigator, Gtk::Widget& screen)> meanwhile;
  std::vector<std::string> stack;
  bool namesTheRoute;
  bool mountedAtTheFrame;
};

void PrintTo(const HandoverCase& c, std::ostream* os) { *os << c.name; }

class RouteHandoverTest : public NavigatorTest, public testing::WithParamInterface<HandoverCase> {};

TEST_P(RouteHandoverTest, ReplacesOnlyAMountedScreensCurrentRoute) {
  const HandoverCase& c = GetParam();
  Gtk::Widget* screen = pushScreenPage();
  ASSERT_NE(screen, nullptr);
  const Mounted mounted = Mounted::of(*screen);

  std::string target = "/b";
  int asked = 0;
  replaceRouteWhenCurrent(*screen, [&] {
    ++asked;
    return target;
  });
  // Runs after the hand-over, on the same frame.
  bool framed = false;
  bool mountedAtTheFrame = false;
  afterFrame([&] {
    framed = true;
    mountedAtTheFrame = mounted.isMounted();
  });
  c.meanwhile(*navigator, *screen);
  target = "/c";
  ASSERT_TRUE(harness::pumpUntil([&] { return framed; }));
  settle();

  EXPECT_EQ(stack(), c.stack);
  EXPECT_EQ(asked, c.namesTheRoute ? 1 : 0);
  EXPECT_EQ(mountedAtTheFrame, c.mountedAtTheFrame);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RouteHandoverTest,
    testing::Values(
        HandoverCase{"StillCurrent", [](Navigator&, Gtk::Widget&) {},
                     {"/a", "/c"}, true, true},
        HandoverCase{"Covered",
                     [](Navigator& navigator, Gtk::Widget&) { spawn(navigator.pushNamed("/d")); },
                     {"/a", "/e", "/d"}, false, true},
        // Still mounted while it fades out, but no longer the screen that decides.
        HandoverCase{"ReplacedAndFading",
                     [](Navigator& navigator, Gtk::Widget&) {
                       spawn(navigator.pushReplacementNamed("/d"));
                     },
                     {"/a", "/d"}, false, true},
        HandoverCase{"ScreenDestroyed",
                     [](Navigator&, Gtk::Widget& screen) { gtk_widget_destroy(screen.gobj()); },
                     {"/a", "/e"}, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A hand-over that must not be lost waits under what covers its route, and is dropped only with
// its screen or its route.
struct WaitingHandoverCase {
  const char* name;
  // Covers the screen's route before the frame (a page or a dialog above it).
  std::function<void(Navigator& navigator)> cover;
  // What happens while it is covered; `screen` is the widget handing over.
  std::function<void(Navigator& navigator, Gtk::Widget& screen)> meanwhile;
  std::vector<std::string> stack;
  int asked;
};

void PrintTo(const WaitingHandoverCase& c, std::ostream* os) { *os << c.name; }

class WaitingHandoverTest : public NavigatorTest,
                            public testing::WithParamInterface<WaitingHandoverCase> {};

TEST_P(WaitingHandoverTest, ReplacesOnceTheRouteIsCurrentAgain) {
  const WaitingHandoverCase& c = GetParam();
  Gtk::Widget* screen = pushScreenPage();
  ASSERT_NE(screen, nullptr);
  int asked = 0;
  std::string target = "/b";
  replaceRouteWhenCurrent(*screen, [&] {
    ++asked;
    return target;
  });
  c.cover(*navigator);
  runUntilComplete(nextFrame());
  settle();
  EXPECT_EQ(asked, 0);
  c.meanwhile(*navigator, *screen);
  target = "/c";
  // What covered it goes.
  ASSERT_TRUE(navigator->pop());
  settle();
  EXPECT_EQ(stack(), c.stack);
  EXPECT_EQ(asked, c.asked);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitingHandoverTest,
    testing::Values(
        WaitingHandoverCase{"UnderAPage",
                            [](Navigator& navigator) { spawn(navigator.pushNamed("/d")); },
                            [](Navigator&, Gtk::Widget&) {},
                            {"/a", "/c"},
                            1},
        WaitingHandoverCase{
            "UnderADialog",
            [](Navigator& navigator) { spawn(navigator.showDialog<int>(dialogWith("dialog"))); },
            [](Navigator&, Gtk::Widget&) {},
            {"/a", "/c"},
            1},
        WaitingHandoverCase{
            "ScreenDestroyedMeanwhile",
            [](Navigator& navigator) { spawn(navigator.pushNamed("/d")); },
            [](Navigator&, Gtk::Widget& screen) { gtk_widget_destroy(screen.gobj()); },
            {"/a", "/e"},
            0},
        WaitingHandoverCase{"RouteRemovedMeanwhile",
                            [](Navigator& navigator) { spawn(navigator.pushNamed("/d")); },
                            [](Navigator&, Gtk::Widget& screen) { Route::of(screen)->close(); },
                            {"/a"},
                            0}),
    [](const auto& info) { return std::string(info.param.name); });

// A callback made with whileMounted runs while its owner lives; afterwards a call does nothing
// and gives the empty result of its type.
TEST(WhileMountedTest, RunsOnlyWhileTheOwnerIsMounted) {
  if (!harness::init()) GTEST_SKIP() << "no display";
  auto* owner = new Gtk::Label("owner");
  const Mounted mounted = Mounted::of(*owner);
  int calls = 0;
  std::function<void(int)> plain = whileMounted(mounted, [&](int n) { calls += n; });
  auto counted = whileMounted(mounted, [&] { return ++calls; });
  auto later = whileMounted(mounted, [&] {
    ++calls;
    return Future<void>::ready();
  });
  auto answer = whileMounted(mounted, [&] {
    ++calls;
    return Future<std::optional<std::string>>::ready(std::string("yes"));
  });
  plain(2);
  EXPECT_EQ(counted(), 3);
  EXPECT_TRUE(later().isDone());
  EXPECT_EQ(runUntilComplete(answer()), std::optional<std::string>("yes"));
  EXPECT_EQ(calls, 5);

  delete owner;
  plain(2);
  EXPECT_EQ(counted(), 0);
  Future<void> done = later();
  EXPECT_TRUE(done.isDone());
  EXPECT_FALSE(done.hasError());
  EXPECT_EQ(runUntilComplete(answer()), std::nullopt);
  EXPECT_EQ(calls, 5);
}

// A hand-over now replaces a current route in the same turn, before any frame; under a page it
// waits until the page has gone, as one after the frame does.
TEST_F(NavigatorTest, AHandOverNowReplacesInTheSameTurnOrWaitsUntilTheRouteIsUncovered) {
  for (bool covered : {false, true}) {
    SCOPED_TRACE(covered ? "covered" : "current");
    while (navigator->canPop()) navigator->pop();
    settle();
    Gtk::Widget* screen = pushScreenPage();
    ASSERT_NE(screen, nullptr);
    if (covered) {
      spawn(navigator->pushNamed("/d"));
      settle();
    }
    int asked = 0;
    replaceRouteWhenCurrent(
        *screen,
        [&] {
          ++asked;
          return std::string("/b");
        },
        HandoverTime::now);
    EXPECT_EQ(asked, covered ? 0 : 1);
    if (covered) {
      EXPECT_EQ(stack(), (std::vector<std::string>{"/a", "/e", "/d"}));
      ASSERT_TRUE(navigator->pop());
      settle();
      EXPECT_EQ(asked, 1);
    }
    EXPECT_EQ(stack(), (std::vector<std::string>{"/a", "/b"}));
  }
}

TEST_F(NavigatorTest, AWidgetOutsideAnyRouteHandsNothingOver) {
  Gtk::Label loose("loose");
  bool asked = false;
  replaceRouteWhenCurrent(loose, [&] {
    asked = true;
    return std::string("/b");
  });
  runUntilComplete(nextFrame());
  EXPECT_FALSE(asked);
  EXPECT_EQ(stack(), (std::vector<std::string>{"/a"}));
}

}  // namespace
}  // namespace platform::ui
