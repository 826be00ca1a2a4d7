/*
 * Checks the launch body, the brand lockup, the bottom notification and the loading shimmer as
 * real GTK widgets, laid out in a 900 by 600 test window. Notifications are shown through
 * rootScaffoldMessengerKey, so a test first puts a messenger under that key: a bare one driven by
 * a test clock, or the one of a full AppShell with the app's themes. One test leaves the key empty
 * on purpose. Sizes and drawn values are read after a frame has passed, because layout and drawing
 * lag behind the calls that change them. The shimmer tests run in real time and set a process-wide
 * brightness, which they clear at the end.
 */
#include <gdkmm/pixbuf.h>
#include <gtest/gtest.h>
#include <gtkmm/label.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "app/theme/app_color_classes.h"
#include "app/theme/app_colors.h"
#include "app/theme/app_theme.h"
#include "app/ui/app_localizations_scope.h"
#include "app/ui/root_keys.h"
#include "app/widgets/local_client_shell.h"
#include "app/widgets/orvanta_bottom_notification.h"
#include "app/widgets/orvanta_brand.h"
#include "app/widgets/settings_action_row_loading_skeleton.h"
#include "app/widgets/shimmer_skeleton.h"
#include "platform/async/test_clock.h"
#include "platform/ui/app_shell.h"
#include "platform/ui/automation.h"
#include "platform/ui/image.h"
#include "platform/ui/messenger.h"
#include "platform/ui/progress_indicator.h"
#include "tests/support/ui_harness.h"
#include "tests/support/test_paths.h"

namespace orvanta {
namespace {

namespace harness = testsupport::ui;
namespace ui = platform::ui;
using namespace std::chrono_literals;

// Gives each test a fresh window and English app texts. The notification messages in the tests are
// German, which shows that a caller's text is displayed as given while the app's own labels follow
// the chosen language.
class WidgetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves only this function, so a derived SetUp carries on after calling it and has
    // to ask IsSkipped itself. The window is then still null.
    if (!harness::init()) GTEST_SKIP() << "no display";
    ui::setAssetDirectory(testsupport::testPath("ORVANTA_TEST_ASSETS_DIR"));
    const std::vector<std::string> english{"en"};
    useAppLocalizationsFor(english);
    window = std::make_unique<harness::TestWindow>(900, 600);
  }
  // The window goes here rather than in the destructor. A derived fixture's members are destroyed
  // before this class's, so a messenger still in the window would otherwise outlive the clock it
  // points to.
  void TearDown() override { window.reset(); }

  // Leaves out labels that are hidden or empty, so the tests compare only the text a user can see,
  // in the order of the widget walk.
  std::vector<Gtk::Label*> showingLabels(Gtk::Widget& root) {
    std::vector<Gtk::Label*> labels;
    for (Gtk::Widget* widget : harness::descendants(root)) {
      auto* label = dynamic_cast<Gtk::Label*>(widget);
      if (label && harness::isShowing(*label) && !label->get_text().empty())
        labels.push_back(label);
    }
    return labels;
  }

  std::unique_ptr<harness::TestWindow> window;
};

TEST_F(WidgetsTest, LaunchBodyShowsTheTrimmedMessageAndNoLineForBlanks) {
  auto* body = Gtk::manage(new LocalClientLaunchBody("  Prüfe Git…  "));
  window->setChild(*body);
  EXPECT_EQ(body->message(), "Prüfe Git…");
  EXPECT_TRUE(harness::findByText("Prüfe Git…"));
  // Taken before the message changes, as the reference for the check that the indicator does not
  // jump. The value -1 means that no indicator was found.
  const int indicatorY = [&] {
    for (Gtk::Widget* widget : harness::descendants(*body)) {
      if (dynamic_cast<ui::ProgressIndicator*>(widget)) return widget->get_allocation().get_y();
    }
    return -1;
  }();

  // Space, tab, space is trimmed to nothing, so it must act like an empty message.
  body->setMessage(" \t ");
  // Allocations are renewed only when GTK lays the window out again; without this wait the loops
  // below would read the old positions.
  harness::waitForFrame(window->window());
  EXPECT_EQ(body->message(), "");
  // The brand's word mark alone remains; the indicator stays where it was.
  for (Gtk::Label* label : showingLabels(*body)) {
    EXPECT_TRUE(label->get_text() == OrvantaBrandLockup::kUpperLine ||
                label->get_text() == OrvantaBrandLockup::kLowerLine)
        << label->get_text();
  }
  for (Gtk::Widget* widget : harness::descendants(*body)) {
    if (dynamic_cast<ui::ProgressIndicator*>(widget)) {
      EXPECT_TRUE(harness::isShowing(*widget));
      EXPECT_EQ(widget->get_allocation().get_y(), indicatorY);
    }
  }
}

