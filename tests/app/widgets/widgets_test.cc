#include <gdkmm/pixbuf.h>
#include <gtest/gtest.h>
#include <gtkmm/label.h>

#include <string>
#include <vector>

#include "app/theme/app_colors.h"
#include "app/ui/app_localizations_scope.h"
#include "app/ui/root_keys.h"
#include "app/widgets/local_client_shell.h"
#include "app/widgets/orvanta_bottom_notification.h"
#include "app/widgets/orvanta_brand.h"
#include "app/widgets/settings_action_row_loading_skeleton.h"
#include "app/widgets/shimmer_skeleton.h"
#include "platform/async/test_clock.h"
#include "platform/ui/image.h"
#include "platform/ui/messenger.h"
#include "platform/ui/progress_indicator.h"
#include "tests/support/ui_harness.h"

namespace orvanta {
namespace {

namespace harness = testsupport::ui;
namespace ui = platform::ui;
using namespace std::chrono_literals;

class WidgetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!harness::init()) GTEST_SKIP() << "no display";
    ui::setAssetDirectory(ORVANTA_TEST_ASSETS_DIR);
    const std::vector<std::string> english{"en"};
    useAppLocalizationsFor(english);
    window = std::make_unique<harness::TestWindow>(900, 600);
  }
  void TearDown() override { window.reset(); }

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
  const int indicatorY = [&] {
    for (Gtk::Widget* widget : harness::descendants(*body)) {
      if (dynamic_cast<ui::ProgressIndicator*>(widget)) return widget->get_allocation().get_y();
    }
    return -1;
  }();

  body->setMessage(" \t ");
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
  auto texts = [&](Gtk::Widget& root) {
    std::vector<std::string> out;
    for (Gtk::Label* label : showingLabels(root)) out.push_back(label->get_text());
    return out;
  };
  EXPECT_EQ(texts(*withName), (std::vector<std::string>{"Or", "vanta", "Orvanta App"}));
  EXPECT_EQ(texts(*without), (std::vector<std::string>{"Or", "vanta"}));
  for (Gtk::Widget* widget : harness::descendants(*box)) {
    if (auto* mark = dynamic_cast<OrvantaLogoMark*>(widget)) {
      EXPECT_TRUE(harness::pumpUntil([&] { return mark->state() == ui::Image::State::loaded; }));
      EXPECT_EQ(mark->get_allocated_width(), static_cast<int>(mark->size()));
      EXPECT_EQ(mark->get_allocated_height(), static_cast<int>(mark->size()));
    }
  }
}

class BottomNotificationTest : public WidgetsTest {
 protected:
  void SetUp() override {
    WidgetsTest::SetUp();
    if (IsSkipped()) return;
    messenger = Gtk::manage(new ui::Messenger(
        ui::Messenger::Options{.key = &rootScaffoldMessengerKey, .clock = &clock}));
    messenger->setContent(*Gtk::manage(new Gtk::Box()));
    window->setChild(*messenger);
  }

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

TEST_F(BottomNotificationTest, OpenHidesFirstThenRunsTheAction) {
  std::vector<std::string> events;
  auto handle = showOrvantaBottomNotification(
      "Git wurde installiert.", [&] { events.push_back("open"); },
      [&](ui::SnackBarClosedReason reason) { events.push_back(ui::toString(reason)); }, &clock);
  ASSERT_TRUE(handle.has_value());
  harness::waitForFrame(window->window());
  ASSERT_NE(notification(), nullptr);
  EXPECT_TRUE(harness::findByText("Git wurde installiert."));
  EXPECT_TRUE(harness::click(notification()->openButton()));
  EXPECT_EQ(events,
            (std::vector<std::string>{ui::toString(ui::SnackBarClosedReason::hidden), "open"}));
  EXPECT_FALSE(handle->isOpen());
}

TEST_F(BottomNotificationTest, BarDrainsOverFiveSecondsAndTheNoticeClosesByItself) {
  std::optional<ui::SnackBarClosedReason> closedWith;
  auto handle = showOrvantaBottomNotification(
      "Fertig.", [] {}, [&](ui::SnackBarClosedReason reason) { closedWith = reason; }, &clock);
  ASSERT_TRUE(handle.has_value());
  harness::waitForFrame(window->window());
  OrvantaBottomNotification* view = notification();
  ASSERT_NE(view, nullptr);
  EXPECT_DOUBLE_EQ(view->value(), 1.0);
  clock.advance(2500ms);
  EXPECT_NEAR(view->value(), 0.5, 1e-9);
  EXPECT_FALSE(closedWith.has_value());
  clock.advance(2500ms);
  EXPECT_DOUBLE_EQ(view->value(), 0.0);
  EXPECT_TRUE(harness::pumpUntil([&] { return closedWith.has_value(); }));
  EXPECT_EQ(closedWith, ui::SnackBarClosedReason::timeout);
}

TEST_F(BottomNotificationTest, ANewerNoticeReplacesTheShownOne) {
  std::optional<ui::SnackBarClosedReason> first;
  showOrvantaBottomNotification(
      "Eins", [] {}, [&](ui::SnackBarClosedReason reason) { first = reason; }, &clock);
  showOrvantaBottomNotification(
      "Zwei", [] {}, {}, &clock);
  EXPECT_EQ(first, ui::SnackBarClosedReason::replaced);
}

TEST_F(WidgetsTest, WithoutRootMessengerNothingIsShownAndOnClosedNeverRuns) {
  ASSERT_EQ(rootScaffoldMessengerKey.currentState(), nullptr);
  bool closed = false;
  auto handle = showOrvantaBottomNotification(
      "Fertig.", [] {}, [&](auto) { closed = true; });
  EXPECT_FALSE(handle.has_value());
  harness::pumpFor(50ms);
  EXPECT_FALSE(closed);
}

TEST_F(WidgetsTest, SkeletonShimmersWhileShownInTheCurrentPalette) {
  AppColors::recordBrightness(Brightness::dark);
  auto* skeleton = Gtk::manage(new SettingsActionRowLoadingSkeleton());
  window->setChild(*skeleton);
  EXPECT_TRUE(skeleton->isAnimating());
  const double first = skeleton->value();
  EXPECT_TRUE(harness::pumpUntil([&] { return skeleton->value() != first; }));
  int boxes = 0;
  for (Gtk::Widget* widget : harness::descendants(*skeleton)) {
    if (dynamic_cast<ShimmerBox*>(widget)) ++boxes;
  }
  EXPECT_EQ(boxes, 4);  // icon, title, subtitle, trailing box
  EXPECT_EQ(shimmerBaseColor(*skeleton), AppColors::dark.surfaceMuted);
  skeleton->unmap();
  EXPECT_FALSE(skeleton->isAnimating());
  AppColors::clearRecordedBrightness();
}

}  // namespace
}  // namespace orvanta
