// The screens as a screen reader meets them, over the real accessibility bus: the real bundle
// on an Xvfb display of its own with the desktop's accessibility bridge (GTK_MODULES as a desktop sets it) on a
// private session bus with its accessibility bus, against the sandbox. atspi_reader.py reads the
// tree over that bus with pyatspi and follows the focus, as Orca does; the end-to-end probe
// presses what a user presses, step by step at the test's gates.
//
// On every screen: no control without a name, no name that is an icon glyph (a private-use code
// point), no two controls of one role and name (a button repeated on every row carries its row),
// radio buttons in one group with one of them checked, and a dialog that is modal, named by its
// title, with nothing behind it in reach.
#include <algorithm>
#include <ctime>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/accessibility/accessibility_bus_fixture.h"

namespace {

using namespace a11ybus;

std::vector<std::string> sidebarSelection(const Node& window) {
  std::vector<std::string> selected;
  for (const char* id : {"local-tab-projects", "local-tab-remote-development",
                         "local-tab-dev-setup", "local-tab-settings"}) {
    const Node* entry = byId(window, id);
    if (!entry) {
      selected.push_back(std::string(id) + ": missing");
      continue;
    }
    if (entry->has("checked")) selected.push_back(entry->name);
    if (!entry->has("checkable")) selected.push_back(entry->name + ": not checkable");
    if (entry->role != "toggle button") selected.push_back(entry->name + ": a " + entry->role);
  }
  return selected;
}

// Signed out, a finished check's 24 tools cached: the sign-in screen; signed in, the main
// window's four sections, the access-mode choice, the local-network question, the dev setup
// rows, the settings' menu and the search.
TEST_F(AccessibilityBusTest, SignInAndTheMainWindowsSectionsReadOverTheBus) {
  const std::string cache = testsupport::toolStatusCacheEntry(
      testsupport::twentyFourToolStatuses(),
      e2e::bundleVersion(testsupport::testPath("E2E_BUNDLE_DIR"))).dump();
  testsupport::writeFile(root / "data/de.quendel.orvanta_app/shared_preferences.json",
                         json{{"orvanta_tool_status_cache", cache}}.dump());
  // The token exchange is held: the sign-in wait lasts until it has been read.
  sandbox.setFault("/oidc/token", sb::Fault::held());
  const std::string script =
      "wait|" + gate("signed-out") + "|0;click|id:local-auth-sign-in|0" +
      // The window gets the keyboard, as a window manager gives it.
      ";key|id:local-tab-projects|800|Escape" +
      ";wait|" + gate("projects") + "|0;click|id:local-tab-remote-development|0" +
      ";wait|" + gate("choose") + "|0;key|id:local-remote-dev-network-allInterfaces|0|space" +
      ";wait|" + gate("start") + "|0;key|id:local-remote-dev-activate|0|Return" +
      ";wait|" + gate("question") + "|0;key|id:local-network-confirm-dialog|0|Escape" +
      ";wait|" + gate("dev-setup") + "|0;click|id:local-tab-dev-setup|0" +
      ";wait|" + gate("dev-setup-end") + "|0;key|id:local-dev-setup-tool-git-settings|0|End" +
      ";wait|" + gate("settings") + "|0;click|id:local-tab-settings|0" +
      ";wait|" + gate("menu") + "|0;click|id:settings-user-menu|0" +
      ";wait|" + gate("menu-close") + "|0;key|id:settings-user-edit|0|Escape" +
      ";wait|" + gate("search") + "|0;key|id:local-tab-settings|0|k+ctrl" +
      ";wait|" + gate("choice") + "|0;key|id:search-result-2|0|Return";
  startApp(script);
  connectReader();

  // The sign-in screen.
  waitFor("id:local-auth-sign-in");
  {
    Node w = window();
    SCOPED_TRACE("sign-in");
    EXPECT_THAT(problemsOf(w), ::testing::IsEmpty());
    const Node* signIn = byId(w, "local-auth-sign-in");
    ASSERT_TRUE(signIn);
    EXPECT_EQ(signIn->name, "Sign in with Orvanta account");
  }
  grab("local-auth-sign-in");
  open("signed-out");

  // The sign-in wait: the form is busy, and the focus is on its heading.
  {
    const auto busyForm = [](const Node& n) {
      return findNode(n, [](const Node& o) {
        return o.has("busy") && byId(o, "local-auth-heading") && byId(o, "local-auth-sign-in");
      });
    };
    Node w = windowOnce([&](const Node& n) { return busyForm(n) != nullptr; }, 30s);
    SCOPED_TRACE("sign-in wait");
    EXPECT_TRUE(busyForm(w)) << "no busy form around the sign-in button";
    EXPECT_THAT(problemsOf(w), ::testing::IsEmpty());
    const Focus onHeading{"local-auth-heading", "local-auth-heading"};
    EXPECT_EQ(focusOnce([&](const Focus& f) { return f == onHeading; }), onHeading);
  }
  sandbox.release("/oidc/token");

  // Projects.
  waitFor("id:local-project-kompass");
  {
    Node w = window();
    SCOPED_TRACE("projects");
    EXPECT_THAT(problemsOf(w), ::testing::IsEmpty());
    EXPECT_THAT(sidebarSelection(w), ::testing::ElementsAre("Projects"));
    const Node* more = byId(w, "local-project-kompass-details");
    ASSERT_TRUE(more);
    EXPECT_EQ(more->name, "More: Kompass");
  }
  open("projects");

  // Remote development: the access modes are one group of radio buttons.
  waitFor("id:local-remote-dev-network-localhost");
  {
    Node w = window();
    SCOPED_TRACE("remote development");
    EXPECT_THAT(problemsOf(w), ::testing::IsEmpty());
    EXPECT_THAT(sidebarSelection(w), ::testing::ElementsAre("Remote development"));
    std::vector<const Node*> radios = allOf(w, [](const Node& n) { return n.role == "radio button"; });
    EXPECT_EQ(radios.size(), 3u);
  }
  // Space on "Local network": it is checked, and the focus stays on it.
  grab("local-remote-dev-network-allInterfaces");
  open("choose");
  ASSERT_TRUE(pumpUntil([&] { return app_->saw("key space"); }, 30s));
  {
    Node w = windowOnce([](const Node& n) {
      const Node* chosen = byId(n, "local-remote-dev-network-allInterfaces");
      return chosen && chosen->has("checked");
    });
    SCOPED_TRACE("access mode chosen");
    EXPECT_THAT(problemsOf(w), ::testing::IsEmpty());
    const Node* chosen = byId(w, "local-remote-dev-network-allInterfaces");
    ASSERT_TRUE(chosen);
    EXPECT_TRUE(chosen->has("checked"));
    const Focus onChoice{"local-remote-dev-network-allInterfaces",
                         "local-remote-dev-network-allInterfaces"};
    EXPECT_EQ(focusOnce([&](const Focus& f) { return f == onChoice; }), onChoice);
  }
  // Enter on "Start remote development".
  grab("local-remote-dev-activate");
  open("start");

  // The local-network question: a modal dialog, the window behind out of reach.
  waitFor("id:local-network-confirm-dialog");
  {
    Node w = window();
    SCOPED_TRACE("local-network question");
    EXPECT_THAT(problemsOf(w), ::testing::IsEmpty());
    const Node* dialog = byId(w, "local-network-confirm-dialog");
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->role, "dialog");
    EXPECT_EQ(dialog->name, "Enable local network access?");
    EXPECT_TRUE(dialog->has("modal"));
    EXPECT_FALSE(byId(w, "local-tab-projects")) << "the sidebar is in reach behind the dialog";
  }
  // Escape: the focus goes back to what opened it.
  open("question");
  ASSERT_TRUE(pumpUntil([&] { return !app_->showing("id:local-network-confirm-dialog"); }, 30s));
  EXPECT_EQ(focusOnce([](const Focus& f) { return f.first == "local-remote-dev-activate"; }).first,
            "local-remote-dev-activate");
  open("dev-setup");

