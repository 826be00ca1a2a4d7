#include "platform/ui/navigator.h"

#include <gtk/gtk.h>
#include <gtkmm/box.h>
#include <gtkmm/window.h>

#include <algorithm>

#include "platform/ui/accessible_types.h"

namespace platform::ui {
namespace {

// The translucent layer under a dialog. A click on it dismisses a dismissible dialog.
class DialogBarrier : public Gtk::EventBox {
 public:
  DialogBarrier(Color color, std::function<void()> onTap)
      : color_(color), onTap_(std::move(onTap)) {
    set_visible_window(false);
    set_above_child(false);
    add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK);
    set_hexpand(true);
    set_vexpand(true);
  }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    setSourceColor(cr, color_);
    cr->paint();
    return Gtk::EventBox::on_draw(cr);
  }
  bool on_button_press_event(GdkEventButton* event) override {
    pressed_ = event->button == GDK_BUTTON_PRIMARY;
    return true;
  }
  bool on_button_release_event(GdkEventButton* event) override {
    if (pressed_ && event->button == GDK_BUTTON_PRIMARY && onTap_) {
      pressed_ = false;
      onTap_();
    }
    return true;
  }

 private:
  Color color_;
  std::function<void()> onTap_;
  bool pressed_ = false;
};

}  // namespace

// ---- Route ----

Route::Route(Navigator* navigator, Kind kind, RouteSettings settings, ResultSink sink,
             DialogOptions dialog)
    : navigator_(navigator),
      kind_(kind),
      settings_(std::move(settings)),
      sink_(std::move(sink)),
      dialog_(std::move(dialog)) {}

Route::~Route() = default;

Route::Opener& Route::Opener::operator=(const Opener& other) {
  if (this != &other) {
    set(other.widget);
    mark = other.mark;
    in = other.in;
  }
  return *this;
}

void Route::Opener::set(GtkWidget* next) {
  if (widget) g_object_remove_weak_pointer(G_OBJECT(widget), (gpointer*)&widget);
  widget = next;
  if (widget) g_object_add_weak_pointer(G_OBJECT(widget), (gpointer*)&widget);
}

bool Route::isCurrent() const {
  return active_ && navigator_ && !navigator_->routes_.empty() &&
         navigator_->routes_.back().get() == this;
}

void Route::close(std::any result) {
  if (!active_ || !navigator_) return;
  if (isCurrent()) {
    if (navigator_->pop(std::move(result))) return;
    return;  // the last route stays
  }
  std::shared_ptr<Route> self = shared_from_this();
  navigator_->removeRoute(self, false);
  complete(std::move(result));
  navigator_->changes_.notifyListeners();
}

void Route::complete(std::any result) {
  if (completed_) return;
  completed_ = true;
  ResultSink sink = std::move(sink_);
  sink_ = nullptr;
  if (sink) sink(std::move(result));
}

std::shared_ptr<Route> Route::of(const Gtk::Widget& widget) {
  for (const Gtk::Widget* w = &widget; w; w = w->get_parent()) {
    if (const auto* view = dynamic_cast<const RouteView*>(w)) return view->route();
  }
  return nullptr;
}

// ---- RouteView ----

RouteView::RouteView(std::shared_ptr<Route> route, Gtk::Widget& content) : route_(route) {
  set_visible_window(false);
  set_halign(Gtk::ALIGN_FILL);
  set_valign(Gtk::ALIGN_FILL);
  set_hexpand(true);
  set_vexpand(true);
  route->view_ = this;
  route->content_ = &content;
  g_signal_connect_data(
      content.gobj(), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        auto* weak = static_cast<std::weak_ptr<Route>*>(data);
        if (auto route = weak->lock()) route->content_ = nullptr;
      }),
      new std::weak_ptr<Route>(route),
      [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<Route>*>(data); },
      GConnectFlags(0));
  if (!route->isDialog()) {
    add(content);
    return;
  }
  surface_ = accessibility::dialogIn(content.gobj());
  auto* layer = Gtk::manage(new Gtk::Overlay());
  std::weak_ptr<Route> weak = route;
  auto* barrier = Gtk::manage(new DialogBarrier(route->dialog_.barrierColor, [weak] {
    auto route = weak.lock();
    if (route && route->dialog_.barrierDismissible && route->isCurrent()) route->close();
  }));
  barrier_ = barrier;
  layer->add(*barrier);
  layer->add_overlay(content);
  layer->signal_get_child_position().connect(
      [this](Gtk::Widget* child, Gdk::Rectangle& place) { return placeDialog(*child, place); },
      false);
  add(*layer);
}

