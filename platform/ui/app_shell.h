#pragma once

// The application shell: the root view an app puts into its window. It installs the theme style
// sheet for the brightness in use (following the desktop unless a theme mode is forced), paints
// the page background, and holds the messenger over the navigator. A change of brightness swaps
// the style sheet and cross-fades from the old picture to the new one.

#include <cairomm/surface.h>
#include <gtkmm/overlay.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/async/notifier.h"
#include "platform/async/subscription.h"
#include "platform/async/timer.h"
#include "platform/ui/animation.h"
#include "platform/ui/messenger.h"
#include "platform/ui/navigator.h"
#include "platform/ui/theme.h"

namespace platform::ui {

struct AppShellOptions {
  NavigatorKey* navigatorKey = nullptr;
  MessengerKey* messengerKey = nullptr;
  RouteTable routes;
  std::string initialRoute;
  Theme lightTheme;
  Theme darkTheme;
  ThemeMode themeMode = ThemeMode::system;
  std::chrono::milliseconds themeAnimationDuration{200};
  std::chrono::milliseconds pageTransition{300};
  std::chrono::milliseconds dialogTransition{150};
  // Runs with the brightness of the theme in use before the initial route is built and again
  // whenever it changes (before the views see the new style sheet).
  std::function<void(Brightness)> onBrightness;
  // The clock of the snack bars' durations (the system clock when null).
  Clock* clock = nullptr;
};

class AppShell : public Gtk::Overlay {
 public:
  explicit AppShell(AppShellOptions options);
  ~AppShell() override;

  Navigator& navigator() { return *navigator_; }
  Messenger& messenger() { return *messenger_; }
  // The app's clock for timed views (the system clock unless the options gave one).
  Clock& clock() const { return options_.clock ? *options_.clock : systemClock(); }

  Brightness brightness() const { return brightness_; }
  const Theme& theme() const;
  // Notified after the brightness in use has changed.
  Notifier& themeChanges() { return themeChanges_; }
  void setThemeMode(ThemeMode mode);
  // Whether the cross-fade of a theme change is running.
  bool isThemeChanging() const { return fade_.isRunning(); }

 private:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  class FadeLayer;
  Brightness resolveBrightness() const;
  void applyBrightness(Brightness brightness, bool animate);

  AppShellOptions options_;
  Brightness brightness_ = Brightness::light;
  Messenger* messenger_ = nullptr;
  Navigator* navigator_ = nullptr;
  FadeLayer* fadeLayer_ = nullptr;
  WidgetAnimation fade_;
  Subscription platformSubscription_;
  Notifier themeChanges_;
};

}  // namespace platform::ui