  // Dev setup: a card per tool, every button named by its text and its tool; read at the top of
  // the page, then at its end (End from the first card).
  waitFor("id:local-dev-setup-tool-git");
  std::set<std::string> cards;
  const auto readCards = [&](const Node& w) {
    for (const Node* settings : allOf(w, [](const Node& n) {
           return n.id.rfind("local-dev-setup-tool-", 0) == 0 && n.id.size() > 9 &&
                  n.id.compare(n.id.size() - 9, 9, "-settings") == 0;
         })) {
      cards.insert(settings->id);
      EXPECT_EQ(settings->name.rfind("Tool settings: ", 0), 0u) << settings->name;
      EXPECT_GT(settings->name.size(), std::string("Tool settings: ").size());
    }
  };
  {
    Node w = window();
    SCOPED_TRACE("dev setup");
    EXPECT_THAT(problemsOf(w), ::testing::IsEmpty());
    EXPECT_THAT(sidebarSelection(w), ::testing::ElementsAre("Dev setup"));
    const Node* settings = byId(w, "local-dev-setup-tool-git-settings");
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->name, "Tool settings: Git");
    readCards(w);
  }
  grab("local-dev-setup-tool-git-settings");
  open("dev-setup-end");
  ASSERT_TRUE(pumpUntil([&] { return app_->saw("key End"); }, 30s));
  // A scroll moves the cards on and off the screen without an event: each look is a fresh one,
  // until the cards of the page's end have been read.
  {
    Node w = askUntil<Node>(
        [&] {
          EXPECT_TRUE(reader_->ask("refresh"));
          return window();
        },
        [&](const Node& n) {
          readCards(n);
          return cards.size() >= 24;
        },
        15s);
    SCOPED_TRACE("dev setup, its end");
    EXPECT_THAT(problemsOf(w), ::testing::IsEmpty());
    readCards(w);
  }
  EXPECT_EQ(cards.size(), 24u) << ::testing::PrintToString(cards);
  open("settings");

  // Settings, and its user menu: a menu of menu items.
  waitFor("id:settings-user-menu");
  {
    Node w = window();
    SCOPED_TRACE("settings");
    EXPECT_THAT(problemsOf(w), ::testing::IsEmpty());
    EXPECT_THAT(sidebarSelection(w), ::testing::ElementsAre("Settings"));
  }
  open("menu");
  waitFor("id:settings-user-edit");
  {
    Node w = window();
    SCOPED_TRACE("user menu");
    EXPECT_THAT(problemsOf(w), ::testing::IsEmpty());
    const Node* menu = findNode(w, [](const Node& n) { return byId(n, "settings-user-edit") &&
                                                             (n.role == "menu" || n.role == "popup menu"); });
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->role, "menu");
    const Node* edit = byId(w, "settings-user-edit");
    ASSERT_TRUE(edit);
    EXPECT_EQ(edit->role, "menu item");
    EXPECT_EQ(edit->name, "Edit");
  }
  {
    // The menu covers the window: nothing of the page behind it is in reach.
    Node all = allWindows();
    const Node* menu = findNode(all, [](const Node& n) {
      return n.role == "menu" && byId(n, "settings-user-edit");
    });
    ASSERT_TRUE(menu);
    std::set<const Node*> inMenu;
    forEach(*menu, [&](const Node& n) { inMenu.insert(&n); });
    std::vector<std::string> behind;
    forEach(all, [&](const Node& n) {
      if (isControl(n) && !inMenu.count(&n)) behind.push_back(n.label());
    });
    EXPECT_THAT(behind, ::testing::IsEmpty());
  }
  open("menu-close");
  ASSERT_TRUE(pumpUntil([&] { return !app_->showing("id:settings-user-edit"); }, 30s));

  // The search: a modal dialog; Enter on a result switches the section and leaves the focus on a
  // control that shows.
  open("search");
  waitFor("id:search-dialog");
  {
    Node w = window();
    SCOPED_TRACE("search");
    EXPECT_THAT(problemsOf(w), ::testing::IsEmpty());
    const Node* dialog = byId(w, "search-dialog");
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->name, "Search");
    EXPECT_EQ(focusOnce([](const Focus& f) { return f.first == "search-field"; }).first,
              "search-field");
  }
  grab("search-result-2");
  open("choice");
  waitFor("id:local-dev-setup-tool-git");
  ASSERT_TRUE(pumpUntil([&] { return !app_->showing("id:search-dialog"); }, 30s));
  {
    Node w = windowOnce([](const Node& n) {
      return sidebarSelection(n) == std::vector<std::string>{"Dev setup"};
    });
    EXPECT_THAT(sidebarSelection(w), ::testing::ElementsAre("Dev setup"));
    const auto [focused, event] = settledFocus();
    EXPECT_FALSE(focused.empty() || focused[0] == '(') << focused;
    EXPECT_EQ(focused, event);
  }
  EXPECT_TRUE(app_->running());
}