bool RouteView::placeDialog(Gtk::Widget& content, Gdk::Rectangle& place) {
  const Gtk::Allocation area = barrier_->get_allocation();
  int minimum = 0, natural = 0;
  content.get_preferred_width(minimum, natural);
  const int width = std::max(minimum, std::min(natural, area.get_width() - 2 * kDialogSideMargin));
  content.get_preferred_height_for_width(width, minimum, natural);
  const int height =
      std::max(minimum, std::min(natural, area.get_height() - 2 * kDialogEndMargin));
  // Centred when first placed and after the window's size changed; while only the content
  // changes, its top stays where it is (a field at the top does not jump with every keystroke),
  // and it moves up only as far as it must to stay inside the window.
  if (dialogTop_ < 0 || area.get_width() != placedIn_.get_width() ||
      area.get_height() != placedIn_.get_height()) {
    dialogTop_ = std::max(0, (area.get_height() - height) / 2);
    placedIn_ = area;
  } else if (dialogTop_ + height > area.get_height() - kDialogEndMargin) {
    dialogTop_ = std::max(std::min(kDialogEndMargin, dialogTop_),
                          area.get_height() - kDialogEndMargin - height);
  }
  place.set_x(area.get_x() + (area.get_width() - width) / 2);
  place.set_y(area.get_y() + dialogTop_);
  place.set_width(width);
  place.set_height(height);
  return true;
}

RouteView::~RouteView() {
  animation_.stop();
  if (auto route = route_.lock()) {
    if (route->view_ == this) route->view_ = nullptr;
  }
}

bool RouteView::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  if (get_opacity() == 0) return true;
  return Gtk::EventBox::on_draw(cr);
}

RouteView* RouteView::holding(GtkWidget* widget) {
  for (GtkWidget* w = widget; w != nullptr; w = gtk_widget_get_parent(w)) {
    if (auto* view = dynamic_cast<RouteView*>(Glib::ObjectBase::_get_current_wrapper(G_OBJECT(w)))) {
      return view;
    }
  }
  return nullptr;
}

bool RouteView::on_key_press_event(GdkEventKey* event) {
  if (Gtk::EventBox::on_key_press_event(event)) return true;
  auto route = route_.lock();
  if (!route || !route->isDialog()) return false;
  if (event->keyval == GDK_KEY_Escape) {
    if (route->dialog_.barrierDismissible && route->isCurrent()) route->close();
    return true;  // a modal dialog keeps Escape from the views below
  }
  return false;
}

// ---- Navigator ----

struct Navigator::FocusHold::Count {
  Navigator* navigator = nullptr;
  int holds = 0;
};

Navigator::FocusHold::FocusHold(std::weak_ptr<Count> count) : count_(std::move(count)) {
  if (std::shared_ptr<Count> counted = count_.lock()) ++counted->holds;
}

Navigator::FocusHold& Navigator::FocusHold::operator=(FocusHold&& other) noexcept {
  if (this != &other) {
    release();
    count_ = std::move(other.count_);
    other.count_.reset();
  }
  return *this;
}

void Navigator::FocusHold::release() {
  std::shared_ptr<Count> counted = count_.lock();
  count_.reset();
  if (!counted || --counted->holds > 0 || !counted->navigator) return;
  counted->navigator->scheduleFocusReturn();
}

Navigator::FocusHold Navigator::holdFocus() { return FocusHold(holds_); }

