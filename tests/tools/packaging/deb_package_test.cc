// The Debian package of the bundle: lintian (Debian's package checker) finds nothing in it, and
// its overrides are only the files in /opt, the icon font that Debian packages too and the
// first build's changelog entry that closes no Debian bug; its binaries are stripped, their
// debug information is in the debug package under their build ids; its libraries are not
// executable; it depends on the programs the app runs. Installed (into a root of the test's own),
// it puts its menu entry, URL handler entry, icons and command where the desktop looks for them,
// under the launcher's desktop-file ids, and a purge takes them away again.
#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/async/run_loop.h"
#include "platform/process/process.h"
#include "runner/my_application.h"
#include "tests/support/scoped_env.h"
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

// A desktop entry's keys and values ("Exec" as its program and its field code).
std::map<std::string, std::string> entryKeys(const fs::path& file) {
  g_autoptr(GKeyFile) entry = g_key_file_new();
  std::map<std::string, std::string> keys;
  if (!g_key_file_load_from_file(entry, file.c_str(), G_KEY_FILE_NONE, nullptr)) return keys;
  gsize count = 0;
  g_auto(GStrv) names = g_key_file_get_keys(entry, "Desktop Entry", &count, nullptr);
  for (gsize i = 0; i < count; ++i) {
    g_autofree gchar* value = g_key_file_get_string(entry, "Desktop Entry", names[i], nullptr);
    keys[names[i]] = value != nullptr ? value : "";
  }
  return keys;
}

// dpkg on a root of the test's own, as a user may run it there (the package's dependencies are
// not in that root).
platform::process::RunResult dpkg(const fs::path& root, std::vector<std::string> arguments) {
  std::vector<std::string> argv = {"dpkg", "--force-not-root", "--force-depends",
                                   "--root=" + root.string(), "--log=/dev/null"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return run(std::move(argv));
}

TEST(DebianPackage, InstallsItsEntriesIconsAndCommandWhereTheDesktopLooksAndPurgeRemovesThem) {
  const fs::path package = testsupport::testPath("ORVANTA_DEB_FILE");
  testsupport::TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root / "var/lib/dpkg/info");
  fs::create_directories(root / "var/lib/dpkg/updates");
  testsupport::writeFile(root / "var/lib/dpkg/status", "");
  platform::process::RunResult installed = dpkg(root, {"--install", package.string()});
  ASSERT_TRUE(installed.status.success()) << installed.stdoutText() << installed.stderrText();

  // The launcher's own entries in a home of the test's, for the program in the package.
  const fs::path program = root / "opt/orvanta_app/orvanta_app";
  const fs::path home = dir / "home";
  fs::create_directories(dir / "no-programs");
  {
    // (Without the menu cache's refresh, which is not what this is about.)
    testsupport::ScopedEnv path("PATH", (dir / "no-programs").string());
    my_application_configure_bundle_environment_for(program.c_str(), home.c_str());
  }
  const fs::path userEntries = home / ".local/share/applications";
  const fs::path systemEntries = root / "usr/share/applications";
  std::vector<std::string> ids;
  for (const auto& file : fs::directory_iterator(userEntries)) {
    if (file.path().extension() == ".desktop") ids.push_back(file.path().filename().string());
  }
  std::sort(ids.begin(), ids.end());
  ASSERT_EQ(ids.size(), 2u);
  // "<id>-url-handler.desktop" sorts before "<id>.desktop".
  const std::string appId = ids[1].substr(0, ids[1].size() - 8);
  EXPECT_EQ(ids[0], appId + "-url-handler.desktop");
  std::vector<std::string> systemIds;
  for (const auto& file : fs::directory_iterator(systemEntries)) {
    systemIds.push_back(file.path().filename().string());
  }
  std::sort(systemIds.begin(), systemIds.end());
  EXPECT_EQ(systemIds, ids);

  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    const fs::path entry = systemEntries / id;
    platform::process::RunResult validated = run({"desktop-file-validate", entry.string()});
    EXPECT_TRUE(validated.status.success()) << validated.stdoutText() << validated.stderrText();
    EXPECT_THAT(validated.stdoutText() + validated.stderrText(), IsEmpty());
    // What the user's entry says, but the program by its command and the icon by its name.
    std::map<std::string, std::string> system = entryKeys(entry);
    std::map<std::string, std::string> user = entryKeys(userEntries / id);
    ASSERT_TRUE(user.contains("Exec") && system.contains("Exec"));
    const std::string fieldCode = user["Exec"].substr(user["Exec"].rfind(' '));
    EXPECT_EQ(user["Exec"], "\"" + program.string() + "\"" + fieldCode);
    EXPECT_EQ(system["Exec"], "orvanta-app" + fieldCode);
    EXPECT_EQ(system["Icon"], appId);
    for (const char* key : {"Exec", "Icon"}) {
      system.erase(key);
      user.erase(key);
    }
    EXPECT_EQ(system, user);
  }
  // The command starts the program in /opt; the icon in each of the bundle's sizes.
  EXPECT_EQ(fs::read_symlink(root / "usr/bin/orvanta-app"), "/opt/orvanta_app/orvanta_app");
  EXPECT_TRUE(fs::exists(root / "usr/share/man/man1/orvanta-app.1.gz"));
  std::vector<fs::path> icons;
  for (const auto& size : fs::directory_iterator(root / "opt/orvanta_app/share/icons/hicolor")) {
    const fs::path icon = size.path() / "apps" / (appId + ".png");
    const fs::path themed =
        root / "usr/share/icons/hicolor" / size.path().filename() / "apps" / (appId + ".png");
    EXPECT_EQ(testsupport::readFile(themed), testsupport::readFile(icon)) << themed;
    icons.push_back(themed);
  }
  EXPECT_EQ(icons.size(), 5u);

  platform::process::RunResult purged = dpkg(root, {"--purge", "orvanta-app"});
  ASSERT_TRUE(purged.status.success()) << purged.stdoutText() << purged.stderrText();
  for (const fs::path& gone : {systemEntries / ids[0], systemEntries / ids[1],
                               root / "usr/bin/orvanta-app", root / "opt/orvanta_app"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
  }
  for (const fs::path& icon : icons) EXPECT_FALSE(fs::exists(icon)) << icon;
}

}  // namespace