// A dialog of each kind over the window: the git configuration's progress (kept open by a slow
// token preparation) with its disabled main button, the git setup dialog, and Open on a project
// whose tools are missing.
TEST_F(AccessibilityBusTest, DialogsAreModalNamedByTheirTitleAndAloneInReach) {
  const json cache = e2e::toolStatusCache(
      {{{"name", "Git"}, {"executable", "git"}, {"installed", true}, {"needsAttention", true},
        {"versionLabel", "Nicht konfiguriert"}},
       {{"name", "VS Code"}, {"executable", "code"}, {"installed", true}},
       {{"name", "Flutter"}, {"executable", "asdf-plugin-flutter"}, {"installed", false},
        {"installEnabled", true}, {"installHint", "Flutter über asdf installieren"}}});
  // The token preparation is held until its progress has been read.
  sandbox.setFault("/my/gitlab-tokens/ensure-native-app", sb::Fault::held());
  storeAdaSession({{"orvanta_tool_status_cache", cache.dump()}});
  const std::string script =
      "key|id:local-tab-projects|800|Escape;wait|" + gate("projects") + "|0" +
      ";click|id:local-tab-dev-setup|0;click|id:local-dev-setup-tool-git-install|800" +
      ";wait|" + gate("setup") + "|0;click|id:git-setup-close|0" +
      ";wait|" + gate("back") + "|0;click|id:local-tab-projects|0" +
      ";click|id:local-project-leuchtturm-open|1200";
  startApp(script);
  connectReader();

  waitFor("id:local-project-kompass");
  {
    Node w = window();
    SCOPED_TRACE("projects");
    EXPECT_THAT(problemsOf(w), ::testing::IsEmpty());
    const Node* open = byId(w, "local-project-leuchtturm-open");
    ASSERT_TRUE(open);
    EXPECT_EQ(open->name, "Open: Leuchtturm");
  }
  open("projects");

  // The progress: running, so its main button is disabled.
  waitFor("text:GitLab Token wird vorbereitet…");
  {
    Node w = window();
    SCOPED_TRACE("progress");
    EXPECT_THAT(problemsOf(w), ::testing::IsEmpty());
    const Node* dialog = byId(w, "install-tool-dialog");
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->role, "dialog");
    EXPECT_EQ(dialog->name, "Configure Git");
    const Node* running = byId(w, "install-close");
    ASSERT_TRUE(running);
    EXPECT_EQ(running->name, "Running…");
    EXPECT_FALSE(running->has("sensitive"));
    EXPECT_FALSE(running->has("enabled"));
    const Node* cancel = byId(w, "install-cancel");
    ASSERT_TRUE(cancel);
    EXPECT_TRUE(cancel->has("sensitive"));
    // The wait's dots are a busy progress bar, its value indeterminate.
    const Node* waiting = byId(w, "install-waiting");
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->role, "progress bar");
    EXPECT_TRUE(waiting->has("busy"));
    EXPECT_TRUE(waiting->has("indeterminate"));
  }
  sandbox.release("/my/gitlab-tokens/ensure-native-app");

  // The git setup dialog, once the configuration has ended.
  waitFor("id:git-setup-check", 60s);
  {
    Node w = window();
    SCOPED_TRACE("git setup");
    EXPECT_THAT(problemsOf(w), ::testing::IsEmpty());
    const Node* dialog = byId(w, "git-setup-dialog");
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->name, "Configure Git");
    EXPECT_FALSE(byId(w, "install-tool-dialog"));
  }
  open("setup");
  ASSERT_TRUE(pumpUntil([&] { return !app_->showing("id:git-setup-dialog"); }, 30s));
  {
    const auto [focused, event] = settledFocus();
    EXPECT_FALSE(focused.empty() || focused[0] == '(') << focused;
  }
  open("back");

  // Open on Leuchtturm, whose Flutter plugin is missing: the missing-tools question.
  waitFor("id:missing-tools-dialog");
  {
    Node w = window();
    SCOPED_TRACE("missing tools");
    EXPECT_THAT(problemsOf(w), ::testing::IsEmpty());
    const Node* dialog = byId(w, "missing-tools-dialog");
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->name, "Missing developer tools");
    EXPECT_TRUE(dialog->has("modal"));
    const std::string focused =
        focusOnce([](const Focus& f) { return f.first.rfind("missing-tools", 0) == 0; }).first;
    EXPECT_EQ(focused.rfind("missing-tools", 0), 0u) << focused;
  }
  EXPECT_TRUE(app_->running());
}