Navigator::Navigator(Options options)
    : options_(std::move(options)), holds_(std::make_shared<FocusHold::Count>()) {
  holds_->navigator = this;
  set_hexpand(true);
  set_vexpand(true);
  accessibility::setExposedChildren(GTK_WIDGET(gobj()), [this] { return exposedViews(); });
  const RouteBuilder* builder = findBuilder(options_.initialRoute);
  if (!builder) throw std::invalid_argument("no route named \"" + options_.initialRoute + "\"");
  auto route = std::shared_ptr<Route>(
      new Route(this, Route::Kind::page, RouteSettings{options_.initialRoute, {}}, nullptr, {}));
  if (options_.key) options_.key->attach(this);
  try {
    pushRoute(route, buildView(*builder, route->settings()), {}, false);
  } catch (...) {
    if (options_.key) options_.key->detach(this);
    throw;
  }
}

Navigator::~Navigator() {
  if (window_) {
    g_signal_handler_disconnect(window_, focusHandler_);
    g_signal_handler_disconnect(window_, keyHandler_);
    g_object_remove_weak_pointer(G_OBJECT(window_), (gpointer*)&window_);
    window_ = nullptr;
  }
  holds_->navigator = nullptr;
  forgetReturningFocus();
  forgetLostFocus();
  releaseHeldFocus();
  if (gobj()) accessibility::setExposedChildren(GTK_WIDGET(gobj()), nullptr);
  if (options_.key) options_.key->detach(this);
  // Routes still on the stack complete with none; their views go with the navigator.
  std::vector<std::shared_ptr<Route>> routes = std::move(routes_);
  routes_.clear();
  std::vector<std::shared_ptr<Route>> leaving = std::move(leaving_);
  leaving_.clear();
  for (auto& route : leaving) {
    if (route->view_) route->view_->animation().stop();
  }
  for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
    (*it)->active_ = false;
    if ((*it)->view_) (*it)->view_->animation().stop();
    (*it)->navigator_ = nullptr;
    (*it)->complete({});
  }
  for (auto& route : leaving) route->navigator_ = nullptr;
}

Navigator* Navigator::of(const Gtk::Widget& widget) {
  for (const Gtk::Widget* w = &widget; w; w = w->get_parent()) {
    if (const auto* navigator = dynamic_cast<const Navigator*>(w)) {
      return const_cast<Navigator*>(navigator);
    }
  }
  return nullptr;
}

RoutePredicate Navigator::withName(std::string name) {
  return [name = std::move(name)](const Route& route) { return route.name() == name; };
}

std::shared_ptr<Route> Navigator::currentRoute() const {
  return routes_.empty() ? nullptr : routes_.back();
}

const RouteBuilder* Navigator::findBuilder(const std::string& name) const {
  for (const auto& [routeName, builder] : options_.routes) {
    if (routeName == name) return &builder;
  }
  return nullptr;
}

std::chrono::milliseconds Navigator::transitionOf(const Route& route) const {
  return route.isDialog() ? options_.dialogTransition : options_.pageTransition;
}

Gtk::Widget* Navigator::buildView(const RouteBuilder& builder, const RouteSettings& settings) {
  Gtk::Widget* content = builder(settings);
  if (!content) throw std::logic_error("route builder made no view for \"" + settings.name + "\"");
  return Gtk::manage(content);
}

