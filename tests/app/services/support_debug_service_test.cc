// The support report: the report's text and file (real files in a temporary HOME), the mail
// draft, secrets filtered from both, and the file manager through a stub xdg-open.
#include "app/services/support_debug_service.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "app/core/app_version_info.h"
#include "platform/async/run_loop.h"
#include "platform/async/test_clock.h"
#include "platform/http/encoding.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scripted_install_session.h"
#include "tests/support/stub_commands.h"
#include "tests/support/temp_dir.h"

namespace orvanta {

// Builds tasks in any state without running them.
class ToolInstallTaskTestPeer {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  static void finish(ToolInstallTask& task, ToolInstallTaskStatus status,
                     std::optional<TimePoint> startedAt, std::optional<TimePoint> finishedAt) {
    task.status_ = status;
    task.startedAt_ = startedAt;
    task.finishedAt_ = finishedAt;
  }
  static void log(ToolInstallTask& task, std::string message, DeveloperToolInstallState state,
                  TimePoint at) {
    task.log_.push_back(ToolInstallLogEntry{std::move(message), state, at});
  }
};

class SupportDebugServiceTestPeer {
 public:
  static std::filesystem::path supportDirectoryPath(const SupportDebugService& s) {
    return s.supportDirectoryPath();
  }
};

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TaskPeer = ToolInstallTaskTestPeer;
using State = DeveloperToolInstallState;
using TimePoint = std::chrono::system_clock::time_point;

// 2025-03-14, 08:26:53.589 UTC: 09:26:53.589 in the test's zone (CET-1, one hour east).
TimePoint utc(int hour, int minute, int second, std::chrono::microseconds fraction = 0us) {
  using namespace std::chrono;
  return sys_days{year{2025} / 3 / 14} + hours(hour) + minutes(minute) + seconds(second) + fraction;
}

constexpr char kDisplayName[] = "Node.js „Über“ \"LTS\"";
constexpr char kOsVersion[] = "Linux 6.1.0-18-amd64 #1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1";

std::shared_ptr<ToolInstallTask> makeTask(const std::string& toolId,
                                          std::string displayName = kDisplayName) {
  DeveloperToolStatus status;
  status.name = "Node.js";
  status.executable = toolId;
  return std::make_shared<ToolInstallTask>(std::move(displayName), nullptr, status);
}

// The failed task of the golden files: 25 entries 100 ms apart, the third with microseconds.
std::shared_ptr<ToolInstallTask> failedTask() {
  auto task = makeTask("asdf-plugin-nodejs");
  TaskPeer::finish(*task, ToolInstallTaskStatus::failure, utc(8, 26, 40), utc(8, 26, 53, 12'345us));
  for (int i = 1; i <= 25; ++i) {
    auto at = utc(8, 26, 41) + std::chrono::milliseconds(100 * (i - 1)) + (i == 3 ? 250us : 0us);
    if (i == 1) {
      TaskPeer::log(*task, "Starte: Node.js installieren", State::running, at);
    } else if (i == 25) {
      TaskPeer::log(*task, "Fehlgeschlagen bei: Node.js installieren (Exit-Code 1)", State::failure,
                    at);
    } else {
      TaskPeer::log(*task, "Zeile " + std::to_string(i), State::running, at);
    }
  }
  return task;
}

size_t codePoints(const std::string& text) {
  size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

// The first `count` characters of UTF-8 `text`.
std::string firstCodePoints(const std::string& text, size_t count) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen++ == count) return text.substr(0, i);
  }
  return text;
}

// The decoded subject and body of a mailto address of the support address.
struct Draft {
  std::string encodedSubject, encodedBody, subject, body;
};

Draft parseDraft(const std::string& uri) {
  const std::string prefix = "mailto:hilfe@orvanta.example?subject=";
  EXPECT_TRUE(uri.starts_with(prefix)) << uri;
  size_t amp = uri.find("&body=");
  EXPECT_NE(amp, std::string::npos) << uri;
  Draft draft;
  draft.encodedSubject = uri.substr(prefix.size(), amp - prefix.size());
  draft.encodedBody = uri.substr(amp + 6);
  draft.subject = platform::http::percentDecode(draft.encodedSubject);
  draft.body = platform::http::percentDecode(draft.encodedBody);
  // Only the unreserved marks stay unencoded: no "+", "&", "=" or blank can change the fields.
  static const std::regex kEncoded("^[A-Za-z0-9_.!~*'()%-]*$");
  EXPECT_TRUE(std::regex_match(draft.encodedBody, kEncoded)) << draft.encodedBody;
  EXPECT_TRUE(std::regex_match(draft.encodedSubject, kEncoded)) << draft.encodedSubject;
  return draft;
}

class SupportDebugServiceTest : public ::testing::Test {
 protected:
  SupportDebugServiceTest() {
    AppVersionInfo::resetForTests();
    testsupport::writeFile(dir / "data/version.json",
                           R"({"version": "2.3.0", "buildNumber": "41"})");
    AppVersionInfo::initialize(dir / "data");
  }
  ~SupportDebugServiceTest() override { AppVersionInfo::resetForTests(); }