// `focused`, when it (or a control in it) has the focus inside the dialog `dialogId` named
// `title`; else why not.
std::string focusInDialog(const Node& window, const std::string& dialogId, const std::string& title,
                          const std::string& focused) {
  const Node* dialog = byId(window, dialogId);
  if (!dialog) return "no dialog " + dialogId;
  if (dialog->name != title) return "the dialog is named '" + dialog->name + "'";
  const Node* control = byId(*dialog, focused);
  if (!control) return focused + " is not in the dialog";
  if (!findNode(*control, [](const Node& n) { return n.has("focused"); })) {
    return focused + " is not focused";
  }
  return focused;
}

// The git configuration, then its setup dialog (a dialog the first one opened), named by its
// title: Tab reaches "Check" and "Close" and goes round again, the focus inside the dialog all
// the while; Escape closes it and the focus goes back to the button that opened the first.
TEST_F(AccessibilityBusTest, TabStaysInsideTheGitSetupDialogAndEscapeReturnsToItsOpener) {
  // Enough for the dialog's four stops and the first again.
  constexpr int kTabs = 5;
  const auto tabs = [&](int count) {
    std::string steps;
    for (int tab = 1; tab <= count; ++tab) {
      steps += ";wait|" + gate("tab-" + std::to_string(tab)) + "|0;key|id:git-setup-check|0|Tab";
    }
    return steps;
  };
  const json cache = e2e::toolStatusCache(
      {{{"name", "Git"}, {"executable", "git"}, {"installed", true}, {"needsAttention", true},
        {"versionLabel", "Nicht konfiguriert"}},
       {{"name", "VS Code"}, {"executable", "code"}, {"installed", true}}});
  storeAdaSession({{"orvanta_tool_status_cache", cache.dump()}});
  const std::string script =
      "key|id:local-tab-projects|800|Escape;wait|" + gate("projects") + "|0" +
      ";click|id:local-tab-dev-setup|0;wait|" + gate("install") + "|0" +
      ";key|id:local-dev-setup-tool-git-install|0|Return" +
      tabs(kTabs) + ";wait|" + gate("escape") + "|0;key|id:git-setup-close|0|Escape";
  startApp(script);
  connectReader();

  waitFor("id:local-project-kompass");
  open("projects");
  waitFor("id:local-dev-setup-tool-git-install");
  grab("local-dev-setup-tool-git-install");
  open("install");

  // The setup dialog once its token has been looked at: the focus inside it, on the dialog
  // (read by its title) or one of its buttons.
  waitFor("id:git-setup-check", 60s);
  const std::set<std::string> inside = {"git-setup-dialog", "git-setup-check", "git-setup-close"};
  const Focus first = focusOnce([&](const Focus& f) {
    return inside.count(f.first) && f.first == f.second;
  });
  ASSERT_TRUE(inside.count(first.first)) << first.first << " / " << first.second;
  ASSERT_EQ(first.first, first.second);
  {
    Node w = window();
    SCOPED_TRACE("git setup");
    EXPECT_THAT(problemsOf(w), ::testing::IsEmpty());
    EXPECT_FALSE(byId(w, "install-tool-dialog"));
    const Node* dialog = byId(w, "git-setup-dialog");
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->name, "Configure Git");
  }
  // Tab goes through the dialog (its name and e-mail, "Check", "Close") and round again, never
  // out of it.
  std::vector<std::string> stops;
  std::string at = first.first;
  for (int tab = 1; tab <= kTabs; ++tab) {
    const std::string gateName = "tab-" + std::to_string(tab);
    SCOPED_TRACE(gateName);
    open(gateName);
    const Focus now = focusOnce([&](const Focus& f) {
      return !f.first.empty() && f.first[0] != '(' && f.first != at && f.first == f.second;
    });
    ASSERT_NE(now.first, at) << "Tab did not move the focus";
    at = now.first;
    stops.push_back(at);
    Node w = windowOnce([&](const Node& n) {
      return focusInDialog(n, "git-setup-dialog", "Configure Git", at) == at;
    });
    EXPECT_EQ(focusInDialog(w, "git-setup-dialog", "Configure Git", at), at);
  }
  EXPECT_THAT(stops, ::testing::Contains("git-setup-check"));
  EXPECT_THAT(stops, ::testing::Contains("git-setup-close"));
  // Round again: after "Close" the dialog's first stop, the name.
  const auto close = std::find(stops.begin(), stops.end(), "git-setup-close");
  ASSERT_TRUE(close != stops.end() && close + 1 != stops.end()) << ::testing::PrintToString(stops);
  EXPECT_EQ(*(close + 1), "git-setup-name") << ::testing::PrintToString(stops);

  open("escape");
  ASSERT_TRUE(pumpUntil([&] { return !app_->showing("id:git-setup-dialog"); }, 30s));
  // Back on the button that opened the first dialog; once git is configured the card has been
  // rebuilt without it, and the focus is on the card's first control.
  const auto [focused, event] = settledFocus();
  EXPECT_EQ(focused, event);
  Node w = window();
  const Node* card = byId(w, "local-dev-setup-tool-git");
  ASSERT_TRUE(card);
  if (byId(w, "local-dev-setup-tool-git-install")) {
    EXPECT_EQ(focused, "local-dev-setup-tool-git-install");
  } else {
    const Node* control = byId(*card, focused);
    ASSERT_TRUE(control) << focused << " is not on the git card";
    EXPECT_TRUE(isControl(*control)) << control->label();
  }
  EXPECT_TRUE(app_->running());
}