void Navigator::pushRoute(std::shared_ptr<Route> route, Gtk::Widget* content,
                          std::vector<std::shared_ptr<Route>> disposeAfterEnter, bool animate) {
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  if (route->isDialog() && window) recordOpener(*route, gtk_window_get_focus(window->gobj()));

  auto* view = Gtk::manage(new RouteView(route, *content));
  route->active_ = true;
  route->entering_ = true;
  routes_.push_back(route);
  add_overlay(*view);
  view->show_all();
  updateVisibility();

  GtkWidget* focus = window ? gtk_window_get_focus(window->gobj()) : nullptr;
  const bool inside = focus && gtk_widget_is_ancestor(focus, GTK_WIDGET(view->gobj()));
  if (route->isDialog()) {
    // The dialog takes the focus: its first control, unless a control of it took the focus as
    // it was shown (a field that focuses itself); the dialog itself when it has none.
    if (!inside && !view->child_focus(Gtk::DIR_TAB_FORWARD)) holdFocusOnDialog(*view);
  } else if (window && animate && !inside) {
    // A page that comes takes the focus from the page it covers, or from nowhere, at once.
    view->child_focus(Gtk::DIR_TAB_FORWARD);
  }

  route->replaced_ = std::move(disposeAfterEnter);
  std::weak_ptr<Route> weak = route;
  auto onDone = [this, weak] {
    if (auto route = weak.lock()) {
      endEntrance(route);
      if (route->view_) route->view_->set_opacity(1.0);
    }
    updateVisibility();
  };
  view->set_opacity(animate ? 0.0 : 1.0);
  view->animation().start(
      *view, 0.0, 1.0, animate ? transitionOf(*route) : std::chrono::milliseconds(0),
      curves::easeOut, [view](double value) { view->set_opacity(value); }, std::move(onDone));
  queue_resize();
}

void Navigator::pushNamedRoute(std::string name, std::any arguments, ResultSink sink) {
  const RouteBuilder* builder = findBuilder(name);
  if (!builder) throw std::invalid_argument("no route named \"" + name + "\"");
  auto route = std::shared_ptr<Route>(
      new Route(this, Route::Kind::page, RouteSettings{std::move(name), std::move(arguments)},
                std::move(sink), {}));
  pushRoute(route, buildView(*builder, route->settings()), {}, true);
  changes_.notifyListeners();
}

void Navigator::replaceNamedRoute(std::string name, std::any arguments, ResultSink sink,
                                  std::any result) {
  const RouteBuilder* builder = findBuilder(name);
  if (!builder) throw std::invalid_argument("no route named \"" + name + "\"");
  std::shared_ptr<Route> old = currentRoute();
  auto route = std::shared_ptr<Route>(
      new Route(this, Route::Kind::page, RouteSettings{std::move(name), std::move(arguments)},
                std::move(sink), {}));
  // Built before the stack changes, so that a failing builder leaves it as it was.
  Gtk::Widget* content = buildView(*builder, route->settings());
  std::vector<std::shared_ptr<Route>> dispose;
  if (old) {
    // The old view stays under the new one until that has faded in.
    routes_.pop_back();
    old->active_ = false;
    leaving_.push_back(old);
    dispose.push_back(old);
  }
  pushRoute(route, content, std::move(dispose), true);
  if (old) old->complete(std::move(result));
  changes_.notifyListeners();
}

void Navigator::pushNamedRemoveUntil(std::string name, std::any arguments, ResultSink sink,
                                     RoutePredicate keep) {
  const RouteBuilder* builder = findBuilder(name);
  if (!builder) throw std::invalid_argument("no route named \"" + name + "\"");
  auto route = std::shared_ptr<Route>(
      new Route(this, Route::Kind::page, RouteSettings{std::move(name), std::move(arguments)},
                std::move(sink), {}));
  Gtk::Widget* content = buildView(*builder, route->settings());
  std::vector<std::shared_ptr<Route>> removed;
  while (!routes_.empty() && !(keep && keep(*routes_.back()))) {
    removed.push_back(routes_.back());
    routes_.pop_back();
    removed.back()->active_ = false;
  }
  std::vector<std::shared_ptr<Route>> dispose;
  for (std::size_t i = 0; i < removed.size(); ++i) {
    if (i == 0) {
      leaving_.push_back(removed[i]);  // the old top stays until the new route has entered
      dispose.push_back(removed[i]);
    } else {
      destroyView(removed[i]);
    }
  }
  pushRoute(route, content, std::move(dispose), true);
  for (auto& old : removed) old->complete({});
  changes_.notifyListeners();
}