  SupportDebugOptions options() {
    SupportDebugOptions o;
    o.clock = &clock;
    o.homeDirectory = home;
    o.osVersion = kOsVersion;
    o.localeName = "de_DE.UTF-8";
    o.supportEmail = "hilfe@orvanta.example";
    o.searchPath = stubs.folder().string();
    return o;
  }

  fs::path supportFolder() const { return home / ".config/orvanta/support"; }

  testsupport::ScopedEnv tz{"TZ", "CET-1"};
  testsupport::TempDir dir;
  fs::path home = dir / "home";
  platform::TestClock clock{utc(8, 26, 53, 589'000us)};
  testsupport::StubCommands stubs{dir / "bin", dir / "calls"};
  SupportDebugService service{options()};
};

TEST_F(SupportDebugServiceTest, GoldenReport) {
  auto task = failedTask();
  fs::path file = platform::runUntilComplete(service.writeDebugReport(*task));
  EXPECT_EQ(file, supportFolder() / "debug-asdf-plugin-nodejs-2025-03-14T09-26-53-589.txt");
  const std::string expected =
      "Orvanta \u2013 Orvanta App Debug-Report\n"
      "==================================================\n"
      "Erstellt am: 2025-03-14T09:26:53.589\n"
      "App-Version: 2.3.0-41\n"
      "Betriebssystem: linux\n"
      "OS-Version: Linux 6.1.0-18-amd64 #1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1\n"
      "Locale: de_DE.UTF-8\n"
      "\n"
      "Tool: Node.js „Über“ \"LTS\" (asdf-plugin-nodejs)\n"
      "Status: failure\n"
      "Gestartet: 2025-03-14T09:26:40.000\n"
      "Beendet: 2025-03-14T09:26:53.012345\n"
      "\n"
      "Installationsprotokoll:\n"
      "--------------------------------------------------\n"
      "[09:26:41.000] [running] Starte: Node.js installieren\n"
      "[09:26:41.100] [running] Zeile 2\n"
      "[09:26:41.200250] [running] Zeile 3\n"
      "[09:26:41.300] [running] Zeile 4\n"
      "[09:26:41.400] [running] Zeile 5\n"
      "[09:26:41.500] [running] Zeile 6\n"
      "[09:26:41.600] [running] Zeile 7\n"
      "[09:26:41.700] [running] Zeile 8\n"
      "[09:26:41.800] [running] Zeile 9\n"
      "[09:26:41.900] [running] Zeile 10\n"
      "[09:26:42.000] [running] Zeile 11\n"
      "[09:26:42.100] [running] Zeile 12\n"
      "[09:26:42.200] [running] Zeile 13\n"
      "[09:26:42.300] [running] Zeile 14\n"
      "[09:26:42.400] [running] Zeile 15\n"
      "[09:26:42.500] [running] Zeile 16\n"
      "[09:26:42.600] [running] Zeile 17\n"
      "[09:26:42.700] [running] Zeile 18\n"
      "[09:26:42.800] [running] Zeile 19\n"
      "[09:26:42.900] [running] Zeile 20\n"
      "[09:26:43.000] [running] Zeile 21\n"
      "[09:26:43.100] [running] Zeile 22\n"
      "[09:26:43.200] [running] Zeile 23\n"
      "[09:26:43.300] [running] Zeile 24\n"
      "[09:26:43.400] [failure] Fehlgeschlagen bei: Node.js installieren (Exit-Code 1)\n";
  EXPECT_EQ(testsupport::readFile(file), expected);
  EXPECT_EQ(service.buildDebugReport(*task), expected);
}

TEST_F(SupportDebugServiceTest, GoldenMailDraftQuotesTheLastTwentyEntries) {
  auto task = failedTask();
  Draft draft = parseDraft(service.buildMailtoUri("/tmp/bericht/debug.txt", *task));
  EXPECT_EQ(draft.encodedSubject,
            "Orvanta%20App%3A%20Installation%20fehlgeschlagen%20%E2%80%93%20Node.js%20%E2%80%9E%C3%"
            "9Cber%E2%80%9C%20%22LTS%22");
  EXPECT_EQ(draft.subject,
            "Orvanta App: Installation fehlgeschlagen \u2013 Node.js „Über“ \"LTS\"");
  std::string expected =
      "Hallo Support-Team,\n"
      "\n"
      "bei der Installation von \"Node.js „Über“ \"LTS\"\" in der Orvanta App ist ein Fehler "
      "aufgetreten.\n"
      "\n"
      "App-Version: 2.3.0-41\n"
      "System: linux (Linux 6.1.0-18-amd64 #1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1)\n"
      "Tool: Node.js „Über“ \"LTS\" (asdf-plugin-nodejs)\n"
      "\n"
      "Debug-Datei (bitte als Anhang beifügen):\n"
      "/tmp/bericht/debug.txt\n"
      "\n"
      "Letzte Log-Zeilen:\n";
  for (int i = 6; i <= 24; ++i) expected += "- Zeile " + std::to_string(i) + "\n";
  expected += "- Fehlgeschlagen bei: Node.js installieren (Exit-Code 1)\n";
  EXPECT_EQ(draft.body, expected);
  EXPECT_TRUE(draft.encodedBody.starts_with(
      "Hallo%20Support-Team%2C%0A%0Abei%20der%20Installation%20von%20%22Node.js%20%E2%80%9E"))
      << draft.encodedBody;
}

TEST_F(SupportDebugServiceTest, TheMailBodyIsCutAfter1800CharactersNeverInsideOne) {
  // The body with an empty log message ends with "- \n"; everything before it stays the same.
  auto probe = makeTask("git", "Git");
  TaskPeer::log(*probe, "", State::failure, clock.now());
  const std::string probeBody = parseDraft(service.buildMailtoUri("/r.txt", *probe)).body;
  ASSERT_TRUE(probeBody.ends_with("\n- \n"));
  const std::string head = probeBody.substr(0, probeBody.size() - 3);
  const size_t fixed = codePoints(probeBody);

  for (size_t total : {1799u, 1800u, 1801u, 1900u}) {
    SCOPED_TRACE(total);
    auto task = makeTask("git", "Git");
    // Two-byte characters up to the end of the message, so the cut falls among them.
    std::string message;
    for (size_t i = 0; i < total - fixed; ++i) message += "ä";
    TaskPeer::log(*task, message, State::failure, clock.now());
    const std::string full = head + "- " + message + "\n";
    ASSERT_EQ(codePoints(full), total);
    std::string body = parseDraft(service.buildMailtoUri("/r.txt", *task)).body;
    if (total <= 1800) {
      EXPECT_EQ(body, full);
    } else {
      EXPECT_EQ(body, firstCodePoints(full, 1800) + "\n\u2026");
      EXPECT_TRUE(body.ends_with("ä\n\u2026"));
    }
  }
}

TEST_F(SupportDebugServiceTest, ATaskCancelledWhileQueuedHasNoStartTime) {
  ToolInstallQueueService queue(clock);
  testsupport::ScriptedSessions sessions(clock);
  auto first = queue.enqueue(
      "Git",
      sessions.starter("git", {.steps = {testsupport::sendAfter(
                                   5ms, testsupport::success("Installation abgeschlossen."))}}),
      DeveloperToolStatus{.name = "Git", .executable = "git"});
  auto docker = queue.enqueue("Docker", sessions.starter("docker", {}),
                              DeveloperToolStatus{.name = "Docker", .executable = "docker"});
  queue.cancel(docker);
  std::string report = service.buildDebugReport(*docker);
  EXPECT_TRUE(
      report.ends_with("Tool: Docker (docker)\n"
                       "Status: cancelled\n"
                       "Gestartet: -\n"
                       "Beendet: 2025-03-14T09:26:53.589\n"
                       "\n"
                       "Installationsprotokoll:\n"
                       "--------------------------------------------------\n"))
      << report;
  EXPECT_TRUE(service.buildDebugReport(*first).find("Status: running\nGestartet: "
                                                    "2025-03-14T09:26:53.589\nBeendet: -\n") !=
              std::string::npos);
  clock.advance(5ms);
  EXPECT_TRUE(platform::pumpUntil([&] { return first->isFinished(); }, 5s));
}

TEST_F(SupportDebugServiceTest, FileNamesKeepOnlyPlainCharactersAndMilliseconds) {
  const std::pair<std::string, std::string> cases[] = {
      {"asdf-plugin-nodejs", "debug-asdf-plugin-nodejs-2025-03-14T09-26-53-589.txt"},
      {"code_server-2", "debug-code_server-2-2025-03-14T09-26-53-589.txt"},
      {".", "debug-_-2025-03-14T09-26-53-589.txt"},
      {"/", "debug-_-2025-03-14T09-26-53-589.txt"},
      {"../etc/passwd", "debug-___etc_passwd-2025-03-14T09-26-53-589.txt"},
      {"nöde js", "debug-n_de_js-2025-03-14T09-26-53-589.txt"},
  };
  for (const auto& [tool, name] : cases) {
    SCOPED_TRACE(tool);
    fs::path file = platform::runUntilComplete(service.writeDebugReport(*makeTask(tool)));
    EXPECT_EQ(file, supportFolder() / name);
    EXPECT_TRUE(testsupport::readFile(file).starts_with("Orvanta \u2013 Orvanta App"));
  }
  std::vector<fs::path> written;
  for (const auto& entry : fs::directory_iterator(supportFolder())) written.push_back(entry.path());
  EXPECT_EQ(written.size(), 5u);  // "." and "/" share their name
}

TEST_F(SupportDebugServiceTest, TwoReportsInOneSecondAreBothKept) {
  auto task = failedTask();
  fs::path first = platform::runUntilComplete(service.writeDebugReport(*task));
  clock.advance(1ms);
  fs::path second = platform::runUntilComplete(service.writeDebugReport(*task));
  EXPECT_NE(first, second);
  EXPECT_EQ(second.filename(), "debug-asdf-plugin-nodejs-2025-03-14T09-26-53-590.txt");
  EXPECT_TRUE(fs::exists(first));
  EXPECT_TRUE(testsupport::readFile(second).find("Erstellt am: 2025-03-14T09:26:53.590\n") !=
              std::string::npos);
}

TEST_F(SupportDebugServiceTest, SecretsInTheLogReachNeitherTheFileNorTheDraft) {
  auto task = failedTask();
  TaskPeer::log(*task, "remote: Authorization: Bearer eyJgeheim.token", State::running,
                clock.now());
  TaskPeer::log(*task, "fatal: https://oauth2:hunter2@git.orvanta.example/g/r.git", State::running,
                clock.now());
  TaskPeer::log(*task, "curl ...?private_token=glpat-PLANTED0secret9 -> 401", State::running,
                clock.now());
  TaskPeer::log(*task, "agent: X-Workspace-Agent-Token: wsPLANTEDagent", State::failure,
                clock.now());
  fs::path file = platform::runUntilComplete(service.writeDebugReport(*task));
  std::string report = testsupport::readFile(file);
  std::string body = parseDraft(service.buildMailtoUri(file.string(), *task)).body;
  for (const std::string* text : {&report, &body}) {
    for (const char* secret : {"eyJgeheim", "hunter2", "PLANTED0secret9", "glpat-", "wsPLANTED"}) {
      EXPECT_EQ(text->find(secret), std::string::npos) << secret << " in\n" << *text;
    }
    EXPECT_NE(text->find("Authorization: [Filtered]"), std::string::npos);
    EXPECT_NE(text->find("https://[Filtered]@git.orvanta.example/g/r.git"), std::string::npos);
    EXPECT_NE(text->find("private_token=[Filtered] -> 401"), std::string::npos);
    EXPECT_NE(text->find("X-Workspace-Agent-Token: [Filtered]"), std::string::npos);
  }
}

TEST_F(SupportDebugServiceTest, AFolderThatCannotBeMadeFailsTheWrite) {
  // A file where the "orvanta" folder must go (the tests run as root: permissions stop nothing).
  testsupport::writeFile(home / ".config/orvanta", "kein Ordner");
  EXPECT_THROW(platform::runUntilComplete(service.writeDebugReport(*failedTask())),
               fs::filesystem_error);
  // And a folder where the report file must go.
  fs::remove(home / ".config/orvanta");
  fs::create_directories(supportFolder() / "debug-git-2025-03-14T09-26-53-589.txt/x");
  EXPECT_ANY_THROW(platform::runUntilComplete(service.writeDebugReport(*makeTask("git"))));
}

TEST_F(SupportDebugServiceTest, TheFolderIsUnderTheHomeOfThePasswdEntryWithoutAnAbsoluteHome) {
  const struct passwd* entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr);
  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional<std::string>(".")}) {
    testsupport::ScopedEnv homeEnv("HOME", value);
    SupportDebugOptions o = options();
    o.homeDirectory.reset();
    SupportDebugService fromEnvironment(o);
    EXPECT_EQ(SupportDebugServiceTestPeer::supportDirectoryPath(fromEnvironment),
              fs::path(entry->pw_dir) / ".config/orvanta/support");
  }
  testsupport::ScopedEnv homeEnv("HOME", home.string());
  SupportDebugOptions o = options();
  o.homeDirectory.reset();
  EXPECT_EQ(SupportDebugServiceTestPeer::supportDirectoryPath(SupportDebugService(o)),
            supportFolder());
}