// IntelliJ IDEA's installation runs its real step through the stub kit's sudo to a snap that
// fails: the bottom notice that says so is a notification, named by its text, and its button
// names the task it opens.
TEST_F(AccessibilityBusTest, AFailedInstallationsNoticeIsReadAsANotification) {
  testsupport::StubCommands stubs(root / "stubs", root / "calls");
  stubs.addSudo(true);
  stubs.add("snap", {.stderr = "error: snap \"intellij-idea-ultimate\" not found\n", .exitCode = 1});
  const json cache = e2e::toolStatusCache(
      {{{"name", "Git"}, {"executable", "git"}, {"installed", true}},
       {{"name", "VS Code"}, {"executable", "code"}, {"installed", true}},
       {{"name", "IntelliJ IDEA Ultimate Edition"}, {"executable", "idea"}, {"installed", false},
        {"installEnabled", true}}});
  storeAdaSession({{"orvanta_tool_status_cache", cache.dump()}});
  const std::string script =
      "key|id:local-tab-projects|800|Escape;click|id:local-tab-dev-setup|0" +
      std::string(";wait|") + gate("install") + "|0;click|id:local-dev-setup-tool-idea-install|0";
  startApp(script, stubs.folder().string() + ":/usr/bin:/bin");
  connectReader();

  waitFor("id:local-dev-setup-tool-idea-install");
  open("install");
  const std::string text = "IntelliJ IDEA Ultimate Edition could not be installed.";
  Node w = windowWithNotice(text);
  ASSERT_FALSE(HasFailure());
  const Node* notice = noticeIn(w, text);
  ASSERT_TRUE(notice) << "no notification '" << text << "'";
  EXPECT_THAT(problemsOf(w), ::testing::IsEmpty());
  const Node* openButton = findNode(*notice, [](const Node& o) { return o.role == "push button"; });
  ASSERT_TRUE(openButton);
  EXPECT_EQ(openButton->name, "Open: IntelliJ IDEA Ultimate Edition");
  // Its countdown is a progress bar that tells how much of its time is left.
  const Node* countdown = findNode(*notice, [](const Node& o) { return o.role == "progress bar"; });
  ASSERT_TRUE(countdown);
  ASSERT_TRUE(countdown->value) << "the countdown tells no value";
  EXPECT_GT((*countdown->value)[0], 0.0);
  EXPECT_LE((*countdown->value)[0], 1.0);
  EXPECT_EQ((*countdown->value)[2], 1.0);
  ASSERT_FALSE(stubs.calls("snap").empty());
  EXPECT_TRUE(app_->running());
}

