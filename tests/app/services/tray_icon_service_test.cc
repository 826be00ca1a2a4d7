// The tray bridge on Linux: no tray, a navigation request nobody sets, and bringing the main
// window forward.
#include "app/services/tray_icon_service.h"

#include <gtest/gtest.h>

#include "platform/async/run_loop.h"
#include "platform/embedding_client/host_channels.h"
#include "tests/support/fake_embedder_host.h"

namespace {

using orvanta::TrayIconService;
using orvanta::TrayNavigationTarget;

class TrayIconServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    root_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window_), root_);
  }
  void TearDown() override {
    if (window_ != nullptr) gtk_widget_destroy(window_);
  }

  GtkWidget* window_ = nullptr;
  GtkWidget* root_ = nullptr;
};

TEST_F(TrayIconServiceTest, ShowMainWindowPresentsTheWindowOfTheRootWidget) {
  TrayIconService service([this] { return root_; });
  platform::runUntilComplete(service.initialize());
  EXPECT_FALSE(gtk_widget_get_visible(window_));
  service.showMainWindow();
  EXPECT_TRUE(gtk_widget_get_visible(window_));
}

TEST_F(TrayIconServiceTest, DefaultRootIsTheHostsContainer) {
  testsupport::FakeEmbedderHost host(GTK_CONTAINER(root_));
  TrayIconService service;
  service.showMainWindow();  // no host stored yet
  EXPECT_FALSE(gtk_widget_get_visible(window_));

  platform::embedding::setCurrentHost(&host);
  service.showMainWindow();
  platform::embedding::setCurrentHost(nullptr);
  EXPECT_TRUE(gtk_widget_get_visible(window_));
}

TEST_F(TrayIconServiceTest, WithoutAWindowNothingHappens) {
  GtkWidget* loose = g_object_ref_sink(gtk_label_new("not in a window"));
  TrayIconService noRoot([] { return static_cast<GtkWidget*>(nullptr); });
  TrayIconService unparented([loose] { return loose; });
  noRoot.showMainWindow();
  unparented.showMainWindow();
  EXPECT_FALSE(gtk_widget_get_visible(window_));
  EXPECT_FALSE(gtk_widget_get_visible(loose));
  g_object_unref(loose);
}

TEST(TrayNavigationNotifierTest, NotifiesChangesOnly) {
  TrayIconService service([] { return static_cast<GtkWidget*>(nullptr); });
  auto& request = service.navigationRequest();
  EXPECT_EQ(request.value(), std::nullopt);
  int notified = 0;
  auto subscription = request.addListener([&] { ++notified; });
  request.setValue(TrayNavigationTarget::settings);
  request.setValue(TrayNavigationTarget::settings);
  request.setValue(std::nullopt);
  EXPECT_EQ(notified, 2);
  EXPECT_EQ(request.value(), std::nullopt);
}

}  // namespace
