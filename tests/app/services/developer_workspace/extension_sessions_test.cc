// The editor extension on the facade: the install and removal sessions, the install step of an
// editor's installation, and the status of "orvanta-extension", against the stub editors and the
// sandbox's release host.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/models/developer_tool_labels.h"
#include "tests/app/services/developer_workspace/extension_fixture.h"

namespace orvanta::testing_support {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// The install and the removal both end with this text when no editor is found, so both tables
// compare against the same constant.
constexpr char kNoEditor[] =
    "Kein unterstützter Editor (VS Code, Cursor, Antigravity, Code-Server) gefunden.";

// Each test first lays out the stub editors, their extension lists and, where it matters, the
// published version, and only then builds the service. After that it either drains an install or
// removal session or reads the status through Peer.
class ExtensionSessionsTest : public ExtensionFixture {
 public:
  // Every event of the session up to the end of its stream.
  std::vector<ToolInstallProgress> drain(ToolInstallSession session) {
    // Every session drained here must report that it cannot be cancelled, for installs as well as
    // removals.
    EXPECT_FALSE(session.canCancel());
    std::vector<ToolInstallProgress> events;
    bool ended = false;
    // An error and a normal end set the same flag, so either one stops the wait; callers tell
    // success from failure by the last event. The handlers refer to events and ended, which are
    // declared before the subscription and so outlive it.
    platform::Subscription subscription = session.stream.listen(
        [&events](ToolInstallProgress event) { events.push_back(std::move(event)); },
        [&ended](std::exception_ptr) { ended = true; }, [&ended] { ended = true; });
    // A fatal ASSERT cannot be used in a function that returns a value. After 30 seconds without
    // an end the test is marked as failed, and the events collected so far are still returned.
    EXPECT_TRUE(platform::pumpUntil([&] { return ended; }, 30s));
    return events;
  }
  // No editors, no extension lists, no failures told.
  void startOver() {
    // The folder is removed with everything in it and created again, so the next case starts with
    // an existing but empty one.
    fs::remove_all(bin);
    fs::create_directories(bin);
    fs::remove_all(home / ".stub-editors");
    // Erasing a key that is not set does nothing, so this also works before the first case.
    environment.erase("STUB_EDITOR_FAIL");
  }
  // Keeps the order of the events, so that gmock's container matchers can be applied to the plain
  // texts.
  static std::vector<std::string> messages(const std::vector<ToolInstallProgress>& events) {
    std::vector<std::string> out;
    for (const auto& event : events) out.push_back(event.message);
    return out;
  }
};

TEST_F(ExtensionSessionsTest, InstallWithOneEditorCurrentAndOneInstalled) {
  publish("1.4.2");
  onPath("code");
  // This is the version published above, so the session has nothing to install for code. The
  // cursor stub gets no list and takes the install path.
  editors.setExtensions("code", {"quendel.orvanta@1.4.2"});
  onPath("cursor");
  DeveloperWorkspaceService& service = makeExtensionService();
  std::vector<ToolInstallProgress> events = drain(service.installOrvantaExtension(false));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().message,
            "Installiere Orvanta-Extension in VS Code, Cursor, Antigravity und Code-Server...");
  // Only the last event may carry an end state. Writing i + 1 < size() avoids the wrap-around that
  // size() - 1 would have on an empty vector.
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].state, DeveloperToolInstallState::running);
  }
  EXPECT_EQ(events.back().state, DeveloperToolInstallState::success);
  EXPECT_EQ(events.back().message, "Extension-Installation abgeschlossen.");
  // Contains leaves the order between the editors open and allows further progress lines around
  // these two.
  EXPECT_THAT(messages(events), ::testing::Contains("code: Orvanta-Extension ist bereits aktuell (1.4.2)."));
  EXPECT_THAT(messages(events), ::testing::Contains("cursor: Orvanta-Extension installiert."));
  // The folders used for the download must be gone by the time the stream has ended.
  EXPECT_TRUE(downloadFoldersLeft().empty());
}

