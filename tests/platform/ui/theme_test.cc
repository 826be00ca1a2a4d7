/*
 * Follows theming from a palette to what is on the screen: a sheet is generated from sample
 * colours, parsed by GTK, applied, and read back from the widgets' style contexts. Other cases
 * drive work that is spread over idle turns and frames, and a brightness that comes from the
 * environment, the desktop portal or GTK's settings and that the shell turns into a theme. Much of
 * this state belongs to the whole process, so the brightness cases set the variables and settings
 * they depend on before they call start(). Cases that need a display skip themselves when none can
 * be opened.
 */
#include "platform/ui/theme.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/label.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <utility>

#include "platform/async/frame.h"
#include "platform/async/run_loop.h"
#include "platform/ui/app_shell.h"
#include "platform/ui/automation.h"
#include "platform/ui/frame_paced.h"
#include "platform/ui/navigator.h"
#include "platform/ui/platform_brightness.h"
#include "platform/ui/style.h"
#include "platform/ui/text_styles.h"
#include "tests/support/fake_settings_portal.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ui_harness.h"

namespace platform::ui {
namespace {

using namespace std::chrono_literals;
namespace harness = testsupport::ui;

// A palette whose every role has a colour of its own, so a mixed-up role shows.
Theme sampleTheme(Brightness brightness) {
  // Only background, surface and onSurface depend on the brightness; the other roles are the same
  // in both themes. Reading a background is thus enough to tell which theme is in use: FEFEFE is
  // light, 010101 is dark.
  const bool dark = brightness == Brightness::dark;
  ThemeColors c;
  c.background = Color::rgb(dark ? 0x010101 : 0xFEFEFE);
  c.surface = Color::rgb(dark ? 0x020202 : 0xFDFDFD);
  c.surfaceContainer = Color::rgb(0x030303);
  c.surfaceContainerHighest = Color::rgb(0x040404);
  c.snackBarBackground = Color::rgb(0x050505);
  c.primary = Color::rgb(0x6366F1);
  c.onPrimary = Color::rgb(0xFFFFFF);
  c.primaryContainer = Color::rgb(0x070707);
  c.secondary = Color::rgb(0x080808);
  c.tertiary = Color::rgb(0x090909);
  c.error = Color::rgb(0xDC2626);
  c.onSurface = Color::rgb(dark ? 0xF0F0F0 : 0x101010);
  c.onSurfaceVariant = Color::rgb(0x111111);
  c.outline = Color::rgb(0x121212);
  c.outlineStrong = Color::rgb(0x131313);
  return {brightness, c};
}

// Asks the style context for the value the applied sheets work out for the widget's current state,
// so it shows the outcome of the whole cascade. GTK hands out an allocated copy, which is
// converted first and then freed.
Color backgroundOf(Gtk::Widget& widget) {
  GdkRGBA* rgba = nullptr;
  GtkStyleContext* context = gtk_widget_get_style_context(widget.gobj());
  gtk_style_context_get(context, gtk_style_context_get_state(context), "background-color", &rgba,
                        nullptr);
  Color color = Color::fromRgba(Gdk::RGBA(rgba));
  gdk_rgba_free(rgba);
  return color;
}

int radiusOf(Gtk::Widget& widget) {
  // Starts at a value that is no radius, so a lookup that writes nothing fails the comparison.
  int radius = -1;
  GtkStyleContext* context = gtk_widget_get_style_context(widget.gobj());
  gtk_style_context_get(context, gtk_style_context_get_state(context), "border-radius", &radius,
                        nullptr);
  return radius;
}

TEST(ThemeCss, DefinesEveryRoleAndNamesEveryThemedControl) {
  const std::string css = themeCss(sampleTheme(Brightness::light));
  EXPECT_NE(css.find("@define-color ui_primary #6366F1;"), std::string::npos);
  EXPECT_NE(css.find("@define-color ui_snackbar #050505;"), std::string::npos);
  EXPECT_NE(css.find("@define-color ui_background #FEFEFE;"), std::string::npos);
  // Looks for the text of each selector only; whether GTK accepts the rules is checked by the case
  // that parses the sheet.
  for (const char* selector :
       {".ui-shell", ".ui-page", ".ui-heading", "button.ui-filled-button",
        "button.ui-outlined-button", "button.ui-text-button", ".ui-dialog", "switch:checked slider",
        ".ui-snackbar", ".ui-card", ".ui-chip", "entry", ".ui-text-field", "popover.ui-menu",
        "tooltip", "separator", ".ui-navigation-indicator", ".ui-progress"}) {
    EXPECT_NE(css.find(selector), std::string::npos) << selector;
  }
  EXPECT_NE(themeCss(sampleTheme(Brightness::dark)).find("(dark)"), std::string::npos);
}

TEST(TextStyles, TheThemesStylesAreTheSheets) {
  // Every rule of the sheet that sets a font size or weight, as (pixels, weight); 0 and 400 where
  // the rule leaves one as it is.
  const std::string css = themeCss(sampleTheme(Brightness::light));
  // Sets, because several rules may share a size and weight and their order does not matter.
  std::set<std::pair<double, int>> inSheet;
  // Captures what stands between a pair of braces. The expressions are named variables because the
  // iterator below keeps a pointer to the one it was given, which must outlive the loop.
  const std::regex rule(R"(\{([^}]*)\})");
  const std::regex size(R"(font-size:\s*(\d+)px)");
  const std::regex weight(R"(font-weight:\s*(\d+))");
  for (auto it = std::sregex_iterator(css.begin(), css.end(), rule); it != std::sregex_iterator();
       ++it) {
    // Copied into a string of its own because `match` keeps iterators into the text it searched,
    // and these must stay valid while the numbers are read.
    const std::string body = (*it)[1];
    std::smatch match;
    // A body with "font-size: 17px; font-weight: 700" becomes (17, 700), and one with just a
    // weight of 500 becomes (0, 500). A body with neither gives (0, 400) and is left out below.
    double pixels = std::regex_search(body, match, size) ? std::stod(match[1]) : 0;
    int value = std::regex_search(body, match, weight) ? std::stoi(match[1]) : 400;
    if (pixels != 0 || value != 400) inSheet.insert({pixels, value});
  }
  std::set<std::pair<double, int>> prepared;
  for (const TextStyle& style : themeTextStyles()) prepared.insert({style.pixels, style.weight});
  // Equality works both ways: a size added to the sheet but not to the prepared styles fails, and
  // so does a prepared style that the sheet no longer uses.
  EXPECT_EQ(prepared, inSheet);
}

TEST(TextStyles, PreparedWhenTheLoopIsIdleAndNotAfterTheirContextIsGone) {
  if (!harness::init()) GTEST_SKIP() << "no display";
  // At once, one per idle turn, and paced, one a frame.
  for (auto* prepareStyles : {&prepareTextStyles, &prepareTextStylesOneAFrame}) {
    harness::TestWindow window(200, 100);
    auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
    auto* label = Gtk::manage(new Gtk::Label("Orvanta"));
    auto* gone = Gtk::manage(new Gtk::Label("weg"));
    box->add(*label);
    box->add(*gone);
    window.setChild(*box);
    // The three styles vary how a font is described: by pixels and weight, by a scale relative to
    // the context, and by pixels with another family.
    Future<void> prepared = prepareStyles(
        *label,
        {{.pixels = 19, .weight = 700}, {.scale = 0.8}, {.pixels = 21, .family = "Monospace"}});
    bool otherWorkFirst = false;
    // This is posted after the preparation was asked for, yet must run before it ends. The flag
    // records whether the future was still open when the posted work got its turn.
    detail::postToMainLoop([&] { otherWorkFirst = !prepared.isDone(); });
    EXPECT_FALSE(prepared.isDone());
    EXPECT_TRUE(pumpUntil([&] { return prepared.isDone(); }, 10s));
    EXPECT_TRUE(otherWorkFirst) << "the loop's other work goes first";

    // The widget is destroyed before the loop has run again. The future must complete all the
    // same, or whoever waits for it would wait for ever.
    Future<void> stopped = prepareStyles(*gone, {{.pixels = 23}, {.pixels = 25}});
    gtk_widget_destroy(GTK_WIDGET(gone->gobj()));
    EXPECT_TRUE(pumpUntil([&] { return stopped.isDone(); }, 10s));
    // With no styles there is nothing to wait for, so the future is complete on return, without a
    // turn of the loop.
    EXPECT_TRUE(prepareStyles(*label, {}).isDone());
  }
}

TEST(TextStyles, TheLaterStylesWaitForTheHandOverAndTheNextScreensFirstFrame) {
  if (!harness::init()) GTEST_SKIP() << "no display";
  harness::TestWindow window(320, 200);
  Navigator::Options options;
  for (std::string name : {"/start", "/next"}) {
    options.routes.emplace_back(name, [](const RouteSettings&) { return new Gtk::Label("Orvanta"); });
  }
  options.initialRoute = "/start";
  auto* navigator = Gtk::manage(new Navigator(std::move(options)));
  window.setChild(*navigator);
  ASSERT_TRUE(pumpUntil([&] { return navigator->get_mapped(); }, 5s));

  Future<void> later = prepareTextStylesAroundHandOver(
      *navigator, *navigator, {{.pixels = 17, .weight = 700}}, {{.pixels = 27, .weight = 300}});
  // Started after the first part, one style a turn as it: done once that part is.
  Future<void> meanwhile = prepareTextStyles(*navigator, {{.pixels = 17}, {.pixels = 18}});
  ASSERT_TRUE(pumpUntil([&] { return meanwhile.isDone(); }, 10s));
  EXPECT_FALSE(later.isDone()) << "nothing of the later part before the hand-over";

  // The push is started without waiting for its result, because the case goes on to watch what
  // happens during the hand-over.
  spawn(navigator->pushReplacementNamed<std::monostate>("/next"));
  bool painted = false;
  // Registered right after the push and before the loop runs again, so the flag is set by the
  // first frame that follows.
  platform::afterFrame([&] { painted = true; });
  ASSERT_TRUE(pumpUntil([&] { return later.isDone(); }, 10s));
  EXPECT_TRUE(painted) << "the next screen's first frame comes first";

}

// Each step of paced work, with the frame counter and the time it ran at.
struct PacedStep {
  gint64 frame;
  gint64 at;
};

TEST(FramePaced, AStepAFrameWhileTheWindowDrawsAndTheRestWhenNoFrameComes) {
  if (!harness::init()) GTEST_SKIP() << "no display";
  harness::TestWindow window(200, 100);
  auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
  auto* label = Gtk::manage(new Gtk::Label("Orvanta"));
  box->add(*label);
  window.setChild(*box);
  ASSERT_TRUE(pumpUntil([&] { return label->get_mapped(); }, 5s));
  // A widget has a frame clock only once it is realized, which is why the label is waited for
  // until it is mapped.
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(label->gobj()));
  ASSERT_NE(clock, nullptr);
  // Frames all the time, as while something animates.
  const guint ticking = gtk_widget_add_tick_callback(
      GTK_WIDGET(label->gobj()),
      [](GtkWidget* widget, GdkFrameClock*, gpointer) -> gboolean {
        gtk_widget_queue_draw(widget);
        return G_SOURCE_CONTINUE;
      },
      nullptr, nullptr);
  // Runs paced work of `count` steps and returns when each ran. The first entry is the call
  // itself, so the list ends up one longer than the count: with 4, the fourth step makes the size
  // 5, 5 <= 4 is false, and the work stops.
  const auto stepsUntil = [&](int count) {
    // The step shares ownership of the list, so it stays valid for a step that runs after this
    // function has given up waiting.
    auto steps = std::make_shared<std::vector<PacedStep>>();
    steps->push_back({gdk_frame_clock_get_frame_counter(clock), g_get_monotonic_time()});
    Future<void> done = runOneStepAFrame(*label, [steps, clock, count] {
      steps->push_back({gdk_frame_clock_get_frame_counter(clock), g_get_monotonic_time()});
      return static_cast<int>(steps->size()) <= count;
    });
    EXPECT_FALSE(done.isDone()) << "nothing in the calling turn";
    EXPECT_TRUE(pumpUntil([&] { return done.isDone(); }, 10s));
    return *steps;
  };
  // The call's frame, then one step in each later frame; a step in the same frame as the one
  // before only when no frame came for 50 ms.
  const std::vector<PacedStep> drawn = stepsUntil(4);
  ASSERT_EQ(drawn.size(), 5u);
  for (std::size_t i = 1; i < drawn.size(); ++i) {
    // The times are in microseconds, so 50'000 is 50 ms. Either a new frame has begun or that long
    // a gap has passed since the step before; two quick steps in one frame fail.
    EXPECT_TRUE(drawn[i].frame != drawn[i - 1].frame || drawn[i].at - drawn[i - 1].at >= 50'000)
        << i;
  }
  gtk_widget_remove_tick_callback(GTK_WIDGET(label->gobj()), ticking);
  // Nothing drawn: the steps go on all the same.
  EXPECT_EQ(stepsUntil(3).size(), 4u);

  // A destroyed context ends them, and a step that destroys it is the last.
  auto* gone = Gtk::manage(new Gtk::Label("weg"));
  box->add(*gone);
  int ran = 0;
  // The step returns true, asking for another turn, so it is the destroyed context alone that ends
  // the work after one run.
  Future<void> stopped = runOneStepAFrame(*gone, [&] {
    ++ran;
    gtk_widget_destroy(GTK_WIDGET(gone->gobj()));
    return true;
  });
  EXPECT_TRUE(pumpUntil([&] { return stopped.isDone(); }, 10s));
  EXPECT_EQ(ran, 1);
}

TEST(FrameTimeBudget, AFrameTakesThePiecesItsTimeAllowsByTheirMeasuredCost) {
  // A clock that moves only as the frames below say: each frame does `before` of other work, then
  // builds the pieces that fit, whose cost (their build, first layout and paint) comes after the
  // builds, as in a frame.
  std::int64_t now = 0;
  // Times are in microseconds: a budget of 10 ms and a first guess of 4 ms a piece. The clock
  // reads `now` by reference, so the test decides how much time passes and no real delay can
  // disturb the counts.
  FrameTimeBudget budget({.budgetUs = 10'000, .firstCostUs = 4'000, .clock = [&] { return now; }});
  struct Frame {
    std::int64_t before;
    std::int64_t cost;
    int built;
    std::int64_t estimate;  // after its paint
    int times = 1;
  };
  // A piece fits while the time used plus the estimates stays within 10 ms: at a guess of 4, two
  // make 8 and a third would make 12. After 4 ms of other work two pieces of 3 end at exactly 10,
  // which still fits. The dear measure of 9 stays in force through seven cheaper ones and drops
  // out with the eighth.
  const std::vector<Frame> frames = {
      // The first guess (4 ms) lets two in; from then on the measured cost counts.
      {0, 3'000, 2, 3'000},
      {0, 3'000, 3, 3'000},
      // Other work before them leaves room for fewer, a frame full of it for none; the next one
      // builds one all the same.
      {4'000, 3'000, 2, 3'000},
      {9'000, 3'000, 0, 3'000},
      {9'000, 3'000, 1, 3'000},
      // A dearer piece raises the estimate at once, and it holds while the dearer measure is one
      // of the last eight.
      {0, 9'000, 3, 9'000},
      {0, 3'000, 1, 9'000, 7},
      {0, 3'000, 1, 3'000},
      {0, 3'000, 3, 3'000},
      // Dearer than the budget: none fits, but never in two frames running.
      {0, 12'000, 3, 12'000},
      {0, 12'000, 0, 12'000},
      {0, 12'000, 1, 12'000},
      {0, 12'000, 0, 12'000},
  };
  for (std::size_t i = 0; i < frames.size(); ++i) {
    for (int time = 0; time < frames[i].times; ++time) {
      const Frame& frame = frames[i];
      // This time passes between the last painted() and the first fits(), so the budget has to
      // count a frame from the painting before it; counted from fits(), the other work would go
      // unnoticed.
      now += frame.before;
      int built = 0;
      // The limit of 100 ends the loop should fits() keep agreeing. The clock stands still in
      // here, so it is the estimates booked by building() that fill the budget.
      while (built < 100 && budget.fits()) {
        budget.building();
        ++built;
      }
      // The whole cost is added after the builds, so the budget can learn it only in painted(), by
      // dividing the time among the pieces built. A frame with none built adds no measure and
      // leaves the estimate as it was.
      now += built * frame.cost;
      budget.painted();
      EXPECT_EQ(built, frame.built) << "frame " << i << ", time " << time;
      EXPECT_EQ(budget.estimatedCostUs(), frame.estimate) << "frame " << i << ", time " << time;
    }
  }
}

TEST(ThemeCss, ParsesWithoutErrorsInGtk) {
  if (!harness::init()) GTEST_SKIP() << "no display";
  for (Brightness brightness : {Brightness::light, Brightness::dark}) {
    auto provider = Gtk::CssProvider::create();
    std::vector<std::string> errors;
    provider->signal_parsing_error().connect(
        [&errors](const Glib::RefPtr<const Gtk::CssSection>& section, const Glib::Error& error) {
          // GTK counts the lines of a section from 0; adding one gives the number an editor shows.
          errors.push_back(std::to_string(section->get_start_line() + 1) + ": " + error.what());
        });
    provider->load_from_data(themeCss(sampleTheme(brightness)));
    // The message is put together only when the check fails, and then the list has a first entry
    // to read.
    EXPECT_TRUE(errors.empty()) << errors.front();
  }
}

TEST(ThemeCss, AppliedSheetStylesTheControlsAndAFaultySheetKeepsThePrevious) {
  if (!harness::init()) GTEST_SKIP() << "no display";
  // Themed controls animate their colours; read the end values at once. The setting lasts the
  // process: it is given back for the cases after this one (the navigator's fades).
  GtkSettings* settings = gtk_settings_get_default();
  gboolean animations = TRUE;
  g_object_get(settings, "gtk-enable-animations", &animations, nullptr);
  g_object_set(settings, "gtk-enable-animations", FALSE, nullptr);
  // The destructor gives the setting back however the case ends, also when an ASSERT returns
  // early.
  struct Restore {
    GtkSettings* settings;
    gboolean animations;
    ~Restore() { g_object_set(settings, "gtk-enable-animations", animations, nullptr); }
  } restore{settings, animations};
  harness::TestWindow window;
  auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
  auto* filled = Gtk::manage(new Gtk::Button("Go"));
  style::addClass(*filled, style::kFilledButton);
  auto* dialog = Gtk::manage(new Gtk::Box());
  style::addClass(*dialog, style::kDialog);
  box->add(*filled);
  box->add(*dialog);
  window.setChild(*box);

  ASSERT_TRUE(applyThemeCss(themeCss(sampleTheme(Brightness::light))));
  // The filled button takes the primary colour and the dialog the light surface colour, so a sheet
  // that mixed up the roles would show here.
  EXPECT_EQ(backgroundOf(*filled), Color::rgb(0x6366F1));
  EXPECT_EQ(radiusOf(*filled), 6);
  EXPECT_EQ(backgroundOf(*dialog), Color::rgb(0xFDFDFD));
  EXPECT_EQ(radiusOf(*dialog), 8);

  // The broken sheet is refused as a whole: the call returns false and the dialog keeps the colour
  // it had from the sheet applied before.
  EXPECT_FALSE(applyThemeCss(".ui-dialog { background-color: nonsense(; }"));
  EXPECT_EQ(backgroundOf(*dialog), Color::rgb(0xFDFDFD));
}

// ---- the desktop's setting ----

class BrightnessTest : public testing::Test {
 protected:
  // Runs before each case. Skipping in here also skips the case's body, so the cases themselves
  // need no check for a display.
  void SetUp() override {
    if (!harness::init()) GTEST_SKIP() << "no display";
    // No session bus: the portal is not asked, and GIO starts no bus of its own.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // With no bus address set, GIO looks for a socket in the runtime directory. This one is new
    // and empty, so it finds none there.
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    unsetenv("TEST_FORCED_THEME");
  }
  testsupport::TempDir runtime;
};

TEST_F(BrightnessTest, EnvironmentForcesTheBrightnessAndIgnoresTheDesktop) {
  // The blanks and the capital are deliberate: the value is accepted regardless of both.
  setenv("TEST_FORCED_THEME", " Dark ", 1);
  Future<void> ready = PlatformBrightness::instance().start({.forceVariable = "TEST_FORCED_THEME"});
  // A forced brightness needs no answer from the desktop, so the future is complete on return.
  EXPECT_TRUE(ready.isDone());
  EXPECT_EQ(platformBrightness(), Brightness::dark);
  EXPECT_TRUE(PlatformBrightness::instance().isForced());
  PlatformBrightness::instance().report(Brightness::light);
  EXPECT_EQ(platformBrightness(), Brightness::dark);

  setenv("TEST_FORCED_THEME", "light", 1);
  // Starting again reads the variable anew, so a later start can change the brightness even though
  // reports from the desktop cannot.
  runUntilComplete(PlatformBrightness::instance().start({.forceVariable = "TEST_FORCED_THEME"}));
  EXPECT_EQ(platformBrightness(), Brightness::light);
}

TEST_F(BrightnessTest, WithoutPortalFollowsGtkSettings) {
  setenv("TEST_FORCED_THEME", "sepia", 1);  // not a brightness: ignored
  GtkSettings* settings = gtk_settings_get_default();
  // Both properties are set because either can make the result dark: the preference flag, or the
  // name of a dark theme.
  g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, "gtk-theme-name", "Adwaita",
               nullptr);
  runUntilComplete(PlatformBrightness::instance().start({.forceVariable = "TEST_FORCED_THEME"}));
  EXPECT_FALSE(PlatformBrightness::instance().isForced());
  EXPECT_EQ(platformBrightness(), Brightness::light);

  int changes = 0;
  Subscription subscription =
      PlatformBrightness::instance().changes().addListener([&changes] { ++changes; });
  g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
  EXPECT_EQ(platformBrightness(), Brightness::dark);
  // The preference goes off while the theme's name turns dark. Both are set in one call, which
  // sends its notifications after both values are in place, so listeners see no light in between
  // and the count stays at 1.
  g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, "gtk-theme-name",
               "Custom-Dark", nullptr);
  EXPECT_EQ(platformBrightness(), Brightness::dark);
  EXPECT_EQ(changes, 1);
  g_object_set(settings, "gtk-theme-name", "Adwaita", nullptr);
  EXPECT_EQ(platformBrightness(), Brightness::light);
  EXPECT_EQ(changes, 2);
}

TEST_F(BrightnessTest, PortalColourSchemeWinsOverGtkAndItsChangesAreFollowed) {
  // In the portal's colour scheme 1 means prefer dark, 2 prefer light and 0 no preference.
  testsupport::FakeSettingsPortal portal(1);
  if (!portal.ok()) GTEST_SKIP() << "no private session bus";
  // GTK is set to light first, so the dark result below can only have come from the portal.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE,
               "gtk-theme-name", "Adwaita", nullptr);
  runUntilComplete(PlatformBrightness::instance().start({.portalTimeout = 5s}));
  EXPECT_EQ(portal.reads(), 1);
  EXPECT_EQ(platformBrightness(), Brightness::dark);

  int changes = 0;
  Subscription subscription =
      PlatformBrightness::instance().changes().addListener([&changes] { ++changes; });
  portal.setColorScheme(2);
  // The change arrives over the bus, so the loop has to run before it is seen, unlike a change to
  // GTK's settings, which takes effect within the call.
  ASSERT_TRUE(harness::pumpUntil([] { return platformBrightness() == Brightness::light; }));
  EXPECT_EQ(changes, 1);
  // "No preference" hands the decision back to GTK's setting.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  EXPECT_EQ(platformBrightness(), Brightness::light);
  portal.setColorScheme(0);
  ASSERT_TRUE(harness::pumpUntil([] { return platformBrightness() == Brightness::dark; }));
}

// ---- the shell ----

class AppShellTest : public BrightnessTest {
 protected:
  // Builds options whose callbacks write to `log`, so that the cases can check what the shell did
  // and in which order. The callbacks keep the pointer, so the log must outlive the shell; the
  // cases declare it before the window for that reason.
  AppShellOptions options(std::vector<std::string>* log) {
    AppShellOptions options;
    options.routes = {{"/", [log](const RouteSettings&) {
                         log->push_back("build /");
                         auto* label = new Gtk::Label("home");
                         setAutomationId(*label, "home");
                         return label;
                       }}};
    options.initialRoute = "/";
    options.lightTheme = sampleTheme(Brightness::light);
    options.darkTheme = sampleTheme(Brightness::dark);
    options.onBrightness = [log](Brightness brightness) {
      log->push_back(std::string("brightness ") + toString(brightness));
    };
    return options;
  }
};

TEST_F(AppShellTest, ForcedDarkIsInUseFromTheFirstFrame) {
  setenv("TEST_FORCED_THEME", "dark", 1);
  // The brightness is settled before the shell is constructed, so the shell has no light theme to
  // start from and switch away from.
  runUntilComplete(PlatformBrightness::instance().start({.forceVariable = "TEST_FORCED_THEME"}));
  std::vector<std::string> log;
  harness::TestWindow window(320, 240);
  auto* shell = Gtk::manage(new AppShell(options(&log)));
  // The brightness is reported before the first route is built, so a page can already rely on it
  // while it is being built.
  EXPECT_EQ(log, (std::vector<std::string>{"brightness dark", "build /"}));
  EXPECT_EQ(shell->brightness(), Brightness::dark);

  std::optional<Color> firstFrame;
  // The last argument, false, connects ahead of the widget's own drawing, so the colour is read
  // before anything is painted. Returning false lets the drawing go on.
  shell->signal_draw().connect(
      [&](const Cairo::RefPtr<Cairo::Context>&) {
        if (!firstFrame) firstFrame = backgroundOf(*shell);
        return false;
      },
      false);
  window.setChild(*shell);
  ASSERT_TRUE(harness::pumpUntil([&] { return firstFrame.has_value(); }));
  EXPECT_EQ(*firstFrame, Color::rgb(0x010101));

  testsupport::TempDir dir;
  const std::string png = (dir / "shell.png").string();
  ASSERT_TRUE(harness::saveScreenshot(window.window(), png));
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  ASSERT_NE(pixbuf, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), window.window().get_allocated_width());
  EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), window.window().get_allocated_height());
  // Reads the first three bytes, the red, green and blue of the top left pixel. This checks what
  // was really painted, where the check above only asked the style context.
  const guchar* pixel = gdk_pixbuf_get_pixels(pixbuf);
  EXPECT_EQ(pixel[0], 0x01);
  EXPECT_EQ(pixel[1], 0x01);
  EXPECT_EQ(pixel[2], 0x01);
  g_object_unref(pixbuf);
}

