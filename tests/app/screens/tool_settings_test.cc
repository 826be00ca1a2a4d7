// The tool settings dialog and the versions dialog: the editor entries of the extension metadata,
// what the dialog offers for a status, and the dialogs in the main window over the real "/home"
// (a stub asdf lists the versions, a stub xdg-open plays the file manager); their pictures, light
// and dark.

#include <gtest/gtest.h>
#include <gtkmm/adjustment.h>
#include <gtkmm/scrolledwindow.h>

#include <filesystem>
#include <sstream>

#include "app/l10n/local_client_messages.h"
#include "app/screens/main_scaffold/dev_setup/tool_dialogs.h"
#include "app/services/developer_workspace/developer_workspace_service.h"
#include "app/theme/app_color_classes.h"
#include "app/ui/app_localizations_scope.h"
#include "app/ui/root_keys.h"
#include "platform/store/settings_store.h"
#include "platform/ui/messenger.h"
#include "platform/ui/navigator.h"
#include "platform/ui/theme.h"
#include "tests/app/screens/main_window_fixture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/stub_commands.h"
#include "tests/support/temp_dir.h"

namespace orvanta::testing_support {
namespace {

namespace fs = std::filesystem;
namespace harness = testsupport::ui;
namespace ms = main_scaffold;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// The expected strings below are the English ones, so each test that reads localized texts without
// the main window calls this first.
void useEnglish() {
  const std::vector<std::string> english{"en"};
  useAppLocalizationsFor(english);
}

// ---- The editor entries ----

struct ParseCase {
  // Also the last part of the test's name, where GoogleTest takes only letters, digits and
  // underscores.
  const char* name;
  // Without a value the key is left out of the metadata, which is a different case from a key with
  // an empty text.
  std::optional<std::string> value;
  std::vector<ms::ExtensionEditorStatus> entries;
};
// GoogleTest finds this function by argument-dependent lookup and prints the case's name in its
// messages instead of the raw bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// Entries are parted by ';', each at its first '=' into editor and rest, and the rest at its first
// '|' into status and path. So "code=installed|/a|b=c" gives code, installed and the path
// "/a|b=c". An empty editor or an empty rest drops the entry: "code=" goes, while
// "code=|/usr/bin/code" stays with an empty status. A path that is blank after trimming counts as
// none.
const ParseCase kParseCases[] = {
    {"TwoEntries",
     "code=installed|/usr/bin/code;cursor=missing",
     {{"code", "installed", "/usr/bin/code"}, {"cursor", "missing", std::nullopt}}},
    {"Absent", std::nullopt, {}},
    {"Empty", "", {}},
    {"Blank", "  \t ", {}},
    {"OnlySeparators", " ; ;; ", {}},
    {"EmptyStatusKeepsThePath", "code=|/usr/bin/code", {{"code", "", "/usr/bin/code"}}},
    {"NoEditorOrNoRestSkipped", "=installed;code=;cursor;antigravity=missing",
     {{"antigravity", "missing", std::nullopt}}},
    {"PartsTrimmed", "  cursor = missing |  ; code-server=installed| /opt/cs/bin ",
     {{"cursor", "missing", std::nullopt}, {"code-server", "installed", "/opt/cs/bin"}}},
    {"FirstEqualsAndFirstBarSplit", "code=installed|/a|b=c",
     {{"code", "installed", "/a|b=c"}}},
    {"OtherEditorsKeptInOrder", "zed=unavailable;code=installed",
     {{"zed", "unavailable", std::nullopt}, {"code", "installed", std::nullopt}}},
};

class ExtensionEditorParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ExtensionEditorParseTable, Entries) {
  const ParseCase& c = GetParam();
  DeveloperToolMetadata metadata;
  // A key of another kind stands beside the editors and must not show up among the entries.
  metadata["manager"] = "asdf";
  if (c.value) metadata[developer_tool_metadata::kExtensionEditors] = *c.value;
  EXPECT_EQ(ms::ExtensionEditorStatus::parseFromMetadata(metadata), c.entries);
}

// The name generator makes the tests readable and selectable by name, as in
// All/ExtensionEditorParseTable.Entries/TwoEntries.
INSTANTIATE_TEST_SUITE_P(All, ExtensionEditorParseTable, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ExtensionEditorTexts, LabelsAndStatusLines) {
  useEnglish();
  const AppLocalizations& l10n = currentAppLocalizations();
  // An id without a label of its own is shown as it stands. The match is by exact case, so "Code"
  // stays "Code" and does not become "VS Code".
  const std::pair<std::string, std::string> labels[] = {
      {"code", "VS Code"},         {"cursor", "Cursor"}, {"antigravity", "Antigravity"},
      {"code-server", "Code-Server"}, {"zed", "zed"},    {"Code", "Code"}};
  for (const auto& [id, label] : labels) EXPECT_EQ(ms::extensionEditorLabel(l10n, id), label);

  // Only the exact status "installed" adds the path, trimmed, on a second line; a blank path adds
  // no line. "missing" ignores its path, and every other status here, the empty one and the
  // capitalised "Installed" among them, reads as an editor not found.
  const std::pair<ms::ExtensionEditorStatus, std::string> lines[] = {
      {{"code", "installed", " /usr/bin/code "}, "Installed\n/usr/bin/code"},
      {{"code", "installed", "   "}, "Installed"},
      {{"code", "installed", std::nullopt}, "Installed"},
      {{"code", "missing", "/usr/bin/code"}, "Not installed"},
      {{"code", "", "/usr/bin/code"}, "Editor not found"},
      {{"code", "Installed", std::nullopt}, "Editor not found"},
  };
  for (const auto& [entry, line] : lines) {
    EXPECT_EQ(ms::extensionEditorStatusLabel(l10n, entry), line) << entry.status;
  }
}

// ---- What the dialog offers ----

struct OfferCase {
  const char* name;
  std::string toolId;
  DeveloperToolCategory category;
  bool installed;
  bool needsAttention;
  // Turned into the text "true" under the extension update key of the status metadata.
  bool update;
  // The fields from here on are the expected results; those above are the input.
  bool canUninstall;
  ms::ToolConfigureKind configure;
};
void PrintTo(const OfferCase& c, std::ostream* os) { *os << c.name; }

using Kind = ms::ToolConfigureKind;
// Uninstall takes both removal steps and something to remove. Brew is installed but has no such
// steps, so it is never offered. The extension counts as present when it is installed, has an
// update or needs attention, so two rows expect true with `installed` false. Versions are offered
// for installed plugins and for fvm, but not for asdf itself.
const OfferCase kOfferCases[] = {
    {"GitInstalled", "git", DeveloperToolCategory::system, true, false, false, true, Kind::git},
    {"GitMissing", "git", DeveloperToolCategory::system, false, false, false, false, Kind::none},
    {"GitNeedingAttention", "git", DeveloperToolCategory::system, true, true, false, true,
     Kind::git},
    {"BrewNeverRemoved", "brew", DeveloperToolCategory::system, true, false, false, false,
     Kind::none},
    {"AsdfHasNoVersionsOfItsOwn", "asdf", DeveloperToolCategory::versionManager, true, false,
     false, true, Kind::none},
    {"PluginInstalled", "asdf-plugin-nodejs", DeveloperToolCategory::asdfPlugin, true, false,
     false, true, Kind::versions},
    {"PluginMissing", "asdf-plugin-nodejs", DeveloperToolCategory::asdfPlugin, false, false, false,
     false, Kind::none},
    {"VersionManagerInstalled", "fvm", DeveloperToolCategory::versionManager, true, false, false,
     true, Kind::versions},
    {"ExtensionInstalled", "orvanta-extension", DeveloperToolCategory::ide, true, false, false,
     true, Kind::none},
    {"ExtensionWithUpdateOnly", "orvanta-extension", DeveloperToolCategory::ide, false, false,
     true, true, Kind::none},
    {"ExtensionNeedingAttention", "orvanta-extension", DeveloperToolCategory::ide, false, true,
     false, true, Kind::none},
    {"ExtensionMissing", "orvanta-extension", DeveloperToolCategory::ide, false, false, false,
     false, Kind::none},
};

class ToolSettingsOfferTable : public ::testing::TestWithParam<OfferCase> {};

// Over the engine's own removal steps.
TEST_P(ToolSettingsOfferTable, UninstallAndConfigure) {
  const OfferCase& c = GetParam();
  useEnglish();
  // An empty home and an empty PATH keep the tools of the machine running the test out of the
  // answer. The folder and the settings are declared before the service, which holds a pointer to
  // the settings, and so outlive it.
  testsupport::TempDir home;
  platform::store::SettingsStore settings(home / "settings.json");
  DeveloperWorkspaceOptions options;
  options.settings = &settings;
  options.environment = ProcessEnvironment{{"HOME", home.path().string()}, {"PATH", ""}};
  DeveloperWorkspaceService workspace(options);
  DeveloperToolStatus status;
  status.name = c.toolId;
  status.executable = c.toolId;
  status.category = c.category;
  status.installed = c.installed;
  status.needsAttention = c.needsAttention;
  if (c.update) status.metadata[developer_tool_metadata::kExtensionUpdate] = "true";
  // The service is asked by id alone, so GitInstalled and GitMissing pass in the same answer. That
  // the missing one offers no removal must therefore come from its status.
  const ms::ToolSettingsValues values = ms::toolSettingsValues(
      currentAppLocalizations(), status, workspace.supportsToolUninstall(c.toolId));
  EXPECT_EQ(values.canUninstall, c.canUninstall);
  EXPECT_EQ(values.configureKind, c.configure);
}

INSTANTIATE_TEST_SUITE_P(All, ToolSettingsOfferTable, ::testing::ValuesIn(kOfferCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ToolSettingsValues, PathHintAndInfo) {
  useEnglish();
  struct Case {
    std::optional<std::string> path;
    std::optional<std::string> info;
    std::optional<std::string> expectedPath;
    bool infoShown;
  };
  // The path is trimmed at both ends and a blank one counts as none. The info is dropped when it
  // is blank or when, once trimmed, it says the same as the hint, so "  Verwaltet Quellcode  " is
  // not shown a second time below "Verwaltet Quellcode".
  const Case cases[] = {
      {" /usr/bin/git \n", "Bitte zuerst konfigurieren.", "/usr/bin/git", true},
      {"   ", "  Verwaltet Quellcode  ", std::nullopt, false},  // info equal to the hint
      {std::nullopt, "  ", std::nullopt, false},
      {std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    // A tool the catalogue's texts do not name: hint and info stay as they are.
    DeveloperToolStatus status;
    status.name = "Werkzeug";
    status.executable = "werkzeug";
    status.installHint = "Verwaltet Quellcode";
    status.executablePath = c.path;
    status.infoText = c.info;
    const ms::ToolSettingsValues values =
        ms::toolSettingsValues(currentAppLocalizations(), status, true);
    EXPECT_EQ(values.installPath, c.expectedPath);
    EXPECT_EQ(values.hint, "Verwaltet Quellcode");
    EXPECT_EQ(values.info.has_value(), c.infoShown) << c.info.value_or("<none>");
    if (c.infoShown) {
      EXPECT_EQ(*values.info, *c.info);
    }
  }
}

// ---- The dialogs in the main window ----

DeveloperToolStatus toolStatus(const std::string& id, const std::string& name) {
  // Installed unless the caller clears the flag. The category keeps its default until the caller
  // sets one, which matters where the dialog chooses its actions by category.
  DeveloperToolStatus status;
  status.name = name;
  status.executable = id;
  status.installed = true;
  return status;
}

// For nodejs the tool id is "asdf-plugin-nodejs" while the metadata holds the bare "nodejs". The
// versions dialog must call asdf with the bare name.
DeveloperToolStatus pluginStatus(const std::string& plugin, const std::string& name) {
  DeveloperToolStatus status = toolStatus("asdf-plugin-" + plugin, name);
  status.category = DeveloperToolCategory::asdfPlugin;
  status.installHint = name + " Versionen über asdf";
  status.metadata[developer_tool_metadata::kPluginName] = plugin;
  return status;
}

// Adds a folder of stub commands to the main window fixture, together with helpers that open the
// settings, click by id and read back the visible text. The helpers wait by pumping the main loop,
// as the dialogs open and close over several frames.
class ToolSettingsTest : public MainWindowFixture {
 protected:
  void SetUp() override {
    MainWindowFixture::SetUp();
    // A skip in the base SetUp returns only from that call, so it has to be asked for here before
    // anything is built on the base.
    if (IsSkipped()) return;
    // The commands lie in "bin" and the record of their calls in "calls", both in the test's own
    // folder.
    stubs = std::make_unique<testsupport::StubCommands>(dir / "bin", dir / "calls");
  }

  // The texts shown under the widget, one a line, without the icon glyphs (private-use code
  // points); searched under `within` when given.
  static std::string textById(const std::string& id, const std::string& within = "") {
    // Both dialogs use the id "tool-dialog-title", and for a moment both can be open; `within`
    // then picks the right one. When `within` itself is not found, the search runs over
    // everything, as if it had not been given.
    Gtk::Widget* root = within.empty() ? nullptr : harness::findById(within);
    Gtk::Widget* widget = root ? harness::findById(*root, id) : harness::findById(id);
    // A missing widget and a hidden one both read as "", so a comparison with a real text fails
    // for either.
    if (!widget || !harness::isShowing(*widget)) return "";
    std::istringstream lines(harness::textOf(*widget));
    std::string text;
    for (std::string line; std::getline(lines, line);) {
      // In UTF-8 the private-use range U+E000 to U+F8FF begins with the byte 0xEE or 0xEF. The
      // cast matters because char may be signed: 0xEE would then read as -18 and equal neither
      // constant. The whole line is left out on the strength of its first byte.
      const bool glyph = !line.empty() && (static_cast<unsigned char>(line[0]) == 0xEE ||
                                           static_cast<unsigned char>(line[0]) == 0xEF);
      if (glyph) continue;
      // The line break goes between kept lines only, so a row of an icon, a title and a subtitle
      // reads "Configure\nConfigure Git" with no empty line for the icon.
      text += (text.empty() ? "" : "\n") + line;
    }
    return text;
  }
  static bool settingsShown() { return shows("tool-settings-dialog"); }
  static bool versionsShown() { return shows("tool-versions-dialog"); }
  // Waits until the close button shows, so callers can read the content at once. The returned
  // future is done when the dialog has closed, which lets a test tell a closed dialog from one
  // still open.
  platform::Future<void> openSettings(const DeveloperToolStatus& status) {
    platform::Future<void> closed = state().devSetup().showToolSettings(status);
    EXPECT_TRUE(harness::pumpUntil([] { return shows("tool-settings-close"); }));
    return closed;
  }
  // Clicks `id` once it takes clicks.
  static bool press(const std::string& id) {
    // The click is tried only while the widget shows, and again on each turn until it is taken.
    // The wait ends with the first click that succeeds, so there is just one. False means that
    // nothing was clicked in time.
    return harness::pumpUntil([&] { return shows(id) && harness::clickById(id); });
  }
  // The editor extension as its inspector reports it, with a real file as its path.
  DeveloperToolStatus extensionStatus() {
    // The file is really written, so the folder the reveal button is to open exists.
    const fs::path file = homeDirectory() / ".vscode" / "extensions" / "orvanta" / "package.json";
    testsupport::writeFile(file, "{}");
    DeveloperToolStatus status = toolStatus("orvanta-extension", "Orvanta extension");
    status.category = DeveloperToolCategory::ide;
    status.versionLabel = "1.4.0";
    status.installHint = "Erweiterung für die Editoren";
    status.infoText = "Starte den Editor neu, damit die Erweiterung geladen wird.";
    // The blanks around the path must be gone by the time it reaches the file manager;
    // ToolSettingsReveal compares the argument exactly.
    status.executablePath = " " + file.string() + " ";
    // "unavailable" is neither installed nor missing, so the Antigravity row reads "Editor not
    // found".
    status.metadata[developer_tool_metadata::kExtensionEditors] =
        "code=installed|/usr/bin/code;cursor=missing;=installed;antigravity=unavailable";
    return status;
  }

  // Docker, not installed: a blank path, an info text equal to its hint.
  static DeveloperToolStatus plainStatus() {
    DeveloperToolStatus status = toolStatus("docker", "Docker");
    status.installed = false;
    status.installHint = "Container";
    status.infoText = "  Container ";
    status.executablePath = "  ";
    return status;
  }

  std::unique_ptr<testsupport::StubCommands> stubs;
};

// The card's settings button opens the dialog of its tool; installed git offers its setup, which
// closes the dialog first.
TEST_F(ToolSettingsTest, CardButtonOpensTheSettingsAndGitConfigureClosesThem) {
  if (IsSkipped()) return;
  showHomeWithSnapshot();
  // The tool cards are on the developer setup tab, so it has to be active before a card's button
  // can be pressed.
  run(state().activateDevSetupTab());
  ASSERT_TRUE(press("local-dev-setup-tool-git-settings"));
  ASSERT_TRUE(harness::pumpUntil(settingsShown));
  EXPECT_EQ(textById("tool-dialog-title"), "git");
  EXPECT_EQ(textById("tool-settings-configure"), "Configure\nConfigure Git");
  // The test's resolver has no removal steps for git.
  EXPECT_FALSE(shows("tool-settings-uninstall"));
  ASSERT_TRUE(press("tool-settings-configure"));
  // Only the closing is checked here; GitConfigureFocus follows what opens afterwards.
  EXPECT_TRUE(harness::pumpUntil([] { return !settingsShown(); }));
}

// By the keyboard: Configure on git's settings goes from the settings to the identity's progress,
// and from it to the git setup dialog, the focus each time from the one dialog to the next, never
// to the page behind (the card's settings button) nor to nothing. Without git the progress ends
// in its failure, read with the focus on its Close, which goes on to the setup dialog.
class GitConfigureFocus : public ToolSettingsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(GitConfigureFocus, GoesFromDialogToDialog) {
  if (IsSkipped()) return;
  const bool gitThere = GetParam();
  // Found links the real git into the stub folder; Missing leaves that folder without one, which
  // is what makes the progress end in its failure.
  if (gitThere) testsupport::linkRealTools(stubs->folder(), {"git"});
  showHomeWithSnapshot();
  run(state().activateDevSetupTab());
  ASSERT_TRUE(press("local-dev-setup-tool-git-settings"));
  ASSERT_TRUE(harness::pumpUntil([] { return shows("tool-settings-configure"); }));
  Gtk::Widget* configure = harness::findById("tool-settings-configure");
  // Read while the button is still there, because pressing it closes the dialog it belongs to.
  auto* window = dynamic_cast<Gtk::Window*>(configure->get_toplevel());
  ASSERT_TRUE(window);
  // The focus is set before the trail starts, so the recording begins inside the settings dialog.
  configure->grab_focus();
  // Records where the focus goes, naming each stop by the dialog it falls in. A stop in none of
  // the three is an empty string, which is what the loop at the end looks for.
  harness::FocusTrail trail(*window,
                            {"tool-settings-dialog", "install-tool-dialog", "git-setup-dialog"});
  // Waits until the latest stop is `place`. An empty trail has no last element to read, so it is
  // asked for first.
  const auto reached = [&](const std::string& place) {
    return harness::pumpUntil(
        [&] { return !trail.stops().empty() && trail.stops().back() == place; }, 20s);
  };
  harness::pressKey(*configure, GDK_KEY_Return);
  // The failed run keeps its dialog open until it is closed by hand. Close shows from early on but
  // takes input only once the run has ended, so it must become sensitive before the Return key can
  // work on it.
  if (!gitThere) {
    ASSERT_TRUE(harness::pumpUntil([] { return shows("install-close"); }, 20s));
    Gtk::Widget* close = harness::findById("install-close");
    ASSERT_TRUE(harness::pumpUntil([&] { return close->is_sensitive(); }, 20s));
    EXPECT_TRUE(close->is_focus()) << ::testing::PrintToString(trail.stops());
    harness::pressKey(*close, GDK_KEY_Return);
  }
  ASSERT_TRUE(reached("git-setup-dialog")) << ::testing::PrintToString(trail.stops());
  // The whole trail is checked and not just its end, since a short visit to the page between two
  // dialogs would leave no trace in the final focus.
  for (const std::string& stop : trail.stops()) {
    EXPECT_NE(stop, "") << "the focus went to the page: " << ::testing::PrintToString(trail.stops());
  }
}

INSTANTIATE_TEST_SUITE_P(Git, GitConfigureFocus, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Found" : "Missing"; });

// `extension` chooses between extensionStatus() and plainStatus(). `shown` and `hidden` hold
// widget ids, and `texts` pairs an id with its exact text as textById() gives it, lines joined by
// a line break and icons left out.
struct ContentCase {
  const char* name;
  bool extension;
  Strings shown;
  Strings hidden;
  std::vector<std::pair<std::string, std::string>> texts;
};
void PrintTo(const ContentCase& c, std::ostream* os) { *os << c.name; }

// The hints expected here are not the ones the statuses carry: for these two ids the app's own
// English text replaces "Erweiterung für die Editoren" and "Container". The docker info "
// Container " must stay hidden all the same, although the hint on the screen reads differently
// from it.
const ContentCase kContentCases[] = {
    {"ExtensionWithEditors",
     true,
     {"tool-settings-hint", "tool-settings-info", "tool-settings-install-path",
      "tool-settings-reveal", "tool-settings-uninstall"},
     {"tool-settings-configure"},
     {{"tool-dialog-title", "Orvanta extension"},
      {"tool-settings-hint",
       "VS Code extension for VS Code, Cursor, and Antigravity (project workflows, start "
       "services)"},
      {"tool-settings-info", "Starte den Editor neu, damit die Erweiterung geladen wird."},
      {"tool-settings-version", "Version\n1.4.0"},
      {"tool-settings-editor-code", "VS Code\nInstalled\n/usr/bin/code"},
      {"tool-settings-editor-cursor", "Cursor\nNot installed"},
      {"tool-settings-editor-antigravity", "Antigravity\nEditor not found"},
      {"tool-settings-uninstall", "Uninstall\nUninstalls Orvanta extension"}}},
    {"BlankPathAndInfoEqualToTheHint",
     false,
     {"tool-settings-hint", "tool-settings-version"},
     {"tool-settings-info", "tool-settings-install-path", "tool-settings-reveal",
      "tool-settings-configure", "tool-settings-uninstall", "tool-settings-editor-code"},
     {{"tool-settings-hint", "Runs local containers and project services"}}},
};

class ToolSettingsContent : public ToolSettingsTest,
                            public ::testing::WithParamInterface<ContentCase> {};

TEST_P(ToolSettingsContent, ShowsWhatTheStatusHolds) {
  if (IsSkipped()) return;
  const ContentCase& c = GetParam();
  showHomeWithSnapshot();
  platform::Future<void> closed = openSettings(c.extension ? extensionStatus() : plainStatus());
  for (const std::string& id : c.shown) EXPECT_TRUE(shows(id)) << id;
  for (const std::string& id : c.hidden) EXPECT_FALSE(shows(id)) << id;
  for (const auto& [id, text] : c.texts) EXPECT_EQ(textById(id), text) << id;
  // The entry without an editor is skipped: three editor rows.
  int editorRows = 0;
  // The empty name asks for "tool-settings-editor-", the id a row would have if the entry without
  // an editor had got through.
  for (const char* editor : {"code", "cursor", "antigravity", ""}) {
    if (shows(std::string("tool-settings-editor-") + editor)) ++editorRows;
  }
  EXPECT_EQ(editorRows, c.extension ? 3 : 0);
  // The heading goes with its rows: the extension has reveal and uninstall, while docker without a
  // path has no action at all and must not show an empty section.
  EXPECT_EQ(harness::findByText("Actions") != nullptr, c.extension);
  ASSERT_TRUE(press("tool-settings-close"));
  // The future and the widget are waited for separately, since the dialog may still be seen for
  // some frames after its result is there.
  EXPECT_TRUE(harness::pumpUntil([&] { return closed.isDone(); }));
  EXPECT_TRUE(harness::pumpUntil([] { return !settingsShown(); }));
}

INSTANTIATE_TEST_SUITE_P(All, ToolSettingsContent, ::testing::ValuesIn(kContentCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The settings of tools with long hints, info texts, paths and actions at 1280 × 720: as high as
// their content at the width the text gets, so none of it is cut off or scrolls; only a content
// taller than the dialog's most (640, its 24 px padding within) scrolls.
struct UnclippedCase {
  const char* name;
  std::string toolId;
  std::string toolName;
  DeveloperToolCategory category;
};

// One tool each of several kinds. The extension gets its height from the editor rows, the others
// from a long info text.
const UnclippedCase kUnclippedCases[] = {
    {"CodeServer", "code-server", "Code-Server", DeveloperToolCategory::ide},
    {"Git", "git", "Git", DeveloperToolCategory::system},
    {"Extension", "orvanta-extension", "Orvanta extension", DeveloperToolCategory::ide},
    {"ChatGptDesktop", "codex-desktop", "ChatGPT Desktop", DeveloperToolCategory::aiApp},
};

void PrintTo(const UnclippedCase& c, std::ostream* os) { *os << c.name; }

class ToolSettingsUnclipped : public ToolSettingsTest,
                              public ::testing::WithParamInterface<UnclippedCase> {};

TEST_P(ToolSettingsUnclipped, ShowsEveryRowWithoutScrolling) {
  if (IsSkipped()) return;
  const UnclippedCase& c = GetParam();
  // The fixture's resolver offers removal only for ids entered here. The uninstall row has to
  // exist because the test takes it as the last row of the content; its command is not run.
  removalSteps[c.toolId] = {{"Entfernen", "true"}};
  showHomeWithSnapshot();
  DeveloperToolStatus status = toolStatus(c.toolId, c.toolName);
  status.category = c.category;
  status.versionLabel = "4.96.4";
  status.executablePath = "/home/entwickler/.local/lib/" + c.toolId + "/bin/" + c.toolId;
  if (c.toolId == "orvanta-extension") {
    status.metadata[developer_tool_metadata::kExtensionEditors] =
        "code=installed|/usr/share/code/bin/code;cursor=missing";
  } else {
    status.infoText =
        "Nach der Installation einmal abmelden und wieder anmelden, damit die "
        "Gruppenrechte und der PATH-Eintrag in jeder neuen Shell gelten.";
  }
  platform::Future<void> closed = openSettings(status);
  Gtk::Widget* dialog = harness::findById("tool-settings-dialog");
  ASSERT_TRUE(dialog);
  Gtk::Widget* last = harness::findById(*dialog, "tool-settings-uninstall");
  ASSERT_TRUE(last);
  // Going up from the last row finds the scroller that really holds the rows, without relying on
  // an id for it.
  auto* scroll =
      dynamic_cast<Gtk::ScrolledWindow*>(last->get_ancestor(Gtk::ScrolledWindow::get_type()));
  ASSERT_TRUE(scroll);
  // The sizes below are only meaningful once the dialog has been laid out, so a frame is awaited
  // and the opening gets another 300 ms to settle.
  ASSERT_TRUE(harness::waitForFrame(window->window()));
  harness::pumpFor(300ms);
  Glib::RefPtr<Gtk::Adjustment> along = scroll->get_vadjustment();
  // 640 less 24 px of padding at the top and at the bottom leaves 592 for the content.
  constexpr double kMostShown = 640 - 2 * 24;
  // `upper` is the height of the content and the page size is the part in view. Content of 500
  // must show all 500; content of 700 must show 592 and scroll for the rest. A smaller page would
  // mean that rows are cut off while there was still room.
  EXPECT_EQ(along->get_page_size(), std::min(along->get_upper(), kMostShown))
      << "content " << along->get_upper();
  EXPECT_EQ(along->get_value(), 0);
  if (along->get_upper() <= kMostShown) {
    // The last row lies inside what the dialog shows.
    int x = 0;
    int y = 0;
    // Maps the row's top left corner into the scroller's coordinates, so that its lower edge can
    // be compared with the visible height. The call fails when the two widgets share no toplevel.
    ASSERT_TRUE(last->translate_coordinates(*scroll, 0, 0, x, y));
    EXPECT_LE(y + last->get_allocated_height(), scroll->get_allocated_height());
  }
  EXPECT_LE(dialog->get_allocated_height(), 720);
  savePicture(std::string("tool-settings-unclipped-") + c.name);
  ASSERT_TRUE(press("tool-settings-close"));
  EXPECT_TRUE(harness::pumpUntil([&] { return closed.isDone(); }));
}

INSTANTIATE_TEST_SUITE_P(Tools, ToolSettingsUnclipped, ::testing::ValuesIn(kUnclippedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The reveal button opens the folder holding the file; when the file manager fails the snack bar
// says so; the dialog stays open either way.
class ToolSettingsReveal : public ToolSettingsTest, public ::testing::WithParamInterface<int> {};

TEST_P(ToolSettingsReveal, OpensTheFolderOrSaysItCouldNot) {
  if (IsSkipped()) return;
  const int exitCode = GetParam();
  // Exit code 0 plays a file manager that opened the folder, 1 one that failed.
  stubs->add("xdg-open", {.exitCode = exitCode});
  // The stub folder comes first, so its xdg-open is found before a real one in /usr/bin. The rest
  // of the path keeps the ordinary system commands within reach, and the old value returns when
  // the test ends.
  testsupport::ScopedEnv path("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
  showHomeWithSnapshot();
  DeveloperToolStatus status = extensionStatus();
  platform::Future<void> closed = openSettings(status);
  ASSERT_TRUE(press("tool-settings-reveal"));
  // The command runs as a process of its own, so its record has to be awaited before the arguments
  // can be read.
  ASSERT_TRUE(stubs->waitForCalls("xdg-open", 1));
  // One argument, the folder and not the file: " .../orvanta/package.json " is trimmed and loses
  // its last part.
  EXPECT_EQ(stubs->calls("xdg-open")[0].argv,
            Strings{(homeDirectory() / ".vscode" / "extensions" / "orvanta").string()});
  if (exitCode == 0) {
    // That nothing appears cannot be waited for, so a wrong message gets 300 ms to show up.
    harness::pumpFor(300ms);
    EXPECT_EQ(snackBarText(), "");
  } else {
    EXPECT_TRUE(harness::pumpUntil(
        [] { return snackBarText() == "The installation path could not be opened"; }));
  }
  EXPECT_TRUE(settingsShown());
}

INSTANTIATE_TEST_SUITE_P(ExitCodes, ToolSettingsReveal, ::testing::Values(0, 1));

// Configure on an installed plugin closes the settings and lists what the stub asdf reports:
// chips in their order, or both texts of none.
struct VersionsCase {
  const char* name;
  std::string plugin;
  Strings chips;
  std::string heading;
  bool emptyBox;
};
void PrintTo(const VersionsCase& c, std::ostream* os) { *os << c.name; }

// 20.9.0 comes after 22.11.0 on purpose: the chips keep the order in which asdf lists the
// versions, and sorting them would fail here.
const VersionsCase kVersionsCases[] = {
    {"Chips", "nodejs", {"18.20.4", "22.11.0", "20.9.0"}, "Installed versions:", false},
    {"None", "python", {}, "No versions are currently installed.", true},
};

class ToolVersions : public ToolSettingsTest,
                     public ::testing::WithParamInterface<VersionsCase> {};

TEST_P(ToolVersions, ListsTheInstalledVersions) {
  if (IsSkipped()) return;
  const VersionsCase& c = GetParam();
  // The nodejs answer has leading blanks, the asterisk that asdf puts before the current version,
  // and an empty line. The chips must come out as the bare 18.20.4, 22.11.0 and 20.9.0. The python
  // answer is empty and leads to the box without versions.
  stubs->add("asdf", {.exitCode = 1,
                      .answers = {{"list nodejs", {"  18.20.4\n *22.11.0\n\n  20.9.0\n"}},
                                  {"list python", {""}}}});
  showHomeWithSnapshot();
  DeveloperToolStatus plugin = pluginStatus(c.plugin, c.plugin == "nodejs" ? "Node.js" : "Python");
  platform::Future<void> closed = openSettings(plugin);
  EXPECT_EQ(textById("tool-settings-configure"), "Configure\n" + plugin.name + " versions");
  ASSERT_TRUE(press("tool-settings-configure"));
  ASSERT_TRUE(harness::pumpUntil(versionsShown));
  EXPECT_TRUE(harness::pumpUntil([] { return !settingsShown(); }));
  // Checked with an assertion that ends the test, because the next line reads the first element.
  ASSERT_GE(stubs->calls("asdf").size(), 1u);
  EXPECT_EQ(stubs->calls("asdf")[0].argv, (Strings{"list", c.plugin}));

  // Searched inside the versions dialog, as the settings dialog has a title with the same id.
  EXPECT_EQ(textById("tool-dialog-title", "tool-versions-dialog"), plugin.name + " versions");
  EXPECT_EQ(textById("tool-versions-hint"),
            LocalClientMessages::localizedToolInstallHint(currentAppLocalizations(), plugin));
  EXPECT_EQ(textById("tool-versions-heading"), c.heading);
  EXPECT_EQ(shows("tool-versions-empty"), c.emptyBox);
  if (c.emptyBox) {
    EXPECT_EQ(textById("tool-versions-empty"), "No versions installed");
  }
  // Only showing chips are collected, and comparing the lists checks their number and order
  // together with their texts.
  Strings chips;
  for (Gtk::Widget* chip : harness::findAllById("tool-versions-chip")) {
    if (harness::isShowing(*chip)) chips.push_back(harness::textOf(*chip));
  }
  EXPECT_EQ(chips, c.chips);
  ASSERT_TRUE(press("tool-versions-close"));
  EXPECT_TRUE(harness::pumpUntil([] { return !versionsShown(); }));
}

INSTANTIATE_TEST_SUITE_P(All, ToolVersions, ::testing::ValuesIn(kVersionsCases),
                         [](const auto& info) { return std::string(info.param.name); });

// asdf itself names no plugin: asking for its versions runs nothing and opens nothing.
TEST_F(ToolSettingsTest, VersionsOfAsdfItselfOpenNothing) {
  if (IsSkipped()) return;
  stubs->add("asdf", {.stdout = "18.0.0\n"});
  showHomeWithSnapshot();
  DeveloperToolStatus asdf = toolStatus("asdf", "asdf");
  asdf.category = DeveloperToolCategory::versionManager;
  platform::Future<void> done = state().devSetup().showAsdfPluginVersions(asdf);
  // Done as soon as the call returns, so it has waited neither for a process nor for a dialog.
  EXPECT_TRUE(done.isDone());
  // Leaves time for a late dialog or a late call to asdf, which the two checks after it would then
  // catch.
  harness::pumpFor(200ms);
  EXPECT_FALSE(versionsShown());
  EXPECT_TRUE(stubs->calls("asdf").empty());
}

// Uninstall asks first: a refusal leaves the settings open and queues nothing; a confirmation
// closes them and queues the removal.
TEST_F(ToolSettingsTest, UninstallRefusedStaysConfirmedClosesAndQueues) {
  if (IsSkipped()) return;
  // Without an entry here the resolver offers no removal and the button would not show. The step
  // is a plain echo, so the queue can really run it and end in success.
  removalSteps["docker"] = {{"Docker entfernen", "echo entfernt"}};
  showHomeWithSnapshot();
  DeveloperToolStatus docker = toolStatus("docker", "Docker");
  platform::Future<void> closed = openSettings(docker);

  ASSERT_TRUE(press("tool-settings-uninstall"));
  ASSERT_TRUE(harness::pumpUntil([] { return shows("tool-uninstall-dialog"); }));
  EXPECT_TRUE(harness::findById("tool-uninstall-confirm")
                  ->get_style_context()
                  ->has_class(colorClass::kWarningFilled));
  ASSERT_TRUE(press("tool-uninstall-cancel"));
  ASSERT_TRUE(harness::pumpUntil([] { return !shows("tool-uninstall-dialog"); }));
  // Gives the settings time to close by mistake before the three checks that nothing has changed.
  harness::pumpFor(200ms);
  EXPECT_TRUE(settingsShown());
  EXPECT_FALSE(closed.isDone());
  EXPECT_TRUE(state().installQueue().tasks().empty());

  ASSERT_TRUE(press("tool-settings-uninstall"));
  // No separate wait for the second question is needed, since press() itself waits until the
  // button shows.
  ASSERT_TRUE(press("tool-uninstall-confirm"));
  ASSERT_TRUE(harness::pumpUntil([&] { return closed.isDone(); }));
  EXPECT_TRUE(harness::pumpUntil([] { return !settingsShown(); }));
  // Exactly one task also proves that the refused attempt has not been queued late.
  ASSERT_EQ(state().installQueue().tasks().size(), 1u);
  ToolInstallQueueService::TaskPtr task = state().installQueue().tasks()[0];
  EXPECT_EQ(task->operation(), ToolInstallOperation::uninstall);
  EXPECT_EQ(task->displayName(), "Uninstall Docker");
  // The confirmation only queues the task; it runs on its own afterwards, so its result is awaited
  // before the status is read.
  EXPECT_TRUE(harness::pumpUntil([&] { return task->isFinished(); }, 10s));
  EXPECT_EQ(task->status(), ToolInstallTaskStatus::success);
}

// ---- Pictures ----

class ToolSettingsPictures : public ToolSettingsTest,
                             public ::testing::WithParamInterface<platform::ui::ThemeMode> {
 protected:
  // The pause lets the dialogs' movement end before the picture is taken. The theme becomes part
  // of the name, as in "tool-settings-dark", so the two runs do not overwrite each other's
  // pictures.
  void save(const std::string& name) {
    harness::pumpFor(400ms);
    savePicture(name + (GetParam() == platform::ui::ThemeMode::dark ? "-dark" : "-light"));
  }
};

// Walks through the dialogs in one go and saves a picture at each stop. The pictures are not
// compared with anything here; the assertions only make sure that the next dialog is reached.
TEST_P(ToolSettingsPictures, Saved) {
  if (IsSkipped()) return;
  stubs->add("asdf", {.answers = {{"list nodejs", {"18.20.4\n22.11.0\n20.9.0\n"}}}});
  showHomeWithSnapshot(GetParam());
  platform::Future<void> closed = openSettings(extensionStatus());
  save("tool-settings");
  // Its end: the actions.
  Gtk::Widget* uninstall = harness::findById("tool-settings-uninstall");
  ASSERT_TRUE(uninstall);
  auto* scroll = dynamic_cast<Gtk::ScrolledWindow*>(
      uninstall->get_ancestor(Gtk::ScrolledWindow::get_type()));
  ASSERT_TRUE(scroll);
  Glib::RefPtr<Gtk::Adjustment> along = scroll->get_vadjustment();
  // An adjustment's largest useful value is the content's height less the visible part: 700 with
  // 592 in view gives 108. This brings the end of the content to the lower edge, and where
  // everything fits it gives 0.
  along->set_value(along->get_upper() - along->get_page_size());
  save("tool-settings-actions");
  ASSERT_TRUE(press("tool-settings-uninstall"));
  ASSERT_TRUE(harness::pumpUntil([] { return shows("tool-uninstall-confirm"); }));
  save("tool-uninstall-question");
  // Cancelling leaves the settings open, which is why their own Close can be pressed next.
  ASSERT_TRUE(press("tool-uninstall-cancel"));
  ASSERT_TRUE(press("tool-settings-close"));
  ASSERT_TRUE(harness::pumpUntil([] { return !settingsShown(); }));
  // This dialog stays open to the end of the test, so its future is handed to spawn() and not
  // waited for.
  spawn(state().devSetup().showAsdfPluginVersions(pluginStatus("nodejs", "Node.js")));
  ASSERT_TRUE(harness::pumpUntil(versionsShown));
  save("tool-versions");
}

INSTANTIATE_TEST_SUITE_P(Themes, ToolSettingsPictures,
                         ::testing::Values(platform::ui::ThemeMode::light,
                                           platform::ui::ThemeMode::dark));

}  // namespace
}  // namespace orvanta::testing_support