TEST_F(ExtensionSessionsTest, InstallEndings) {
  struct Case {
    const char* name;
    // Handed to installOrvantaExtension; it also changes the first message, which then says
    // "erneut".
    bool reinstall;
    // Receives the fixture as an argument, so the lambdas in the table need not capture this.
    std::function<void(ExtensionSessionsTest&)> setUp;
    std::string first;
    std::string last;
    DeveloperToolInstallState state;
  };
  const Case cases[] = {
      {"OneFailing", false,
       [](ExtensionSessionsTest& t) {
         t.onPath("code");
         t.onPath("cursor");
         // The value names an editor and the option it fails on. Here only cursor fails to install
         // while code succeeds, and one failure is enough to end the whole session as a failure.
         t.environment["STUB_EDITOR_FAIL"] = "cursor:--install-extension";
       },
       "Installiere Orvanta-Extension in VS Code, Cursor, Antigravity und Code-Server...",
       "Extension konnte nicht in allen Editoren installiert werden.",
       DeveloperToolInstallState::failure},
      {"NoneFound", false, [](ExtensionSessionsTest&) {},
       "Installiere Orvanta-Extension in VS Code, Cursor, Antigravity und Code-Server...", kNoEditor,
       DeveloperToolInstallState::failure},
      {"ReinstallWhenCurrent", true,
       [](ExtensionSessionsTest& t) {
         t.onPath("code");
         // The list already holds the version that the loop publishes. Without the reinstall flag
         // this editor would only be reported as current, as in the test above.
         t.editors.setExtensions("code", {"quendel.orvanta@1.4.2"});
       },
       "Installiere Orvanta-Extension erneut in VS Code, Cursor, Antigravity und Code-Server...",
       "Extension-Installation abgeschlossen.", DeveloperToolInstallState::success},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases run in one fixture. Without this, NoneFound would still see the code and cursor
    // stubs that OneFailing left behind.
    startOver();
    publish("1.4.2");
    c.setUp(*this);
    DeveloperWorkspaceService& service = makeExtensionService();
    std::vector<ToolInstallProgress> events = drain(service.installOrvantaExtension(c.reinstall));
    // With a single event, front() and back() would be the same one and the two message checks
    // would contradict each other. A failure here leaves the test, so later cases do not run.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front().message, c.first);
    EXPECT_EQ(events.back().message, c.last);
    EXPECT_EQ(events.back().state, c.state);
  }
}

TEST_F(ExtensionSessionsTest, RemovalEndings) {
  struct Case {
    const char* name;
    std::function<void(ExtensionSessionsTest&)> setUp;
    std::string last;
    DeveloperToolInstallState state;
  };
  // Both editors start with the extension installed. The failing cases capture this lambda by
  // value and add only the failure on top.
  auto both = [](ExtensionSessionsTest& t) {
    t.onPath("code");
    t.editors.setExtensions("code", {"quendel.orvanta@1.4.2"});
    t.onPath("cursor");
    t.editors.setExtensions("cursor", {"quendel.orvanta@1.4.2"});
  };
  // Nothing is published in this test, so each ending has to be reached without a release on the
  // host. An editor that never had the extension counts as done: NotInstalled ends in success.
  const Case cases[] = {
      {"Removed", both, "Extension-Deinstallation abgeschlossen.",
       DeveloperToolInstallState::success},
      {"NotInstalled", [](ExtensionSessionsTest& t) { t.onPath("code"); },
       "Extension-Deinstallation abgeschlossen.", DeveloperToolInstallState::success},
      {"OneOfTwoFailing",
       [both](ExtensionSessionsTest& t) {
         both(t);
         // code still succeeds, which gives the text "nicht aus allen". When every editor fails,
         // as in the next case, the text is "in keinem".
         t.environment["STUB_EDITOR_FAIL"] = "cursor:--uninstall-extension";
       },
       "Extension konnte nicht aus allen Editoren entfernt werden.",
       DeveloperToolInstallState::failure},
      {"AllFailing",
       [both](ExtensionSessionsTest& t) {
         both(t);
         // The star stands for every editor, so neither of the two removals succeeds.
         t.environment["STUB_EDITOR_FAIL"] = "*:--uninstall-extension";
       },
       "Extension konnte in keinem Editor entfernt werden.", DeveloperToolInstallState::failure},
      {"NoneFound", [](ExtensionSessionsTest&) {}, kNoEditor, DeveloperToolInstallState::failure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startOver();
    c.setUp(*this);
    DeveloperWorkspaceService& service = makeExtensionService();
    std::vector<ToolInstallProgress> events = drain(service.uninstallOrvantaExtension());
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front().message,
              "Entferne Orvanta-Extension aus VS Code, Cursor, Antigravity und Code-Server...");
    EXPECT_EQ(events.back().message, c.last);
    EXPECT_EQ(events.back().state, c.state);
    // Counts over the whole stream, because a second end state before the last event would go
    // unnoticed by the checks on back().
    size_t finals = 0;
    for (const auto& event : events) finals += event.isFinal() ? 1 : 0;
    EXPECT_EQ(finals, 1u);
  }
}