TEST_F(WidgetsTest, BrandLockupShowsTheLogoAndTheAppNameOnRequest) {
  auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
  auto* withName = Gtk::manage(new OrvantaBrandLockup(52, true));
  auto* without = Gtk::manage(new OrvantaBrandLockup(72, false));
  box->pack_start(*withName, Gtk::PACK_SHRINK);
  box->pack_start(*without, Gtk::PACK_SHRINK);
  window->setChild(*box);
  // The word mark is drawn as two labels, so a lockup without the name yields two texts and one
  // with the name yields three.
  auto texts = [&](Gtk::Widget& root) {
    std::vector<std::string> out;
    for (Gtk::Label* label : showingLabels(root)) out.push_back(label->get_text());
    return out;
  };
  EXPECT_EQ(texts(*withName), (std::vector<std::string>{"Or", "vanta", "Orvanta App"}));
  EXPECT_EQ(texts(*without), (std::vector<std::string>{"Or", "vanta"}));
  for (Gtk::Widget* widget : harness::descendants(*box)) {
    if (auto* mark = dynamic_cast<OrvantaLogoMark*>(widget)) {
      // The logo loads in the background, so the main loop has to run until it is there before the
      // image can count as shown.
      EXPECT_TRUE(harness::pumpUntil([&] { return mark->state() == ui::Image::State::loaded; }));
      EXPECT_EQ(mark->get_allocated_width(), static_cast<int>(mark->size()));
      EXPECT_EQ(mark->get_allocated_height(), static_cast<int>(mark->size()));
    }
  }
}

class BottomNotificationTest : public WidgetsTest {
 protected:
  // Runs the base set-up first, because the messenger needs the window and the toolkit that it
  // prepares.
  void SetUp() override {
    WidgetsTest::SetUp();
    if (IsSkipped()) return;
    // Registering under the root key is what lets showOrvantaBottomNotification find this
    // messenger. With the test clock, a notice ages only when a test advances the clock.
    messenger = Gtk::manage(new ui::Messenger(
        ui::Messenger::Options{.key = &rootScaffoldMessengerKey, .clock = &clock}));
    messenger->setContent(*Gtk::manage(new Gtk::Box()));
    window->setChild(*messenger);
  }

  // Searches only inside the snack bar that is current now, so a replaced notice is not returned.
  // The result is null when nothing is shown.
  OrvantaBottomNotification* notification() {
    auto current = messenger->currentSnackBar();
    if (!current || !current->widget()) return nullptr;
    for (Gtk::Widget* widget : harness::descendants(*current->widget())) {
      if (auto* view = dynamic_cast<OrvantaBottomNotification*>(widget)) return view;
    }
    return nullptr;
  }

  platform::TestClock clock;
  ui::Messenger* messenger = nullptr;
};