TEST_F(AppShellTest, DesktopChangeCrossFadesWithoutRebuildingTheRoutes) {
  GtkSettings* settings = gtk_settings_get_default();
  g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, "gtk-theme-name", "Adwaita",
               nullptr);
  runUntilComplete(PlatformBrightness::instance().start({}));
  std::vector<std::string> log;
  harness::TestWindow window(320, 240);
  auto* shell = Gtk::manage(new AppShell(options(&log)));
  window.setChild(*shell);
  // Remembered so that it can be compared after the fade: the same route must still be current.
  auto route = shell->navigator().currentRoute();
  EXPECT_EQ(backgroundOf(*shell), Color::rgb(0xFEFEFE));

  int themeChanges = 0;
  Subscription subscription = shell->themeChanges().addListener([&] { ++themeChanges; });
  // The new theme is in force as soon as the report returns, and the style context already gives
  // the dark colour. Only the fade on top of it takes time, which is what isThemeChanging() tells.
  PlatformBrightness::instance().report(Brightness::dark);
  EXPECT_EQ(shell->brightness(), Brightness::dark);
  EXPECT_EQ(backgroundOf(*shell), Color::rgb(0x010101));
  EXPECT_EQ(themeChanges, 1);
  EXPECT_TRUE(shell->isThemeChanging());
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(harness::pumpUntil([&] { return !shell->isThemeChanging(); }));
  // Only a lower limit is checked, because a slow machine may stretch the fade but nothing should
  // cut it short.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
  EXPECT_EQ(shell->navigator().currentRoute(), route);
  // One "build /" in the whole log shows that the change of theme restyled the page that was there
  // and did not build it again.
  EXPECT_EQ(log, (std::vector<std::string>{"brightness light", "build /", "brightness dark"}));

  // A forced mode stops following the desktop.
  shell->setThemeMode(ThemeMode::light);
  EXPECT_EQ(shell->brightness(), Brightness::light);
  // The desktop was last reported dark, so it goes to light first; otherwise the second report
  // would be no change and would prove nothing.
  PlatformBrightness::instance().report(Brightness::light);
  PlatformBrightness::instance().report(Brightness::dark);
  EXPECT_EQ(shell->brightness(), Brightness::light);
}

}  // namespace
}  // namespace platform::ui