void Navigator::pushDialogRoute(std::function<Gtk::Widget*()> builder, DialogOptions options,
                                ResultSink sink) {
  std::string name = options.name;
  auto route = std::shared_ptr<Route>(new Route(this, Route::Kind::dialog,
                                                RouteSettings{std::move(name), {}}, std::move(sink),
                                                std::move(options)));
  Gtk::Widget* content = builder ? builder() : nullptr;
  if (!content) throw std::logic_error("dialog builder made no view");
  pushRoute(route, Gtk::manage(content), {}, true);
  changes_.notifyListeners();
}

bool Navigator::pop(std::any result) {
  if (routes_.size() <= 1) return false;
  std::shared_ptr<Route> route = routes_.back();
  removeRoute(route, true);
  route->complete(std::move(result));
  changes_.notifyListeners();
  return true;
}

void Navigator::popUntil(const RoutePredicate& predicate) {
  bool first = true;
  std::vector<std::shared_ptr<Route>> popped;
  while (routes_.size() > 1 && !predicate(*routes_.back())) {
    popped.push_back(routes_.back());
    removeRoute(routes_.back(), first);
    first = false;
  }
  for (auto& route : popped) route->complete({});
  if (!popped.empty()) changes_.notifyListeners();
}

void Navigator::removeRoute(std::shared_ptr<Route> route, bool animate) {
  auto it = std::find(routes_.begin(), routes_.end(), route);
  if (it == routes_.end()) return;
  const bool wasTop = std::next(it) == routes_.end();
  routes_.erase(it);
  route->active_ = false;
  // Leaving before it has fully entered: what it replaced goes now, not when the entrance ends.
  endEntrance(route);
  RouteView* view = route->view_;
  if (!view) return;
  leaving_.push_back(route);
  updateVisibility();
  if (route->isDialog()) returnFocusLater(route);
  if (!animate || !wasTop || !view->get_visible()) {
    destroyView(route);
    return;
  }
  view->set_above_child(true);  // no input while it fades out
  std::weak_ptr<Route> weak = route;
  view->animation().start(
      *view, view->get_opacity(), 0.0, transitionOf(*route), curves::easeOut,
      [view](double value) { view->set_opacity(value); },
      [this, weak] {
        if (auto route = weak.lock()) destroyView(route);
      });
}

void Navigator::endEntrance(const std::shared_ptr<Route>& route) {
  route->entering_ = false;
  std::vector<std::shared_ptr<Route>> replaced = std::move(route->replaced_);
  route->replaced_.clear();
  for (const auto& old : replaced) destroyView(old);
}

void Navigator::destroyView(std::shared_ptr<Route> route) {
  std::shared_ptr<Route> keep = route;
  endEntrance(keep);
  leaving_.erase(std::remove(leaving_.begin(), leaving_.end(), keep), leaving_.end());
  if (RouteView* view = keep->view_) {
    view->animation().stop();
    keep->view_ = nullptr;
    updateAccessibleChildren();  // while the view is still there to be named as gone
    gtk_widget_destroy(GTK_WIDGET(view->gobj()));
  }
  queue_resize();
}

