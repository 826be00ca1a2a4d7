#pragma once

// The navigator: a stack of routes inside the window. Pages and modal dialogs are routes on the
// same stack; the top route is the current one. Routes enter and leave by fading (ease-out).
//
// A route's result completes when the route leaves the stack (pop, replacement, removal), before
// its view has faded out; a route removed without a result, or dismissed, gives none. Pushing
// returns Future<std::optional<T>>: the value passed to pop() when it was of type T.
//
// Views built by routes are owned by the navigator: a builder returns a new widget (managed or
// not); the navigator shows it and all its children (show_all; parts that must stay hidden set
// no_show_all) and destroys it when the route has left.
//
// The keyboard focus. A dialog takes it when it comes (its first control, else its surface), and
// Tab goes round inside the dialog on top. When a dialog leaves, the focus goes back to the
// control that opened it (or, rebuilt meanwhile, to the control with its automation id), in
// the route that is current then: a dialog opened from a dialog gives it back to the control
// of the dialog below, or, when that one has gone too, to where the outermost dialog came from.
// It goes back once the turn of the main loop that closed the dialog has ended, so that a dialog
// that replaces it (opened by the answer of the one that left) takes the focus from it directly
// and never through the page behind; the newcomer gives it back to the first one's opener in turn.
// Work that comes between the two (a token fetched before a clone's progress) holds the focus
// where it is with holdFocus(). A key pressed meanwhile, or a control that takes the focus, ends
// the wait at once.

#include <gtkmm/eventbox.h>
#include <gtkmm/overlay.h>

#include <any>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/async/future.h"
#include "platform/async/notifier.h"
#include "platform/ui/animation.h"
#include "platform/ui/automation.h"
#include "platform/ui/color.h"
#include "platform/ui/global_key.h"
#include "platform/ui/page_storage.h"

namespace platform::ui {

class Navigator;
class RouteView;

// RouteSettings and DialogOptions declare constructors: push() and showDialog() take them as
// default arguments, which must be no aggregates in a co_await (see platform/async/async.h).
struct RouteSettings {
  RouteSettings() = default;
  RouteSettings(std::string name, std::any arguments)
      : name(std::move(name)), arguments(std::move(arguments)) {}

  std::string name;
  std::any arguments;
};
static_assert(!std::is_aggregate_v<RouteSettings>);

// Builds a route's view. Called once, when the route is pushed.
using RouteBuilder = std::function<Gtk::Widget*(const RouteSettings& settings)>;
// Named routes, in their table order.
using RouteTable = std::vector<std::pair<std::string, RouteBuilder>>;

struct DialogOptions {
  DialogOptions() = default;

  // A click on the barrier or Escape closes the dialog with none.
  bool barrierDismissible = true;
  Color barrierColor = Color(0x8A000000);
  std::string name;
};
static_assert(!std::is_aggregate_v<DialogOptions>);

// A route result of another type than the one the pusher waits for.
class RouteResultTypeError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

class Route : public std::enable_shared_from_this<Route> {
 public:
  enum class Kind { page, dialog };

  Route(const Route&) = delete;
  Route& operator=(const Route&) = delete;
  ~Route();

  const RouteSettings& settings() const { return settings_; }
  const std::string& name() const { return settings_.name; }
  Kind kind() const { return kind_; }
  bool isDialog() const { return kind_ == Kind::dialog; }
  // On its navigator's stack.
  bool isActive() const { return active_; }
  // On the stack and topmost.
  bool isCurrent() const;
  Navigator* navigator() const { return navigator_; }
  // The view the builder made; null once it has been destroyed.
  Gtk::Widget* content() const { return content_; }
  // The navigator's holder of the content (null once destroyed).
  RouteView* view() const { return view_; }
  PageStorage& pageStorage() { return storage_; }

  // Leaves the stack with `result` (empty: none): popped when current, removed otherwise.
  void close(std::any result = {});

  // The route whose view holds `widget` (a dialog's content included), or null.
  static std::shared_ptr<Route> of(const Gtk::Widget& widget);

 private:
  friend class Navigator;
  friend class RouteView;
  using ResultSink = std::function<void(std::any)>;
  Route(Navigator* navigator, Kind kind, RouteSettings settings, ResultSink sink,
        DialogOptions dialog);
  void complete(std::any result);

