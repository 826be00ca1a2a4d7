#pragma once

// The bridge to a system tray. Linux has no tray icon here: initialisation does nothing and
// nothing sets the navigation request, so only showMainWindow() has an effect.

#include <gtk/gtk.h>

#include <functional>
#include <optional>

#include "platform/async/future.h"
#include "platform/async/notifier.h"

namespace orvanta {

// What a tray menu asks of the main window.
enum class TrayNavigationTarget {
  mainWindow,  // show the window only
  devSetup,
  settings,
  projects,
};

// The requested target, or none. The listener takes the value, sets it back to none and acts.
class TrayNavigationNotifier : public platform::Notifier {
 public:
  const std::optional<TrayNavigationTarget>& value() const { return value_; }
  // Notifies when the value changes.
  void setValue(std::optional<TrayNavigationTarget> value);

 private:
  std::optional<TrayNavigationTarget> value_;
};

class TrayIconService {
 public:
  // The app's root widget, or nullptr when it has none (yet).
  using RootWidget = std::function<GtkWidget*()>;

  // Without `rootWidget`: the widget the host shows the app in (platform::embedding's current
  // host).
  explicit TrayIconService(RootWidget rootWidget = {});
  TrayIconService(const TrayIconService&) = delete;
  TrayIconService& operator=(const TrayIconService&) = delete;

  // Completes at once; there is no tray to set up.
  platform::Future<void> initialize();

  TrayNavigationNotifier& navigationRequest() { return navigationRequest_; }

  // Shows the window that holds the root widget and raises it; nothing without one.
  void showMainWindow();

 private:
  RootWidget rootWidget_;
  TrayNavigationNotifier navigationRequest_;
};

}  // namespace orvanta