// A screen reader meets a notification named by its text, which it speaks as it shows, and an
// "Open" named by the task it opens.
TEST_F(BottomNotificationTest, OpenHidesFirstThenRunsTheAction) {
  // Both callbacks write to this one list, so comparing it checks their order as well as that each
  // ran once.
  std::vector<std::string> events;
  auto handle = showOrvantaBottomNotification(
      "Git wurde installiert.", [&] { events.push_back("open"); },
      [&](ui::SnackBarClosedReason reason) { events.push_back(ui::toString(reason)); }, "Git");
  ASSERT_TRUE(handle.has_value());
  harness::waitForFrame(window->window());
  ASSERT_NE(notification(), nullptr);
  EXPECT_TRUE(harness::findByText("Git wurde installiert."));
  // The notification role sits on the snack bar's own widget, not on the view inside it, so the
  // accessible object is taken from the handle.
  AtkObject* frame = gtk_widget_get_accessible(handle->widget()->gobj());
  EXPECT_EQ(atk_object_get_role(frame), ATK_ROLE_NOTIFICATION);
  EXPECT_STREQ(atk_object_get_name(frame), "Git wurde installiert.");
  EXPECT_EQ(atk_object_get_name(gtk_widget_get_accessible(GTK_WIDGET(notification()->openButton().gobj()))),
            ui::rowActionName(currentAppLocalizations().local_action_open(), "Git"));
  EXPECT_TRUE(harness::click(notification()->openButton()));
  // Checked straight after the click with no pumping in between: the notice must close, report its
  // reason and run the action before the click returns.
  EXPECT_EQ(events,
            (std::vector<std::string>{ui::toString(ui::SnackBarClosedReason::hidden), "open"}));
  EXPECT_FALSE(handle->isOpen());
}

TEST_F(BottomNotificationTest, BarDrainsOverFiveSecondsAndTheNoticeClosesByItself) {
  std::optional<ui::SnackBarClosedReason> closedWith;
  auto handle = showOrvantaBottomNotification(
      "Fertig.", [] {}, [&](ui::SnackBarClosedReason reason) { closedWith = reason; });
  ASSERT_TRUE(handle.has_value());
  harness::waitForFrame(window->window());
  OrvantaBottomNotification* view = notification();
  ASSERT_NE(view, nullptr);
  ui::LinearProgressIndicator* bar = nullptr;
  for (Gtk::Widget* widget : harness::descendants(*view)) {
    if (auto* found = dynamic_cast<ui::LinearProgressIndicator*>(widget)) bar = found;
  }
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->get_allocated_height(), 3);
  // No time has passed on the test clock, so waiting for the frame above has not drained anything.
  EXPECT_DOUBLE_EQ(view->value(), 1.0);
  EXPECT_EQ(bar->value(), std::optional<double>(1.0));  // drawn full
  // Half of the five seconds: 1 - 2.5 / 5 = 0.5. The view's value follows the clock at once, with
  // no frame needed.
  clock.advance(2500ms);
  EXPECT_NEAR(view->value(), 0.5, 1e-9);
  harness::waitForFrame(window->window());
  ASSERT_TRUE(bar->value().has_value());
  EXPECT_NEAR(*bar->value(), 0.5, 1e-9);  // the drawn bar follows on the next frame
  EXPECT_FALSE(closedWith.has_value());
  clock.advance(2500ms);
  EXPECT_DOUBLE_EQ(view->value(), 0.0);
  // The value reaches 0 as soon as the clock does, but the close is reported by way of the main
  // loop, so it is awaited.
  EXPECT_TRUE(harness::pumpUntil([&] { return closedWith.has_value(); }));
  EXPECT_EQ(closedWith, ui::SnackBarClosedReason::timeout);
}

TEST_F(BottomNotificationTest, ANewerNoticeReplacesTheShownOne) {
  std::optional<ui::SnackBarClosedReason> first;
  showOrvantaBottomNotification(
      "Eins", [] {}, [&](ui::SnackBarClosedReason reason) { first = reason; });
  showOrvantaBottomNotification(
      "Zwei", [] {}, {});
  // Nothing is pumped between the two calls, so the first notice's callback must already have run
  // inside the second call.
  EXPECT_EQ(first, ui::SnackBarClosedReason::replaced);
}