  Navigator* navigator_;
  Kind kind_;
  RouteSettings settings_;
  ResultSink sink_;
  DialogOptions dialog_;
  PageStorage storage_;
  RouteView* view_ = nullptr;
  Gtk::Widget* content_ = nullptr;
  bool active_ = false;
  bool entering_ = false;
  // Routes this one replaced, whose views stay under it until it has entered.
  std::vector<std::shared_ptr<Route>> replaced_;
  bool completed_ = false;
  // A dialog's opener: the control the focus goes back to when it leaves (a weak pointer), and
  // the same by automation id, for when its widget was rebuilt while the dialog was open; and
  // the route it lies in, which must be the current one for the focus to go back there.
  struct Opener {
    Opener() = default;
    Opener(const Opener& other) { *this = other; }
    Opener& operator=(const Opener& other);
    ~Opener() { set(nullptr); }
    void set(GtkWidget* next);
    bool empty() const { return widget == nullptr && !mark; }
    GtkWidget* widget = nullptr;
    std::optional<FocusMark> mark;
    std::weak_ptr<Route> in;
  };
  Opener opener_;
  // Of a dialog opened from a dialog: the outermost dialog's opener, for when the dialog that
  // opened this one has gone.
  Opener outerOpener_;
};

using RoutePredicate = std::function<bool(const Route& route)>;

class Navigator : public Gtk::Overlay {
 public:
  struct Options {
    RouteTable routes;
    std::string initialRoute;
    // Attached while the navigator lives.
    NavigatorKey* key = nullptr;
    std::chrono::milliseconds pageTransition{300};
    std::chrono::milliseconds dialogTransition{150};
  };

  // Builds the initial route at once (without a transition). An unknown initial route throws
  // std::invalid_argument.
  explicit Navigator(Options options);
  ~Navigator() override;

  // The nearest navigator around `widget`, or null.
  static Navigator* of(const Gtk::Widget& widget);

  // Pushes the named route. An unknown name gives a future failed with std::invalid_argument.
  template <class T = std::monostate>
  Future<std::optional<T>> pushNamed(std::string name, std::any arguments = {});
  // Pushes a route built by `builder` (an anonymous page unless settings name it).
  template <class T = std::monostate>
  Future<std::optional<T>> push(RouteBuilder builder, RouteSettings settings = {});
  // Pushes the named route in place of the current one, which completes with `result`.
  template <class T = std::monostate>
  Future<std::optional<T>> pushReplacementNamed(std::string name, std::any result = {},
                                                std::any arguments = {});
  // Pushes the named route and removes the routes below it down to the first for which `keep`
  // holds (all of them when none does); the removed routes complete with none.
  template <class T = std::monostate>
  Future<std::optional<T>> pushNamedAndRemoveUntil(std::string name, RoutePredicate keep,
                                                   std::any arguments = {});
  // Shows a modal dialog route whose content `builder` makes; the content is centred over a
  // barrier and should be a DialogSurface (dialog.h) or carry its own surface.
  template <class T = std::monostate>
  Future<std::optional<T>> showDialog(std::function<Gtk::Widget*()> builder,
                                      DialogOptions options = {});

  // Pops the current route with `result`. The last route is never popped (returns false).
  bool pop(std::any result = {});
  template <class T>
  bool popWith(T result) {
    if constexpr (std::is_convertible_v<T, const char*>) {
      return pop(std::any(std::string(result)));
    } else {
      return pop(std::any(std::move(result)));
    }
  }
  // Pops routes until `predicate` holds for the current one (never the last route).
  void popUntil(const RoutePredicate& predicate);
  bool canPop() const { return routes_.size() > 1; }

  std::shared_ptr<Route> currentRoute() const;
  // The stack, bottom first.
  const std::vector<std::shared_ptr<Route>>& routes() const { return routes_; }
  // Notified after every change of the stack.
  Notifier& changes() { return changes_; }

  // While a modal popup (a menu) is open over the routes, assistive tools see none of them: the
  // popup, which lies outside them, is all there is in reach, as for the keyboard. Counted: each
  // popup that covers them uncovers them once.
  void coverForPopup(bool covered);

  // While a hold lives, a dialog that has left keeps the focus where it was (see above) for the
  // dialog that is to replace it; once the last hold has gone, the focus goes back as usual
  // unless such a dialog came. A hold may outlive its navigator.
  class FocusHold {
   public:
    FocusHold() = default;
    FocusHold(FocusHold&& other) noexcept = default;
    FocusHold& operator=(FocusHold&& other) noexcept;
    ~FocusHold() { release(); }
    void release();

