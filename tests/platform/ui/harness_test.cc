// Tests of the UI test harness itself, where its answers must match what a user sees and can do.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>

#include <string>

#include "platform/ui/automation.h"
#include "platform/ui/decorated_box.h"
#include "platform/ui/navigator.h"
#include "tests/support/glib_warnings.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ui_harness.h"

namespace platform::ui {
namespace {

using namespace std::chrono_literals;
namespace harness = testsupport::ui;

// The colour at the centre of the PNG file at `path` (0xRRGGBB), or -1.
long centrePixel(const std::string& path) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
  if (!pixbuf) return -1;
  const int x = gdk_pixbuf_get_width(pixbuf) / 2;
  const int y = gdk_pixbuf_get_height(pixbuf) / 2;
  const guchar* pixel = gdk_pixbuf_get_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf) +
                        x * gdk_pixbuf_get_n_channels(pixbuf);
  const long rgb = (long(pixel[0]) << 16) | (long(pixel[1]) << 8) | long(pixel[2]);
  g_object_unref(pixbuf);
  return rgb;
}

Gtk::Widget* filled(std::uint32_t rgb) {
  auto* box = Gtk::manage(new DecoratedBox({.color = Color::rgb(rgb)}));
  box->set_hexpand(true);
  box->set_vexpand(true);
  return box;
}

// Another window over the one pictured (as windows of test programs sharing one display lie over
// each other) does not show in its picture.
TEST(Harness, ScreenshotShowsTheWindowEvenWhenAnotherCoversIt) {
  if (!harness::init()) GTEST_SKIP() << "no display";
  harness::TestWindow pictured(300, 200);
  pictured.setChild(*filled(0xCC2200));
  harness::TestWindow cover(300, 200);
  cover.setChild(*filled(0x0033CC));
  pictured.window().move(0, 0);
  cover.window().move(0, 0);
  cover.window().present();
  harness::waitForFrame(cover.window());

  testsupport::TempDir dir;
  const std::string png = (dir / "pictured.png").string();
  ASSERT_TRUE(harness::saveScreenshot(pictured.window(), png));
  EXPECT_EQ(centrePixel(png), 0xCC2200);
}

// A critical of GTK fails the case it comes in, naming it; a known message of the platform and
// the project's own warnings do not.
TEST(Harness, AToolkitCriticalFailsTheCase) {
  if (!harness::init()) GTEST_SKIP() << "no display";
  Gtk::Label unallocated("never laid out");
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 10, 10);
  cairo_t* cr = cairo_create(surface);
  EXPECT_NONFATAL_FAILURE(
      {
        gtk_widget_draw(GTK_WIDGET(unallocated.gobj()), cr);
        testsupport::reportToolkitMessages();
      },
      "Gtk-CRITICAL: gtk_widget_draw: assertion");
  cairo_destroy(cr);
  cairo_surface_destroy(surface);

  g_log("Gtk", G_LOG_LEVEL_WARNING, "Locale not supported by C library.");
  g_warning("the project's own warning");
  g_log("platform.store", G_LOG_LEVEL_WARNING, "the platform layer's own warning");
  EXPECT_FALSE(testsupport::reportToolkitMessages());
}

// A click reaches only what a user could click: not a page under a dialog's barrier or under
// another page, nor a route that is leaving.
TEST(Harness, ClickRefusesWidgetsThatARouteAboveCovers) {
  if (!harness::init()) GTEST_SKIP() << "no display";
  harness::TestWindow window(640, 480);
  int pressed = 0;
  Navigator::Options options;
  options.routes = {{"/",
                     [&pressed](const RouteSettings&) {
                       auto* button = new Gtk::Button("Press");
                       setAutomationId(*button, "page-button");
                       button->signal_clicked().connect([&pressed] { ++pressed; });
                       return button;
                     }},
                    {"/next", [](const RouteSettings&) { return new Gtk::Label("next"); }}};
  options.initialRoute = "/";
  auto* navigator = Gtk::manage(new Navigator(std::move(options)));
  window.setChild(*navigator);
  Gtk::Widget* button = harness::findById("page-button");
  ASSERT_NE(button, nullptr);

  auto dialog = navigator->showDialog([] { return new Gtk::Label("dialog"); });
  EXPECT_TRUE(harness::isShowing(*button));  // seen through the barrier, but out of reach
  EXPECT_FALSE(harness::click(*button));
  EXPECT_EQ(pressed, 0);
  navigator->pop();
  EXPECT_TRUE(harness::click(*button));
  EXPECT_EQ(pressed, 1);

  auto next = navigator->pushNamed("/next");
  EXPECT_FALSE(harness::clickById("page-button"));
  navigator->pop();
  EXPECT_TRUE(harness::clickById("page-button"));
  EXPECT_EQ(pressed, 2);
}

}  // namespace
}  // namespace platform::ui
