#include "platform/process/which.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace platform::process {
namespace {

namespace fs = std::filesystem;

class Which : public testing::Test {
 protected:
  // `folder`/`name` as a script with the given mode.
  std::string file(const std::string& folder, const std::string& name, mode_t mode) {
    fs::path path = testsupport::writeFile(temp / folder / name, "#!/bin/sh\nexit 0\n");
    chmod(path.c_str(), mode);
    return path.string();
  }
  std::string folder(const std::string& name) {
    fs::create_directories(temp / name);
    return (temp / name).string();
  }

  testsupport::TempDir temp;
};

TEST_F(Which, SkipsFilesWithoutExecutePermissionAndFolders) {
  file("plain", "tool", 0644);
  fs::create_directories(temp / "dir" / "tool");
  chmod((temp / "dir" / "tool").c_str(), 0755);
  std::string executable = file("bin", "tool", 0755);
  std::string path = folder("plain") + ":" + folder("dir") + ":" + folder("bin");

  EXPECT_EQ(which("tool", path), executable);
  EXPECT_EQ(which("tool", folder("plain") + ":" + folder("dir")), std::nullopt);
}

TEST_F(Which, TakesTheFirstMatchInPathOrder) {
  std::string first = file("a", "tool", 0700);
  std::string second = file("b", "tool", 0755);
  EXPECT_EQ(which("tool", folder("a") + ":" + folder("b")), first);
  EXPECT_EQ(which("tool", folder("b") + ":" + folder("a")), second);
  EXPECT_EQ(which("tool", folder("a") + "/:" + folder("b")), first);
}

TEST_F(Which, FollowsSymbolicLinksToExecutablesOnly) {
  std::string target = file("real", "tool", 0755);
  folder("links");
  fs::create_symlink(target, temp / "links" / "tool");
  fs::create_symlink(temp / "real" / "missing", temp / "links" / "dangling");
  EXPECT_EQ(which("tool", folder("links")), (temp / "links" / "tool").string());
  EXPECT_EQ(which("dangling", folder("links")), std::nullopt);
}

TEST_F(Which, TakesANameWithASlashAsAPath) {
  std::string executable = file("bin", "tool", 0755);
  std::string plain = file("bin", "data", 0644);
  EXPECT_EQ(which(executable, ""), executable);
  EXPECT_EQ(which(plain), std::nullopt);
  EXPECT_EQ(which(folder("bin")), std::nullopt);
  EXPECT_EQ(which(""), std::nullopt);
}

TEST_F(Which, AnEmptyEntryIsTheCurrentFolder) {
  file("here", "tool", 0755);
  fs::path previous = fs::current_path();
  fs::current_path(temp / "here");
  std::optional<std::string> found = which("tool", "/nonexistent:");
  fs::current_path(previous);
  EXPECT_EQ(found, "./tool");
}

TEST(WhichOnThisMachine, FindsBashOnThePath) {
  std::optional<std::string> bash = which("bash");
  ASSERT_TRUE(bash.has_value());
  EXPECT_TRUE(isExecutableFile(*bash));
}

}  // namespace
}  // namespace platform::process