TEST_F(ExtensionSessionsTest, InstallStepPostsNothingOnceCancelled) {
  // The cursor stub already has this version, so an unforced install would have nothing to do.
  // That makes the reinstall visible in the returned lines.
  publish("1.4.2");
  onPath("cursor");
  editors.setExtensions("cursor", {"quendel.orvanta@1.4.2"});
  // code is found just as well but is not in the list of requested editors; its stub must record
  // no call at all.
  onPath("code");
  DeveloperWorkspaceService& service = makeExtensionService();
  platform::StreamController<ToolInstallProgress> sink;
  std::vector<std::string> posted;
  platform::Subscription subscription = sink.stream().listen(
      [&posted](ToolInstallProgress event) { posted.push_back(event.message); });
  // Counts how often the step asks whether it was cancelled. The first two questions get false and
  // let two lines through; from the third on the answer is true.
  int asked = 0;
  // Cancelled from the third line on.
  std::vector<std::string> lines = Peer::installOrvantaExtensionWithProgress(
      service, sink, {"cursor"}, [&asked] { return ++asked > 2; });
  // Delivers what is still queued on the stream, so that posted is complete before it is compared.
  platform::pumpPending();
  // Forced: the current editor is reinstalled; only the editors asked for are served.
  EXPECT_THAT(lines, ElementsAre("cursor: Orvanta-Extension installiert."));
  // The outcome line is missing here although it is in the returned lines: cancelling silences the
  // stream, but the result still reaches the caller.
  EXPECT_THAT(posted, ElementsAre("cursor: Suche Editor-CLI...", "Aktuelle Extension-Version: 1.4.2."));
  // More than three questions means the step went on working after the first true instead of
  // stopping there.
  EXPECT_GT(asked, 3);
  EXPECT_TRUE(editors.calls("code").empty());
}

// --- The status -------------------------------------------------------------------------------

TEST_F(ExtensionSessionsTest, NoEditors) {
  DeveloperToolStatus status = Peer::inspectOrvantaExtension(makeExtensionService());
  EXPECT_EQ(status.name, "Orvanta Extension");
  EXPECT_EQ(status.executable, "orvanta-extension");
  EXPECT_EQ(status.category, DeveloperToolCategory::ide);
  EXPECT_EQ(status.versionLabel, developer_tool_labels::kExtensionNoEditors);
  EXPECT_EQ(status.installLabel, "Extension installieren");
  EXPECT_FALSE(status.installed);
  // With no editor to install into, the action is disabled, yet this does not count as something
  // that needs attention.
  EXPECT_FALSE(status.installEnabled);
  EXPECT_FALSE(status.needsAttention);
  EXPECT_EQ(status.executablePath, std::nullopt);
  EXPECT_EQ(status.infoText,
            "Installiert die Orvanta-Extension in VS Code, Cursor, Antigravity und Code-Server. "
            "Mindestens ein Editor muss installiert sein.");
  EXPECT_EQ(status.installHint,
            "VS-Code-Extension für VS Code, Cursor, Antigravity und Code-Server (Projekt-Workflows, "
            "Services starten)");
  // One entry per editor in a fixed order, separated by semicolons. An editor that is found has
  // its path after a bar, as the next test shows.
  EXPECT_EQ(*status.metadataValue("extension_editors"),
            "code=unavailable;cursor=unavailable;antigravity=unavailable;code-server=unavailable");
  // Without an editor there is nothing to compare a version with, so the manifest must not even be
  // requested.
  EXPECT_EQ(sandbox.requestCount(manifestPath()), 0);
}

TEST_F(ExtensionSessionsTest, PartlyInstalled) {
  publish("1.4.2");
  std::string code = onPath("code");
  // Placed in a system folder below the test's root instead of through onPath; the metadata must
  // still report it with this path.
  std::string cursor = editors.place("cursor", root / "usr/bin").string();
  editors.setExtensions("cursor", {"quendel.orvanta@1.4.2"});
  DeveloperToolStatus status = Peer::inspectOrvantaExtension(makeExtensionService());
  // The total counts the two editors that were found, not the four that are supported.
  EXPECT_EQ(status.versionLabel, "Teilweise installiert (1/2)");
  EXPECT_TRUE(status.needsAttention);
  EXPECT_FALSE(status.installed);
  EXPECT_TRUE(status.installEnabled);
  EXPECT_EQ(status.infoText,
            "Installiert oder aktualisiert die Orvanta-Extension in allen verfügbaren Editoren (VS "
            "Code, Cursor, Antigravity, Code-Server).");
  EXPECT_EQ(*status.metadataValue("extension_editors"),
            "code=missing|" + code + ";cursor=installed|" + cursor +
                ";antigravity=unavailable;code-server=unavailable");
  // The installed 1.4.2 equals the published version, so the attention comes from the missing
  // editor alone.
  EXPECT_FALSE(status.hasUpdateAvailable());
}

