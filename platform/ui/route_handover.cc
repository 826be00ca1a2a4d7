#include "platform/ui/route_handover.h"

#include <memory>
#include <utility>

#include "platform/async/frame.h"
#include "platform/ui/mounted.h"
#include "platform/ui/navigator.h"

namespace platform::ui {

void replaceRouteAfterFrame(Gtk::Widget& widget, std::function<std::string()> routeName) {
  afterFrame([mounted = Mounted::of(widget), widget = &widget, routeName = std::move(routeName)] {
    if (!mounted) return;
    std::shared_ptr<Route> route = Route::of(*widget);
    if (!route || !route->isCurrent()) return;
    spawn(route->navigator()->pushReplacementNamed(routeName()));
  });
}

void replaceRouteAfterFrame(Gtk::Widget& widget, std::string routeName) {
  replaceRouteAfterFrame(widget, [routeName = std::move(routeName)] { return routeName; });
}

}  // namespace platform::ui
