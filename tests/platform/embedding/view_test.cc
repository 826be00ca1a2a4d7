#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/embedding/embedder_view.h"
#include "platform/embedding/plugins/gtk_application_plugin.h"
#include "tests/platform/embedding/main_loop.h"
#include "tests/support/child_process.h"
#include "tests/support/glib_warnings.h"
#include "tests/support/key_events.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"

namespace {

using nlohmann::json;
using testing::HasSubstr;

class EmbedViewTest : public testing::Test {
 protected:
  void SetUp() override {
    setenv("NO_AT_BRIDGE", "1", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "run under xvfb-run";
    project_ = embedder_project_new();
    embedder_project_set_assets_path(project_, (tmp_ / "data").c_str());
  }
  void TearDown() override {
    if (window_ != nullptr) gtk_widget_destroy(window_);
    testsupport::pumpPending();
    g_object_unref(project_);
  }

  // A window holding a view on the project, shown; the view is started from the main loop.
  EmbedderView* showView() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 320, 200);
    EmbedderView* view = embedder_view_new(project_);
    gtk_widget_show(GTK_WIDGET(view));
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view));
    gtk_widget_show(window_);
    return view;
  }

  testsupport::TempDir tmp_;
  testsupport::DomainlessWarnings warnings_;
  EmbedderProject* project_ = nullptr;
  GtkWidget* window_ = nullptr;
};

TEST_F(EmbedViewTest, ProjectDefaultsLieBesideTheExecutable) {
  g_autoptr(EmbedderProject) project = embedder_project_new();
  g_autofree gchar* executable = g_file_read_link("/proc/self/exe", nullptr);
  g_autofree gchar* directory = g_path_get_dirname(executable);
  EXPECT_EQ(std::string(embedder_project_get_library_path(project)),
            std::string(directory) + "/lib/liborvanta_app_core.so");
  EXPECT_EQ(std::string(embedder_project_get_assets_path(project)),
            std::string(directory) + "/data");
  EXPECT_EQ(g_strv_length(embedder_project_get_entry_arguments(project)), 0u);
}

TEST_F(EmbedViewTest, StartsTheAppFromTheMainLoopWithArgumentsHostAndLaunchMessage) {
  testsupport::ScopedEnv output("RECORDING_APP_OUTPUT", (tmp_ / "record.json").string());
  testsupport::ScopedEnv hold("RECORDING_APP_HOLD", "1");
  embedder_project_set_library_path(project_, testsupport::testPath("RECORDING_APP_PATH"));
  const char* arguments[] = {"--workspace-mode", "orvanta://open-project?projectId=7", nullptr};
  embedder_project_set_entry_arguments(project_, const_cast<char**>(arguments));

  EmbedderView* view = showView();
  g_autoptr(EmbedderPluginRegistrar) registrar = embedder_plugin_registry_get_registrar_for_plugin(
      embedder_view_get_plugin_registry(view), "GtkApplicationPlugin");
  EXPECT_EQ(embedder_plugin_registrar_get_view(registrar), GTK_WIDGET(view));
  EXPECT_STREQ(embedder_plugin_registrar_get_plugin_name(registrar), "GtkApplicationPlugin");
  gtk_application_plugin_register_with_registrar(registrar);
  gtk_widget_grab_focus(GTK_WIDGET(view));
  EXPECT_FALSE(embedder_view_get_app_started(view)) << "the app starts from the main loop";

  ASSERT_TRUE(
      testsupport::pumpUntil([&] { return std::filesystem::exists(tmp_ / "record.json"); }));
  json record = json::parse(testsupport::readFile(tmp_ / "record.json"));
  EXPECT_EQ(record["argv"], json::array({arguments[0], arguments[1]}));
  EXPECT_EQ(record["assets_path"], (tmp_ / "data").string());
  EXPECT_EQ(record["view_had_focus_at_entry"], true);
  EXPECT_EQ(record["container_is_only_child"], true);
  ASSERT_EQ(record["gtk_application_messages"].size(), 1u);
  EXPECT_EQ(record["gtk_application_messages"][0]["arguments"], record["argv"]);
  EXPECT_TRUE(GTK_IS_LABEL(gtk_bin_get_child(GTK_BIN(view))));
  EXPECT_TRUE(warnings_.messages().empty());

  gtk_widget_destroy(window_);
  window_ = nullptr;
  EXPECT_EQ(embedder_plugin_registrar_get_view(registrar), nullptr);
}

