// The version dialog (over the root navigator, against the sandbox's release host) and the
// settings section's update check.

#include <gtest/gtest.h>
#include <gtkmm/label.h>

#include <filesystem>

#include "app/l10n/app_localizations_lookup.h"
#include "app/routing/app_routes.h"
#include "app/screens/main_scaffold/settings/settings_content_state.h"
#include "app/screens/main_scaffold/settings/settings_screen.h"
#include "app/theme/app_color_classes.h"
#include "app/ui/app_localizations_scope.h"
#include "app/ui/root_keys.h"
#include "app/utils/orvanta_homepage.h"
#include "app/widgets/update_available_dialog.h"
#include "platform/ui/buttons.h"
#include "platform/ui/navigator.h"
#include "platform/ui/progress_indicator.h"
#include "tests/app/screens/main_window_fixture.h"

namespace orvanta::testing_support {
namespace {

namespace harness = testsupport::ui;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The settings tests read this path's request count on the sandbox host to tell one update check
// from two.
constexpr char kAppManifestPath[] = "/homepage/local-client-version.json";
// Version and build in the file name have to match publishRelease("2.0.0", 5, ...) in the tests
// below; otherwise the request counts and the slow-body fault would apply to a path that the
// update does not request.
constexpr char kPackagePath[] = "/homepage/downloads/orvanta-app_2.0.0-5_amd64.deb";

// A failed update is labelled by its message: exactly "cancelled" gives the cancelled text, while
// "Checksum mismatch" or no message gives the general failed text. The byte counts do not change
// the downloading label: 5 of 10 here and 0 of 0 below read the same.
TEST(VersionDialogProgressLabel, Table) {
  const AppLocalizations& l10n = currentAppLocalizations();
  struct Case {
    AppUpdateProgress progress;
    std::string label;
  };
  const std::vector<Case> cases = {
      {{AppUpdateState::downloading, 5, 10}, l10n.local_update_install_downloading()},
      {{AppUpdateState::verifying, 0, 0}, l10n.local_update_install_verifying()},
      {{AppUpdateState::installing, 0, 0}, l10n.local_update_install_starting()},
      {{AppUpdateState::failed, 0, 0, "cancelled"}, l10n.local_update_install_cancelled()},
      {{AppUpdateState::failed, 0, 0, "Checksum mismatch"}, l10n.local_update_install_failed()},
      {{AppUpdateState::failed, 0, 0}, l10n.local_update_install_failed()},
  };
  // The expected label is added to the message because a failure inside a loop would otherwise not
  // say which row it came from.
  for (const Case& c : cases) EXPECT_EQ(progressLabel(l10n, c.progress), c.label) << c.label;
  // The English texts, each with its ellipsis character.
  std::unique_ptr<AppLocalizations> english = lookupAppLocalizations("en");
  // The table compares against the same localizations that progressLabel() reads, so a changed
  // wording would pass there. These literals pin the wording itself.
  EXPECT_EQ(progressLabel(*english, {AppUpdateState::downloading, 0, 0}), "Downloading update…");
  EXPECT_EQ(progressLabel(*english, {AppUpdateState::failed, 0, 0, "cancelled"}),
            "Update was cancelled.");
  EXPECT_EQ(english->local_update_available_open_failed(), "Download page could not be opened");
  EXPECT_EQ(english->local_version_check_failed(), "Update check failed. Please try again later.");
}

// The tests call mountSignedOut() first, then open(), because the dialog needs the mounted root
// navigator. The static helpers look widgets up by id on each call, so they show the dialog as it
// is at that moment and keep no pointer to a widget that has gone.
class VersionDialogTest : public MainWindowFixture {
 protected:
  // The app on its sign-in page: the root navigator to open the dialog on.
  void mountSignedOut() {
    registerMainWindowServices();
    mountApp();
    // ASSERT_ macros need a function that returns void, which this one does; open() and
    // publishedUpdate() return values and so have to use EXPECT_.
    ASSERT_TRUE(waitForRoute(AppRoutes::kSignIn, 15s));
  }
  // Returns the dialog's own future, which the tests watch to see it closed. By then the dialog
  // has been found in the widget tree, so a caller can query or click it straight away.
  platform::Future<void> open(AppVersionCheckResult result) {
    platform::Future<void> closed =
        showVersionCheckResultDialog(*rootNavigatorKey.currentState(), std::move(result));
    EXPECT_TRUE(harness::pumpUntil([] { return harness::findById("version-dialog") != nullptr; }));
    return closed;
  }
  // The check's own result for the published release.
  AppVersionCheckResult publishedUpdate(const std::string& bytes) {
    // The release has to be published before the check runs, since the check reads it from the
    // sandbox. Going through the real service gives the result an asset that points at the package
    // made of these bytes, which the install tests then download.
    publishRelease("2.0.0", 5, bytes);
    std::optional<AppVersionCheckResult> result =
        run(di.get<AppVersionCheckService>().checkVersionStatus());
    // The asset matters as much as the result: without one the install button opens the download
    // page and no update would start.
    EXPECT_TRUE(result && result->asset);
    // After a failed check the failure is already recorded, and an empty result keeps the
    // dereference valid.
    return result.value_or(AppVersionCheckResult{});
  }
  static std::string text(const std::string& id) {
    Gtk::Widget* widget = harness::findById(id);
    return widget && harness::isShowing(*widget) ? harness::textOf(*widget) : std::string("<none>");
  }
  static std::string buttonText(const std::string& id) {
    auto* button = dynamic_cast<platform::ui::Button*>(harness::findById(id));
    return button && harness::isShowing(*button) ? button->text() : std::string("<none>");
  }
  // A missing widget also counts as not sensitive. is_sensitive() takes the parents into account,
  // so a disabled container makes this false too.
  static bool sensitive(const std::string& id) {
    Gtk::Widget* widget = harness::findById(id);
    return widget && widget->is_sensitive();
  }
  // The value is searched inside the given row because both rows use the same id for it.
  // get_label() keeps the Pango markup, where get_text() would strip the weight attribute this
  // looks for.
  static bool emphasised(const std::string& rowId) {
    Gtk::Widget* row = harness::findById(rowId);
    Gtk::Widget* value = row ? harness::findById(*row, "version-row-value") : nullptr;
    auto* label = dynamic_cast<Gtk::Label*>(value);
    return label && label->get_label().find("weight=\"bold\"") != std::string::npos;
  }
  // Null as long as no progress is shown, so callers check it before they read the value.
  static platform::ui::ProgressIndicator* bar() {
    return dynamic_cast<platform::ui::ProgressIndicator*>(
        harness::findById("version-dialog-progress"));
  }
  static bool labelIs(const std::string& expected) {
    return text("version-dialog-progress-label") == expected;
  }
};

// Opens the dialog once per case in the same app and closes it again, so each round also has to
// leave no dialog behind for the next one.
TEST_F(VersionDialogTest, UpdateAndAssetDecideTitleBodyButtonsAndEmphasis) {
  mountSignedOut();
  const AppLocalizations& l10n = currentAppLocalizations();
  // A file name is enough here: the install button is never clicked in this test, so nothing is
  // downloaded.
  RemoteAppUpdateAsset asset;
  asset.fileName = "orvanta-app_2.0.0-5_amd64.deb";
  struct Case {
    std::string name;
    bool update;
    bool withAsset;
    std::string title;
    std::string body;
    std::string download;  // "<none>": no such button
    std::string install;
    std::string close;
  };
  // The install button exists in both update cases but changes its text: without an asset it reads
  // like the download button. The close button with a text belongs to the up-to-date case.
  const std::vector<Case> cases = {
      {"UpdateWithAsset", true, true, l10n.local_update_available_title(),
       l10n.local_version_check_update_available_body(), l10n.local_update_available_download(),
       l10n.local_update_install_button(), "<none>"},
      {"UpdateWithoutAsset", true, false, l10n.local_update_available_title(),
       l10n.local_version_check_update_download_only_body(),
       l10n.local_update_available_download(), l10n.local_update_available_download(), "<none>"},
      {"UpToDate", false, false, l10n.local_version_check_up_to_date_title(),
       l10n.local_version_check_up_to_date_body(), "<none>", "<none>", l10n.orvanta_action_close()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The versions stay the same in all three cases, even in UpToDate, where 2.0.0-5 is still the
    // latest. So it is the update flag that has to decide title, buttons and emphasis, not a
    // comparison of the two strings.
    AppVersionCheckResult result{"1.0.0-1", "2.0.0-5", c.update, std::nullopt};
    if (c.withAsset) result.asset = asset;
    platform::Future<void> closed = open(result);
    EXPECT_EQ(text("version-dialog-title"), c.title);
    EXPECT_EQ(text("version-dialog-body"), c.body);
    EXPECT_NE(text("version-row-installed").find("1.0.0-1"), std::string::npos);
    EXPECT_NE(text("version-row-latest").find("2.0.0-5"), std::string::npos);
    // Exactly one row is bold: the latest version when there is an update, the installed one when
    // there is none.
    EXPECT_EQ(emphasised("version-row-latest"), c.update);
    EXPECT_EQ(emphasised("version-row-installed"), !c.update);
    EXPECT_EQ(buttonText("version-dialog-download"), c.download);
    EXPECT_EQ(buttonText("version-dialog-install"), c.install);
    EXPECT_EQ(buttonText("version-dialog-close"), c.close);
    // The actions are drawn whole, side by side.
    if (c.update) {
      Gtk::Widget* download = harness::findById("version-dialog-download");
      Gtk::Widget* install = harness::findById("version-dialog-install");
      ASSERT_TRUE(download && install);
      // A GTK 3 widget reports a width of 1 until its first size allocation, so measuring earlier
      // would compare against a layout that has not happened.
      ASSERT_TRUE(harness::pumpUntil([&] { return download->get_allocated_width() > 1; }));
      harness::waitForFrame(window->window());
      for (Gtk::Widget* button : {download, install}) {
        int minimum = 0;
        int natural = 0;
        button->get_preferred_width(minimum, natural);
        // The natural width is the one at which the text fits uncut; a button at its minimum width
        // could already have a shortened label.
        EXPECT_GE(button->get_allocated_width(), natural);
      }
      int downloadX = 0, downloadY = 0, installX = 0, installY = 0;
      Gtk::Widget* dialog = harness::findById("version-dialog");
      // Both positions are translated into the dialog's coordinates, because allocations relative
      // to different parents could not be compared.
      ASSERT_TRUE(download->translate_coordinates(*dialog, 0, 0, downloadX, downloadY));
      ASSERT_TRUE(install->translate_coordinates(*dialog, 0, 0, installX, installY));
      EXPECT_EQ(installY, downloadY);
      EXPECT_GT(installX, downloadX);
    }
    // Opening the dialog must not start an update by itself.
    EXPECT_EQ(harness::findById("version-dialog-progress"), nullptr);
    ASSERT_TRUE(harness::clickById(c.update ? "version-dialog-close-icon" : "version-dialog-close"));
    EXPECT_TRUE(harness::pumpUntil([&] { return closed.isDone(); }));
    // The next round's open() waits for this same id; a dialog left over from this round would
    // satisfy it too early.
    EXPECT_TRUE(harness::pumpUntil([] { return harness::findById("version-dialog") == nullptr; }));
  }
}

TEST_F(VersionDialogTest, WithoutAnAssetBothButtonsOpenTheDownloadPage) {
  mountSignedOut();
  platform::Future<void> closed = open({"1.0.0-1", "2.0.0-5", true, std::nullopt});
  const std::string page = orvantaSetupAppUrl(currentAppLocalizations().localeName());
  ASSERT_TRUE(harness::clickById("version-dialog-install"));
  // Waiting for a count of 1 before the second click, then for 2, ties each opened address to its
  // own button.
  ASSERT_TRUE(harness::pumpUntil([&] { return openedUrls().size() == 1; }));
  // The dialog has to stay open after the first tap, or this click would find no button.
  ASSERT_TRUE(harness::clickById("version-dialog-download"));
  ASSERT_TRUE(harness::pumpUntil([&] { return openedUrls().size() == 2; }));
  EXPECT_EQ(openedUrls(), (std::vector<std::string>{page, page}));
  EXPECT_EQ(harness::findById("version-dialog-progress"), nullptr);
  EXPECT_EQ(snackBarText(), "");
}

TEST_F(VersionDialogTest, AFailingOpenerShowsTheSnackBar) {
  mountSignedOut();
  // Set before the click, so that the opening started by the tap is the one refused.
  openerAnswer = OpenerAnswer::refused;
  platform::Future<void> closed = open({"1.0.0-1", "2.0.0-5", true, std::nullopt});
  ASSERT_TRUE(harness::clickById("version-dialog-download"));
  EXPECT_TRUE(harness::pumpUntil([] { return snackBarText() == currentAppLocalizations().local_update_available_open_failed();
  }));
  // A refused opening is recorded as well, and a single entry shows that one tap made one attempt.
  EXPECT_EQ(openedUrls().size(), 1u);
}

TEST_F(VersionDialogTest, TheInstallFollowsTheUpdateAndCanStartAgainAfterItFailed) {
  mountSignedOut();
  platform::Future<void> closed = open(publishedUpdate("package"));
  ASSERT_TRUE(harness::clickById("version-dialog-install"));
  // The first progress: 0 of 0, a bar without a value above the downloading label.
  ASSERT_NE(bar(), nullptr);
  EXPECT_EQ(bar()->value(), std::nullopt);
  EXPECT_TRUE(labelIs(currentAppLocalizations().local_update_install_downloading()));
  // Both buttons are blocked while an update runs, so a second one cannot be started beside it.
  EXPECT_FALSE(sensitive("version-dialog-install"));
  EXPECT_FALSE(sensitive("version-dialog-download"));
  // This PATH has neither sudo nor pkexec: the download and its check pass, the installer fails.
  ASSERT_TRUE(harness::pumpUntil(
      [] { return labelIs(currentAppLocalizations().local_update_install_failed()); }, 10s));
  // The wait above has just read this label's text, so the lookup can be dereferenced.
  Gtk::Widget* label = harness::findById("version-dialog-progress-label");
  EXPECT_TRUE(label->get_style_context()->has_class(colorClass::kDanger));
  EXPECT_TRUE(sensitive("version-dialog-install"));
  EXPECT_TRUE(sensitive("version-dialog-download"));
  // Still one request: the failure did not lead to a second download without a tap.
  EXPECT_EQ(sandbox.requestCount(kPackagePath), 1);
  EXPECT_TRUE(exits.empty());
  // A new session downloads again.
  ASSERT_TRUE(harness::clickById("version-dialog-install"));
  // The new session replaces the failure text with the downloading label at once.
  EXPECT_TRUE(labelIs(currentAppLocalizations().local_update_install_downloading()));
  // The count going from 1 to 2 shows that the package is fetched again, not taken from the failed
  // session.
  EXPECT_TRUE(harness::pumpUntil([&] { return sandbox.requestCount(kPackagePath) == 2; }));
}

TEST_F(VersionDialogTest, ATapOutsideDuringTheDownloadCancelsTheUpdate) {
  mountSignedOut();
  // 60 bytes sent two at a time make 30 portions, which leaves a wide span in which the download
  // is under way.
  const std::string package(60, 'x');
  AppVersionCheckResult result = publishedUpdate(package);
  // Two bytes every 150 ms: the whole package would be there after 4.5 s, time enough for the
  // tap on a loaded machine.
  sandbox.setFault(kPackagePath, sandbox::Fault::slowBody(2, 150ms));
  platform::Future<void> closed = open(result);
  ASSERT_TRUE(harness::clickById("version-dialog-install"));
  // An indeterminate bar counts as 0 here, so the tap waits until some bytes have arrived and a
  // partial package can exist.
  ASSERT_TRUE(harness::pumpUntil([] { return bar() && bar()->value().value_or(0) > 0; }));
  // The area around the dialog belongs to the route that shows it, so it is reached through the
  // route and not by an id.
  auto route = platform::ui::Route::of(*harness::findById("version-dialog"));
  ASSERT_TRUE(route && route->view() && route->view()->barrier());
  ASSERT_TRUE(harness::click(*route->view()->barrier()));
  ASSERT_TRUE(harness::pumpUntil([&] { return closed.isDone(); }));
  // Long after the download would have ended: the partial package was deleted as the update
  // failed and nothing wrote it again; its folder waits for the later clean-up.
  harness::pumpFor(1500ms);
  size_t folders = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir / "tmp")) {
    EXPECT_NE(entry.path().filename(), "orvanta-app_2.0.0-5_amd64.deb");
    // rfind() with position 0 can match at the start only, which makes this a prefix test; the
    // rest of the folder's name may vary.
    if (entry.is_directory() &&
        entry.path().filename().string().rfind("orvanta-app-update-", 0) == 0) {
      ++folders;
    }
  }
  // Exactly one folder also proves that the update had really begun; with none, the check for the
  // package file would pass without meaning anything.
  EXPECT_EQ(folders, 1u);
  EXPECT_TRUE(exits.empty());
}

class SettingsUpdateCheckTest : public MainWindowFixture {
 protected:
  // Goes through the home screen to the settings tab and returns once the section has finished
  // loading, so a test can click at once.
  SettingsContent* showSettings() {
    showHomeWithSnapshot();
    EXPECT_TRUE(harness::clickById("local-tab-settings"));
    EXPECT_TRUE(harness::pumpUntil([] { return content() && !content()->state().loading; }, 10s));
    return content();
  }
  static SettingsContent* content() {
    return dynamic_cast<SettingsContent*>(harness::findById("settings_content"));
  }
};

TEST_F(SettingsUpdateCheckTest, TwoQuickTapsMakeOneCheckThatOpensTheDialog) {
  showSettings();
  // Published after the start-up check, whose dialog would cover the section.
  publishRelease("2.0.0", 5, "package");
  // Earlier checks have already asked for the manifest, so the test compares with this count and
  // not with a fixed number.
  const int before = sandbox.requestCount(kAppManifestPath);
  ASSERT_TRUE(harness::clickById("settings-check-for-updates"));
  EXPECT_TRUE(content()->state().updateCheckBusy);
  // The return value is ignored on purpose: the tap may or may not land on the button, and what
  // counts is that no second request follows.
  harness::clickById("settings-check-for-updates");
  ASSERT_TRUE(harness::pumpUntil([] { return harness::findById("version-dialog") != nullptr; }));
  EXPECT_EQ(sandbox.requestCount(kAppManifestPath), before + 1);
  EXPECT_EQ(harness::textOf(*harness::findById("version-dialog-title")),
            currentAppLocalizations().local_update_available_title());
  // Busy until the dialog closes.
  EXPECT_TRUE(content()->state().updateCheckBusy);
  ASSERT_TRUE(harness::clickById("version-dialog-close-icon"));
  EXPECT_TRUE(harness::pumpUntil([] { return !content()->state().updateCheckBusy; }));
  // Counted again after the dialog has closed, so a second tap that was merely put off until then
  // would show up here.
  EXPECT_EQ(sandbox.requestCount(kAppManifestPath), before + 1);
}

TEST_F(SettingsUpdateCheckTest, WithoutAResultTheSnackBarSaysTheCheckFailed) {
  // No releases: the manifest answers 404.
  showSettings();
  ASSERT_TRUE(harness::clickById("settings-check-for-updates"));
  EXPECT_TRUE(harness::pumpUntil(
      [] { return snackBarText() == currentAppLocalizations().local_version_check_failed(); }));
  // The failure path has to clear the busy flag as well, or the section would stay blocked after
  // one failed check.
  EXPECT_TRUE(harness::pumpUntil([] { return !content()->state().updateCheckBusy; }));
  EXPECT_EQ(harness::findById("version-dialog"), nullptr);
}

}  // namespace
}  // namespace orvanta::testing_support