// One card's change: IntelliJ IDEA's installation, which fails (its real step through the stub
// kit's sudo to a snap that fails), pressed by the keyboard. The window tells assistive tools
// what changed, not a rebuilt section: the events from the press until the failure's notice is
// on the bus stay under a bound, few of them for objects already gone; meanwhile the focus
// stays on the pressed button, and the notice is read while it is there.
TEST_F(AccessibilityBusTest, AFailedInstallationChangesOnlyItsCard) {
  testsupport::StubCommands stubs(root / "stubs", root / "calls");
  stubs.addSudo(true);
  stubs.add("snap", {.stderr = "error: snap \"intellij-idea-ultimate\" not found\n", .exitCode = 1});
  const json cache = e2e::toolStatusCache(
      {{{"name", "Git"}, {"executable", "git"}, {"category", "system"}, {"installed", true}},
       {{"name", "VS Code"}, {"executable", "code"}, {"category", "ide"}, {"installed", true}},
       {{"name", "Flutter"}, {"executable", "asdf-plugin-flutter"}, {"category", "asdfPlugin"},
        {"installed", false}, {"installEnabled", true}},
       {{"name", "IntelliJ IDEA Ultimate Edition"}, {"executable", "idea"}, {"category", "ide"},
        {"installed", false}, {"installEnabled", true}}});
  storeAdaSession({{"orvanta_tool_status_cache", cache.dump()}});
  startApp("key|id:local-tab-projects|800|Escape;click|id:local-tab-dev-setup|0",
           stubs.folder().string() + ":/usr/bin:/bin");
  connectReader();
  waitFor("id:local-dev-setup-tool-idea-install");
  const std::string button = "local-dev-setup-tool-idea-install";
  grab(button);
  followFocus();
  startCounting();
  ASSERT_FALSE(sendKey("Return").empty());
  const std::string text = "IntelliJ IDEA Ultimate Edition could not be installed.";
  Node w = windowWithNotice(text);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(noticeIn(w, text)) << "no notification '" << text << "'";
  const EventCount count = countEvents();
  std::cout << "One failed installation: " << count.summary() << std::endl;
  RecordProperty("events", count.events);
  RecordProperty("defunct", count.defunct);
  EXPECT_EQ(focus().first, button) << "the focus left the pressed button";
  // A rebuilt tab sent about 1,550 events, 970 of them for objects gone; a card that built its
  // button's face anew for each state, with the downloads button's badge, about 210 and 80. The
  // card's own changes (its badge while queued and running, its button again), the downloads
  // badge and the notices send 150 to 190; the objects gone are those of the notices the next
  // one replaced (20 to 30 events).
  EXPECT_LE(count.events, 300) << count.summary();
  EXPECT_LE(count.defunct, 45) << count.summary();
  EXPECT_TRUE(app_->running());
}