TEST_F(SupportDebugServiceTest, TheSystemAndLocaleComeFromTheProcess) {
  SupportDebugOptions o = options();
  o.osVersion.reset();
  o.localeName.reset();
  SupportDebugService fromProcess(o);
  {
    testsupport::ScopedEnv all("LC_ALL", "de_AT.UTF-8");
    testsupport::ScopedEnv lang("LANG", "fr_FR.UTF-8");
    EXPECT_NE(fromProcess.buildDebugReport(*failedTask()).find("\nLocale: de_AT.UTF-8\n"),
              std::string::npos);
  }
  {
    testsupport::ScopedEnv all("LC_ALL", std::nullopt);
    testsupport::ScopedEnv lang("LANG", "fr_FR.UTF-8");
    std::string report = fromProcess.buildDebugReport(*failedTask());
    EXPECT_NE(report.find("\nLocale: fr_FR.UTF-8\n"), std::string::npos);
    EXPECT_NE(report.find("\nOS-Version: Linux "), std::string::npos) << report;
  }
}

TEST_F(SupportDebugServiceTest, RevealInFileManagerOpensTheFolderAndReportsTheExit) {
  const fs::path file = supportFolder() / "debug-git.txt";
  for (int exitCode : {0, 1}) {
    SCOPED_TRACE(exitCode);
    testsupport::StubCommands opener(dir / ("bin" + std::to_string(exitCode)),
                                     dir / ("calls" + std::to_string(exitCode)));
    opener.add("xdg-open", {.exitCode = exitCode});
    SupportDebugOptions o = options();
    o.searchPath = opener.folder().string();
    SupportDebugService withOpener(o);
    EXPECT_EQ(platform::runUntilComplete(withOpener.revealInFileManager(file.string())),
              exitCode == 0);
    auto calls = opener.calls("xdg-open");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{supportFolder().string()}));
  }
  // No xdg-open on the PATH.
  EXPECT_FALSE(platform::runUntilComplete(service.revealInFileManager(file.string())));
}

}  // namespace
}  // namespace orvanta
