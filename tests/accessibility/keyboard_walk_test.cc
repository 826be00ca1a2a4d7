// The whole window walked by the keyboard over the real accessibility bus, as a screen reader's
// user walks it: after every press the focus is on a named control that shows, inside the dialog
// or menu on top; Tab goes round and Shift+Tab back; Escape gives the focus back to its opener.
#include <gtest/gtest.h>

#include "tests/accessibility/accessibility_bus_fixture.h"

namespace {

using namespace a11ybus;

// The tools the walks' computer has: Git not configured yet (so its Configure runs the git
// configuration and its setup dialog), VS Code, Leuchtturm's Flutter plugin missing, and IntelliJ
// IDEA, whose installation fails.
json walkToolCache() {
  return e2e::toolStatusCache(
      {{{"name", "Git"}, {"executable", "git"}, {"installed", true}, {"needsAttention", true},
        {"versionLabel", "Nicht konfiguriert"}},
       {{"name", "VS Code"}, {"executable", "code"}, {"installed", true}},
       {{"name", "Flutter"}, {"executable", "asdf-plugin-flutter"}, {"installed", false},
        {"installEnabled", true}, {"installHint", "Flutter über asdf installieren"}},
       {{"name", "IntelliJ IDEA Ultimate Edition"}, {"executable", "idea"}, {"installed", false},
        {"installEnabled", true}}});
}

// Signed in, the whole window by the keyboard: in each section Tab goes round every control and
// Shift+Tab back, each dialog a section opens takes the focus, Tab goes round it, and Escape gives
// the focus back. After every press the focus is on a named control that shows, inside the
// dialog or menu on top.
TEST_F(AccessibilityBusTest, TheKeyboardWalksEverySectionAndTheDialogsItOpens) {
  // IntelliJ IDEA's real step runs through the stub kit's sudo to a snap that fails.
  testsupport::StubCommands stubs(root / "stubs", root / "calls");
  stubs.addSudo(true);
  stubs.add("snap", {.stderr = "error: snap \"intellij-idea-ultimate\" not found\n", .exitCode = 1});
  storeAdaSession({{"orvanta_tool_status_cache", walkToolCache().dump()}});
  // The release host has this build: "Check for updates" finds it up to date.
  const fs::path bundle = testsupport::testPath("E2E_BUNDLE_DIR");
  const std::string build =
      json::parse(e2e::readText(bundle / "data/version.json")).value("buildNumber", "");
  testsupport::writeFile(
      root / "releases" / ("orvanta-app_" + e2e::bundleVersion(bundle) + "-" + build + "_amd64.deb"),
      "a small test package\n");
  sandbox.releaseHost().setReleasesDirectory((root / "releases").string());
  // The window gets the keyboard, as a window manager gives it.
  startApp("key|id:local-tab-projects|800|Escape", stubs.folder().string() + ":/usr/bin:/bin");
  connectReader();
  waitFor("id:local-project-kompass");
  ASSERT_TRUE(pumpUntil([&] { return app_->saw("key Escape"); }, 30s));
  const auto section = [&](const std::string& tab) {
    walked_.push_back("(section " + tab + ")");
    grab(tab);
    followFocus();
    press("Return", "", [&](const Stop& s) { return s.id == tab; });
  };

  section("local-tab-projects");
  round("", 60);
  ASSERT_FALSE(HasFailure());
  for (const auto& [opener, dialog] : std::vector<std::pair<std::string, std::string>>{
           {"local-project-kompass-details", "local-project-details-dialog"},
           {"local-project-leuchtturm-open", "missing-tools-dialog"},
           {"sidebar-organization-name", "org-switcher-dialog"},
           {"nav-tool-download", "install-queue-dialog"},
           {"sidebar-search", "search-dialog"}}) {
    walkDialog(opener, "Return", dialog, 40);
    ASSERT_FALSE(HasFailure());
  }
  // A dialog after a dialog: "Clone anyway" runs the clone in its progress dialog, and then the
  // second missing-tools question comes; Escape gives the focus back to the Open it came from.
  {
    SCOPED_TRACE("the second missing-tools question");
    walked_.push_back("(the second missing-tools question, from local-project-leuchtturm-open)");
    grab("local-project-leuchtturm-open");
    followFocus();
    const std::string modal = "dialog:missing-tools-dialog";
    openWith("Return", "missing-tools-dialog", modal);
    ASSERT_FALSE(HasFailure());
    press("Tab", modal, [](const Stop& s) { return s.id == "missing-tools-proceed"; });
    ASSERT_FALSE(HasFailure());
    ASSERT_FALSE(sendKey("Return").empty());
    ASSERT_TRUE(pumpUntil([&] { return app_->saw("+id:install-tool-dialog"); }, 60s))
        << "no clone progress\n" << walkSoFar();
    ASSERT_TRUE(pumpUntil([&] {
      return !app_->showing("id:install-tool-dialog") && app_->showing("id:missing-tools-dialog");
    }, 90s)) << "no second missing-tools question\n" << walkSoFar();
    auto [events, last] = awaitFocus("Return", [&](const Stop& s) {
      return modalOf(s) == modal && s.id != "missing-tools-proceed";
    });
    checkFocus(events, last, [&](const Stop& s) {
      return s.identity() == last.identity() ? modal : modalOf(s);
    });
    ASSERT_FALSE(HasFailure());
    walkOpened("missing-tools-dialog", modal, 20, {"local-project-leuchtturm-open"});
    ASSERT_FALSE(HasFailure());
  }

  // Remote development: the local network's question.
  section("local-tab-remote-development");
  round("", 60);
  ASSERT_FALSE(HasFailure());
  grab("local-remote-dev-network-allInterfaces");
  followFocus();
  press("space", "");
  ASSERT_FALSE(HasFailure());
  walkDialog("local-remote-dev-activate", "Return", "local-network-confirm-dialog", 20);
  ASSERT_FALSE(HasFailure());

  // Dev setup: a tool's settings, the project filter, and Configure on Git: the git
  // configuration, whose dialog opens the setup dialog.
  section("local-tab-dev-setup");
  round("", 80);
  ASSERT_FALSE(HasFailure());
  walkDialog("local-dev-setup-tool-code-settings", "Return", "tool-settings-dialog", 20);
  ASSERT_FALSE(HasFailure());
  walkDialog("local-dev-setup-project-filter", "Return", "dev-setup-project-filter-dialog", 20);
  ASSERT_FALSE(HasFailure());
  walkDialog("local-dev-setup-tool-git-install", "Return", "git-setup-dialog", 20,
             {"local-dev-setup-tool-git-install", "local-dev-setup-tool-git-settings"});
  ASSERT_FALSE(HasFailure());
  // IntelliJ IDEA's installation, which fails: the card is rebuilt as it runs and ends, with the
  // focus kept on it; once its notice has gone, Downloads & installations with the failed task,
  // and from its row the task's details (the list closes as they open).
  {
    SCOPED_TRACE("a failed installation");
    walked_.push_back("(IntelliJ IDEA's installation)");
    grab("local-dev-setup-tool-idea-install");
    followFocus();
    press("Return", "");
    ASSERT_FALSE(HasFailure());
    const std::string notice = "text:IntelliJ IDEA Ultimate Edition could not be installed.";
    ASSERT_TRUE(pumpUntil([&] { return app_->showing(notice); }, 90s)) << walkSoFar();
    ASSERT_TRUE(pumpUntil([&] { return !app_->showing(notice); }, 30s)) << walkSoFar();
    auto [events, last] = awaitFocus("(the installation's end)", [](const Stop&) { return true; });
    checkFocus(events, last, [](const Stop&) { return std::string(); });
    ASSERT_FALSE(HasFailure());
    walkDialog("nav-tool-download", "Return", "install-queue-dialog", 20);
    ASSERT_FALSE(HasFailure());
    walked_.push_back("(install-task-dialog, from install-queue-task-idea)");
    grab("nav-tool-download");
    followFocus();
    openWith("Return", "install-queue-task-idea", "dialog:install-queue-dialog");
    ASSERT_FALSE(HasFailure());
    grab("install-queue-task-idea");
    followFocus();
    walkModal("Return", "install-task-dialog", "dialog:install-task-dialog", 30, {"nav-tool-download"});
    ASSERT_FALSE(HasFailure());
  }

  // Settings: the user menu, the version dialog.
  section("local-tab-settings");
  round("", 80);
  ASSERT_FALSE(HasFailure());
  walkDialog("settings-check-for-updates", "Return", "version-dialog", 20);
  ASSERT_FALSE(HasFailure());
  walked_.push_back("(the user menu)");
  grab("settings-user-menu");
  followFocus();
  walkModal("Return", "settings-user-edit", "menu:", 10, {"settings-user-menu"});
  ASSERT_FALSE(HasFailure());
  // A dialog from a menu: the default tool's.
  walked_.push_back("(the default tool's menu and dialog)");
  grab("settings-default-tool-menu");
  followFocus();
  openWith("Return", "settings-select-default-tool", "menu:");
  ASSERT_FALSE(HasFailure());
  walkModal("Return", "settings-default-tool-dialog", "dialog:settings-default-tool-dialog", 20,
            {"settings-default-tool-menu"});
  ASSERT_FALSE(HasFailure());
}

}  // namespace
