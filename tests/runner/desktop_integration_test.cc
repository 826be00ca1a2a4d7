// The desktop integration against a temporary bundle and a temporary home, in-process.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runner/my_application.h"
#include "tests/support/child_process.h"
#include "tests/support/glib_warnings.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;
using testsupport::readFile;
using testsupport::writeFile;

constexpr int kSizes[] = {32, 48, 64, 128, 256};
constexpr auto kWait = std::chrono::seconds(10);

std::string sizeText(int size) { return std::to_string(size) + "x" + std::to_string(size); }

// The names in `dir`, sorted.
std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

int currentUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return static_cast<int>(mask);
}

// Children of this process that have ended but are not reaped, whose command starts with
// `command` (the kernel keeps 15 characters of it).
int unreapedChildren(const std::string& command) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream file(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    char state = 0;
    int parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
    if (parent == getpid() && state == 'Z' && command.rfind(comm, 0) == 0) ++count;
  }
  return count;
}

std::string goldenEntry(const std::string& exec, const std::string& icon) {
  return "[Desktop Entry]\n"
         "Version=1.0\n"
         "Type=Application\n"
         "Name=Orvanta App\n"
         "GenericName=Orvanta\n"
         "Comment=quendel Orvanta App\n"
         "Exec=" +
         exec +
         " %F\n"
         "Icon=" +
         icon +
         "\n"
         "Terminal=false\n"
         "Categories=Utility;\n"
         "StartupNotify=true\n";
}

std::string goldenHandlerEntry(const std::string& exec, const std::string& icon) {
  return "[Desktop Entry]\n"
         "Version=1.0\n"
         "Type=Application\n"
         "Name=Orvanta App\n"
         "Exec=" +
         exec +
         " %u\n"
         "Icon=" +
         icon +
         "\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "MimeType=x-scheme-handler/orvanta;\n";
}

// Warnings sent to GLib's log without a domain.
class DesktopIntegrationTest : public testing::Test {
 protected:
  void SetUp() override {
    // update-desktop-database is replaced by a stub that records its arguments.
    writeFile(tmp_ / "bin/update-desktop-database",
              "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$REFRESH_RECORD.partial\"\n"
              "mv \"$REFRESH_RECORD.partial\" \"$REFRESH_RECORD\"\n");
    fs::permissions(tmp_ / "bin/update-desktop-database", fs::perms::owner_all);
    path_.emplace("PATH", (tmp_ / "bin").string() + ":" + std::getenv("PATH"));
    record_.emplace("REFRESH_RECORD", (tmp_ / "refresh-args").string());
  }

  // The refresh runs without being waited for; let it finish before the folder goes, or it
  // writes into a folder being removed and leaves it behind.
  void TearDown() override {
    if (fs::is_regular_file(entryPath())) testsupport::waitForFile(tmp_ / "refresh-args", kWait);
  }

  fs::path bundle(const std::string& name = "bundle") const { return tmp_ / name; }
  fs::path exe(const std::string& name = "bundle") const { return bundle(name) / "orvanta_app"; }
  fs::path home() const { return tmp_ / "home"; }
  fs::path applications() const { return home() / ".local/share/applications"; }
  fs::path entryPath() const { return applications() / "de.quendel.orvanta_app.desktop"; }
  fs::path handlerEntryPath() const {
    return applications() / "de.quendel.orvanta_app-url-handler.desktop";
  }
  fs::path userIcon(int size) const {
    return home() / ".local/share/icons/hicolor" / sizeText(size) /
           "apps/de.quendel.orvanta_app.png";
  }
  static fs::path themeIcon(const fs::path& bundle, int size) {
    return bundle / "share/icons/hicolor" / sizeText(size) / "apps/de.quendel.orvanta_app.png";
  }

  // A bundle with the executable and the given icons; each icon's content names it.
  void makeBundle(const fs::path& dir, bool appIcon, const std::set<int>& sizes) {
    writeFile(dir / "orvanta_app", "launcher");
    fs::create_directories(dir / "share");
    if (appIcon) writeFile(dir / "resources/app_icon.png", "app icon");
    for (int size : sizes) writeFile(themeIcon(dir, size), "icon " + sizeText(size));
  }

