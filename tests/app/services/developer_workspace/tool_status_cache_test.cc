// The tool-status cache in the settings store: which stored entries are accepted, that the store
// is read once per process, and that a persist sets memory and store in one step.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/core/app_version_info.h"
#include "tests/app/services/developer_workspace/developer_workspace_fixture.h"

namespace orvanta::testing_support {
namespace {

using namespace std::chrono_literals;
using Key = DeveloperWorkspaceService;

// The tests drive the service against a real settings file. A test usually seeds the cache key,
// calls makeService(), then loads or persists through run() and compares memory with what the file
// holds. The service keeps the outcome of its first load, so a seed must be written before that
// load, and a new service stands for a new launch. Relaunch tests also replace the settings store,
// so that only what reached the file can be read back.
class ToolStatusCacheTest : public DeveloperWorkspaceFixture {
 protected:
  ToolStatusList load() { return run(service->loadPersistedToolStatuses()); }
  // The stored entry as the next launch would read it (a store opened on the file afresh).
  std::optional<std::string> storedEntry() const {
    platform::store::SettingsStore fresh(settingsFile);
    return fresh.getString(Key::kToolStatusCacheKey);
  }
};

// A null list and an empty one both give an empty vector. Tests that need to tell them apart check
// the list itself first.
std::vector<std::string> executables(const ToolStatusList& list) {
  std::vector<std::string> ids;
  if (list) {
    for (const auto& status : *list) ids.push_back(status.executable);
  }
  return ids;
}

// An entry of the running version around `tools` (raw JSON text) and `savedAt` (raw JSON or
// nothing for a missing key).
std::string entry(const std::string& tools, std::optional<std::string> savedAt = "\"2026-03-01T09:05:07.250\"",
                  const std::string& platformName = "\"linux\"",
                  std::optional<std::string> version = std::nullopt) {
  // The arguments are spliced in unescaped, so callers pass complete JSON values, quotes included.
  // The version is the exception: its quotes are added here.
  std::string text = "{\"appVersion\":\"" + version.value_or(AppVersionInfo::version()) +
                     "\",\"platform\":" + platformName;
  // Without a value the key is left out, while the text "null" writes a JSON null. The rows
  // SavedAtMissing and SavedAtNull need both forms.
  if (savedAt) text += ",\"savedAt\":" + *savedAt;
  return text + ",\"tools\":" + tools + "}";
}

// Both texts leave out most fields, and kCode even "installed", so every accepted row also shows
// that missing fields do not reject a tool.
constexpr char kGit[] = R"({"name":"Git","executable":"git","installed":true})";
constexpr char kCode[] = R"({"name":"VS Code","executable":"code"})";

TEST_F(ToolStatusCacheTest, StoredEntriesAndWhatTheyYield) {
  struct Row {
    const char* name;
    std::optional<std::string> stored;
    std::vector<std::string> expected;  // empty: rejected
    // Stays false for rejected rows and also for rows whose tools are accepted but whose time is
    // dropped.
    bool savedAtKept = false;
  };
  const std::string both = std::string("[") + kGit + "," + kCode + "]";
  // Faults differ in reach. A non-object in the tools array, or a tool without an executable,
  // costs only itself, whereas one wrongly typed field, such as "installed" as text, rejects the
  // whole entry. Likewise a numeric savedAt rejects everything, but null or unparsable text loses
  // only the time. A list with no tool left counts as rejected.
  const std::vector<Row> rows = {
      {"NoEntry", std::nullopt, {}},
      {"Blank", "  \n ", {}},
      {"NoJson", "{tools:", {}},
      {"NoObject", "[" + std::string(kGit) + "]", {}},
      {"OtherPlatform", entry(both, "\"2026-03-01T09:05:07.250\"", "\"macos\""), {}},
      {"PlatformNoText", entry(both, "\"2026-03-01T09:05:07.250\"", "1"), {}},
      {"OtherVersion", entry(both, "\"2026-03-01T09:05:07.250\"", "\"linux\"", "9.9.9"), {}},
      {"ToolsNoArray", entry("{\"git\":" + std::string(kGit) + "}"), {}},
      {"ToolsEmpty", entry("[]"), {}},
      {"Accepted", entry(both), {"git", "code"}, true},
      {"NonObjectsSkipped", entry(std::string("[1,\"git\",null,") + kGit + "]"), {"git"}, true},
      {"EmptyExecutableDropped",
       entry(std::string("[") + kGit + R"(,{"name":"X","executable":""},)" + kCode + "]"),
       {"git", "code"}, true},
      {"NoneLeftAfterDropping", entry(R"([{"name":"X"}])"), {}},
      {"WronglyTypedFieldRejectsAll",
       entry(std::string("[") + kGit + R"(,{"executable":"code","installed":"true"}])"), {}},
      {"WronglyTypedMetadataRejectsAll",
       entry(std::string("[") + kGit + R"(,{"executable":"code","name":7}])"), {}},
      {"SavedAtNoText", entry(both, "1700000000"), {}},
      {"SavedAtUnparsable", entry(both, "\"gestern\""), {"git", "code"}},
      {"SavedAtMissing", entry(both, std::nullopt), {"git", "code"}},
      {"SavedAtNull", entry(both, "null"), {"git", "code"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.stored) {
      settings->setString(Key::kToolStatusCacheKey, *row.stored);
    } else {
      // The rows share one store, so a row without an entry has to clear what an earlier row may
      // have left.
      settings->remove(Key::kToolStatusCacheKey);
    }
    // Each row needs its own service, because a reused one would keep answering with the first
    // row's result.
    makeService();
    ToolStatusList list = load();
    EXPECT_EQ(executables(list), row.expected);
    EXPECT_EQ(run(service->hasPersistedToolStatuses()), !row.expected.empty());
    EXPECT_EQ(service->toolStatusesSavedAt().has_value(), row.savedAtKept);
    if (row.savedAtKept) {
      // The stored text carries no zone. Formatting the parsed time as local time again gives the
      // same text whatever the machine's time zone, which a fixed time point would not.
      EXPECT_EQ(Peer::formatLocalDateTime(*service->toolStatusesSavedAt()), "2026-03-01T09:05:07.250");
    }
  }
}

TEST_F(ToolStatusCacheTest, ReadFieldsOfAnAcceptedEntry) {
  settings->setString(
      Key::kToolStatusCacheKey,
      entry(R"([{"name":"Docker","executable":"docker","category":"quantum",
                 "metadata":{"orv_update":"yes","n":3}}])"));
  makeService();
  ToolStatusList list = load();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  const DeveloperToolStatus& docker = list->front();
  // "quantum" is no known category and falls back to system instead of rejecting the tool.
  EXPECT_EQ(docker.category, DeveloperToolCategory::system);
  EXPECT_TRUE(docker.installEnabled);
  // The text "yes" under orv_update does not count as an available update.
  EXPECT_FALSE(docker.hasUpdateAvailable());
  // Metadata values are held as text, so the number 3 is converted to "3". A number as the tool's
  // name, by contrast, rejects the entry.
  EXPECT_EQ(docker.metadata.at("n"), "3");
}

TEST_F(ToolStatusCacheTest, RejectedCacheStaysConsultedUntilAPersist) {
  settings->setString(Key::kToolStatusCacheKey, entry("[]"));
  makeService();
  EXPECT_FALSE(load());
  // A usable entry written later (by another launch) is not read again.
  storeToolCache({toolStatus("git", true)});
  EXPECT_FALSE(run(service->hasPersistedToolStatuses()));
  EXPECT_FALSE(service->toolStatusesSavedAt());

  // A persist replaces the remembered rejection within the same service, with no relaunch needed.
  run(service->persistToolStatuses({toolStatus("code", true)}));
  EXPECT_TRUE(run(service->hasPersistedToolStatuses()));
  EXPECT_EQ(executables(load()), std::vector<std::string>{"code"});
}

TEST_F(ToolStatusCacheTest, SecondLoadIgnoresAChangedStoreAndSharesTheList) {
  storeToolCache({toolStatus("git", true), toolStatus("code", false)});
  makeService();
  ToolStatusList first = load();
  storeToolCache({toolStatus("cursor", true)});
  ToolStatusList second = load();
  ASSERT_TRUE(first);
  // Comparing the pointers shows that both loads share one list object, which equal contents alone
  // would not prove.
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(executables(second), (std::vector<std::string>{"git", "code"}));
}

TEST_F(ToolStatusCacheTest, BackToBackPersistsLeaveTheSecondListInMemoryAndStore) {
  makeService();
  // Both calls are made before either future is run, so the later call has to win even when the
  // two overlap.
  platform::Future<void> a = service->persistToolStatuses({toolStatus("git", true)});
  platform::Future<void> b =
      service->persistToolStatuses({toolStatus("code", true), toolStatus("idea", false)});
  run(std::move(a));
  run(std::move(b));
  EXPECT_EQ(executables(load()), (std::vector<std::string>{"code", "idea"}));

  // A new launch on the same file.
  service.reset();
  // The old service is gone by now, since it was given a plain pointer to the store that this
  // assignment destroys.
  settings = std::make_unique<platform::store::SettingsStore>(settingsFile);
  makeService();
  EXPECT_EQ(executables(load()), (std::vector<std::string>{"code", "idea"}));
}

TEST_F(ToolStatusCacheTest, PersistWritesTheEntryInItsOrder) {
  clock.advance(250ms);
  makeService();
  run(service->persistToolStatuses({toolStatus("git", true)}));
  // Reading the clock after the persist gives the written time only because the test clock moves
  // solely through advance().
  const std::string savedAt = Peer::formatLocalDateTime(clock.now());
  EXPECT_EQ(storedEntry(),
            "{\"appVersion\":\"" + AppVersionInfo::version() +
                "\",\"platform\":\"linux\",\"savedAt\":\"" + savedAt +
                "\",\"tools\":[{\"name\":\"git\",\"executable\":\"git\",\"category\":\"system\","
                "\"installLabel\":\"\",\"installed\":true,\"versionLabel\":\"1.0.0\","
                "\"installHint\":\"\",\"required\":false,\"installEnabled\":true,"
                "\"needsAttention\":false}]}");
  EXPECT_EQ(service->toolStatusesSavedAt(), clock.now());
}

TEST_F(ToolStatusCacheTest, SavedAtHasMillisecondsAndMicrosecondsOnlyWhenNotZero) {
  struct Row {
    std::chrono::microseconds fraction;
    const char* suffix;
  };
  const Row rows[] = {{0us, ".000"}, {250000us, ".250"}, {250123us, ".250123"}, {7us, ".000007"}};
  const auto whole = std::chrono::system_clock::time_point(std::chrono::seconds(1772355907));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.suffix);
    std::string text = Peer::formatLocalDateTime(whole + row.fraction);
    // The part up to the seconds, as in "2026-03-01T09:05:07", has 19 characters, so ".250" makes
    // 23 and ".250123" makes 26. A shorter text must stop the test here, as substr(19) would throw
    // on it.
    ASSERT_EQ(text.size(), 19 + std::string(row.suffix).size()) << text;
    EXPECT_EQ(text.substr(19), row.suffix);
    // A negative offset such as "-05:00" is not caught by this search but by the length check
    // above.
    EXPECT_EQ(text.find_first_of("Z+"), std::string::npos) << text;
    // The next launch reads the time back as it was.
    EXPECT_EQ(tryParseIsoDateTime(text), whole + row.fraction);
  }
}

