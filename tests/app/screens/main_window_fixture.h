#pragma once

// The main window in the real root view under Xvfb: the shell fixture's session against the
// sandbox and developer workspace, plus the tray bridge, the install queue and the deep-link
// service over the real launcher-channel source, all played through a FakeEmbedderHost (which
// also answers the URL opener).

#include <sys/types.h>

#include <ostream>
#include <string>
#include <vector>

#include "app/screens/main_scaffold/main_scaffold.h"
#include "app/screens/main_scaffold/main_scaffold_state.h"
#include "app/services/developer_workspace/developer_workspace_service.h"
#include "app/services/orvanta_deep_link_service.h"
#include "platform/ui/theme.h"
#include "tests/app/screens/shell_fixture.h"
#include "tests/support/fake_embedder_host.h"
#include "tests/support/fake_tool_catalog.h"

namespace orvanta {

namespace testing_support {

enum class OpenerAnswer { opened, refused, error };

// Both themes, for tests parameterised by the theme; themeName names them "Light" and "Dark".
inline auto bothThemes() {
  return ::testing::Values(platform::ui::ThemeMode::light, platform::ui::ThemeMode::dark);
}
std::string themeName(const ::testing::TestParamInfo<platform::ui::ThemeMode>& info);

class MainWindowFixture : public ShellFixture {
 protected:
  MainWindowFixture();
  void SetUp() override;
  void TearDown() override;

  // Registers the services of the main window (the shell fixture's and the rest).
  void registerMainWindowServices();
  // A usable tool-status cache, so the window loads its snapshot at once.
  void storeToolStatusCache();
  // Mounts the root view; with a stored session it goes on to "/home".
  void mountApp(platform::ui::ThemeMode mode = platform::ui::ThemeMode::light);
  // Stored session and cache, the app mounted, the window's layout with a snapshot shown.
  MainScaffold* showHomeWithSnapshot(platform::ui::ThemeMode mode = platform::ui::ThemeMode::light);

  static MainScaffold* home();
  static main_scaffold::MainScaffoldState& state() { return home()->state(); }
  static main_scaffold::WorkspaceSnapshotNotifier& holder() {
    return state().workspaceNotifier();
  }
  DeveloperWorkspaceService& workspace() { return di.get<DeveloperWorkspaceService>(); }
  OrvantaDeepLinkService& deepLinks() { return di.get<OrvantaDeepLinkService>(); }
  // Sends a launch with `link` over the launcher channel.
  void sendLink(const std::string& link);
  // The shown snack bar's text ("" when none).
  static std::string snackBarText();
  // Saves the test window's picture, once no route fades in or out and it has drawn a frame, as
  // <build dir>/e2e-screenshots/<name>.png (with a test failure when it cannot).
  void savePicture(const std::string& name);
  // The URLs the launcher's opener was asked to open.
  std::vector<std::string> openedUrls() const;

  // Whether the widget of `id` is on screen; its text ("" when it is not).
  static bool shows(const std::string& id);
  static std::string textById(const std::string& id);

  // An install step that writes its process group to a file, then runs until it is cancelled,
  // with a child of its own in the background; the group is killed at the end of the test.
  InstallStep sleeperStep() const;
  // The group the sleeper wrote (-1 when it did not within the time).
  pid_t waitForSleeperGroup();
  // Whether no process of `group` is left.
  static bool groupGone(pid_t group);

  // The app's clock for timed views (the system clock when null); set before mountApp.
  platform::Clock* appClock = nullptr;
  // The installed tools of the stored cache.
  std::vector<std::string> cachedTools = {"git"};
  // The stored cache's statuses as they are, in place of cachedTools, when not empty.
  std::vector<DeveloperToolStatus> cachedStatuses;
  testsupport::FakeToolCatalog catalog{{{"Git", "git", {.installed = true}},
                                        {"Docker", "docker", {.installed = false}}}};
  testsupport::FakeEmbedderHost host;
  OpenerAnswer openerAnswer = OpenerAnswer::opened;
  pid_t sleeperGroup = -1;
};

}  // namespace testing_support
}  // namespace orvanta

namespace platform::ui {

// "light" or "dark" in gtest's listing and failure messages of the tests parameterised by it.
void PrintTo(ThemeMode mode, std::ostream* os);

}  // namespace platform::ui
