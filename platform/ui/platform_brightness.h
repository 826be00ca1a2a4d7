#pragma once

// The desktop's light or dark setting: the desktop portal's colour scheme
// (org.freedesktop.appearance color-scheme), else GTK's own settings (gtk-application-prefer-
// dark-theme, or a theme name ending in "-dark"); an environment variable can force either.

#include <chrono>
#include <string>

#include "platform/async/future.h"
#include "platform/async/notifier.h"
#include "platform/ui/theme.h"

namespace platform::ui {

class PlatformBrightness {
 public:
  struct Options {
    // An environment variable whose value "dark" or "light" forces that brightness (and stops
    // following the desktop); empty or other values are ignored.
    std::string forceVariable;
    // How long start() waits for the portal's answer before it settles on GTK's settings.
    std::chrono::milliseconds portalTimeout{300};
  };

  static PlatformBrightness& instance();

  // Reads the setting and follows its changes from now on. Completes once the first value is
  // known: at once when forced, else when the portal answered or its time-out passed. Never
  // fails. Calling it again starts over.
  Future<void> start(Options options);

  // The last known value (GTK's settings until start() learnt more).
  Brightness brightness() const;
  bool isForced() const { return forced_; }
  // Notified when brightness() changes.
  Notifier& changes() { return changes_; }

  // Records a value as the desktop reported it (the portal and GTK listeners call this; tests
  // use it to play a change of the desktop's setting). Ignored while forced.
  void report(Brightness brightness);

  struct Watch;

 private:
  PlatformBrightness() = default;
  void fallBackToGtk();

  Brightness value_ = Brightness::light;
  bool known_ = false;
  bool forced_ = false;
  bool portalAnswered_ = false;
  unsigned generation_ = 0;
  Notifier changes_;
};

// GTK's own setting: gtk-application-prefer-dark-theme, or a theme name ending in "-dark".
Brightness gtkSettingsBrightness();

// PlatformBrightness::instance().brightness().
Brightness platformBrightness();

}  // namespace platform::ui