TEST_F(ToolStatusCacheTest, TwentyFourStatusesRoundTripByteForByte) {
  std::vector<DeveloperToolStatus> statuses;
  for (int i = 0; i < 24; ++i) {
    DeveloperToolStatus status = toolStatus("tool-" + std::to_string(i), i % 2 == 0);
    // Over 24 statuses each value from 0 to 7 occurs three times.
    status.category = static_cast<DeveloperToolCategory>(i % 8);
    status.installLabel = "Über „Konfigurieren“ → " + std::to_string(i);
    status.installHint = "Hinweis\n\"zitiert\"";
    status.required = i % 3 == 0;
    status.installEnabled = i % 4 != 0;
    // The differing divisors mix set and unset fields. Status 0 has metadata but no path or info
    // text, while status 1 has a path and info text but no metadata.
    if (i % 2) status.executablePath = "/opt/tools/ä/" + std::to_string(i);
    if (i % 3) status.infoText = "Info " + std::to_string(i);
    status.needsAttention = i % 5 == 0;
    if (i % 6 == 0) {
      status.metadata["pluginName"] = "nodejs";
      status.metadata["manager"] = "asdf";
    }
    statuses.push_back(status);
  }
  // A time with microseconds.
  platform::TestClock microClock(std::chrono::system_clock::time_point(std::chrono::seconds(1772355907)) +
                                 1234us);
  DeveloperWorkspaceOptions withMicros = options();
  withMicros.clock = &microClock;
  makeService(withMicros);
  run(service->persistToolStatuses(statuses));
  const std::optional<std::string> written = storedEntry();

  service.reset();
  settings = std::make_unique<platform::store::SettingsStore>(settingsFile);
  // The options still point at the store destroyed by the line above and must be given the new one
  // before they are used again.
  withMicros.settings = settings.get();
  makeService(withMicros);
  ToolStatusList read = load();
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, statuses);
  EXPECT_EQ(service->toolStatusesSavedAt(), microClock.now());
  // With the clock unchanged, persisting the list just read must give the same text, so neither
  // reading nor writing may lose or reorder anything.
  run(service->persistToolStatuses(*read));
  EXPECT_EQ(storedEntry(), written);
}

