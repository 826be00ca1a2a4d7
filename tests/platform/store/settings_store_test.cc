#include "platform/store/settings_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/async/run_loop.h"
#include "platform/util/file_lock.h"
#include "tests/platform/store/versioned_value.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::store::defaultSettingsFile;
using platform::store::SettingsStore;
using settingstest::bigValue;
using settingstest::isWholeVersion;
using settingstest::valueVersion;
using testsupport::modeOf;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

json fileContent(const fs::path& file) { return json::parse(readFile(file)); }

// Waits until every change made so far is in the file.
void written(SettingsStore& store) { platform::runUntilComplete(store.flush()); }

bool exitedWell(const std::optional<int>& status) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// The settings writer in a process of its own (settings_writer.cc): "big" set to versions from
// `firstVersion` on, each written before the next ...
testsupport::ChildProcess startWriter(const fs::path& file, long firstVersion, long count) {
  return testsupport::ChildProcess({testsupport::testPath("ORVANTA_SETTINGS_WRITER"), file.string(),
                                    std::to_string(firstVersion), std::to_string(count)});
}

// ... or "<prefix><i>" = "value <i>" as fast as they come, until killed when `count` is 0.
testsupport::ChildProcess startKeyWriter(const fs::path& file, const std::string& prefix,
                                         long count) {
  return testsupport::ChildProcess({testsupport::testPath("ORVANTA_SETTINGS_WRITER"), file.string(),
                                    "keys", prefix, std::to_string(count)});
}

// How many keys "<prefix>0", "<prefix>1", ... `content` holds, each with its value, without a
// gap; -1 when a later one is there too (a change lost in the middle) or a value is wrong.
long keyRun(const json& content, const std::string& prefix) {
  long run = 0;
  while (content.value(prefix + std::to_string(run), "") == "value " + std::to_string(run)) ++run;
  for (const auto& [key, value] : content.items()) {
    if (!key.starts_with(prefix)) continue;
    const std::string number = key.substr(prefix.size());
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) continue;
    if (std::stol(number) >= run) return -1;
  }
  return run;
}

// A temporary folder in memory (tmpfs) where there is one: these tests are about atomicity and
// locking, which do not depend on the disk, and they write often; fsync on a disk would make them
// slow.
std::unique_ptr<TempDir> fastTempDir() {
  const char* old = getenv("TMPDIR");
  const std::string saved = old ? old : "";
  if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
  auto dir = std::make_unique<TempDir>();
  if (old) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  return dir;
}

class SettingsStoreTest : public testing::Test {
 protected:
  std::unique_ptr<TempDir> dirHolder_ = fastTempDir();
  TempDir& dir_ = *dirHolder_;
  const fs::path file_ = dir_ / "data/de.example.app/shared_preferences.json";
};

TEST_F(SettingsStoreTest, KeepsStringsAcrossInstances) {
  {
    SettingsStore store(file_);
    EXPECT_EQ(store.getString("orvanta_access_token"), std::nullopt);
    store.setString("orvanta_access_token", "token-1");
    store.setString("orvanta_workspace_root", "/home/user/Documents/orvanta");
    store.setString("orvanta_access_token", "token-2");
    store.setString("empty", "");
    store.remove("orvanta_workspace_root");
    EXPECT_EQ(store.getString("orvanta_access_token"), "token-2");
    EXPECT_EQ(store.getString("orvanta_workspace_root"), std::nullopt);
  }
  SettingsStore reopened(file_);
  EXPECT_EQ(reopened.getString("orvanta_access_token"), "token-2");
  EXPECT_EQ(reopened.getString("empty"), "");
  EXPECT_TRUE(reopened.containsKey("empty"));
  EXPECT_FALSE(reopened.containsKey("orvanta_workspace_root"));
  EXPECT_EQ(reopened.keys(), (std::vector<std::string>{"empty", "orvanta_access_token"}));
  EXPECT_EQ(fileContent(file_), (json{{"orvanta_access_token", "token-2"}, {"empty", ""}}));
}

