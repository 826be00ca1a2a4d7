#include "platform/util/atomic_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using platform::interruptedWriteTarget;
using platform::removeInterruptedWrites;
using platform::writeFileAtomically;
using testsupport::modeOf;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

ino_t inodeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info.st_ino;
}

// The names in `folder`, so a test can see that no temporary file was left.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteFileAtomically, NewFilesGetTheRequestedModeRegardlessOfTheUmask) {
  TempDir dir;
  mode_t previous = umask(077);
  writeFileAtomically(dir / "default", "a");
  writeFileAtomically(dir / "private", "b", 0600);
  umask(previous);
  EXPECT_EQ(modeOf(dir / "default"), 0644);
  EXPECT_EQ(modeOf(dir / "private"), 0600);
  EXPECT_EQ(readFile(dir / "default"), "a");
  EXPECT_EQ(readFile(dir / "private"), "b");
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"default", "private"}));
}

TEST(WriteFileAtomically, KeepsTheModeOfAnExistingFile) {
  TempDir dir;
  fs::path file = writeFile(dir / "settings", "old");
  chmod(file.c_str(), 0640);
  writeFileAtomically(file, "new", 0600);
  EXPECT_EQ(readFile(file), "new");
  EXPECT_EQ(modeOf(file), 0640);
}

TEST(WriteFileAtomically, WritesThroughSymbolicLinksAndKeepsThem) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link name → link target
    std::string writtenThrough;
    std::string realFile;
  };
  const Case cases[] = {
      {"relative", {{"link", "real/file"}}, "link", "real/file"},
      {"chain", {{"first", "second"}, {"second", "real/file"}}, "first", "real/file"},
      {"into another folder", {{"sub/link", "../real/file"}}, "sub/link", "real/file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeFile(dir / "real/file", "old");
    chmod((dir / "real/file").c_str(), 0600);
    fs::create_directories(dir / "sub");
    for (const auto& [link, target] : c.links) fs::create_symlink(target, dir / link);

    writeFileAtomically(dir / c.writtenThrough, "new content");

    for (const auto& [link, target] : c.links) {
      ASSERT_TRUE(fs::is_symlink(dir / link)) << link;
      EXPECT_EQ(fs::read_symlink(dir / link), target);
    }
    EXPECT_EQ(readFile(dir / c.realFile), "new content");
    EXPECT_EQ(modeOf(dir / c.realFile), 0600);
    EXPECT_EQ(entries(dir / "real"), std::vector<std::string>{"file"});
  }
}

TEST(WriteFileAtomically, ADanglingLinkCreatesItsTarget) {
  TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_symlink("real/file", dir / "link");
  writeFileAtomically(dir / "link", "created", 0600);
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(readFile(dir / "real/file"), "created");
  EXPECT_EQ(modeOf(dir / "real/file"), 0600);
}

TEST(WriteFileAtomically, ReplacesTheFileInOneStep) {
  TempDir dir;
  fs::path file = writeFile(dir / "file", "old");
  // A reader that opened the old file keeps reading the old file: the new one is a new inode
  // renamed over it, not the old one rewritten in place.
  FILE* reader = fopen(file.c_str(), "r");
  ASSERT_NE(reader, nullptr);
  ino_t before = inodeOf(file);
  writeFileAtomically(file, std::string(1 << 20, 'n'));
  EXPECT_NE(inodeOf(file), before);
  char buffer[16] = {};
  size_t n = fread(buffer, 1, sizeof buffer, reader);
  fclose(reader);
  EXPECT_EQ(std::string(buffer, n), "old");
  EXPECT_EQ(readFile(file), std::string(1 << 20, 'n'));
}

TEST(WriteFileAtomically, ConcurrentReadersSeeOnlyWholeVersions) {
  TempDir dir;
  fs::path file = dir / "file";
  const std::string a(256 << 10, 'a');
  const std::string b(384 << 10, 'b');
  writeFileAtomically(file, a);
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    for (int i = 0;; ++i) writeFileAtomically(file, i % 2 ? a : b);
  }
  int seenA = 0, seenB = 0;
  for (int i = 0; i < 200; ++i) {
    std::string content = readFile(file);
    if (content == a) {
      ++seenA;
    } else if (content == b) {
      ++seenB;
    } else {
      ADD_FAILURE() << "a partial file of " << content.size() << " bytes";
      break;
    }
  }
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  EXPECT_GT(seenA + seenB, 0);
}

TEST(WriteFileAtomically, FailuresThrowAndLeaveNothingBehind) {
  TempDir dir;
  EXPECT_THROW(writeFileAtomically(dir / "missing/file", "x"), std::system_error);
  EXPECT_FALSE(fs::exists(dir / "missing"));

  fs::create_directories(dir / "folder");
  EXPECT_THROW(writeFileAtomically(dir / "folder", "x"), std::system_error);
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"folder"});
}