TEST_F(EmbedViewTest, MissingLibraryIsReportedAndLeavesTheViewEmpty) {
  embedder_project_set_library_path(project_, (tmp_ / "lib/absent.so").c_str());
  EmbedderView* view = showView();
  ASSERT_TRUE(testsupport::pumpUntil([&] { return embedder_view_get_app_started(view); }));
  ASSERT_EQ(warnings_.messages().size(), 1u);
  EXPECT_THAT(warnings_.messages()[0], HasSubstr("Failed to load the app library " +
                                                 (tmp_ / "lib/absent.so").string() + ": "));
  EXPECT_EQ(gtk_bin_get_child(GTK_BIN(view)), nullptr);
}

TEST_F(EmbedViewTest, LibraryWithoutTheEntryIsReported) {
  embedder_project_set_library_path(project_, "libm.so.6");
  EmbedderView* view = showView();
  ASSERT_TRUE(testsupport::pumpUntil([&] { return embedder_view_get_app_started(view); }));
  EXPECT_THAT(warnings_.messages(),
              testing::ElementsAre("The app library libm.so.6 has no entry embedder_app_main"));
  EXPECT_EQ(gtk_bin_get_child(GTK_BIN(view)), nullptr);
}

// The view holds the focus for the app (the launcher gives it), and Tab goes on into the app's
// widgets, in order, round to the first after the last as in any window; GTK would make a
// focusable container a leaf of the focus chain.
TEST_F(EmbedViewTest, TabMovesFromTheViewIntoTheAppsWidgets) {
  embedder_project_set_library_path(project_, (tmp_ / "lib/absent.so").c_str());
  EmbedderView* view = showView();
  ASSERT_TRUE(testsupport::pumpUntil([&] { return embedder_view_get_app_started(view); }));
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* first = gtk_button_new_with_label("first");
  GtkWidget* second = gtk_button_new_with_label("second");
  gtk_container_add(GTK_CONTAINER(box), first);
  gtk_container_add(GTK_CONTAINER(box), second);
  gtk_container_add(GTK_CONTAINER(view), box);
  gtk_widget_show_all(box);
  // Tab follows the widgets' places: they are laid out first.
  ASSERT_TRUE(testsupport::pumpUntil([&] { return gtk_widget_get_allocated_height(second) > 1; }));
  gtk_widget_grab_focus(GTK_WIDGET(view));
  ASSERT_TRUE(gtk_widget_is_focus(GTK_WIDGET(view)));
  testsupport::giveKeyboardFocus(GTK_WINDOW(window_));
  const auto tab = [&] {
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
      GdkEvent* event =
          testsupport::newKeyEvent(gtk_widget_get_window(window_), type, GDK_KEY_Tab, 0);
      gtk_main_do_event(event);
      gdk_event_free(event);
    }
    return gtk_window_get_focus(GTK_WINDOW(window_));
  };
  EXPECT_EQ(tab(), first);
  EXPECT_EQ(tab(), second);
  EXPECT_EQ(tab(), first);
}

// The app's widgets take over the focus the launcher gave the view: once they show, their first
// control has it, whether they are shown before they go in or after; a screen reader would find
// an unnamed panel focused otherwise.
TEST_F(EmbedViewTest, TheAppsFirstControlTakesTheFocusTheViewHeld) {
  embedder_project_set_library_path(project_, (tmp_ / "lib/absent.so").c_str());
  EmbedderView* view = showView();
  ASSERT_TRUE(testsupport::pumpUntil([&] { return embedder_view_get_app_started(view); }));
  for (bool shownFirst : {true, false}) {
    SCOPED_TRACE(shownFirst ? "shown, then added" : "added, then shown");
    if (GtkWidget* old = gtk_bin_get_child(GTK_BIN(view))) gtk_widget_destroy(old);
    gtk_widget_grab_focus(GTK_WIDGET(view));
    ASSERT_TRUE(gtk_widget_is_focus(GTK_WIDGET(view)));
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* label = gtk_label_new("Sign in");
    GtkWidget* first = gtk_button_new_with_label("first");
    gtk_container_add(GTK_CONTAINER(box), label);
    gtk_container_add(GTK_CONTAINER(box), first);
    if (shownFirst) gtk_widget_show_all(box);
    gtk_container_add(GTK_CONTAINER(view), box);
    if (!shownFirst) gtk_widget_show_all(box);
    EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(window_)), first);
  }
}

