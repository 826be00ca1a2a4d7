/*
 * Runs the whole app widget in a test window and checks its brightness, language and routes. The
 * brightness comes from an environment variable, the theme mode or a report of the platform, and
 * the tests follow it to the recorded brightness, the palette and the colours actually drawn. The
 * theme tests that show the start screen hold the "/auth/me" request, since an answer would let
 * startup move on to another route. Services are registered before the app is created, and the
 * teardown undoes the forced look because it is shared by the process.
 */
#include "app/ui/orvanta_app.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <gtkmm/label.h>

#include <cstdlib>

#include "app/l10n/app_localizations_lookup.h"
#include "app/routing/app_routes.h"
#include "app/theme/app_color_classes.h"
#include "app/theme/app_colors.h"
#include "app/ui/app_localizations_scope.h"
#include "app/ui/root_keys.h"
#include "platform/ui/platform_brightness.h"
#include "tests/app/screens/shell_fixture.h"

namespace orvanta::testing_support {
namespace {

namespace harness = testsupport::ui;
using namespace std::chrono_literals;

// The colour of the pixel at (x, y) of the window, drawn offscreen.
Color pixelOf(Gtk::Window& window, int x, int y) {
  GtkWidget* raw = GTK_WIDGET(window.gobj());
  // In this format a pixel is one 32-bit word in native byte order with alpha on top, so it can be
  // read as ARGB without swapping. Colours are premultiplied, which makes no difference for opaque
  // pixels.
  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, gtk_widget_get_allocated_width(raw),
                                 gtk_widget_get_allocated_height(raw));
  cairo_t* cr = cairo_create(surface);
  gtk_widget_draw(raw, cr);
  cairo_destroy(cr);
  // Cairo asks for a flush before the pixel memory is read directly, so that pending drawing has
  // arrived there.
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  // Rows are `stride` bytes apart, which may exceed the width times 4. Pixel (4, 4) lies at 4 *
  // stride + 16. The value is copied out because the memory goes away with the surface.
  std::uint32_t argb = *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4);
  cairo_surface_destroy(surface);
  return Color(argb);
}

// The text colour that the style sheets give the widget in its present state, without drawing it.
Color colorOf(Gtk::Widget& widget) {
  auto context = widget.get_style_context();
  return Color::fromRgba(context->get_color(context->get_state()));
}

class OrvantaAppTest : public ShellFixture {
 protected:
  void TearDown() override {
    // The environment belongs to the process, so the variable would otherwise force the look of
    // later tests too.
    unsetenv(kThemeEnvironmentVariable);
    // The forced look ends with the case, as it would with its process.
    run(platform::ui::PlatformBrightness::instance().start({}));
  }
};

TEST_F(OrvantaAppTest, ForcedDarkHasTheDarkPaletteAtTheFirstFrame) {
  // Set before the app is mounted, so that the very first frame is already dark.
  setenv(kThemeEnvironmentVariable, "dark", 1);
  registerServices();
  storeSession();
  sandbox.setFault("/auth/me", sandbox::Fault::held());  // stay on the start screen
  auto* host = Gtk::manage(new Gtk::Box());
  window->setChild(*host);
  run(mountOrvantaApp(*host));
  ASSERT_EQ(host->get_children().size(), 1u);
  auto* app = dynamic_cast<OrvantaApp*>(host->get_children().front());
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->brightness(), Brightness::dark);
  EXPECT_EQ(AppColors::recordedBrightness(), Brightness::dark);
  EXPECT_EQ(&AppColors::current(), &AppColors::dark);  // code without a view

  ASSERT_TRUE(harness::waitForFrame(window->window()));
  // A point close to the corner shows the page background, clear of the centre's contents.
  EXPECT_EQ(pixelOf(window->window(), 4, 4), AppColors::dark.background);
  Gtk::Widget* status = harness::findByText(currentAppLocalizations().local_startup_preparing());
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(colorOf(*status), AppColors::dark.textSecondary);
  EXPECT_EQ(&AppColors::of(*status), &AppColors::dark);
}

TEST_F(OrvantaAppTest, ThemeModeDecidesPaletteClassesAndRecordedBrightness) {
  registerServices();
  // The label has no parent, so its colour can only come from styles installed for the whole
  // screen, not from a place inside the app.
  Gtk::Label text("x");
  Gtk::Label* label = &text;
  label->get_style_context()->add_class(colorClass::kTextPrimary);
  for (auto [mode, brightness] : {std::pair{platform::ui::ThemeMode::light, Brightness::light},
                                  std::pair{platform::ui::ThemeMode::dark, Brightness::dark}}) {
    OrvantaAppOptions options;
    options.themeMode = mode;
    // Creating the app is enough to apply the mode; it is not put into a window here.
    createOrvantaApp(options);
    EXPECT_EQ(AppColors::recordedBrightness(), brightness);
    EXPECT_EQ(colorOf(*label), AppColors::of(brightness).textPrimary);
  }
}