TEST_F(ExtensionSessionsTest, AllCurrentAndNoneInstalled) {
  publish("1.4.2");
  onPath("code");
  editors.setExtensions("code", {"quendel.orvanta@1.4.2"});
  onPath("antigravity-ide");
  // The identifier differs in case and still counts as installed. The version is older than the
  // published one, yet the label shows 1.4.2 and no update is offered, because code is already
  // current.
  editors.setExtensions("antigravity-ide", {"Quendel.Orvanta@1.3.0"});
  DeveloperToolStatus all = Peer::inspectOrvantaExtension(makeExtensionService());
  EXPECT_EQ(all.versionLabel, "In allen Editoren installiert (v1.4.2)");
  EXPECT_TRUE(all.installed);
  EXPECT_FALSE(all.needsAttention);
  EXPECT_EQ(all.installLabel, "Extension installieren");
  // Only extension_editors is present; the entries about an update appear only when there is one.
  EXPECT_EQ(all.metadata.size(), 1u);

  // The editors stay in place and only their lists are emptied, so the status changes from
  // installed to not installed while installing remains possible.
  editors.setExtensions("code", {});
  editors.setExtensions("antigravity-ide", {});
  DeveloperToolStatus none = Peer::inspectOrvantaExtension(makeExtensionService());
  EXPECT_EQ(none.versionLabel, "Nicht installiert");
  EXPECT_FALSE(none.installed);
  EXPECT_TRUE(none.installEnabled);
  EXPECT_EQ(none.infoText,
            "Installiert die Orvanta-Extension in VS Code, Cursor, Antigravity und Code-Server.");
}

TEST_F(ExtensionSessionsTest, APublishedUpdateWinsOverTheCounts) {
  publish("2.0.0");
  std::string code = onPath("code");
  editors.setExtensions("code", {"quendel.orvanta@1.4.2"});
  DeveloperToolStatus status = Peer::inspectOrvantaExtension(makeExtensionService());
  EXPECT_EQ(status.versionLabel, "Update verfügbar (1.4.2 → 2.0.0)");
  EXPECT_EQ(status.installLabel, "Extension aktualisieren");
  // The only editor has the extension, and the metadata below says so, but a pending update keeps
  // the overall status from counting as installed.
  EXPECT_FALSE(status.installed);
  EXPECT_TRUE(status.installEnabled);
  EXPECT_TRUE(status.needsAttention);
  EXPECT_TRUE(status.hasUpdateAvailable());
  // The editor list plus the three update entries checked below.
  EXPECT_EQ(status.metadata.size(), 4u);
  EXPECT_EQ(*status.metadataValue("extension_editors"),
            "code=installed|" + code + ";cursor=unavailable;antigravity=unavailable;"
            "code-server=unavailable");
  EXPECT_EQ(*status.metadataValue("extension_update"), "true");
  EXPECT_EQ(*status.metadataValue("extension_local_version"), "1.4.2");
  EXPECT_EQ(*status.metadataValue("extension_remote_version"), "2.0.0");
}

TEST_F(ExtensionSessionsTest, AnUnreachableManifestMeansNoUpdate) {
  onPath("code");
  editors.setExtensions("code", {"quendel.orvanta@1.4.2"});
  // A port nothing listens on.
  overrides.manifestUrl = "http://127.0.0.1:1/vscode-plugin-version.json";
  DeveloperToolStatus status = Peer::inspectOrvantaExtension(makeExtensionService());
  EXPECT_EQ(status.versionLabel, "In allen Editoren installiert (v1.4.2)");
  EXPECT_FALSE(status.hasUpdateAvailable());
  // The failed check must be logged exactly once, while the status falls back to the plain
  // installed label.
  size_t failures = 0;
  for (const auto& record : logs) {
    failures += record.message == "[VscodePluginVersionCheck] Version check failed" ? 1 : 0;
  }
  EXPECT_EQ(failures, 1u);
}

}  // namespace
}  // namespace orvanta::testing_support