   private:
    friend class Navigator;
    struct Count;
    explicit FocusHold(std::weak_ptr<Count> count);
    std::weak_ptr<Count> count_;
  };
  FocusHold holdFocus();
  // Whether a dialog that has left still waits to give the focus back, and the control it is to
  // give it to (null when none, or when that control is gone).
  bool returningFocus() const { return !returning_.empty(); }
  GtkWidget* focusReturnsTo() const;

  static RoutePredicate withName(std::string name);

 protected:
  Gtk::SizeRequestMode get_request_mode_vfunc() const override;
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const override;
  void get_preferred_width_for_height_vfunc(int height, int& minimum, int& natural) const override;
  bool on_focus(Gtk::DirectionType direction) override;
  void on_hierarchy_changed(Gtk::Widget* previousToplevel) override;

 private:
  friend class Route;
  friend class RouteView;
  // The control that lost the keyboard focus to none (made insensitive, hidden or destroyed)
  // while the focus was in a route: the opener of a dialog shown before the focus is anywhere.
  struct LostFocus {
    std::weak_ptr<Route> route;
    GtkWidget* widget = nullptr;  // weak pointer
    std::optional<FocusMark> mark;
  };
  void forgetLostFocus();
  void focusChanging(GtkWidget* next);
  // The dialog's opener, from the focus as the dialog comes.
  void recordOpener(Route& dialog, GtkWidget* focus);
  // A dialog without a control that takes the focus (yet) holds it on its surface, which
  // assistive tools read as the dialog by its name; Tab goes on to its controls once it has some.
  void holdFocusOnDialog(RouteView& view);
  void releaseHeldFocus();
  using ResultSink = Route::ResultSink;

  template <class T>
  static ResultSink sinkFor(Promise<std::optional<T>> promise);
  const RouteBuilder* findBuilder(const std::string& name) const;

  // The non-template core. Each throws std::invalid_argument for an unknown name.
  void pushNamedRoute(std::string name, std::any arguments, ResultSink sink);
  static Gtk::Widget* buildView(const RouteBuilder& builder, const RouteSettings& settings);
  void pushRoute(std::shared_ptr<Route> route, Gtk::Widget* content,
                 std::vector<std::shared_ptr<Route>> disposeAfterEnter, bool animate);
  void replaceNamedRoute(std::string name, std::any arguments, ResultSink sink, std::any result);
  void pushNamedRemoveUntil(std::string name, std::any arguments, ResultSink sink,
                            RoutePredicate keep);
  void pushDialogRoute(std::function<Gtk::Widget*()> builder, DialogOptions options,
                       ResultSink sink);
  void removeRoute(std::shared_ptr<Route> route, bool animate);
  // Ends the entrance of `route`: the views of the routes it replaced go.
  void endEntrance(const std::shared_ptr<Route>& route);
  void destroyView(std::shared_ptr<Route> route);
  void updateVisibility();
  // The focus back from the dialog `route` that has left, after this turn (see above).
  void returnFocusLater(const std::shared_ptr<Route>& route);
  void scheduleFocusReturn();
  void returnFocus();
  // The opener of the dialogs waiting to give the focus back that lies in a route on the stack,
  // the newest dialog's first; null when there is none.
  const Route::Opener* returningOpener() const;
  void forgetReturningFocus();
  std::chrono::milliseconds transitionOf(const Route& route) const;
  // The route views assistive tools see, bottom first, and the announcement of their changes.
  std::vector<GtkWidget*> exposedViews() const;
  void updateAccessibleChildren();

  Options options_;
  LostFocus lost_;
  GtkWidget* heldSurface_ = nullptr;  // weak pointer: the dialog surface holding the focus
  GtkWindow* window_ = nullptr;        // weak pointer: the window whose focus is followed
  gulong focusHandler_ = 0;
  gulong keyHandler_ = 0;
  // The dialogs that have left and wait to give the focus back, oldest first; the idle turn
  // that gives it back; the holds that keep it.
  std::vector<std::shared_ptr<Route>> returning_;
  guint returnSource_ = 0;
  std::shared_ptr<FocusHold::Count> holds_;
  std::vector<std::shared_ptr<Route>> routes_;
  // Routes that left the stack while their views fade out or wait for the route above to enter.
  std::vector<std::shared_ptr<Route>> leaving_;
  Notifier changes_;
  std::vector<GtkWidget*> exposed_;
  int popups_ = 0;
};

// The widget that holds one route's view on the navigator's overlay: a page's content, or a
// dialog's barrier and centred content. Blocks input while its route leaves.
class RouteView : public Gtk::EventBox {
 public:
  RouteView(std::shared_ptr<Route> route, Gtk::Widget& content);
  ~RouteView() override;

