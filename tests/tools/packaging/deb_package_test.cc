// The Debian package of the bundle: lintian (Debian's package checker) finds nothing in it, and
// its overrides are only the files in /opt, the icon font that Debian packages too and the
// first build's changelog entry that closes no Debian bug; its binaries are stripped, their
// debug information is in the debug package under their build ids; its libraries are not
// executable; it depends on the programs the app runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/async/run_loop.h"
#include "platform/process/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

platform::process::RunResult run(std::vector<std::string> argv) {
  platform::process::RunOptions options;
  options.timeout = std::chrono::seconds(240);
  return platform::runUntilComplete(
      platform::process::run(platform::process::Command::program(std::move(argv)), options));
}

fs::path debugPackage(const fs::path& package) {
  std::string name = package.filename().string();
  return package.parent_path() / ("orvanta-app-dbgsym" + name.substr(name.find('_')));
}

TEST(DebianPackage, LintianFindsNothing) {
  if (!fs::exists("/usr/bin/lintian")) GTEST_SKIP() << "no lintian: ./x test installs it";
  platform::process::RunResult result =
      run({"lintian", "--tag-display-limit", "0", testsupport::testPath("ORVANTA_DEB_FILE")});
  std::vector<std::string> findings;
  for (const std::string& line : result.stdoutLines) {
    if (line.starts_with("E: ") || line.starts_with("W: ")) findings.push_back(line);
  }
  EXPECT_THAT(findings, IsEmpty()) << result.stdoutText() << result.stderrText();
  EXPECT_TRUE(result.status.success()) << result.stdoutText() << result.stderrText();
}

TEST(DebianPackage, BinariesAreStrippedWithTheirDebugInformationInTheDebugPackage) {
  const fs::path package = testsupport::testPath("ORVANTA_DEB_FILE");
  ASSERT_TRUE(fs::exists(debugPackage(package))) << debugPackage(package);
  testsupport::TempDir root;
  ASSERT_TRUE(run({"dpkg-deb", "-x", package.string(), (root / "app").string()}).status.success());
  ASSERT_TRUE(run({"dpkg-deb", "-x", debugPackage(package).string(), (root / "debug").string()})
                  .status.success());
  const fs::path installed = root / "app/opt/orvanta_app";
  for (const char* binary : {"orvanta_app", "lib/liborvanta_app_core.so"}) {
    SCOPED_TRACE(binary);
    std::string sections = run({"readelf", "-S", "-W", (installed / binary).string()}).stdoutText();
    EXPECT_THAT(sections, Not(HasSubstr(".debug_info")));
    EXPECT_THAT(sections, Not(HasSubstr(".symtab")));
    EXPECT_THAT(sections, HasSubstr(".gnu_debuglink"));
    std::string notes = run({"readelf", "-n", (installed / binary).string()}).stdoutText();
    size_t at = notes.find("Build ID: ");
    ASSERT_NE(at, std::string::npos) << notes;
    std::string id = notes.substr(at + 10, notes.find('\n', at) - at - 10);
    fs::path debug = root / "debug/usr/lib/debug/.build-id" / id.substr(0, 2) / (id.substr(2) + ".debug");
    ASSERT_TRUE(fs::exists(debug)) << debug;
    EXPECT_THAT(run({"readelf", "-S", "-W", debug.string()}).stdoutText(), HasSubstr(".debug_info"));
  }
  EXPECT_EQ(fs::status(installed / "lib/liborvanta_app_core.so").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  EXPECT_TRUE(fs::exists(root / "app/usr/share/doc/orvanta-app/copyright"));
  EXPECT_TRUE(fs::exists(root / "app/usr/share/doc/orvanta-app/changelog.Debian.gz"));
  std::set<std::string> overridden;
  std::istringstream overrides(
      testsupport::readFile(root / "app/usr/share/lintian/overrides/orvanta-app"));
  for (std::string line; std::getline(overrides, line);) {
    if (line.starts_with("orvanta-app: ")) overridden.insert(line.substr(13));
  }
  EXPECT_EQ(overridden, (std::set<std::string>{"dir-or-file-in-opt", "duplicate-font-file",
                                                "initial-upload-closes-no-bugs"}));

  std::string depends = run({"dpkg-deb", "-f", package.string(), "Depends"}).stdoutText();
  for (const char* program : {"bash", "curl", "git", "gpg", "python3", "unzip", "xdg-utils",
                              "zenity", "sudo | pkexec", "libgtk-3-0"}) {
    EXPECT_THAT(depends, HasSubstr(program));
  }
  EXPECT_EQ(run({"dpkg-deb", "-f", debugPackage(package).string(), "Depends"}).stdoutText(),
            "orvanta-app (= " + run({"dpkg-deb", "-f", package.string(), "Version"}).stdoutText() +
                ")");
}

}  // namespace