  void integrate(const fs::path& executable) {
    my_application_configure_bundle_environment_for(executable.c_str(), home().c_str());
  }

  // The applications directory handed to update-desktop-database, once it ran.
  std::string refreshedDirectory() {
    if (!testsupport::waitForFile(tmp_ / "refresh-args", kWait)) return "(not started)";
    return readFile(tmp_ / "refresh-args");
  }

  testsupport::TempDir tmp_;
  testsupport::DomainlessWarnings warnings_;
  std::optional<testsupport::ScopedEnv> path_;
  std::optional<testsupport::ScopedEnv> record_;
};

// desktop-file-validate's verdict: "" when the entry is valid, else its complaints.
std::string validate(const fs::path& entry) {
  gchar* out = nullptr;
  gint status = 0;
  const gchar* argv[] = {"desktop-file-validate", entry.c_str(), nullptr};
  GError* error = nullptr;
  if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
                    nullptr, nullptr, &out, nullptr, &status, &error)) {
    std::string message = error->message;
    g_error_free(error);
    return "cannot run desktop-file-validate: " + message;
  }
  std::string text = out != nullptr ? out : "";
  g_free(out);
  if (!g_spawn_check_wait_status(status, nullptr) && text.empty()) text = "failed";
  return text;
}

TEST_F(DesktopIntegrationTest, WritesTheElevenLineEntryAndCopiesEveryIcon) {
  makeBundle(bundle(), true, {32, 48, 64, 128, 256});
  integrate(exe());

  EXPECT_EQ(readFile(entryPath()), goldenEntry("\"" + exe().string() + "\"",
                                               (bundle() / "resources/app_icon.png").string()));
  EXPECT_EQ(validate(entryPath()), "");
  EXPECT_EQ(readFile(handlerEntryPath()),
            goldenHandlerEntry("\"" + exe().string() + "\"",
                               (bundle() / "resources/app_icon.png").string()));
  EXPECT_EQ(validate(handlerEntryPath()), "");
  for (int size : kSizes) {
    EXPECT_EQ(readFile(userIcon(size)), "icon " + sizeText(size)) << size;
  }
  EXPECT_EQ(refreshedDirectory(), applications().string() + "\n");
  EXPECT_THAT(warnings_.messages(), ElementsAre());
  struct stat info {};
  ASSERT_EQ(stat(applications().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  EXPECT_EQ(testsupport::modeOf(entryPath()), 0666 & ~currentUmask());
}

// Each file is replaced in one step through a temporary file beside it: after a start, and after
// a start whose writes failed, only the files themselves are there, with the modes they had.
TEST_F(DesktopIntegrationTest, ReplacedFilesLeaveNoTemporaryFileAndKeepTheIconsMode) {
  makeBundle(bundle(), true, {32, 48});
  fs::permissions(themeIcon(bundle(), 32), fs::perms::owner_read | fs::perms::owner_write |
                                                fs::perms::group_read);
  integrate(exe());
  refreshedDirectory();
  fs::remove(tmp_ / "refresh-args");
  fs::remove(userIcon(48));
  fs::create_directories(userIcon(48));  // the second start cannot replace this one
  integrate(exe());
  refreshedDirectory();

  EXPECT_EQ(namesIn(applications()),
            (std::set<std::string>{"de.quendel.orvanta_app.desktop",
                                   "de.quendel.orvanta_app-url-handler.desktop"}));
  EXPECT_EQ(namesIn(userIcon(32).parent_path()), std::set<std::string>{userIcon(32).filename()});
  EXPECT_EQ(namesIn(userIcon(48).parent_path()), std::set<std::string>{userIcon(48).filename()});
  EXPECT_EQ(testsupport::modeOf(userIcon(32)), 0640);
  EXPECT_EQ(readFile(userIcon(32)), "icon 32x32");
  EXPECT_THAT(warnings_.messages(),
              ElementsAre(HasSubstr("Failed to copy icon to " + userIcon(48).string() + ": ")));
}

// The refresh gets /dev/null as its standard streams and none of the launcher's other
// descriptors (such as the first-frame pipe the launcher is started with), and once it has ended
// it is reaped.
TEST_F(DesktopIntegrationTest, RefreshHoldsNoDescriptorOfTheLauncherAndIsReaped) {
  writeFile(tmp_ / "bin/update-desktop-database",
            "#!/bin/sh\n"
            "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1); "
            "err=$(readlink /proc/$$/fd/2)\n"
            "if [ -e /proc/$$/fd/$HELD_FD ]; then held=held; else held=closed; fi\n"
            "printf '%s %s %s %s\\n' \"$in\" \"$out\" \"$err\" \"$held\" > "
            "\"$REFRESH_RECORD.partial\"\n"
            "mv \"$REFRESH_RECORD.partial\" \"$REFRESH_RECORD\"\n");
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);  // inheritable, as a descriptor handed to the launcher is
  // The shell keeps its script at descriptor 10 or above; the probe must lie below.
  ASSERT_LT(pipeFds[1], 10);
  testsupport::ScopedEnv held("HELD_FD", std::to_string(pipeFds[1]));
  makeBundle(bundle(), true, {});
  integrate(exe());

  EXPECT_EQ(refreshedDirectory(), "/dev/null /dev/null /dev/null closed\n");
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (unreapedChildren("update-desktop-database") > 0 &&
         std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(unreapedChildren("update-desktop-database"), 0);
  close(pipeFds[0]);
  close(pipeFds[1]);
}

struct IconCase {
  const char* name;
  bool appIcon;
  std::set<int> sizes;
  const char* entryIcon;              // relative to the bundle; nullptr: no entry
  std::map<int, std::string> copies;  // user icon size -> content; others absent
};

void PrintTo(const IconCase& c, std::ostream* os) { *os << c.name; }

class DesktopIconTest : public DesktopIntegrationTest,
                        public testing::WithParamInterface<IconCase> {};

TEST_P(DesktopIconTest, ChoosesAndCopiesIcons) {
  const IconCase& c = GetParam();
  makeBundle(bundle(), c.appIcon, c.sizes);
  integrate(exe());

  if (c.entryIcon == nullptr) {
    EXPECT_FALSE(fs::exists(entryPath()));
    EXPECT_THAT(warnings_.messages(),
                ElementsAre("Skipping desktop integration: executable or icon path missing"));
  } else {
    EXPECT_EQ(readFile(entryPath()),
              goldenEntry("\"" + exe().string() + "\"", (bundle() / c.entryIcon).string()));
    EXPECT_THAT(warnings_.messages(), ElementsAre());
  }
  for (int size : kSizes) {
    auto copy = c.copies.find(size);
    if (copy == c.copies.end()) {
      EXPECT_FALSE(fs::exists(userIcon(size))) << size;
    } else {
      EXPECT_EQ(readFile(userIcon(size)), copy->second) << size;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DesktopIconTest,
    testing::Values(
        IconCase{"AllIcons",
                 true,
                 {32, 48, 64, 128, 256},
                 "resources/app_icon.png",
                 {{32, "icon 32x32"},
                  {48, "icon 48x48"},
                  {64, "icon 64x64"},
                  {128, "icon 128x128"},
                  {256, "icon 256x256"}}},
        IconCase{"Only256",
                 false,
                 {256},
                 "share/icons/hicolor/256x256/apps/de.quendel.orvanta_app.png",
                 {{256, "icon 256x256"}}},
        IconCase{"OnlyResourcesIcon", true, {}, "resources/app_icon.png", {{256, "app icon"}}},
        IconCase{"NoIcon", false, {}, nullptr, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The desktop's own lookup (GIO, as a browser or xdg-open asks it) finds the hidden handler for
// the app's links, and the menus still show only the main entry.
TEST_F(DesktopIntegrationTest, DesktopOpensOrvantaLinksWithTheHiddenHandlerEntry) {
  makeBundle(bundle(), true, {});
  fs::permissions(exe(), fs::perms::owner_all);  // GIO skips entries whose program is missing
  fs::create_directories(tmp_ / "no-system-data");
  testsupport::ScopedEnv dataHome("XDG_DATA_HOME", (home() / ".local/share").string());
  testsupport::ScopedEnv dataDirs("XDG_DATA_DIRS", (tmp_ / "no-system-data").string());
  testsupport::ScopedEnv configHome("XDG_CONFIG_HOME", (tmp_ / "config").string());
  integrate(exe());
  // What the launcher's refresh does, with the real program (the fixture's stub only records).
  ASSERT_EQ(refreshedDirectory(), applications().string() + "\n");
  testsupport::ChildProcess refresh({"/usr/bin/update-desktop-database", applications().string()});
  ASSERT_EQ(refresh.waitForExit(kWait), 0);

  g_autoptr(GAppInfo) handler = g_app_info_get_default_for_uri_scheme("orvanta");
  ASSERT_NE(handler, nullptr);
  EXPECT_STREQ(g_app_info_get_id(handler), "de.quendel.orvanta_app-url-handler.desktop");
  EXPECT_FALSE(g_app_info_should_show(handler));
  EXPECT_TRUE(g_app_info_supports_uris(handler));
  g_autoptr(GAppInfo) main = G_APP_INFO(g_desktop_app_info_new("de.quendel.orvanta_app.desktop"));
  ASSERT_NE(main, nullptr);
  EXPECT_TRUE(g_app_info_should_show(main));
}

TEST_F(DesktopIntegrationTest, HandlerEntryThatCannotBeWrittenLeavesTheRestInPlace) {
  makeBundle(bundle(), true, {32});
  fs::create_directories(handlerEntryPath());  // a directory where the entry goes
  integrate(exe());
  ASSERT_EQ(warnings_.messages().size(), 1u);
  EXPECT_THAT(warnings_.messages()[0], HasSubstr("Failed to write desktop entry: "));
  EXPECT_EQ(readFile(entryPath()), goldenEntry("\"" + exe().string() + "\"",
                                               (bundle() / "resources/app_icon.png").string()));
  EXPECT_EQ(readFile(userIcon(32)), "icon 32x32");
  EXPECT_EQ(refreshedDirectory(), applications().string() + "\n");
}

TEST_F(DesktopIntegrationTest, RemovesTheOldEntry) {
  makeBundle(bundle(), true, {});
  writeFile(applications() / "orvanta-app.desktop", "[Desktop Entry]\n");
  integrate(exe());
  EXPECT_FALSE(fs::exists(applications() / "orvanta-app.desktop"));
  EXPECT_TRUE(fs::exists(entryPath()));
}

TEST_F(DesktopIntegrationTest, SecondStartRewritesAndFollowsAMovedBundle) {
  makeBundle(bundle(), true, {32, 256});
  integrate(exe());
  writeFile(entryPath(), "changed");
  writeFile(userIcon(32), "changed");
  fs::remove(tmp_ / "refresh-args");
  integrate(exe());
  EXPECT_EQ(readFile(entryPath()), goldenEntry("\"" + exe().string() + "\"",
                                               (bundle() / "resources/app_icon.png").string()));
  EXPECT_EQ(readFile(userIcon(32)), "icon 32x32");
  EXPECT_EQ(refreshedDirectory(), applications().string() + "\n");

  makeBundle(bundle("moved"), true, {32, 256});
  writeFile(themeIcon(bundle("moved"), 32), "moved icon");
  fs::remove(tmp_ / "refresh-args");
  integrate(exe("moved"));
  EXPECT_EQ(readFile(entryPath()),
            goldenEntry("\"" + exe("moved").string() + "\"",
                        (bundle("moved") / "resources/app_icon.png").string()));
  EXPECT_EQ(readFile(userIcon(32)), "moved icon");
  EXPECT_EQ(refreshedDirectory(), applications().string() + "\n");
}

struct PathCase {
  const char* name;
  const char* directory;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class DesktopEntryEscapingTest : public DesktopIntegrationTest,
                                 public testing::WithParamInterface<PathCase> {};

// The Exec line's command as the freedesktop desktop-entry rules read it: the string value
// unescaped, field codes expanded ("%%" to "%", "%F" and "%u" to nothing), then the quoting
// rules.
std::vector<std::string> execArgv(const fs::path& entry) {
  g_autoptr(GKeyFile) file = g_key_file_new();
  if (!g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr))
    return {"(unreadable)"};
  g_autofree gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
  std::string expanded;
  for (const gchar* c = exec; c != nullptr && *c != '\0'; ++c) {
    if (c[0] == '%' && c[1] == '%') {
      expanded += '%';
      ++c;
    } else if (c[0] == '%' && (c[1] == 'F' || c[1] == 'u')) {
      ++c;
    } else {
      expanded += *c;
    }
  }
  gchar** argv = nullptr;
  if (!g_shell_parse_argv(expanded.c_str(), nullptr, &argv, nullptr)) return {"(unparsable)"};
  std::vector<std::string> result(argv, argv + g_strv_length(argv));
  g_strfreev(argv);
  return result;
}

std::string iconValue(const fs::path& entry) {
  g_autoptr(GKeyFile) file = g_key_file_new();
  if (!g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr))
    return "(unreadable)";
  g_autofree gchar* icon = g_key_file_get_string(file, "Desktop Entry", "Icon", nullptr);
  return icon != nullptr ? icon : "(none)";
}

// Whatever the bundle's path holds, the entry is valid and starts exactly that executable.
TEST_P(DesktopEntryEscapingTest, EntryIsValidAndNamesTheExecutable) {
  const std::string directory = GetParam().directory;
  makeBundle(bundle(directory), true, {});
  integrate(exe(directory));

  EXPECT_EQ(validate(entryPath()), "");
  EXPECT_THAT(execArgv(entryPath()), ElementsAre(exe(directory).string()));
  EXPECT_EQ(validate(handlerEntryPath()), "");
  EXPECT_THAT(execArgv(handlerEntryPath()), ElementsAre(exe(directory).string()));
  EXPECT_EQ(iconValue(entryPath()), (bundle(directory) / "resources/app_icon.png").string());
  EXPECT_THAT(warnings_.messages(), ElementsAre());
}

INSTANTIATE_TEST_SUITE_P(Paths, DesktopEntryEscapingTest,
                         testing::Values(PathCase{"BlankQuoteAndPercent", "my \"odd\" 100% bundle"},
                                         PathCase{"BackslashDollarAndBacktick", "a\\b $HOME `id`"},
                                         PathCase{"Umlauts", "Bündel für Jürgen"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DesktopIntegrationTest, PathWithAControlCharacterSkipsTheIntegration) {
  makeBundle(bundle("line\nbreak"), true, {32});
  integrate(exe("line\nbreak"));
  EXPECT_FALSE(fs::exists(entryPath()));
  EXPECT_FALSE(fs::exists(userIcon(32)));
  EXPECT_THAT(warnings_.messages(),
              ElementsAre("Skipping desktop integration: executable or icon path missing"));
}

TEST_F(DesktopIntegrationTest, UnknownExecutableSkipsTheIntegration) {
  my_application_configure_bundle_environment_for(nullptr, home().c_str());
  EXPECT_FALSE(fs::exists(applications()));
  EXPECT_THAT(warnings_.messages(),
              ElementsAre("Skipping desktop integration: executable or icon path missing"));
}

TEST_F(DesktopIntegrationTest, EntryThatCannotBeWrittenStopsBeforeTheIcons) {
  makeBundle(bundle(), true, {32});
  fs::create_directories(entryPath());  // a directory where the entry goes
  integrate(exe());
  ASSERT_EQ(warnings_.messages().size(), 1u);
  EXPECT_THAT(warnings_.messages()[0], HasSubstr("Failed to write desktop entry: "));
  EXPECT_FALSE(fs::exists(handlerEntryPath()));
  EXPECT_FALSE(fs::exists(userIcon(32)));
}

TEST_F(DesktopIntegrationTest, IconThatCannotBeCopiedIsReportedAndTheRestGoesOn) {
  makeBundle(bundle(), true, {32, 48, 64});
  fs::create_directories(userIcon(48));  // a directory where the copy goes
  integrate(exe());
  ASSERT_EQ(warnings_.messages().size(), 1u);
  EXPECT_THAT(warnings_.messages()[0],
              HasSubstr("Failed to copy icon to " + userIcon(48).string() + ": "));
  EXPECT_EQ(readFile(userIcon(32)), "icon 32x32");
  EXPECT_EQ(readFile(userIcon(64)), "icon 64x64");
  EXPECT_EQ(readFile(userIcon(256)), "app icon");
  EXPECT_EQ(refreshedDirectory(), applications().string() + "\n");
}

TEST_F(DesktopIntegrationTest, MissingIconSourceCopiesNothing) {
  my_application_copy_icon_if_needed((tmp_ / "absent.png").c_str(), userIcon(32).c_str());
  EXPECT_FALSE(fs::exists(userIcon(32).parent_path()));
  EXPECT_THAT(warnings_.messages(), ElementsAre());
}

struct DataDirsCase {
  const char* name;
  std::optional<std::string> before;
  bool bundleHasShare;
  std::string after;  // "<share>" stands for the bundle's share directory
};

void PrintTo(const DataDirsCase& c, std::ostream* os) { *os << c.name; }

class DesktopDataDirsTest : public DesktopIntegrationTest,
                            public testing::WithParamInterface<DataDirsCase> {};

TEST_P(DesktopDataDirsTest, PrependsTheBundleShareDirectory) {
  const DataDirsCase& c = GetParam();
  makeBundle(bundle(), true, {});
  if (!c.bundleHasShare) fs::remove(bundle() / "share");
  testsupport::ScopedEnv dataDirs("XDG_DATA_DIRS", c.before);
  integrate(exe());
  std::string expected = c.after;
  if (auto at = expected.find("<share>"); at != std::string::npos) {
    expected.replace(at, 7, (bundle() / "share").string());
  }
  const char* value = std::getenv("XDG_DATA_DIRS");
  EXPECT_EQ(value != nullptr ? std::string(value) : "(unset)", expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, DesktopDataDirsTest,
    testing::Values(DataDirsCase{"Unset", std::nullopt, true,
                                 "<share>:/usr/local/share/:/usr/share/"},
                    DataDirsCase{"Empty", "", true, "<share>:/usr/local/share/:/usr/share/"},
                    DataDirsCase{"Set", "/opt/a:/opt/b", true, "<share>:/opt/a:/opt/b"},
                    DataDirsCase{"NoShareKeepsValue", "/opt/a", false, "/opt/a"},
                    DataDirsCase{"NoShareKeepsUnset", std::nullopt, false, "(unset)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DesktopDataDirsWithoutIconTest, AreSetEvenWhenTheIntegrationIsSkipped) {
  testsupport::TempDir tmp;
  writeFile(tmp / "bundle/orvanta_app", "launcher");
  fs::create_directories(tmp / "bundle/share");
  testsupport::ScopedEnv dataDirs("XDG_DATA_DIRS", "/opt/a");
  my_application_configure_bundle_environment_for((tmp / "bundle/orvanta_app").c_str(),
                                                  (tmp / "home").c_str());
  EXPECT_EQ(std::string(std::getenv("XDG_DATA_DIRS")), (tmp / "bundle/share").string() + ":/opt/a");
  EXPECT_FALSE(fs::exists(tmp / "home/.local/share/applications"));
}

struct HeaderBarCase {
  const char* name;
  bool x11;
  const char* windowManager;
  bool headerBar;
};

void PrintTo(const HeaderBarCase& c, std::ostream* os) { *os << c.name; }

class LauncherHeaderBarRuleTest : public testing::TestWithParam<HeaderBarCase> {};

TEST_P(LauncherHeaderBarRuleTest, FollowsScreenAndWindowManager) {
  EXPECT_EQ(my_application_use_header_bar(GetParam().x11, GetParam().windowManager),
            GetParam().headerBar);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LauncherHeaderBarRuleTest,
    testing::Values(HeaderBarCase{"X11GnomeShell", true, "GNOME Shell", true},
                    HeaderBarCase{"X11OtherWindowManager", true, "Xfwm4", false},
                    HeaderBarCase{"X11UnknownWindowManager", true, "unknown", false},
                    HeaderBarCase{"X11NoName", true, nullptr, false},
                    HeaderBarCase{"X11NameInOtherCase", true, "gnome shell", false},
                    HeaderBarCase{"NotX11", false, nullptr, true},
                    HeaderBarCase{"NotX11WithName", false, "Xfwm4", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LauncherBundlePathTest, ResolvesAgainstTheRunningExecutable) {
  g_autofree gchar* executable = g_file_read_link("/proc/self/exe", nullptr);
  g_autofree gchar* directory = g_path_get_dirname(executable);
  g_autofree gchar* resolved = my_application_resolve_bundle_path("share/icons");
  EXPECT_EQ(std::string(resolved), std::string(directory) + "/share/icons");
}

}  // namespace