// WCAG contrast ratio of two opaque colours.
double contrast(Color a, Color b) {
  // Undoes the gamma curve of each channel, then weighs the channels by how bright they look. The
  // weights add up to 1, so black gives 0 and white gives 1.
  auto luminance = [](Color color) {
    auto channel = [](double v) {
      return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(color.red()) + 0.7152 * channel(color.green()) +
           0.0722 * channel(color.blue());
  };
  double lighter = luminance(a), darker = luminance(b);
  // Puts the lighter colour on top, so the order of the arguments does not matter and the result
  // is at least 1. White with black gives 1.05 / 0.05 = 21, in either order.
  if (lighter < darker) std::swap(lighter, darker);
  return (lighter + 0.05) / (darker + 0.05);
}

// Asks for the colour of the widget's present state, so rules for hover, focus or a disabled
// widget are counted as they apply at that moment.
Color cssColorOf(Gtk::Widget& widget) {
  auto context = widget.get_style_context();
  return Color::fromRgba(context->get_color(context->get_state()));
}

// Under the app's own themes: the message, the action and the bar stand out from the snack-bar
// background (the palette's near-white sidebar colour in the light theme), and the action keeps its
// small layout (8 px at its sides, no minimum size).
TEST_F(WidgetsTest, BottomNotificationReadsWellInBothThemes) {
  // Each pass puts a new shell, and with it a new messenger, into the same window, so everything
  // below is looked up afresh.
  for (Brightness brightness : {Brightness::light, Brightness::dark}) {
    SCOPED_TRACE(ui::toString(brightness));
    ui::AppShellOptions options;
    options.messengerKey = &rootScaffoldMessengerKey;
    options.routes = {
        {"/", [](const ui::RouteSettings&) -> Gtk::Widget* { return new Gtk::Box(); }}};
    options.initialRoute = "/";
    options.lightTheme = appTheme(Brightness::light);
    options.darkTheme = appTheme(Brightness::dark);
    // Fixes the theme, so the result does not depend on the desktop's own light or dark setting.
    options.themeMode = brightness == Brightness::dark ? ui::ThemeMode::dark : ui::ThemeMode::light;
    options.onBrightness = [](Brightness used) { applyAppColorClasses(used); };
    window->setChild(*Gtk::manage(new ui::AppShell(std::move(options))));

    auto handle = showOrvantaBottomNotification("Git wurde installiert.", [] {});
    ASSERT_TRUE(handle.has_value());
    harness::waitForFrame(window->window());
    ASSERT_NE(handle->widget(), nullptr);
    OrvantaBottomNotification* view = nullptr;
    ui::LinearProgressIndicator* bar = nullptr;
    for (Gtk::Widget* widget : harness::descendants(*handle->widget())) {
      if (auto* found = dynamic_cast<OrvantaBottomNotification*>(widget)) view = found;
      if (auto* found = dynamic_cast<ui::LinearProgressIndicator*>(widget)) bar = found;
    }
    ASSERT_NE(view, nullptr);
    ASSERT_NE(bar, nullptr);
    auto* message = dynamic_cast<Gtk::Label*>(harness::findByText("Git wurde installiert."));
    ASSERT_NE(message, nullptr);
    Gtk::Button& open = view->openButton();
    auto* openLabel = dynamic_cast<Gtk::Label*>(open.get_child());
    ASSERT_NE(openLabel, nullptr);
    EXPECT_EQ(openLabel->get_text(), currentAppLocalizations().local_action_open());

    // Compares against the theme's background value, while the foreground colours come from the
    // live widgets, so a style rule that fails to reach a widget shows up here.
    const Color background = appTheme(brightness).colors.snackBarBackground;
    EXPECT_EQ(background, AppColors::of(brightness).sidebar);
    // 4.5 is the WCAG AA minimum for text of normal size and is asked of the message; the action
    // and the bar are held to 3.0.
    EXPECT_GE(contrast(cssColorOf(*message), background), 4.5);
    EXPECT_GE(contrast(cssColorOf(*openLabel), background), 3.0);
    EXPECT_GE(contrast(cssColorOf(*bar), background), 3.0);

    const Gtk::StateFlags state = open.get_style_context()->get_state();
    const Gtk::Border padding = open.get_style_context()->get_padding(state);
    const Gtk::Border border = open.get_style_context()->get_border(state);
    EXPECT_EQ(padding.get_left(), 8);
    EXPECT_EQ(padding.get_right(), 8);
    EXPECT_EQ(padding.get_top(), 0);
    EXPECT_EQ(padding.get_bottom(), 0);
    // The padding above and below was just found to be 0, so the sum can leave it out. A minimum
    // height from the theme would make the button taller than this sum.
    int labelMinimum = 0, labelNatural = 0;
    openLabel->get_preferred_height(labelMinimum, labelNatural);
    // No minimum size: the button is exactly as tall as its label, its padding and its border.
    EXPECT_EQ(open.get_allocated_height(), labelNatural + border.get_top() + border.get_bottom());
  }
}

TEST_F(WidgetsTest, WithoutRootMessengerNothingIsShownAndOnClosedNeverRuns) {
  // Makes sure that no messenger of an earlier test is still registered, since the rest of the
  // test depends on the key being empty.
  ASSERT_EQ(rootScaffoldMessengerKey.currentState(), nullptr);
  bool closed = false;
  auto handle = showOrvantaBottomNotification(
      "Fertig.", [] {}, [&](auto) { closed = true; });
  EXPECT_FALSE(handle.has_value());
  // Gives a callback that was merely queued the time to arrive before its absence is checked.
  harness::pumpFor(50ms);
  EXPECT_FALSE(closed);
}

TEST_F(WidgetsTest, SkeletonShimmersWhileShownInTheCurrentPalette) {
  // The recorded brightness is shared by the whole process, so it is cleared at the end; otherwise
  // later tests would start in the dark palette.
  AppColors::recordBrightness(Brightness::dark);
  auto* skeleton = Gtk::manage(new SettingsActionRowLoadingSkeleton());
  window->setChild(*skeleton);
  EXPECT_TRUE(skeleton->isAnimating());
  const double first = skeleton->value();
  // The animation runs on real time here, so the test waits for any change instead of a certain
  // value.
  EXPECT_TRUE(harness::pumpUntil([&] { return skeleton->value() != first; }));
  int boxes = 0;
  for (Gtk::Widget* widget : harness::descendants(*skeleton)) {
    if (dynamic_cast<ShimmerBox*>(widget)) ++boxes;
  }
  EXPECT_EQ(boxes, 4);  // icon, title, subtitle, trailing box
  EXPECT_EQ(shimmerBaseColor(*skeleton), AppColors::dark.surfaceMuted);
  // Unmapping hides the widget without destroying it, and that alone has to stop the animation.
  skeleton->unmap();
  EXPECT_FALSE(skeleton->isAnimating());
  AppColors::clearRecordedBrightness();
}

// The band sweeps from left to right once every 1.5 s and then starts again at the left edge (the
// animation repeats forward, never in reverse). The band's brightest column, found in the drawn
// picture, sits at v * width for the animation's value v.
TEST_F(WidgetsTest, ShimmerBandStartsAtTheLeftEdgeEveryPeriod) {
  AppColors::recordBrightness(Brightness::dark);  // the band (border) is lighter than its base
  constexpr int kWidth = 300;
  // The alignment and the shrink packing keep the scope at its own 300 px. Stretched to the
  // window's 900 px, the band's columns would no longer match value * kWidth.
  auto* scope = Gtk::manage(
      new ShimmerScope(*Gtk::manage(new ShimmerBox(AppColors::dark.surfaceMuted, kWidth, 20))));
  auto* holder = Gtk::manage(new Gtk::Box());
  holder->set_halign(Gtk::ALIGN_START);
  holder->set_valign(Gtk::ALIGN_START);
  holder->pack_start(*scope, Gtk::PACK_SHRINK);
  window->setChild(*holder);
  ASSERT_EQ(scope->get_allocated_width(), kWidth);

  // Draws the scope into a picture of its own and finds the band in the middle row, 10 of 20, so
  // the result does not depend on what is on the screen.
  auto bandCentre = [&] {
    auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, kWidth, 20);
    auto cr = Cairo::Context::create(surface);
    gtk_widget_draw(GTK_WIDGET(scope->gobj()), cr->cobj());
    surface->flush();
    // The stride counts bytes, so the row offset is added to the byte pointer before the cast to
    // 32-bit pixels.
    const auto* row =
        reinterpret_cast<const std::uint32_t*>(surface->get_data() + 10 * surface->get_stride());
    auto brightness = [&](int x) {
      return int((row[x] >> 16) & 0xFF) + int((row[x] >> 8) & 0xFF) + int(row[x] & 0xFF);
    };
    int best = 0;
    for (int x = 0; x < kWidth; ++x) best = std::max(best, brightness(x));
    double sum = 0;
    int count = 0;
    // Several columns may share the top brightness, so their mean is the centre: columns 148 to
    // 152 give 750 / 5 = 150. At least one column matches, so count is not 0.
    for (int x = 0; x < kWidth; ++x) {
      if (brightness(x) == best) sum += x, ++count;
    }
    return sum / count;
  };

  struct Sample {
    double seconds, value, centre;
  };
  std::vector<Sample> samples;
  const auto start = std::chrono::steady_clock::now();
  // The condition doubles as the sampler: each time it is asked, it may add a sample. It ends
  // after 2 s, longer than one 1.5 s period, so a restart falls inside the recording; 4 s is the
  // outer limit.
  harness::pumpUntil(
      [&] {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Skips repeated values, so within a period each sample is larger than the one before and
        // a drop can only mean a restart.
        if (samples.empty() || samples.back().value != scope->value()) {
          samples.push_back({seconds, scope->value(), bandCentre()});
        }
        return seconds > 2.0;
      },
      4s);
  ASSERT_GE(samples.size(), 10u);

  int wraps = 0;
  double longestRun = 0, slope = 0;
  size_t runStart = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    // Allows 30 px either way at this width: a value of 0.5 must put the centre between 120 and
    // 180.
    EXPECT_NEAR(samples[i].centre, samples[i].value * kWidth, 0.1 * kWidth) << "at " << i;
    const bool last = i + 1 == samples.size();
    // While the value still rises the run goes on. The code below is reached only at a drop or at
    // the last sample, which closes the final run.
    if (!last && samples[i + 1].value > samples[i].value) continue;
    if (!last) {
      // A new period: from near the right edge back to near the left edge.
      ++wraps;
      // Frames seldom land exactly on the edges, so the last quarter and the first quarter of the
      // sweep are accepted.
      EXPECT_GT(samples[i].value, 0.75);
      EXPECT_LT(samples[i + 1].value, 0.25);
      EXPECT_LT(samples[i + 1].centre, 0.35 * kWidth);
    }
    const double run = samples[i].seconds - samples[runStart].seconds;
    // A run of one sample lasts 0 s and is not longer than longestRun, so the division below never
    // meets a zero.
    if (run > longestRun) {
      longestRun = run;
      // Value gained per second over the run: from 0.02 to 0.98 in 1.44 s gives about 0.667.
      slope = (samples[i].value - samples[runStart].value) / run;
    }
    runStart = i + 1;
  }
  EXPECT_GE(wraps, 1);
  // A short run would make the slope too rough to judge. The tolerance below accepts 0.517 to
  // 0.817, that is, a period of about 1.2 to 1.9 s.
  ASSERT_GT(longestRun, 0.5);
  EXPECT_NEAR(slope, 1 / 1.5, 0.15);  // one sweep per 1.5 s
  AppColors::clearRecordedBrightness();
}

}  // namespace
}  // namespace orvanta
