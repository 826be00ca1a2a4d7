#include "app/theme/app_colors.h"

#include <gtest/gtest.h>
#include <gtkmm/label.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/theme/app_theme.h"
#include "platform/async/run_loop.h"
#include "platform/ui/app_shell.h"
#include "platform/ui/platform_brightness.h"
#include "tests/support/ui_harness.h"
#include "tests/support/test_paths.h"

namespace orvanta {
namespace {

namespace harness = testsupport::ui;

TEST(AppColors, PalettesHoldTheTwentyTwoOpaqueColours) {
  struct Row {
    const char* name;
    Color AppColorPalette::*member;
    std::uint32_t dark, light;
  };
  const Row rows[] = {
      {"background", &AppColorPalette::background, 0x050508, 0xF5F7FB},
      {"backgroundAlt", &AppColorPalette::backgroundAlt, 0x07070C, 0xEFF3F9},
      {"surface", &AppColorPalette::surface, 0x0A0A10, 0xFFFFFF},
      {"sidebar", &AppColorPalette::sidebar, 0x0D0D14, 0xF7F9FC},
      {"surfaceMuted", &AppColorPalette::surfaceMuted, 0x12121C, 0xF0F4FA},
      {"panel", &AppColorPalette::panel, 0x101018, 0xFBFCFE},
      {"panelMuted", &AppColorPalette::panelMuted, 0x080810, 0xF3F6FB},
      {"primary", &AppColorPalette::primary, 0x818CF8, 0x6366F1},
      {"accent", &AppColorPalette::accent, 0x10B981, 0x059669},
      {"tertiary", &AppColorPalette::tertiary, 0x6E7691, 0x64748B},
      {"primarySoft", &AppColorPalette::primarySoft, 0x181C34, 0xE6E9FF},
      {"accentSoft", &AppColorPalette::accentSoft, 0x0D2A22, 0xDDF6EC},
      {"textOnPrimary", &AppColorPalette::textOnPrimary, 0xFFFFFF, 0xFFFFFF},
      {"textPrimary", &AppColorPalette::textPrimary, 0xF2F1FB, 0x171923},
      {"textSecondary", &AppColorPalette::textSecondary, 0x9B98B0, 0x5F6578},
      {"textMuted", &AppColorPalette::textMuted, 0x65647A, 0x858CA0},
      {"border", &AppColorPalette::border, 0x1E1E28, 0xD8DEEA},
      {"borderStrong", &AppColorPalette::borderStrong, 0x2E2E3C, 0xBFC7D9},
      {"success", &AppColorPalette::success, 0x10B981, 0x059669},
      {"warning", &AppColorPalette::warning, 0xF59E0B, 0xD97706},
      {"danger", &AppColorPalette::danger, 0xF87171, 0xDC2626},
      {"primaryText", &AppColorPalette::primaryText, 0xA5B4FC, 0x6366F1},
  };
  static_assert(sizeof(AppColorPalette) == 22 * sizeof(Color));
  for (const Row& row : rows) {
    EXPECT_EQ((AppColors::dark.*row.member).argb(), 0xFF000000u | row.dark) << row.name;
    EXPECT_EQ((AppColors::light.*row.member).argb(), 0xFF000000u | row.light) << row.name;
  }
}

// The generated style sheet of each theme, compared with its golden text. Run with
// UPDATE_GOLDENS=1 to rewrite the goldens after a deliberate change.
TEST(AppTheme, StyleSheetsMatchTheirGoldens) {
  for (Brightness brightness : {Brightness::light, Brightness::dark}) {
    const std::string css = platform::ui::themeCss(appTheme(brightness));
    const std::string path =
        std::string(testsupport::testPath("GOLDEN_DIR")) + "/app_theme_" + platform::ui::toString(brightness) + ".css";
    if (const char* update = std::getenv("UPDATE_GOLDENS"); update && std::string(update) == "1") {
      std::ofstream(path, std::ios::binary) << css;
    }
    std::ifstream file(path, std::ios::binary);
    ASSERT_TRUE(file) << path;
    std::stringstream golden;
    golden << file.rdbuf();
    EXPECT_EQ(css, golden.str()) << path;
  }
}

TEST(AppTheme, RolesComeFromThePaletteOfTheBrightness) {
  const platform::ui::Theme dark = appTheme(Brightness::dark);
  EXPECT_EQ(dark.brightness, Brightness::dark);
  EXPECT_EQ(dark.colors.snackBarBackground, AppColors::dark.sidebar);
  EXPECT_EQ(dark.colors.secondary, AppColors::dark.accent);
  EXPECT_EQ(dark.colors.error, AppColors::dark.danger);
  EXPECT_EQ(dark.colors.onPrimary, Color::rgb(0xFFFFFF));
  EXPECT_EQ(appTheme(Brightness::light).colors.background, AppColors::light.background);
}

class CurrentPaletteTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!harness::init()) GTEST_SKIP() << "no display";
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("XDG_RUNTIME_DIR");
    AppColors::clearRecordedBrightness();
  }
};

TEST_F(CurrentPaletteTest, FollowsThePlatformUntilABrightnessIsRecorded) {
  struct Case {
    const char* platform;
    const AppColorPalette* before;
    Brightness recorded;
    const AppColorPalette* after;
  };
  const Case cases[] = {
      {"dark", &AppColors::dark, Brightness::light, &AppColors::light},
      {"light", &AppColors::light, Brightness::dark, &AppColors::dark},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.platform);
    AppColors::clearRecordedBrightness();
    setenv("TEST_THEME", c.platform, 1);
    platform::runUntilComplete(
        platform::ui::PlatformBrightness::instance().start({.forceVariable = "TEST_THEME"}));
    EXPECT_EQ(AppColors::recordedBrightness(), std::nullopt);
    EXPECT_EQ(&AppColors::current(), c.before);
    EXPECT_EQ(AppColors::background(), c.before->background);

    AppColors::recordBrightness(c.recorded);
    EXPECT_EQ(&AppColors::current(), c.after);
    EXPECT_EQ(AppColors::danger(), c.after->danger);
  }
}

TEST_F(CurrentPaletteTest, OfAWidgetFollowsItsShell) {
  setenv("TEST_THEME", "dark", 1);
  platform::runUntilComplete(
      platform::ui::PlatformBrightness::instance().start({.forceVariable = "TEST_THEME"}));
  Gtk::Label* page = nullptr;
  platform::ui::AppShellOptions options;
  options.routes = {{"/", [&page](const platform::ui::RouteSettings&) {
                       page = new Gtk::Label("page");
                       // While the route is built, current() already has the shell's brightness.
                       EXPECT_EQ(&AppColors::current(), &AppColors::dark);
                       return page;
                     }}};
  options.initialRoute = "/";
  options.lightTheme = appTheme(Brightness::light);
  options.darkTheme = appTheme(Brightness::dark);
  options.onBrightness = [](Brightness brightness) { AppColors::recordBrightness(brightness); };
  harness::TestWindow window(200, 100);
  auto* shell = Gtk::manage(new platform::ui::AppShell(std::move(options)));
  window.setChild(*shell);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(&AppColors::of(*page), &AppColors::dark);
  Gtk::Label loose("outside");
  AppColors::recordBrightness(Brightness::light);
  EXPECT_EQ(&AppColors::of(loose), &AppColors::light);  // no shell: the recorded brightness
  EXPECT_EQ(&AppColors::of(*page), &AppColors::dark);   // the shell's theme
}

}  // namespace
}  // namespace orvanta
