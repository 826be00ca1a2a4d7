/*
 * Pins the two colour palettes to a table of values, compares the style sheet generated for each
 * theme with its golden file, and measures contrast in the generated CSS. The contrast tests do
 * not rely on the palette alone: ruleColor() finds a rule in the CSS text and resolves its names
 * and blends, and contrast() turns two such colours into a ratio. The last tests need a display
 * and cover how the current palette is chosen: a recorded brightness wins over the platform's,
 * while a widget inside a shell follows that shell. The recorded brightness outlives a test, so
 * the fixture clears it first.
 */
#include "app/theme/app_colors.h"

#include <gtest/gtest.h>
#include <gtkmm/label.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/theme/app_color_classes.h"
#include "app/theme/app_theme.h"
#include "platform/async/run_loop.h"
#include "platform/ui/app_shell.h"
#include "platform/ui/platform_brightness.h"
#include "tests/support/ui_harness.h"
#include "tests/support/test_paths.h"

namespace orvanta {
namespace {

namespace harness = testsupport::ui;

// Each row names a palette field through a pointer to member, so one loop reads the same field
// from both palettes and a failure prints the field's name.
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
  // Ties the table to the struct: a colour added to or taken from the palette stops the build here
  // until the count and the rows are brought up to date.
  static_assert(sizeof(AppColorPalette) == 22 * sizeof(Color));
  for (const Row& row : rows) {
    // The table holds RGB alone and the mask adds full alpha, so 0x050508 is expected as
    // 0xFF050508. A translucent palette colour would fail here.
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
      // The temporary stream closes at the end of this statement, so the text is on disk before
      // the file is read back below. An updating run therefore compares the sheet with what it has
      // just written.
      std::ofstream(path, std::ios::binary) << css;
    }
    std::ifstream file(path, std::ios::binary);
    // A golden that cannot be opened ends the whole test, so a missing light sheet also leaves the
    // dark one uncompared.
    ASSERT_TRUE(file) << path;
    std::stringstream golden;
    golden << file.rdbuf();
    EXPECT_EQ(css, golden.str()) << path;
  }
}

// ---- the focus rings' contrast, read from the style sheets ----