TEST_F(OrvantaAppTest, ADesktopSwitchToDarkFadesOverTheShownRouteWithoutRebuildingIt) {
  registerServices();
  storeSession();
  sandbox.setFault("/auth/me", sandbox::Fault::held());  // stay on the start screen
  // Gives the test a known light start, whatever look the process had before.
  platform::ui::PlatformBrightness::instance().report(Brightness::light);
  OrvantaApp* app = createOrvantaApp();
  window->setChild(*app);
  // Shown: the fade is of what the window shows.
  ASSERT_TRUE(harness::waitForFrame(window->window()));
  auto route = rootNavigatorKey.currentState()->currentRoute();
  Gtk::Widget* status = harness::findByText(currentAppLocalizations().local_startup_preparing());
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(&AppColors::current(), &AppColors::light);
  EXPECT_EQ(colorOf(*status), AppColors::light.textSecondary);

  platform::ui::PlatformBrightness::instance().report(Brightness::dark);
  // No event loop runs between the report and these checks: record, palette and widget colours
  // switch at once, and only the fade takes time.
  EXPECT_EQ(AppColors::recordedBrightness(), Brightness::dark);
  EXPECT_EQ(&AppColors::current(), &AppColors::dark);
  EXPECT_EQ(colorOf(*status), AppColors::dark.textSecondary);
  EXPECT_TRUE(app->isThemeChanging());
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(harness::pumpUntil([&] { return !app->isThemeChanging(); }));
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound rules out a jump without a fade; the generous upper one leaves room for a slow
  // machine.
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 1500ms);
  EXPECT_EQ(rootNavigatorKey.currentState()->currentRoute(), route);
  // The same widget pointer and the same route show that the screen was restyled in place, so its
  // state survives the switch.
  EXPECT_EQ(harness::findByText(currentAppLocalizations().local_startup_preparing()), status);
}

struct LanguageCase {
  const char* preferred;
  const char* catalogue;
};
// GoogleTest finds this overload through the namespace of LanguageCase and prints the preferred
// language instead of the struct's raw bytes.
void PrintTo(const LanguageCase& c, std::ostream* os) { *os << c.preferred; }

class OrvantaAppLanguageTest : public OrvantaAppTest,
                               public ::testing::WithParamInterface<LanguageCase> {};

TEST_P(OrvantaAppLanguageTest, ResolvesTheCatalogueAndTitleFromThePreferredLanguage) {
  registerServices();
  OrvantaAppOptions options;
  options.preferredLanguages = std::vector<std::string>{GetParam().preferred};
  OrvantaApp* app = createOrvantaApp(options);
  // The catalogue is already chosen when the app is created, before it has a window; the window's
  // title is checked after it is placed.
  EXPECT_EQ(currentAppLocalizations().localeName(), GetParam().catalogue);
  const auto expected = lookupAppLocalizations(GetParam().catalogue);
  window->setChild(*app);
  EXPECT_EQ(window->window().get_title(), expected->local_app_window_title());
  EXPECT_EQ(app->title(), expected->local_app_window_title());
  EXPECT_TRUE(harness::findByText(expected->local_startup_preparing()));
}

// A region after "-" or "_" is ignored when the language has a catalogue; "sv" and "C" have none
// and fall back to "de".
INSTANTIATE_TEST_SUITE_P(Cases, OrvantaAppLanguageTest,
                         ::testing::Values(LanguageCase{"fr-CA", "fr"}, LanguageCase{"pl_PL", "pl"},
                                           LanguageCase{"sv", "de"}, LanguageCase{"C", "de"}),
                         [](const auto& info) {
                           // "de" occurs twice, so the index keeps the names unique: fr0, pl1,
                           // de2, de3. The preferred language would not do, since a test name may
                           // not contain the hyphen of "fr-CA".
                           return std::string(info.param.catalogue) + std::to_string(info.index);
                         });

TEST_F(OrvantaAppTest, HasExactlyTheFourRoutes) {
  std::vector<std::string> names;
  for (const auto& [name, builder] : AppRoutes::builders()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"/startup", "/", "/home", "/settings"}));

  registerServices();
  OrvantaApp* app = createOrvantaApp();
  platform::ui::Navigator* navigator = rootNavigatorKey.currentState();
  ASSERT_NE(navigator, nullptr);
  EXPECT_EQ(navigator->currentRoute()->name(), AppRoutes::kStartup);
  window->setChild(*app);
  // No session was stored, so startup ends at the sign-in route.
  ASSERT_TRUE(waitForRoute(AppRoutes::kSignIn));
  platform::spawn(navigator->pushNamed(AppRoutes::kSettings));
  EXPECT_TRUE(waitForRoute(AppRoutes::kSettings));
  auto unknown = navigator->pushNamed("/projects");
  // An unknown name is reported when the task is run, not by the call to pushNamed(), and the
  // settings route stays current.
  EXPECT_THROW(run(unknown), std::invalid_argument);
  EXPECT_EQ(currentRouteName(), AppRoutes::kSettings);
}

}  // namespace
}  // namespace orvanta::testing_support