void Navigator::recordOpener(Route& dialog, GtkWidget* focus) {
  RouteView* from = focus ? RouteView::holding(focus) : nullptr;
  std::shared_ptr<Route> fromRoute = from ? from->route() : nullptr;
  // Right after a dialog has left, with the focus still in it (or nowhere): this one replaces it
  // and gives the focus back where that one would have.
  if (!returning_.empty()) {
    const Route::Opener* replaced =
        !fromRoute || !fromRoute->isActive() ? returningOpener() : nullptr;
    if (replaced) dialog.opener_ = *replaced;
    forgetReturningFocus();  // which may take the route `replaced` lies in along
    if (replaced) {
      std::shared_ptr<Route> in = dialog.opener_.in.lock();
      if (in && in->isDialog()) {
        dialog.outerOpener_ = in->outerOpener_.empty() ? in->opener_ : in->outerOpener_;
      }
      return;
    }
  }
  // Nowhere (the opener went insensitive, or was rebuilt): where it was last, in a route that is
  // still there.
  GtkWidget* lostWidget = nullptr;
  std::optional<FocusMark> lostMark;
  if (!focus) {
    std::shared_ptr<Route> lostIn = lost_.route.lock();
    if (lostIn && lostIn->isActive()) {
      fromRoute = lostIn;
      lostWidget = lost_.widget;
      lostMark = lost_.mark;
    }
  }
  if (!fromRoute || !fromRoute->isActive()) return;
  if (focus) {
    dialog.opener_.set(focus);
    dialog.opener_.mark = markFocus(*from);
  } else {
    dialog.opener_.set(lostWidget);
    dialog.opener_.mark = std::move(lostMark);
  }
  dialog.opener_.in = fromRoute;
  // Opened from a dialog: where the outermost one gives the focus back, should this one's opener
  // go with its dialog.
  if (fromRoute->isDialog()) {
    dialog.outerOpener_ =
        fromRoute->outerOpener_.empty() ? fromRoute->opener_ : fromRoute->outerOpener_;
  }
}

void Navigator::forgetLostFocus() {
  if (lost_.widget) g_object_remove_weak_pointer(G_OBJECT(lost_.widget), (gpointer*)&lost_.widget);
  lost_ = LostFocus{};
}

void Navigator::focusChanging(GtkWidget* next) {
  if (heldSurface_ && next != heldSurface_) releaseHeldFocus();
  if (next != nullptr) {
    forgetLostFocus();
    // A control on the stack (or outside the routes) takes the focus: nothing is to come back.
    RouteView* view = returning_.empty() ? nullptr : RouteView::holding(next);
    std::shared_ptr<Route> in = view ? view->route() : nullptr;
    if (!returning_.empty() && (!in || in->isActive())) forgetReturningFocus();
    return;
  }
  GtkWidget* old = window_ ? gtk_window_get_focus(window_) : nullptr;
  RouteView* view = old && gtk_widget_is_ancestor(old, GTK_WIDGET(gobj())) ? RouteView::holding(old)
                                                                          : nullptr;
  if (!view) return;
  forgetLostFocus();
  lost_.route = view->route();
  lost_.widget = old;
  g_object_add_weak_pointer(G_OBJECT(old), (gpointer*)&lost_.widget);
  lost_.mark = markFocus(*view);
}

void Navigator::holdFocusOnDialog(RouteView& view) {
  GtkWidget* target = view.surface() ? view.surface() : GTK_WIDGET(view.gobj());
  releaseHeldFocus();
  heldSurface_ = target;
  g_object_add_weak_pointer(G_OBJECT(target), (gpointer*)&heldSurface_);
  gtk_widget_set_can_focus(target, TRUE);
  gtk_widget_grab_focus(target);
}

void Navigator::releaseHeldFocus() {
  if (!heldSurface_) return;
  GtkWidget* held = heldSurface_;
  g_object_remove_weak_pointer(G_OBJECT(held), (gpointer*)&heldSurface_);
  heldSurface_ = nullptr;
  // No longer a stop of Tab: GTK would make a focusable container a leaf of the focus chain.
  gtk_widget_set_can_focus(held, FALSE);
}

void Navigator::on_hierarchy_changed(Gtk::Widget* previousToplevel) {
  Gtk::Overlay::on_hierarchy_changed(previousToplevel);
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(gobj()));
  GtkWindow* window = GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
  if (window == window_) return;
  if (window_) {
    g_signal_handler_disconnect(window_, focusHandler_);
    g_signal_handler_disconnect(window_, keyHandler_);
    g_object_remove_weak_pointer(G_OBJECT(window_), (gpointer*)&window_);
  }
  window_ = window;
  focusHandler_ = 0;
  keyHandler_ = 0;
  if (!window_) return;
  g_object_add_weak_pointer(G_OBJECT(window_), (gpointer*)&window_);
  // Before GTK moves the focus: the widget that loses it is still the window's focus.
  focusHandler_ = g_signal_connect(
      window_, "set-focus", G_CALLBACK(+[](GtkWindow*, GtkWidget* next, gpointer self) {
        static_cast<Navigator*>(self)->focusChanging(next);
      }),
      this);
  // Before the window hands a key to its focus: a focus that waits to come back comes first.
  keyHandler_ = g_signal_connect(
      window_, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey*, gpointer self) {
        auto* navigator = static_cast<Navigator*>(self);
        if (navigator->returningFocus()) navigator->returnFocus();
        return FALSE;
      }),
      this);
}