// WCAG's contrast ratio of two opaque colours (1 to 21).
double contrast(Color a, Color b) {
  // Relative luminance: each sRGB channel is made linear, then weighted. The weights add up to 1,
  // so black gives 0 and white gives 1.
  auto luminance = [](Color c) {
    auto channel = [](double v) {
      return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
  };
  const double la = luminance(a), lb = luminance(b);
  // Taking the larger luminance as the numerator makes the order of the arguments irrelevant.
  // White on black gives 1.05 / 0.05 = 21, and a colour on itself gives 1.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The colour of `property` in the rule whose selector list is exactly `selector`, with the
// sheet's @define-color names and alpha(@name, a) (over `under`) resolved; none without it.
std::optional<Color> ruleColor(const std::string& css, const std::string& selector,
                               const std::string& property, Color under) {
  std::map<std::string, Color> defined;
  std::istringstream lines(css);
  for (std::string line; std::getline(lines, line);) {
    // The width 63 in the scan format leaves room in this buffer for the terminating null.
    char name[64];
    unsigned rgb = 0;
    // Both the name and a hexadecimal value must be read, so lines of another form, including
    // definitions by an expression, leave the map as it is.
    if (std::sscanf(line.c_str(), "@define-color %63s #%6x;", name, &rgb) == 2) {
      defined[name] = Color::rgb(rgb);
    }
  }
  // The line break before and the brace after anchor the match: "button.ui-filled-button" does not
  // find the rule of "button.ui-filled-button:hover" or the tail of a longer selector list.
  // Spacing and order in a list must be those of the sheet.
  const size_t rule = css.find("\n" + selector + " {");
  if (rule == std::string::npos) return std::nullopt;
  const size_t end = css.find('}', rule);
  // The property itself, not one whose name ends in it ("color" in "background-color").
  size_t at = rule;
  // Looking for "color" first hits "background-color: ", where the character before the match is a
  // hyphen, so the search goes on. A match counts when a space or the opening brace precedes it.
  // The test for npos comes first because the index would otherwise be out of range.
  do {
    at = css.find(property + ": ", at + 1);
  } while (at != std::string::npos && at < end && css[at - 1] != ' ' && css[at - 1] != '{');
  // A match beyond the closing brace belongs to a later rule, so this rule does not set the
  // property.
  if (at == std::string::npos || at > end) return std::nullopt;
  // The 2 skips the colon and the space that were part of the search text.
  std::string value = css.substr(at + property.size() + 2);
  value = value.substr(0, value.find(';'));
  // Resolves "@name" through the definitions collected above, or a literal "#rrggbb". An undefined
  // name falls through to the scan, which fails on the "@", and so yields none.
  auto named = [&defined](std::string text) -> std::optional<Color> {
    while (!text.empty() && text.front() == ' ') text.erase(0, 1);
    if (text.rfind("@", 0) == 0 && defined.count(text.substr(1))) return defined[text.substr(1)];
    if (unsigned rgb = 0; std::sscanf(text.c_str(), "#%6x", &rgb) == 1) return Color::rgb(rgb);
    return std::nullopt;
  };
  // mix(@a, @b, f): a towards b by f.
  if (value.rfind("mix(", 0) == 0) {
    // In "mix(@a, @b, 0.2)" the commas are at 6 and 10. The pieces are "@a" and " @b", whose
    // leading space named() drops, and stod reads 0.2 and stops at the parenthesis.
    const size_t first = value.find(','), second = value.find(',', first + 1);
    std::optional<Color> a = named(value.substr(4, first - 4));
    std::optional<Color> b = named(value.substr(first + 1, second - first - 1));
    if (!a || !b) return std::nullopt;
    return a->lerp(*b, std::stod(value.substr(second + 1))).withAlpha(0xFF);
  }
  // A plain colour keeps the weight 1, which makes the blend at the end return that colour itself.
  double alpha = 1;
  if (value.rfind("alpha(", 0) == 0) {
    // The number has to be read before the next line cuts the value down to the name: "alpha(@x,
    // 0.5)" gives 0.5 here and "@x" there.
    alpha = std::stod(value.substr(value.find(',') + 1));
    value = value.substr(6, value.find(',') - 6);
  }
  std::optional<Color> color = named(value);
  if (!color) return std::nullopt;
  // Flattens a translucent colour onto what lies beneath it, since contrast() is defined for
  // opaque colours: weight 0 would leave `under` and weight 1 gives the colour.
  return under.lerp(*color, alpha).withAlpha(0xFF);
}

// The keyboard's focus ring stands out by at least 3:1 (WCAG 2.2, 1.4.11) in both themes: a
// filled button's two bands, the outer against every surface a button sits on and the inner
// against every fill of a filled button (primary, danger, warning) and the outer band; the ring
// of the other controls against the surfaces.
TEST(AppTheme, FocusRingsStandOutByAtLeastThreeToOne) {
  for (Brightness brightness : {Brightness::light, Brightness::dark}) {
    SCOPED_TRACE(platform::ui::toString(brightness));
    const AppColorPalette& palette = AppColors::of(brightness);
    const std::string css = platform::ui::themeCss(appTheme(brightness));
    const std::string classes = appColorClassesCss(brightness);
    std::optional<Color> outer =
        ruleColor(css, "button.ui-filled-button:focus", "outline-color", palette.surface);
    std::optional<Color> inner = ruleColor(css, "button.ui-filled-button.ui-focus-ring-inner:focus",
                                           "outline-color", palette.surface);
    ASSERT_TRUE(outer && inner);
    std::vector<std::pair<const char*, Color>> fills = {
        {"primary", *ruleColor(css, "button.ui-filled-button", "background-color", palette.surface)}};
    for (const char* name : {"orv-danger-filled", "orv-warning-filled"}) {
      const std::string selector = std::string("button.") + name;
      // One rule of the colour classes covers rest, hover and pressed, and the lookup needs that
      // list in full. A state split off into its own rule would make this lookup fail.
      std::optional<Color> fill = ruleColor(
          classes, selector + ", " + selector + ":hover, " + selector + ":active",
          "background-color", palette.surface);
      ASSERT_TRUE(fill) << name;
      fills.emplace_back(name, *fill);
    }
    const std::vector<std::pair<const char*, Color>> surfaces = {
        {"background", palette.background}, {"surface", palette.surface},
        {"panel", palette.panel}, {"sidebar", palette.sidebar}};
    for (const auto& [name, surface] : surfaces) {
      EXPECT_GE(contrast(*outer, surface), 3.0) << "outer band on " << name;
      // Looked up anew for each surface because a translucent ring takes on some of the colour
      // below it. Passing the surface as `under` measures the ring as it appears there.
      std::optional<Color> ring = ruleColor(css, "*:focus", "outline-color", surface);
      ASSERT_TRUE(ring);
      EXPECT_GE(contrast(*ring, surface), 3.0) << "the ring of other controls on " << name;
    }
    for (const auto& [name, fill] : fills) {
      EXPECT_GE(contrast(*inner, fill), 3.0) << "inner band on " << name;
    }
    // The bands touch, so they must also differ from one another; contrast with the surroundings
    // alone would let them merge into one.
    EXPECT_GE(contrast(*inner, *outer), 3.0) << "the two bands";
  }
}

// The text on the dark theme's filled buttons reaches WCAG AA's 4.5:1 on each of their fills
// (primary at rest, hovered and pressed; danger; warning), read from the generated sheets.
TEST(AppTheme, TextOnTheDarkThemesFilledButtonsReachesFourAndAHalfToOne) {
  const Brightness dark = Brightness::dark;
  const AppColorPalette& palette = AppColors::of(dark);
  const std::string css = platform::ui::themeCss(appTheme(dark));
  const std::string classes = appColorClassesCss(dark);
  // The text colour is read once, from the base rule, and held against the fills of all three
  // states.
  std::optional<Color> text = ruleColor(css, "button.ui-filled-button", "color", palette.surface);
  ASSERT_TRUE(text);
  for (const char* selector : {"button.ui-filled-button", "button.ui-filled-button:hover",
                               "button.ui-filled-button:checked"}) {
    std::optional<Color> fill = ruleColor(css, selector, "background-color", palette.surface);
    ASSERT_TRUE(fill) << selector;
    EXPECT_GE(contrast(*text, *fill), 4.5) << selector;
  }
  for (const char* name : {"orv-danger-filled", "orv-warning-filled"}) {
    const std::string selector = std::string("button.") + name;
    const std::string rule = selector + ", " + selector + ":hover, " + selector + ":active";
    std::optional<Color> fill = ruleColor(classes, rule, "background-color", palette.surface);
    // These buttons set their own label colour next to the fill, so both are read from the same
    // rule.
    std::optional<Color> label = ruleColor(classes, rule, "color", palette.surface);
    ASSERT_TRUE(fill && label) << name;
    EXPECT_GE(contrast(*label, *fill), 4.5) << name;
  }
}

TEST(AppTheme, RolesComeFromThePaletteOfTheBrightness) {
  const platform::ui::Theme dark = appTheme(Brightness::dark);
  EXPECT_EQ(dark.brightness, Brightness::dark);
  EXPECT_EQ(dark.colors.snackBarBackground, AppColors::dark.sidebar);
  EXPECT_EQ(dark.colors.secondary, AppColors::dark.accent);
  EXPECT_EQ(dark.colors.error, AppColors::dark.danger);
  // In the dark theme the colour on primary is the page background, not the palette's white
  // textOnPrimary. White on 0x818CF8 reaches only about 2.98:1, while 0x050508 on it reaches about
  // 6.8:1.
  EXPECT_EQ(dark.colors.onPrimary, AppColors::dark.background);
  EXPECT_EQ(appTheme(Brightness::light).colors.onPrimary, Color::rgb(0xFFFFFF));
  EXPECT_EQ(appTheme(Brightness::light).colors.background, AppColors::light.background);
}

class CurrentPaletteTest : public testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp() keeps the test body from running, so no widget is made without a
    // display.
    if (!harness::init()) GTEST_SKIP() << "no display";
    // D-Bus clients fall back to a socket in XDG_RUNTIME_DIR when no address is set, so both
    // variables go to keep the tests off the desktop's session bus.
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
  // The recorded brightness is the opposite of the platform's in both cases, so a record that was
  // ignored would show up.
  const Case cases[] = {
      {"dark", &AppColors::dark, Brightness::light, &AppColors::light},
      {"light", &AppColors::light, Brightness::dark, &AppColors::dark},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.platform);
    // The previous round left a record behind, which would hide the platform's brightness in this
    // one.
    AppColors::clearRecordedBrightness();
    setenv("TEST_THEME", c.platform, 1);
    platform::runUntilComplete(
        platform::ui::PlatformBrightness::instance().start({.forceVariable = "TEST_THEME"}));
    EXPECT_EQ(AppColors::recordedBrightness(), std::nullopt);
    // Comparing addresses shows that current() refers to one of the two shared palettes rather
    // than to a copy with equal values.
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
  // This callback is the path by which the shell's brightness reaches AppColors for code that has
  // no widget at hand.
  options.onBrightness = [](Brightness brightness) { AppColors::recordBrightness(brightness); };
  harness::TestWindow window(200, 100);
  auto* shell = Gtk::manage(new platform::ui::AppShell(std::move(options)));
  window.setChild(*shell);
  // The route builder fills in `page`, so null means the route was not built, and the lines below
  // could not dereference it.
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(&AppColors::of(*page), &AppColors::dark);
  Gtk::Label loose("outside");
  // The record now disagrees with the shell, which separates the two sources: the parentless label
  // follows the record and the page keeps the shell's dark palette.
  AppColors::recordBrightness(Brightness::light);
  EXPECT_EQ(&AppColors::of(loose), &AppColors::light);  // no shell: the recorded brightness
  EXPECT_EQ(&AppColors::of(*page), &AppColors::dark);   // the shell's theme
}

}  // namespace
}  // namespace orvanta