// The current choice reads as a sighted user sees it: the organization switcher's rows are one
// group of radio buttons with the current organization checked (as its check mark shows it),
// each row described by its second line; so are the dev setup filter's, with all projects
// checked. A settings row is described by its second line ("Version …").
TEST_F(AccessibilityBusTest, TheCurrentChoiceReadsAsCheckedAndSecondLinesAsDescriptions) {
  storeAdaSession();
  startApp("key|id:local-tab-projects|800|Escape;click|id:sidebar-organization-name|0;wait|" +
           gate("filter") +
           "|0;key|id:org-switcher-row-nordlicht|0|Escape;click|id:local-tab-dev-setup|0"
           ";click|id:local-dev-setup-project-filter|0;wait|" +
           gate("settings") +
           "|0;key|id:dev-setup-project-chip-all|0|Escape;click|id:local-tab-settings|0");
  connectReader();
  waitFor("id:org-switcher-row-nordlicht");
  const auto rowsOf = [](const std::string& prefix) {
    return [prefix](const Node& n) {
      return allOf(n, [&](const Node& o) { return o.id.rfind(prefix, 0) == 0; });
    };
  };
  {
    SCOPED_TRACE("organization switcher");
    const auto orgRows = rowsOf("org-switcher-row-");
    Node w = windowOnce([&](const Node& n) { return orgRows(n).size() == 5; });
    EXPECT_THAT(problemsOf(w), ::testing::IsEmpty());
    const std::vector<const Node*> rows = orgRows(w);
    ASSERT_EQ(rows.size(), 5u);
    for (const Node* row : rows) {
      SCOPED_TRACE(row->id);
      EXPECT_EQ(row->role, "radio button");
      EXPECT_TRUE(row->has("checkable"));
      EXPECT_EQ(row->has("checked"), row->id == "org-switcher-row-nordlicht");
      EXPECT_NE(row->description.find(" · "), std::string::npos) << row->description;
    }
    const Node* current = byId(w, "org-switcher-row-nordlicht");
    ASSERT_TRUE(current);
    EXPECT_EQ(current->name, "Nordlicht");
    EXPECT_EQ(current->description, "owner · 2 projects");
  }
  {
    SCOPED_TRACE("dev setup filter");
    open("filter");
    waitFor("id:dev-setup-project-chip-all");
    const auto chips = rowsOf("dev-setup-project-chip-");
    Node w = windowOnce([&](const Node& n) { return chips(n).size() >= 3; });
    EXPECT_THAT(problemsOf(w), ::testing::IsEmpty());
    for (const Node* chip : chips(w)) {
      SCOPED_TRACE(chip->id);
      EXPECT_EQ(chip->role, "radio button");
      EXPECT_TRUE(chip->has("checkable"));
      EXPECT_EQ(chip->has("checked"), chip->id == "dev-setup-project-chip-all");
    }
  }
  {
    SCOPED_TRACE("settings");
    open("settings");
    waitFor("id:settings-check-for-updates");
    Node w = windowOnce([](const Node& n) { return byId(n, "settings-check-for-updates"); });
    const Node* check = byId(w, "settings-check-for-updates");
    ASSERT_TRUE(check);
    EXPECT_EQ(check->description.rfind("Version ", 0), 0u) << check->description;
  }
  EXPECT_TRUE(app_->running());
}