void Navigator::returnFocusLater(const std::shared_ptr<Route>& route) {
  returning_.push_back(route);
  scheduleFocusReturn();
}

void Navigator::scheduleFocusReturn() {
  if (returning_.empty() || holds_->holds > 0 || returnSource_ != 0) return;
  // Before the frame that shows the dialog leave: its focus ring is drawn where the focus went.
  returnSource_ = g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      [](gpointer self) {
        auto* navigator = static_cast<Navigator*>(self);
        navigator->returnSource_ = 0;
        // A hold taken in the turn that closed the dialog (by its answer) waits; its release
        // schedules the return again.
        if (navigator->holds_->holds == 0) navigator->returnFocus();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void Navigator::forgetReturningFocus() {
  returning_.clear();
  if (returnSource_ != 0) g_source_remove(returnSource_);
  returnSource_ = 0;
}

const Route::Opener* Navigator::returningOpener() const {
  for (auto it = returning_.rbegin(); it != returning_.rend(); ++it) {
    for (const Route::Opener* opener : {&(*it)->opener_, &(*it)->outerOpener_}) {
      std::shared_ptr<Route> in = opener->in.lock();
      if (in && in->isActive() && !opener->empty()) return opener;
    }
  }
  return nullptr;
}

GtkWidget* Navigator::focusReturnsTo() const {
  const Route::Opener* opener = returningOpener();
  return opener ? opener->widget : nullptr;
}

void Navigator::returnFocus() {
  std::vector<std::shared_ptr<Route>> left = std::move(returning_);
  forgetReturningFocus();
  auto top = currentRoute();
  if (left.empty() || !top || !top->view_) return;
  GtkWidget* topView = GTK_WIDGET(top->view_->gobj());
  for (auto it = left.rbegin(); it != left.rend(); ++it) {
    for (const Route::Opener* opener : {&(*it)->opener_, &(*it)->outerOpener_}) {
      if (opener->in.lock() != top) continue;
      GtkWidget* focus = opener->widget;
      if (focus && gtk_widget_is_ancestor(focus, topView) && gtk_widget_get_visible(focus) &&
          gtk_widget_is_sensitive(focus) && gtk_widget_get_can_focus(focus)) {
        gtk_widget_grab_focus(focus);
        return;
      }
      // Rebuilt while the dialog was open: the control with the same automation id takes it, or,
      // when it is gone, the first control of the place around it.
      if (opener->mark && platform::ui::restoreFocus(*top->view_, *opener->mark)) return;
    }
  }
  // The widget that had the focus is gone (rebuilt meanwhile): the focus must not stay in a
  // route that has left, so it goes to the first widget of the current route that takes it.
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  if (!window) return;
  if (GtkWidget* now = gtk_window_get_focus(window->gobj())) {
    RouteView* view = RouteView::holding(now);
    std::shared_ptr<Route> in = view ? view->route() : nullptr;
    if (!view || (in && in->isActive())) return;
  }
  if (!top->view_->child_focus(Gtk::DIR_TAB_FORWARD)) gtk_window_set_focus(window->gobj(), nullptr);
}

void Navigator::updateVisibility() {
  // From the top down every route is shown until the first page that has fully entered; the
  // routes below it are hidden (kept, but neither drawn nor animated).
  bool covered = false;
  for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
    RouteView* view = (*it)->view_;
    if (!view) continue;
    view->set_visible(!covered);
    if (!(*it)->isDialog() && !(*it)->entering_) covered = true;
  }
  updateAccessibleChildren();
}

void Navigator::coverForPopup(bool covered) {
  popups_ = std::max(0, popups_ + (covered ? 1 : -1));
  updateAccessibleChildren();
}

std::vector<GtkWidget*> Navigator::exposedViews() const {
  if (popups_ > 0) return {};
  size_t from = 0;
  for (size_t i = 0; i < routes_.size(); ++i) {
    if (routes_[i]->isDialog()) from = i;
  }
  std::vector<GtkWidget*> views;
  for (size_t i = from; i < routes_.size(); ++i) {
    if (routes_[i]->view_) views.push_back(GTK_WIDGET(routes_[i]->view_->gobj()));
  }
  return views;
}

void Navigator::updateAccessibleChildren() {
  std::vector<GtkWidget*> now = exposedViews();
  accessibility::exposedChildrenChanged(GTK_WIDGET(gobj()), exposed_, now);
  exposed_ = std::move(now);
}

bool Navigator::on_focus(Gtk::DirectionType direction) {
  // Keyboard focus stays inside the current route: a modal dialog keeps it from the pages below.
  auto top = currentRoute();
  if (!top || !top->view_) return false;
  // A dialog that holds the focus on its surface hands it on to its controls, if it has some now.
  GtkWidget* held = heldSurface_ && gtk_widget_is_focus(heldSurface_) ? heldSurface_ : nullptr;
  if (held) gtk_widget_set_can_focus(held, FALSE);
  if (top->view_->child_focus(direction)) return true;
  if (held) gtk_widget_set_can_focus(held, TRUE);
  if (!top->isDialog() || (direction != Gtk::DIR_TAB_FORWARD && direction != Gtk::DIR_TAB_BACKWARD)) {
    return false;  // a page's last control hands the focus on to the window, which starts over
  }
  if (held) return true;  // nothing to go to: it stays on the dialog
  // Past a dialog's last (or before its first) control, Tab goes round to its first (last) one:
  // the focus never leaves a dialog that is open.
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  if (!window) return false;
  gtk_window_set_focus(window->gobj(), nullptr);
  if (top->view_->child_focus(direction)) return true;
  holdFocusOnDialog(*top->view_);
  return true;
}

Gtk::SizeRequestMode Navigator::get_request_mode_vfunc() const {
  return Gtk::SIZE_REQUEST_HEIGHT_FOR_WIDTH;
}

namespace {

template <class Measure>
void measurePages(const std::vector<std::shared_ptr<Route>>& routes, int& minimum, int& natural,
                  Measure measure) {
  minimum = natural = 0;
  for (const auto& route : routes) {
    if (route->isDialog() || !route->view() || !route->view()->get_visible()) continue;
    int min = 0, nat = 0;
    measure(*route->view(), min, nat);
    minimum = std::max(minimum, min);
    natural = std::max(natural, nat);
  }
}

}  // namespace

void Navigator::get_preferred_width_vfunc(int& minimum, int& natural) const {
  measurePages(routes_, minimum, natural,
               [](RouteView& view, int& min, int& nat) { view.get_preferred_width(min, nat); });
}

void Navigator::get_preferred_height_vfunc(int& minimum, int& natural) const {
  measurePages(routes_, minimum, natural,
               [](RouteView& view, int& min, int& nat) { view.get_preferred_height(min, nat); });
}

void Navigator::get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const {
  measurePages(routes_, minimum, natural, [width](RouteView& view, int& min, int& nat) {
    view.get_preferred_height_for_width(width, min, nat);
  });
}

void Navigator::get_preferred_width_for_height_vfunc(int height, int& minimum, int& natural) const {
  measurePages(routes_, minimum, natural, [height](RouteView& view, int& min, int& nat) {
    view.get_preferred_width_for_height(height, min, nat);
  });
}

}  // namespace platform::ui