TEST_F(ToolStatusCacheTest, AFolderNamedInLatin1OnPathIsWrittenAndReadBack) {
  // The user's own bin folder, named in Latin-1 ("jürgen" with the one byte 0xfc), first on PATH.
  const fs::path latin1 = dir / "j\xfcrgen" / "bin";
  stubs.addAt(latin1 / "claude", "claude", {.stdout = "2.0.14 (Claude Code)\n"});
  environment["PATH"] = latin1.string() + ":" + bin.string();
  makeService();
  const std::vector<DeveloperToolStatus> checked = Peer::inspectTools(*service);
  auto claude = std::find_if(checked.begin(), checked.end(),
                             [](const DeveloperToolStatus& s) { return s.executable == "claude"; });
  ASSERT_NE(claude, checked.end());
  EXPECT_EQ(claude->executablePath, (latin1 / "claude").string());
  // The test never calls persistToolStatuses(); the entry comes from the inspection itself.
  ASSERT_TRUE(storedEntry());

  // The next launch reads the whole list back, the byte that is no UTF-8 replaced.
  service.reset();
  settings = std::make_unique<platform::store::SettingsStore>(settingsFile);
  makeService();
  ToolStatusList read = load();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), checked.size());
  auto stored = std::find_if(read->begin(), read->end(),
                             [](const DeveloperToolStatus& s) { return s.executable == "claude"; });
  ASSERT_NE(stored, read->end());
  EXPECT_TRUE(stored->installed);
  // The bytes ef bf bd are U+FFFD in UTF-8, so the single byte 0xfc comes back as three. The path
  // read back therefore no longer names the real folder.
  EXPECT_EQ(stored->executablePath, (dir / "j\xef\xbf\xbdrgen" / "bin" / "claude").string());
}

TEST_F(ToolStatusCacheTest, StoreErrorReachesTheCallerAfterMemoryChanged) {
  makeService();
  // The store's lock file cannot be opened, so every change fails.
  fs::path lock = settingsFile.string() + ".lock";
  // A regular file at this path would make create_directories fail, so it is removed first.
  fs::remove(lock);
  fs::create_directories(lock);
  EXPECT_ANY_THROW(run(service->persistToolStatuses({toolStatus("git", true)})));
  // The new list and its time stay in memory although the write failed; nothing is rolled back.
  EXPECT_EQ(executables(load()), std::vector<std::string>{"git"});
  EXPECT_EQ(service->toolStatusesSavedAt(), clock.now());
  fs::remove(lock);
  // The failed persist left no entry in the file, so a next launch would not see the list that
  // memory holds.
  EXPECT_EQ(storedEntry(), std::nullopt);
}

}  // namespace
}  // namespace orvanta::testing_support
