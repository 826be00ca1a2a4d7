#pragma once

// OrvantaApp: the app's root view.
//
// Entry for the app runner: `co_await mountOrvantaApp(container)` puts the root view into the
// launcher's view (`host->container`) once the desktop's light or dark setting is known, so the
// first frame already has the right theme; it also takes the host's asset directory for asset
// images and loads the icon font from it, unless both are set up already. createOrvantaApp()
// builds the view alone (tests).
//
// The root view is the toolkit's application shell with the root navigator and messenger keys
// (root_keys.h), the four routes of AppRoutes::builders() starting at "/startup", the light and
// dark themes of the two palettes following the desktop's setting (a change fades over 200 ms), the
// catalogue of the system's preferred language (German when none is supported) and the window
// title local_app_window_title in that language. Every time the theme's brightness is decided it
// is recorded for AppColors::current() and the palette's style classes are installed.
//
// The environment variable ORVANTA_THEME = "dark" or "light" forces that brightness (tests).

#include <gtkmm/container.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/async/future.h"
#include "platform/async/timer.h"
#include "platform/ui/app_shell.h"
#include "platform/ui/theme.h"

namespace orvanta {

inline constexpr char kThemeEnvironmentVariable[] = "ORVANTA_THEME";

struct OrvantaAppOptions {
  // The languages to resolve the catalogue from, most preferred first; the system's when absent.
  std::optional<std::vector<std::string>> preferredLanguages;
  // Forces light or dark; the desktop's setting decides when absent.
  std::optional<platform::ui::ThemeMode> themeMode;
  // The clock of the snack bars (the system clock when null).
  platform::Clock* clock = nullptr;
};

class OrvantaApp : public platform::ui::AppShell {
 public:
  explicit OrvantaApp(OrvantaAppOptions options = {});

  // The window title in the language in use.
  const std::string& title() const { return title_; }

 protected:
  void on_hierarchy_changed(Gtk::Widget* previousToplevel) override;

 private:
  std::string title_;
};

// A new root view (managed), shown.
OrvantaApp* createOrvantaApp(OrvantaAppOptions options = {});

// Follows the desktop's light or dark setting (or ORVANTA_THEME), then adds a new root view to
// `container` (unless the container was destroyed meanwhile). Never fails.
platform::Future<void> mountOrvantaApp(Gtk::Container& container);

}  // namespace orvanta
