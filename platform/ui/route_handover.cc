#include "platform/ui/route_handover.h"

#include <memory>
#include <utility>

#include "platform/async/frame.h"
#include "platform/async/subscription.h"
#include "platform/ui/mounted.h"
#include "platform/ui/navigator.h"

namespace platform::ui {

namespace {

enum class Handover { done, waiting };

// Replaces the widget's route when it is current; done also when there is nothing left to hand
// over (the widget or its route has gone).
Handover handOver(const Mounted& mounted, Gtk::Widget& widget,
                  const std::function<std::string()>& routeName) {
  if (!mounted) return Handover::done;
  std::shared_ptr<Route> route = Route::of(widget);
  if (!route || !route->isActive()) return Handover::done;
  if (!route->isCurrent()) return Handover::waiting;
  spawn(route->navigator()->pushReplacementNamed(routeName()));
  return Handover::done;
}

// A hand-over waiting for its route to be the current one; it holds itself through its
// navigator's listener until it is done.
struct PendingHandover {
  Mounted mounted;
  Gtk::Widget* widget;
  std::function<std::string()> routeName;
  Subscription changes;
};

// Hands over at once when it can, else once the navigator's stack uncovers the route.
void handOverWhenCurrent(const Mounted& mounted, Gtk::Widget* widget,
                         const std::function<std::string()>& routeName) {
  if (handOver(mounted, *widget, routeName) == Handover::done) return;
  Navigator* navigator = Route::of(*widget)->navigator();
  auto pending = std::make_shared<PendingHandover>(PendingHandover{mounted, widget, routeName, {}});
  // Every change of the stack may be the one that uncovers the route. The listener owns the
  // pending hand-over; cancelling its subscription lets both go.
  pending->changes = navigator->changes().addListener([pending] {
    if (handOver(pending->mounted, *pending->widget, pending->routeName) == Handover::done) {
      pending->changes.cancel();
    }
  });
}

}  // namespace

void replaceRouteWhenCurrent(Gtk::Widget& widget, std::function<std::string()> routeName,
                             HandoverTime time) {
  if (time == HandoverTime::now) {
    handOverWhenCurrent(Mounted::of(widget), &widget, routeName);
    return;
  }
  afterFrame([mounted = Mounted::of(widget), widget = &widget, routeName = std::move(routeName)] {
    handOverWhenCurrent(mounted, widget, routeName);
  });
}

}  // namespace platform::ui