TEST_F(SettingsStoreTest, FileIsPrivateInPrivateFolders) {
  mode_t previous = umask(0);
  SettingsStore store(file_);
  store.setString("orvanta_access_token", "secret");
  written(store);
  umask(previous);
  EXPECT_EQ(modeOf(file_), 0600);
  EXPECT_EQ(modeOf(file_.parent_path()), 0700);
  EXPECT_EQ(modeOf(dir_ / "data"), 0700);
  fs::path lock = file_;
  lock += ".lock";
  EXPECT_EQ(modeOf(lock), 0600);
}

TEST_F(SettingsStoreTest, AnExistingOpenFileIsMadePrivate) {
  writeFile(file_, R"({"orvanta_access_token":"secret"})");
  chmod(file_.c_str(), 0644);
  SettingsStore store(file_);
  EXPECT_EQ(modeOf(file_), 0600);
  EXPECT_EQ(store.getString("orvanta_access_token"), "secret");

  // Widened again behind the store's back: the next change narrows it before writing.
  chmod(file_.c_str(), 0666);
  store.setString("other", "x");
  written(store);
  EXPECT_EQ(modeOf(file_), 0600);
}

TEST_F(SettingsStoreTest, ValuesThatAreNotStringsAreInvisibleAndKept) {
  writeFile(file_, R"({"count":3,"flag":true,"list":["a"],"nested":{"k":"v"},"name":"x"})");
  SettingsStore store(file_);
  EXPECT_EQ(store.keys(), std::vector<std::string>{"name"});
  EXPECT_EQ(store.getString("count"), std::nullopt);

  store.setString("added", "y");
  written(store);
  EXPECT_EQ(fileContent(file_), (json{{"count", 3},
                                      {"flag", true},
                                      {"list", {"a"}},
                                      {"nested", {{"k", "v"}}},
                                      {"name", "x"},
                                      {"added", "y"}}));
  store.clear();
  EXPECT_TRUE(store.keys().empty());
  written(store);
  EXPECT_EQ(fileContent(file_),
            (json{{"count", 3}, {"flag", true}, {"list", {"a"}}, {"nested", {{"k", "v"}}}}));
}