// Installations that fail (IntelliJ IDEA's snap, Google Chrome's apt-get, then IntelliJ IDEA's
// again), then Downloads & installations: each row named by its task and described by its state
// and the time it ended (so IntelliJ IDEA's two rows are told apart), each one's Remove button
// named by its task and described so too, and the downloads button described as failed.
TEST_F(AccessibilityBusTest, DownloadsWithTwoFailedTasksNameEachRowAndItsRemoveButton) {
  testsupport::StubCommands stubs(root / "stubs", root / "calls");
  stubs.addSudo(true);
  stubs.add("snap", {.stderr = "error: snap \"intellij-idea-ultimate\" not found\n", .exitCode = 1});
  stubs.add("apt-get", {.stderr = "E: Unable to locate package google-chrome-stable\n", .exitCode = 100});
  const json cache = e2e::toolStatusCache(
      {{{"name", "Git"}, {"executable", "git"}, {"installed", true}},
       {{"name", "VS Code"}, {"executable", "code"}, {"installed", true}},
       {{"name", "IntelliJ IDEA Ultimate Edition"}, {"executable", "idea"}, {"installed", false},
        {"installEnabled", true}},
       {{"name", "Google Chrome"}, {"executable", "chrome"}, {"installed", false},
        {"installEnabled", true}}});
  storeAdaSession({{"orvanta_tool_status_cache", cache.dump()}});
  const std::string script =
      "key|id:local-tab-projects|800|Escape;click|id:local-tab-dev-setup|0" +
      std::string(";wait|") + gate("install") + "|0;click|id:local-dev-setup-tool-idea-install|0" +
      ";click|id:local-dev-setup-tool-chrome-install|0" + ";wait|" + gate("again") +
      "|0;click|id:local-dev-setup-tool-idea-install|0" + ";wait|" + gate("downloads") +
      "|0;click|id:nav-tool-download|0";
  startApp(script, stubs.folder().string() + ":/usr/bin:/bin");
  connectReader();

  waitFor("id:local-dev-setup-tool-chrome-install");
  open("install");
  // Both have ended: the second's notice.
  ASSERT_TRUE(pumpUntil([&] { return app_->showing("text:Google Chrome could not be installed."); },
                        120s))
      << app_->eventLog();
  // IntelliJ IDEA again, ending in a later second than its first time.
  const std::time_t ended = std::time(nullptr);
  ASSERT_TRUE(pumpUntil([&] { return std::time(nullptr) > ended; }, 5s));
  open("again");
  const std::string again = "text:IntelliJ IDEA Ultimate Edition could not be installed.";
  ASSERT_TRUE(pumpUntil([&] { return app_->showing(again); }, 120s))
      << app_->eventLog();
  // The notices go after their five seconds; Downloads is opened once they have left the bus
  // too (a notice above a dialog would be in reach beside it).
  ASSERT_TRUE(pumpUntil([&] { return !app_->showing(again); }, 30s));
  {
    const auto failedOnly = [](const Node& n) {
      const Node* downloads = byId(n, "nav-tool-download");
      return downloads && downloads->description == "Failed" &&
             !findNode(n, [](const Node& o) { return o.role == "notification"; });
    };
    Node w = windowOnce(failedOnly);
    const Node* downloads = byId(w, "nav-tool-download");
    ASSERT_TRUE(downloads);
    EXPECT_EQ(downloads->description, "Failed");
  }
  open("downloads");

  waitFor("id:install-queue-task-chrome");
  const auto rowsOf = [](const Node& n) {
    return allOf(n, [](const Node& o) {
      return o.id == "install-queue-task-idea" || o.id == "install-queue-task-chrome";
    });
  };
  const auto removesOf = [](const Node& n) {
    return allOf(n, [](const Node& o) { return o.id.ends_with("-remove"); });
  };
  Node w = windowOnce([&](const Node& n) {
    const std::vector<const Node*> rows = rowsOf(n);
    return rows.size() == 3 && removesOf(n).size() == 3 &&
           std::all_of(rows.begin(), rows.end(),
                       [](const Node* row) { return row->description.starts_with("Failed, "); });
  });
  SCOPED_TRACE("downloads");
  EXPECT_THAT(problemsOf(w), ::testing::IsEmpty());
  std::set<std::string> ideaDescriptions;
  for (const Node* row : rowsOf(w)) {
    SCOPED_TRACE(row->id);
    EXPECT_FALSE(blank(row->name));
    EXPECT_THAT(row->description, ::testing::MatchesRegex("Failed, [0-9]{2}:[0-9]{2}:[0-9]{2}"));
    if (row->id == "install-queue-task-idea") ideaDescriptions.insert(row->description);
    const Node* remove = findNode(*row, [](const Node& o) { return o.id.ends_with("-remove"); });
    ASSERT_TRUE(remove);
    EXPECT_EQ(remove->role, "push button");
    EXPECT_EQ(remove->name, "Remove: " + row->name);
    EXPECT_EQ(remove->description, row->description);
  }
  EXPECT_EQ(ideaDescriptions.size(), 2u) << "IntelliJ IDEA's two rows read alike";
  EXPECT_TRUE(app_->running());
}

}  // namespace