// What killed writes left beside a file: the next write of that file removes its own stale
// temporary files (through a link too), and nothing else.
TEST(WriteFileAtomically, RemovesTheStaleTemporaryFilesOfItsTargetFirst) {
  TempDir dir;
  const auto now = fs::file_time_type::clock::now();
  auto leave = [&](const std::string& name, std::chrono::seconds age) {
    writeFile(dir / "real" / name, "left by a kill");
    fs::last_write_time(dir / "real" / name, now - age);
  };
  writeFile(dir / "real/config", "old");
  fs::create_symlink("real/config", dir / "link");
  leave(".config.tmp-AAAAAA", std::chrono::hours(24));
  leave(".config.tmp-BBBBBB", platform::kStaleTemporaryFileAge + std::chrono::seconds(5));
  // A live writer's, changed just now: it stays.
  leave(".config.tmp-CCCCCC", std::chrono::seconds(0));
  leave(".config.tmp-DDDDDD", platform::kStaleTemporaryFileAge - std::chrono::seconds(20));
  // Another file's, and names writeFileAtomically never makes.
  leave(".other.tmp-EEEEEE", std::chrono::hours(24));
  leave("config.tmp-FFFFFF", std::chrono::hours(24));
  fs::create_directories(dir / "real/.config.tmp-GGGGGG");
  fs::last_write_time(dir / "real/.config.tmp-GGGGGG", now - std::chrono::hours(24));

  writeFileAtomically(dir / "link", "new");
  EXPECT_EQ(readFile(dir / "real/config"), "new");
  EXPECT_EQ(
      entries(dir / "real"),
      (std::vector<std::string>{".config.tmp-CCCCCC", ".config.tmp-DDDDDD", ".config.tmp-GGGGGG",
                                ".other.tmp-EEEEEE", "config", "config.tmp-FFFFFF"}));
}

TEST(InterruptedWriteTarget, NamesTheFileOnlyOfATemporaryFilesName) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {".shared_preferences.json.tmp-a1B2c3", "shared_preferences.json"},
      {".x.tmp-ZZZZZZ", "x"},
      {"..hidden.tmp-000000", ".hidden"},
      {".x.tmp-a1B2c", std::nullopt},    // five characters
      {".x.tmp-a1B2c34", std::nullopt},  // seven
      {".x.tmp-a1B2c!", std::nullopt},   // not a letter or digit
      {".x.tmp-a1B2c3.bak", std::nullopt},
      {"x.tmp-a1B2c3", std::nullopt},  // no leading dot
      {"..tmp-a1B2c3", std::nullopt},  // no name
      {".x.json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, target] : cases) EXPECT_EQ(interruptedWriteTarget(name), target) << name;
}

TEST(RemoveInterruptedWrites, RemovesTheTemporaryFilesOfThatFileOnly) {
  TempDir dir;
  writeFile(dir / "settings.json", "kept");
  writeFile(dir / ".settings.json.tmp-AAAAAA", "left by a kill");
  writeFile(dir / ".settings.json.tmp-BBBBBB", "left by another");
  writeFile(dir / ".other.json.tmp-CCCCCC", "another file's");
  writeFile(dir / "settings.json.tmp-DDDDDD", "not such a name");
  fs::create_directories(dir / ".settings.json.tmp-EEEEEE");  // not a file
  EXPECT_EQ(removeInterruptedWrites(dir / "settings.json"), 2u);
  EXPECT_EQ(entries(dir.path()),
            (std::vector<std::string>{".other.json.tmp-CCCCCC", ".settings.json.tmp-EEEEEE",
                                      "settings.json", "settings.json.tmp-DDDDDD"}));
  EXPECT_EQ(readFile(dir / "settings.json"), "kept");
  EXPECT_EQ(removeInterruptedWrites(dir / "missing/settings.json"), 0u);
}

TEST(RemoveInterruptedWrites, FollowsLinksAsTheWriteDoes) {
  TempDir dir;
  writeFile(dir / "real/file", "kept");
  fs::create_symlink("real/file", dir / "link");
  writeFile(dir / "real/.file.tmp-AAAAAA", "left by a kill");
  writeFile(dir / ".link.tmp-BBBBBB", "never made by a write through the link");
  EXPECT_EQ(removeInterruptedWrites(dir / "link"), 1u);
  EXPECT_EQ(entries(dir / "real"), std::vector<std::string>{"file"});
  EXPECT_TRUE(fs::exists(dir / ".link.tmp-BBBBBB"));
}

TEST(RemoveInterruptedWrites, InAFolderForTheNamesItOwns) {
  TempDir dir;
  writeFile(dir / ".001-a.envelope.tmp-AAAAAA", "");
  writeFile(dir / ".002-b.envelope.tmp-BBBBBB", "");
  writeFile(dir / "003-c.envelope", "stored");
  writeFile(dir / ".notes.txt.tmp-CCCCCC", "");
  auto envelopes = [](std::string_view name) { return name.ends_with(".envelope"); };
  EXPECT_EQ(removeInterruptedWrites(dir.path(), envelopes), 2u);
  EXPECT_EQ(entries(dir.path()),
            (std::vector<std::string>{".notes.txt.tmp-CCCCCC", "003-c.envelope"}));
}

}  // namespace