// The app library's boundary is its one C entry: no other function of ours is visible to the
// launcher. (What the app does once started is the app's own suite's business.)
TEST(EmbedAppLibraryTest, TheRealAppLibraryExportsOnlyItsEntry) {
  const gchar* argv[] = {"nm", "-D", "--defined-only", "--format=posix", testsupport::testPath("REAL_APP_PATH"), nullptr};
  gchar* out = nullptr;
  gint status = 0;
  ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH,
                           nullptr, nullptr, &out, nullptr, &status, nullptr));
  std::istringstream lines(out);
  g_free(out);
  ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr));
  std::vector<std::string> functions;  // strongly defined global functions
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string name, type;
    fields >> name >> type;
    if (type == "T") functions.push_back(name);
  }
  EXPECT_THAT(functions, testing::ElementsAre(EMBEDDER_APP_ENTRY_SYMBOL));
}

TEST_F(EmbedViewTest, FirstFrameAfterTheAppStartedIsReportedOnce) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int writeEnd = fcntl(fds[1], F_DUPFD, 10);  // above the standard descriptors
  close(fds[1]);
  testsupport::ScopedEnv frameFd(EMBEDDER_FIRST_FRAME_FD_VARIABLE, std::to_string(writeEnd));
  testsupport::ScopedEnv hold("RECORDING_APP_HOLD", "1");
  embedder_project_set_library_path(project_, testsupport::testPath("RECORDING_APP_PATH"));
  EmbedderView* view = showView();

  pollfd readable{fds[0], POLLIN, 0};
  ASSERT_TRUE(testsupport::pumpUntil([&] { return poll(&readable, 1, 0) == 1; }));
  EXPECT_TRUE(embedder_view_get_app_started(view));
  char bytes[4];
  EXPECT_EQ(read(fds[0], bytes, sizeof bytes), 1);
  // The view closed its end after the one byte, and the variable is gone for the app's children.
  EXPECT_EQ(read(fds[0], bytes, sizeof bytes), 0);
  EXPECT_EQ(g_getenv(EMBEDDER_FIRST_FRAME_FD_VARIABLE), nullptr);
  close(fds[0]);
}

TEST_F(EmbedViewTest, AWindowClosedBeforeTheFirstFrameIsPaintedReportsNoFrame) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int writeEnd = fcntl(fds[1], F_DUPFD, 10);
  close(fds[1]);
  testsupport::ScopedEnv frameFd(EMBEDDER_FIRST_FRAME_FD_VARIABLE, std::to_string(writeEnd));
  testsupport::ScopedEnv hold("RECORDING_APP_HOLD", "1");
  embedder_project_set_library_path(project_, testsupport::testPath("RECORDING_APP_PATH"));
  EmbedderView* view = showView();
  // The turn that starts the app asks for the frame to report, which comes in a later turn.
  ASSERT_TRUE(testsupport::pumpUntil([&] { return embedder_view_get_app_started(view); }));
  // A draw outside a frame (as a snapshot of the window makes) waits for the next painted frame,
  // and the window goes before it: its frame clock's end drops the view's handler.
  gtk_container_check_resize(GTK_CONTAINER(window_));
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 320, 200);
  cairo_t* cr = cairo_create(surface);
  gtk_widget_draw(GTK_WIDGET(view), cr);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  gtk_widget_destroy(window_);
  window_ = nullptr;

  // The view closed its end without a byte: no frame was painted.
  char bytes[4];
  EXPECT_EQ(read(fds[0], bytes, sizeof bytes), 0);
  close(fds[0]);
}

}  // namespace
