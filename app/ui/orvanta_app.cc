#include "app/ui/orvanta_app.h"

#include <gtkmm/window.h>

#include <vector>

#include "app/routing/app_routes.h"
#include "app/theme/app_color_classes.h"
#include "app/theme/app_colors.h"
#include "app/theme/app_theme.h"
#include "app/ui/app_localizations_scope.h"
#include "app/ui/root_keys.h"
#include "platform/async/frame.h"
#include "platform/embedding_client/host_channels.h"
#include "platform/l10n/language.h"
#include "platform/ui/icon.h"
#include "platform/ui/image.h"
#include "platform/ui/mounted.h"
#include "platform/ui/navigator.h"
#include "platform/ui/platform_brightness.h"
#include "platform/ui/text_styles.h"

namespace orvanta {

using platform::ui::Brightness;

namespace {

platform::ui::AppShellOptions shellOptions(const OrvantaAppOptions& options) {
  platform::ui::AppShellOptions shell;
  shell.navigatorKey = &rootNavigatorKey;
  shell.messengerKey = &rootScaffoldMessengerKey;
  shell.routes = AppRoutes::builders();
  shell.initialRoute = AppRoutes::kStartup;
  shell.lightTheme = appTheme(Brightness::light);
  shell.darkTheme = appTheme(Brightness::dark);
  shell.themeMode = options.themeMode.value_or(platform::ui::ThemeMode::system);
  shell.themeAnimationDuration = std::chrono::milliseconds(200);
  shell.onBrightness = [](Brightness brightness) {
    AppColors::recordBrightness(brightness);
    applyAppColorClasses(brightness);
  };
  shell.clock = options.clock;
  return shell;
}

// The catalogue is chosen before the shell builds its first route.
const OrvantaAppOptions& withCatalogue(const OrvantaAppOptions& options) {
  if (options.preferredLanguages) {
    useAppLocalizationsFor(*options.preferredLanguages);
  } else {
    const std::vector<std::string> languages = platform::l10n::systemPreferredLanguages();
    useAppLocalizationsFor(languages);
  }
  return options;
}

}  // namespace

OrvantaApp::OrvantaApp(OrvantaAppOptions options)
    : platform::ui::AppShell(shellOptions(withCatalogue(options))),
      title_(currentAppLocalizations().local_app_window_title()) {}

void OrvantaApp::on_hierarchy_changed(Gtk::Widget* previousToplevel) {
  platform::ui::AppShell::on_hierarchy_changed(previousToplevel);
  if (auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
      window && window->get_is_toplevel()) {
    window->set_title(title_);
  }
}

OrvantaApp* createOrvantaApp(OrvantaAppOptions options) {
  auto* app = Gtk::manage(new OrvantaApp(std::move(options)));
  app->show_all();
  return app;
}

namespace {

// The host's asset directory for asset images, and the icon font from it (unless both are set
// up already).
void useHostAssets() {
  const platform::embedding::HostChannels* channels = platform::embedding::currentHostChannels();
  if (platform::ui::assetDirectory().empty() && channels && channels->host() &&
      channels->host()->assets_path) {
    platform::ui::setAssetDirectory(channels->host()->assets_path);
  }
  if (!platform::ui::iconFontAvailable() && !platform::ui::assetDirectory().empty()) {
    platform::ui::loadIconFont(platform::ui::assetDirectory() + "/fonts/MaterialIcons-Regular.ttf");
  }
}

// The text styles of the main window's first frame: the page heading, bold text of the base size,
// the icon font at the sidebar's and header's sizes.
std::vector<platform::ui::TextStyle> firstFrameTextStyles() {
  using platform::ui::TextStyle;
  return {{.pixels = 20, .weight = 800},
          {.weight = 700},
          {.pixels = 20, .family = platform::ui::kIconFontFamily},
          {.pixels = 18, .family = platform::ui::kIconFontFamily}};
}

// The rest of the app's text styles: the theme's (dialogs, buttons and fields among them) and
// small text (the views' markup).
std::vector<platform::ui::TextStyle> laterTextStyles() {
  using platform::ui::TextStyle;
  std::vector<TextStyle> styles;
  for (const TextStyle& style : platform::ui::themeTextStyles()) {
    if (style.pixels != 20 || style.weight != 800) styles.push_back(style);
  }
  styles.push_back({.weight = 800});
  for (int weight : {400, 700}) styles.push_back({.scale = 1 / 1.2, .weight = weight});
  for (double pixels : {16, 22}) {
    styles.push_back({.pixels = pixels, .family = platform::ui::kIconFontFamily});
  }
  return styles;
}

// After the start screen's first frame, while the start-up waits: the styles of the main window's
// first frame, so that its first layout finds their fonts loaded; the others once the start screen
// has handed over and the next screen has painted its first frame.
void prepareAppTextStyles(OrvantaApp* app) {
  if (platform::ui::Navigator* navigator = rootNavigatorKey.currentState()) {
    spawn(platform::ui::prepareTextStylesAroundHandOver(*app, *navigator, firstFrameTextStyles(),
                                                        laterTextStyles()));
    return;
  }
  std::vector<platform::ui::TextStyle> styles = firstFrameTextStyles();
  for (platform::ui::TextStyle& style : laterTextStyles()) styles.push_back(std::move(style));
  spawn(platform::ui::prepareTextStyles(*app, std::move(styles)));
}

platform::Future<void> mountWhenBrightnessKnown(platform::ui::Mounted containerAlive,
                                                Gtk::Container* container) {
  platform::ui::PlatformBrightness::Options brightness;
  brightness.forceVariable = kThemeEnvironmentVariable;
  co_await platform::ui::PlatformBrightness::instance().start(brightness);
  if (!containerAlive) co_return;
  useHostAssets();
  OrvantaApp* app = createOrvantaApp();
  container->add(*app);
  platform::ui::Mounted appAlive = platform::ui::Mounted::of(*app);
  platform::afterFrame([app, appAlive] {
    if (appAlive) prepareAppTextStyles(app);
  });
}

}  // namespace

platform::Future<void> mountOrvantaApp(Gtk::Container& container) {
  return mountWhenBrightnessKnown(platform::ui::Mounted::of(container), &container);
}

}  // namespace orvanta