  std::shared_ptr<Route> route() const { return route_.lock(); }
  WidgetAnimation& animation() { return animation_; }
  // The dialog's barrier (null for a page).
  Gtk::Widget* barrier() const { return barrier_; }
  // The dialog's surface (null for a page, or a dialog's content without one).
  GtkWidget* surface() const { return surface_; }
  // The route view that holds `widget`, or null.
  static RouteView* holding(GtkWidget* widget);

  // A dialog keeps this far from the window's left and right edges, and from its top and bottom.
  static constexpr int kDialogSideMargin = 40;
  static constexpr int kDialogEndMargin = 24;

 protected:
  bool on_key_press_event(GdkEventKey* event) override;
  // Without opacity (the frame a route is pushed in, before its fade has begun) it draws nothing:
  // its content's first paint comes with the first frame that shows it.
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  // The dialog's box over the barrier: its natural width (a DialogSurface's own), at most the
  // window's less the side margins; its height at that width, at most the window's less the end
  // margins.
  bool placeDialog(Gtk::Widget& content, Gdk::Rectangle& place);

  std::weak_ptr<Route> route_;
  WidgetAnimation animation_;
  Gtk::Widget* barrier_ = nullptr;
  GtkWidget* surface_ = nullptr;  // the dialog's surface, owned by the content
  // The dialog's top within the barrier (-1: not placed yet), and the barrier's box it was
  // placed in.
  int dialogTop_ = -1;
  Gdk::Rectangle placedIn_;
};

// ---- templates ----

template <class T>
Navigator::ResultSink Navigator::sinkFor(Promise<std::optional<T>> promise) {
  return [promise](std::any result) {
    if (!result.has_value()) {
      promise.resolve(std::nullopt);
    } else if constexpr (std::is_same_v<T, std::monostate>) {
      promise.resolve(std::monostate{});
    } else if (T* value = std::any_cast<T>(&result)) {
      promise.resolve(std::move(*value));
    } else {
      promise.reject(std::make_exception_ptr(
          RouteResultTypeError(std::string("route result of type ") + result.type().name())));
    }
  };
}

template <class T>
Future<std::optional<T>> Navigator::pushNamed(std::string name, std::any arguments) {
  Promise<std::optional<T>> promise;
  try {
    pushNamedRoute(std::move(name), std::move(arguments), sinkFor<T>(promise));
  } catch (...) {
    promise.reject(std::current_exception());
  }
  return promise.future();
}

template <class T>
Future<std::optional<T>> Navigator::push(RouteBuilder builder, RouteSettings settings) {
  Promise<std::optional<T>> promise;
  try {
    auto route = std::shared_ptr<Route>(
        new Route(this, Route::Kind::page, std::move(settings), sinkFor<T>(promise), {}));
    Gtk::Widget* content = buildView(builder, route->settings());
    pushRoute(route, content, {}, true);
    changes_.notifyListeners();
  } catch (...) {
    promise.reject(std::current_exception());
  }
  return promise.future();
}

template <class T>
Future<std::optional<T>> Navigator::pushReplacementNamed(std::string name, std::any result,
                                                         std::any arguments) {
  Promise<std::optional<T>> promise;
  try {
    replaceNamedRoute(std::move(name), std::move(arguments), sinkFor<T>(promise),
                      std::move(result));
  } catch (...) {
    promise.reject(std::current_exception());
  }
  return promise.future();
}

template <class T>
Future<std::optional<T>> Navigator::pushNamedAndRemoveUntil(std::string name, RoutePredicate keep,
                                                            std::any arguments) {
  Promise<std::optional<T>> promise;
  try {
    pushNamedRemoveUntil(std::move(name), std::move(arguments), sinkFor<T>(promise),
                         std::move(keep));
  } catch (...) {
    promise.reject(std::current_exception());
  }
  return promise.future();
}

template <class T>
Future<std::optional<T>> Navigator::showDialog(std::function<Gtk::Widget*()> builder,
                                               DialogOptions options) {
  Promise<std::optional<T>> promise;
  try {
    pushDialogRoute(std::move(builder), std::move(options), sinkFor<T>(promise));
  } catch (...) {
    promise.reject(std::current_exception());
  }
  return promise.future();
}

}  // namespace platform::ui