TEST_F(SettingsStoreTest, EachChangeStartsFromTheFileAsItIsNow) {
  SettingsStore first(file_);
  SettingsStore second(file_);
  first.setString("a", "1");
  written(first);
  second.setString("b", "2");  // second never saw "a"; the write must keep it all the same
  written(second);
  first.remove("missing");
  written(first);
  EXPECT_EQ(fileContent(file_), (json{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(first.getString("b"), "2");  // taken in with its own write

  second.setString("c", "3");
  written(second);
  EXPECT_EQ(first.getString("c"), std::nullopt);  // reads come from memory ...
  first.reload();
  EXPECT_EQ(first.getString("c"), "3");  // ... until reloaded
}

TEST_F(SettingsStoreTest, ACorruptFileReadsAsEmptyAndIsKeptAside) {
  const std::string deepArrays = std::string(100000, '[') + std::string(100000, ']');
  std::string deepObjects;
  for (int i = 1; i < 100000; ++i) deepObjects += R"({"a":)";
  deepObjects += "{}" + std::string(99999, '}');
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"truncated", R"({"orvanta_access_token":"secr)"},
      {"not an object", R"(["orvanta_access_token"])"},
      {"binary", std::string("\x00\xff\xfe{", 4)},
      // Nested beyond the JSON reader's limit: never parsed into a value that writing it back
      // would have to walk.
      {"100,000 levels of arrays", deepArrays},
      {"100,000 levels of objects", deepObjects},
      {"a value 100,000 levels deep", R"({"orvanta_access_token":"t","deep":)" + deepArrays + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir / "shared_preferences.json";
    writeFile(file, c.content);
    SettingsStore store(file);
    EXPECT_TRUE(store.keys().empty());
    EXPECT_EQ(readFile(file), c.content);  // reading alone changes nothing

    store.setString("a", "1");
    written(store);
    EXPECT_EQ(fileContent(file), (json{{"a", "1"}}));
    EXPECT_EQ(readFile(dir / "shared_preferences.json.corrupt"), c.content);
    EXPECT_EQ(modeOf(dir / "shared_preferences.json.corrupt"), 0600);
  }
}

TEST_F(SettingsStoreTest, AnEarlierCorruptCopyIsNotOverwritten) {
  writeFile(file_, "first broken");
  SettingsStore store(file_);
  store.setString("a", "1");
  written(store);
  writeFile(file_, "second broken");
  store.setString("b", "2");
  written(store);
  const fs::path folder = file_.parent_path();
  EXPECT_EQ(readFile(folder / "shared_preferences.json.corrupt"), "first broken");
  EXPECT_EQ(readFile(folder / "shared_preferences.json.1.corrupt"), "second broken");
  EXPECT_EQ(fileContent(file_), (json{{"b", "2"}}));
}

TEST_F(SettingsStoreTest, InvalidUtf8IsRefusedAndChangesNothing) {
  SettingsStore store(file_);
  store.setString("a", "1");
  written(store);
  EXPECT_THROW(store.setString("b", "\xff"), std::invalid_argument);
  EXPECT_THROW(store.setString("\xc3", "x"), std::invalid_argument);
  EXPECT_EQ(fileContent(file_), (json{{"a", "1"}}));
  EXPECT_EQ(store.keys(), std::vector<std::string>{"a"});
}

TEST_F(SettingsStoreTest, AFileThatCannotBeReadIsNeverOverwritten) {
  fs::create_directories(file_);  // a folder where the file should be: reading fails
  SettingsStore store(file_);
  EXPECT_TRUE(store.keys().empty());
  store.setString("a", "1");
  EXPECT_THROW(written(store), std::system_error);
  EXPECT_TRUE(fs::is_directory(file_));
  EXPECT_EQ(store.getString("a"), "1");  // kept in memory ...

  // ... and written with the next change once the file can be read.
  fs::remove(file_);
  store.setString("b", "2");
  written(store);
  EXPECT_EQ(fileContent(file_), (json{{"a", "1"}, {"b", "2"}}));
}

TEST_F(SettingsStoreTest, WritesThroughASymbolicLink) {
  const fs::path real = dir_ / "elsewhere/prefs.json";
  writeFile(real, R"({"a":"1"})");
  fs::create_directories(file_.parent_path());
  fs::create_symlink(real, file_);
  SettingsStore store(file_);
  store.setString("b", "2");
  written(store);
  EXPECT_TRUE(fs::is_symlink(file_));
  EXPECT_EQ(fileContent(real), (json{{"a", "1"}, {"b", "2"}}));
}

TEST_F(SettingsStoreTest, AReaderDuringAWriteSeesTheNewValueAtOnce) {
  SettingsStore(file_).setString("a", "old");
  fs::path lockFile = file_;
  lockFile += ".lock";
  SettingsStore store(file_);
  {
    // Another process in the middle of its change: the write waits for the lock, the store not.
    platform::FileLock held(lockFile);
    store.setString("a", "new");
    store.setString("b", "1");
    store.setString("b", "2");
    EXPECT_EQ(store.getString("a"), "new");
    EXPECT_EQ(store.getString("b"), "2");
    EXPECT_EQ(fileContent(file_), (json{{"a", "old"}}));
  }
  written(store);
  EXPECT_EQ(fileContent(file_), (json{{"a", "new"}, {"b", "2"}}));
  EXPECT_EQ(store.keys(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(SettingsStoreTest, ChangesMadeDuringAWriteGoTogetherIntoTheNextInOrder) {
  const std::string start = R"({"count":3,"name":"x","k":"0"})";
  using Step = std::function<void(SettingsStore&)>;
  auto set = [](std::string key, std::string value) -> Step {
    return [=](SettingsStore& store) { store.setString(key, value); };
  };
  auto remove = [](std::string key) -> Step {
    return [=](SettingsStore& store) { store.remove(key); };
  };
  const Step clear = [](SettingsStore& store) { store.clear(); };
  const struct {
    const char* name;
    std::vector<Step> steps;
    json expected;
  } cases[] = {
      {"the last value wins", {set("k", "1"), set("k", "2"), set("k", "3")},
       {{"count", 3}, {"name", "x"}, {"k", "3"}}},
      {"set, then removed", {set("new", "1"), set("k", "1"), remove("k")},
       {{"count", 3}, {"name", "x"}, {"new", "1"}}},
      {"removed, then set", {remove("name"), remove("k"), set("k", "again")},
       {{"count", 3}, {"k", "again"}}},
      {"a value that is not a string replaced", {set("a", "1"), set("count", "three")},
       {{"count", "three"}, {"name", "x"}, {"k", "0"}, {"a", "1"}}},
      {"set before a clear goes, set after it stays", {set("a", "1"), clear, set("b", "2")},
       {{"count", 3}, {"b", "2"}}},
      {"a removal before a clear stays", {set("a", "1"), remove("count"), clear},
       json::object()},
      {"cleared, set and removed", {set("a", "1"), clear, set("k", "1"), remove("k")},
       {{"count", 3}}},
  };
  fs::path lockFile = file_;
  lockFile += ".lock";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(file_, start);
    SettingsStore store(file_);
    {
      // The first change starts a write that waits for the lock; the others wait for that write.
      platform::FileLock held(lockFile);
      for (const Step& step : c.steps) step(store);
    }
    written(store);
    const json content = fileContent(file_);
    EXPECT_EQ(content, c.expected);
    std::vector<std::string> strings;
    for (const auto& [key, value] : content.items()) {
      if (value.is_string()) strings.push_back(key);
    }
    std::sort(strings.begin(), strings.end());
    EXPECT_EQ(store.keys(), strings);
    EXPECT_EQ(SettingsStore(file_).keys(), strings);
  }
}

TEST_F(SettingsStoreTest, AStoreThatGoesAwayWritesWhatIsLeft) {
  {
    SettingsStore store(file_);
    store.setString("a", "1");  // its write starts at once ...
    store.setString("b", "2");  // ... and these wait for it
    store.remove("a");
    store.setString("c", "3");
  }
  EXPECT_EQ(fileContent(file_), (json{{"b", "2"}, {"c", "3"}}));

  // A flush that waits when the store goes completes all the same.
  std::optional<platform::Future<void>> flushed;
  {
    SettingsStore store(file_);
    store.setString("d", "4");
    flushed = store.flush();
  }
  platform::runUntilComplete(std::move(*flushed));
  EXPECT_EQ(fileContent(file_), (json{{"b", "2"}, {"c", "3"}, {"d", "4"}}));
}

TEST_F(SettingsStoreTest, TwoProcessesWritingOtherKeysLoseNothing) {
  constexpr int kKeysEach = 2000;
  SettingsStore(file_).setString("before", "kept");
  // Each loaded once and never reloaded; what their last writes did not take goes at exit().
  testsupport::ChildProcess a = startKeyWriter(file_, "a", kKeysEach);
  testsupport::ChildProcess b = startKeyWriter(file_, "b", kKeysEach);
  ASSERT_TRUE(exitedWell(a.waitForExit(std::chrono::seconds(60))));
  ASSERT_TRUE(exitedWell(b.waitForExit(std::chrono::seconds(60))));

  const json content = fileContent(file_);
  EXPECT_EQ(content.size(), 2u * kKeysEach + 1);
  EXPECT_EQ(keyRun(content, "a"), kKeysEach);
  EXPECT_EQ(keyRun(content, "b"), kKeysEach);
  EXPECT_EQ(content.value("before", ""), "kept");
}

TEST_F(SettingsStoreTest, AWriterKilledInTheMiddleLosesNoKeyOfAnother) {
  constexpr int kKeys = 3000;
  SettingsStore(file_).setString("before", "kept");
  testsupport::ChildProcess killed = startKeyWriter(file_, "k", 0);
  testsupport::ChildProcess kept = startKeyWriter(file_, "a", kKeys);
  // Killed while both write, once it has written a few times (the file of another process is
  // polled).
  auto bothWrote = [&] {
    const json content = json::parse(readFile(file_), nullptr, false);
    return !content.is_discarded() && content.contains("k100") && content.contains("a10");
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!bothWrote() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_TRUE(bothWrote());
  killed.stop(SIGKILL);
  ASSERT_TRUE(exitedWell(kept.waitForExit(std::chrono::seconds(60))));

  const json content = fileContent(file_);
  EXPECT_EQ(keyRun(content, "a"), kKeys);
  // The killed writer's changes up to its last finished write, none missing in between.
  EXPECT_GE(keyRun(content, "k"), 100);
  EXPECT_EQ(content.value("before", ""), "kept");
  EXPECT_EQ(content.size(), kKeys + 1 + static_cast<size_t>(keyRun(content, "k")));
}

// Changes whenever the file is replaced or written.
std::pair<ino_t, long> versionOf(const fs::path& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return {0, 0};
  return {info.st_ino, info.st_mtim.tv_sec * 1000000000L + info.st_mtim.tv_nsec};
}

TEST_F(SettingsStoreTest, AWriterKilledAtAnyMomentLeavesTheOldOrTheNewFile) {
  {
    SettingsStore store(file_);
    store.setString("small", "kept");
    store.setString("big", bigValue(0));
  }
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> killAfterMicroseconds(0, 15000);
  for (int round = 1; round <= 20; ++round) {
    const auto before = versionOf(file_);
    testsupport::ChildProcess writer = startWriter(file_, round * 1000000L, 0);
    // Once the writer has changed the file, it is busy with its next writes: the kill lands at a
    // random point of one of them.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (versionOf(file_) == before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(killAfterMicroseconds(random)));
    writer.stop(SIGKILL);

    json content = json::parse(readFile(file_), nullptr, false);
    ASSERT_FALSE(content.is_discarded()) << "round " << round << ": the file is broken";
    ASSERT_EQ(content.value("small", ""), "kept") << "round " << round;
    std::string big = content.value("big", "");
    ASSERT_TRUE(isWholeVersion(big)) << "round " << round;
    ASSERT_EQ(std::stol(big.substr(1)) / 1000000L, round)
        << "round " << round << ": the writer never wrote";
  }
  // The file can be used as before.
  SettingsStore store(file_);
  store.setString("after", "ok");
  EXPECT_EQ(store.getString("small"), "kept");
}

// The temporary files of interrupted writes in `folder`, by name.
std::vector<std::string> temporaryFiles(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename();
    if (name.starts_with(".") && name.find(".tmp-") != std::string::npos) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(SettingsStoreTest, AWriterKilledMidWriteLeavesNoTemporaryFileAfterTheNextOpen) {
  // On disk, where the flush of each write keeps its temporary file there for a while.
  TempDir onDisk;
  const fs::path file = onDisk / "de.example.app/shared_preferences.json";
  {
    SettingsStore store(file);
    store.setString("small", "kept");
    store.setString("big", bigValue(0));
  }
  const fs::path folder = file.parent_path();
  // Each writer's open removes what the kill before left: a kill that lands between creating and
  // renaming a temporary file leaves one of a new name.
  int landed = 0;
  std::vector<std::string> left;
  for (long round = 1; round <= 30 && landed < 3; ++round) {
    SCOPED_TRACE(round);
    testsupport::ChildProcess writer = startWriter(file, round * 1000000L, 0);
    auto isNew = [&left](const std::string& name) {
      return std::find(left.begin(), left.end(), name) == left.end();
    };
    auto writing = [&] {
      std::vector<std::string> now = temporaryFiles(folder);
      return std::any_of(now.begin(), now.end(), isNew);
    };
    // The kill follows at once when the writer is between creating and renaming a file.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!writing() && std::chrono::steady_clock::now() < deadline) {
    }
    writer.stop(SIGKILL);
    std::vector<std::string> now = temporaryFiles(folder);
    landed += std::any_of(now.begin(), now.end(), isNew);
    left = now;

    // The old value or the new one, whole.
    json content = json::parse(readFile(file), nullptr, false);
    ASSERT_FALSE(content.is_discarded()) << "the file is broken";
    ASSERT_EQ(content.value("small", ""), "kept");
    long version = valueVersion(content.value("big", ""));
    ASSERT_GE(version, 0) << "a mixed value";
    ASSERT_LE(version / 1000000L, round);
  }
  ASSERT_GT(landed, 0) << "no kill landed between creating and renaming a temporary file";
  ASSERT_FALSE(left.empty()) << "the last kill left no temporary file";

  SettingsStore reopened(file);
  EXPECT_EQ(temporaryFiles(folder), std::vector<std::string>{});
  EXPECT_EQ(reopened.getString("small"), "kept");
  EXPECT_TRUE(isWholeVersion(reopened.getString("big").value_or("")));
}

TEST_F(SettingsStoreTest, OpeningRemovesLeftoversOnlyWhileNobodyHoldsTheLock) {
  SettingsStore(file_).setString("a", "1");
  const fs::path folder = file_.parent_path();
  fs::path lockFile = file_;
  lockFile += ".lock";
  const std::vector<std::string> ours = {
      ".shared_preferences.json.1.corrupt.tmp-Ij56Kl",
      ".shared_preferences.json.corrupt.tmp-Ef34Gh",
      ".shared_preferences.json.tmp-Ab12Cd",
  };
  const std::vector<std::string> others = {
      ".shared_preferences.json.x.corrupt.tmp-Qr90St",
      ".window_state.json.tmp-Mn78Op",
  };
  for (const auto& name : ours) writeFile(folder / name, R"({"orvanta_access_token":"t")");
  for (const auto& name : others) writeFile(folder / name, "{}");
  std::vector<std::string> all = ours;
  all.insert(all.end(), others.begin(), others.end());
  std::sort(all.begin(), all.end());
  {
    // Another writer in the middle of its change: its files stay, and opening does not wait.
    platform::FileLock held(lockFile);
    SettingsStore store(file_);
    EXPECT_EQ(store.getString("a"), "1");
    EXPECT_EQ(temporaryFiles(folder), all);
  }
  SettingsStore store(file_);
  EXPECT_EQ(store.getString("a"), "1");
  EXPECT_EQ(temporaryFiles(folder), others);
}

TEST_F(SettingsStoreTest, OpeningNeverRemovesTheTemporaryFileOfALiveWriter) {
  constexpr long kWrites = 50;
  SettingsStore(file_).setString("big", bigValue(0));
  testsupport::ChildProcess writer = startWriter(file_, 1, kWrites);
  int opens = 0;
  while (!writer.waitForExit(std::chrono::milliseconds(0))) {
    SettingsStore store(file_);
    ++opens;
  }
  // A removed temporary file would have failed one of the writer's renames.
  std::optional<int> status = writer.waitForExit(std::chrono::milliseconds(0));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_GT(opens, 0);
  EXPECT_EQ(SettingsStore(file_).getString("big"), bigValue(kWrites));
  EXPECT_EQ(temporaryFiles(file_.parent_path()), std::vector<std::string>{});
}

TEST(DefaultSettingsFile, FollowsXdgDataHomeElseTheHomeFolder) {
  const char* home = getenv("HOME");
  const std::string savedHome = home ? home : "";
  setenv("HOME", "/home/someone", 1);
  const struct {
    std::optional<std::string> xdgDataHome;
    const char* expected;
  } cases[] = {
      {"/data", "/data/de.example.app/shared_preferences.json"},
      {std::nullopt, "/home/someone/.local/share/de.example.app/shared_preferences.json"},
      {"", "/home/someone/.local/share/de.example.app/shared_preferences.json"},
      {"relative/data", "/home/someone/.local/share/de.example.app/shared_preferences.json"},
  };
  for (const auto& c : cases) {
    if (c.xdgDataHome) {
      setenv("XDG_DATA_HOME", c.xdgDataHome->c_str(), 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
    EXPECT_EQ(defaultSettingsFile("de.example.app"), c.expected)
        << c.xdgDataHome.value_or("(unset)");
  }
  setenv("HOME", savedHome.c_str(), 1);
}

}  // namespace
