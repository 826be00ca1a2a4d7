// asdf: the login shell's start-up files and shims markers, the asdf and plugin statuses with one
// shared probe per catalogue, the plugin and version parsers, how asdf is run (directly with its
// environment, then through real bash), and the other version managers. Against stub commands in a
// temporary HOME and on a fixture PATH.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "app/services/asdf_shell_configuration.h"
#include "app/services/developer_workspace/asdf_preamble.h"
#include "platform/process/process.h"
#include "platform/util/home_directory.h"
#include "tests/app/services/developer_workspace/developer_workspace_fixture.h"

namespace orvanta {

// Reaches the asdf parts of the service.
class DeveloperWorkspaceAsdfTestPeer {
 public:
  using S = DeveloperWorkspaceService;
  using Probe = S::AsdfProbe;
  using Slot = S::AsdfProbeSlot;
  using Strings = std::vector<std::string>;

  // Makes an empty slot for one catalogue. Entries handed the same slot share one probe of asdf;
  // entries with a new slot cause another.
  static Slot newSlot() { return std::make_shared<std::optional<platform::Future<Probe>>>(); }
  // Hands back the future without awaiting it, unlike the wrappers that run to completion, so a
  // test can start several entries before the first one ends.
  static platform::Future<DeveloperToolStatus> inspectAsdfPluginEntry(S& s, Slot slot,
                                                                      std::string name,
                                                                      std::string pluginName,
                                                                      std::string hint) {
    // The slot is a by-value copy of the shared pointer, so moving it on leaves the caller's
    // pointer intact and later entries still reach the same optional.
    return s.inspectAsdfPluginEntry(std::move(slot), std::move(name), std::move(pluginName),
                                    std::move(hint));
  }
  static DeveloperToolStatus inspectAsdf(S& s) { return platform::runUntilComplete(s.inspectAsdf()); }
  static bool shellPathIsConfigured(S& s) {
    return platform::runUntilComplete(s.asdfDefaultShellPathIsConfigured());
  }
  static Probe probeAsdf(S& s) { return platform::runUntilComplete(s.probeAsdf()); }
  static Strings pluginNamesFromDisk(S& s) { return s.loadInstalledAsdfPluginNamesFromDisk(); }
  static Strings parseAsdfPluginNames(const std::optional<std::string>& o) {
    return S::parseAsdfPluginNames(o);
  }
  static std::string parseAsdfPluginLine(std::string_view l) { return S::parseAsdfPluginLine(l); }
  static Strings parseAsdfPluginVersions(const std::optional<std::string>& o) {
    return S::parseAsdfPluginVersions(o);
  }
  // The full route: a direct run first and, if that fails, a second run through bash. One failing
  // command can therefore show up twice in the stub's log.
  static std::optional<std::string> runAsdfCommand(S& s, Strings arguments) {
    return platform::runUntilComplete(s.runAsdfCommand(std::move(arguments)));
  }
  // Only the direct step, with no bash behind it, so a test can look at the environment of that
  // single run.
  static std::optional<std::string> runAsdfCommandDirect(S& s, Strings arguments) {
    return platform::runUntilComplete(s.runAsdfCommandDirect(std::move(arguments)));
  }
  // Builds the environment without starting anything. The folder of asdfPath becomes one of the
  // PATH entries, so "/x/asdf/bin/asdf" adds "/x/asdf/bin".
  static ProcessEnvironment asdfProcessEnvironment(S& s, const std::string& asdfPath) {
    return s.asdfProcessEnvironment(asdfPath);
  }
  static Strings parseFvm(const std::optional<std::string>& o) {
    return S::parseFvmInstalledVersions(o);
  }
  static Strings parseHvm(const std::optional<std::string>& o) {
    return S::parseHvmInstalledVersions(o);
  }
  static Strings parseNvm(const std::optional<std::string>& o) {
    return S::parseNvmInstalledVersions(o);
  }
  static std::optional<std::string> normalizeNodeVersionString(std::string_view t) {
    return S::normalizeNodeVersionString(t);
  }
};

namespace testing_support {
namespace {

using namespace std::chrono_literals;
using AsdfPeer = DeveloperWorkspaceAsdfTestPeer;
using Strings = std::vector<std::string>;

// The seven plugin entries of the catalogue: display name, plugin name, hint.
struct PluginEntry {
  // Also the start of the install label: "Hugo Plugin" gives "Hugo Plugin installieren".
  const char* name;
  // The name asdf itself uses: "hugo" is the argument of "list hugo", the metadata's pluginName
  // and the end of the executable "asdf-plugin-hugo".
  const char* plugin;
  const char* hint;
};
// The order matters to the tests below: some read statuses by position, with 0 for nodejs, 2 for
// java and 6 for ruby, and others compare status i with entry i. A new entry also changes the
// expected size of 7.
const PluginEntry kPluginEntries[] = {
    {"Node.js Plugin", "nodejs", "Wird für Backend-Services, Build-Tools und KI-CLIs benötigt"},
    {"Flutter Plugin", "flutter", "Wird für die Entwicklung von Web-, Desktop- und App-Clients benötigt"},
    {"Java Plugin", "java", "Wird für JVM-Tools, Android-Builds und IntelliJ-Projekte benötigt"},
    {"Hugo Plugin", "hugo", "Wird für Homepages, Dokumentation und statische Websites benötigt"},
    {"Python Plugin", "python", "Wird für FastAPI-Backends und Python-Tools benötigt"},
    {"PHP Plugin", "php", "Wird für Laravel-Backends benötigt"},
    {"Ruby Plugin", "ruby", "Wird für Ruby-, Rails- und Jekyll-Projekte benötigt"},
};

// Sorts its own copy. Used for names read from a folder, whose listing order is unspecified.
Strings sorted(Strings values) {
  std::sort(values.begin(), values.end());
  return values;
}

class AsdfTest : public DeveloperWorkspaceFixture {
 public:
  // The seven plugin statuses of one catalogue: all entries started before any is awaited, as the
  // check run does.
  std::vector<DeveloperToolStatus> inspectPlugins(DeveloperWorkspaceService& s) {
    // A new slot on each call makes one call stand for one catalogue, so calling this twice must
    // cause two probes.
    AsdfPeer::Slot slot = AsdfPeer::newSlot();
    std::vector<platform::Future<DeveloperToolStatus>> running;
    for (const PluginEntry& e : kPluginEntries) {
      // Only starts the entry. Awaiting it here would run the entries one after another and no
      // longer test that entries under way at the same time share the probe.
      running.push_back(AsdfPeer::inspectAsdfPluginEntry(s, slot, e.name, e.plugin, e.hint));
    }
    std::vector<DeveloperToolStatus> statuses;
    // Awaited in starting order, so statuses[i] belongs to kPluginEntries[i] whichever entry
    // finishes first.
    for (auto& future : running) statuses.push_back(run(future));
    return statuses;
  }

  // The calls of the asdf stub with exactly these arguments.
  size_t asdfCalls(const Strings& argv) const {
    // The whole argument list must match: {"list"} does not count a call of {"list", "nodejs"}.
    // The log keeps growing within a test, so a later count includes the earlier calls.
    auto calls = stubs.calls("asdf");
    return static_cast<size_t>(std::count_if(calls.begin(), calls.end(),
                                             [&](const auto& c) { return c.argv == argv; }));
  }

  // Waits (briefly) until no recorded stub process is alive.
  bool noStubAlive(const std::string& name) const {
    // The list of calls is read once, before the wait, so call this only after the runs have
    // ended; a stub started later is not watched. With no recorded call the condition holds at
    // once.
    auto calls = stubs.calls(name);
    return platform::pumpUntil(
        [&] {
          return std::none_of(calls.begin(), calls.end(),
                              [](const auto& c) { return testsupport::processAlive(c.pid); });
        },
        5s);
  }
};

// Login shell kind and start-up files.

TEST(AsdfShellConfiguration, ShellKindAndStartUpFiles) {
  struct Case {
    std::optional<std::string> shell;
    AsdfManagedShell kind;
    Strings files;
  };
  // An unset, empty or blank shell falls back to bash. Otherwise the text is trimmed and its last
  // segment compared without regard to case, with "/" or "\" as separator and a closing ".exe"
  // tolerated, so "/usr/local/bin/ZSH" is zsh. A name that matches no known shell, such as ksh or
  // dash, is treated as posix.
  const Case cases[] = {
      {std::nullopt, AsdfManagedShell::bash, {"/h/.bash_profile", "/h/.bashrc"}},
      {"", AsdfManagedShell::bash, {"/h/.bash_profile", "/h/.bashrc"}},
      {"   ", AsdfManagedShell::bash, {"/h/.bash_profile", "/h/.bashrc"}},
      {"/bin/bash", AsdfManagedShell::bash, {"/h/.bash_profile", "/h/.bashrc"}},
      {" /usr/bin/zsh\n", AsdfManagedShell::zsh, {"/h/.zshrc"}},
      {"/usr/local/bin/ZSH", AsdfManagedShell::zsh, {"/h/.zshrc"}},
      {"/usr/bin/fish", AsdfManagedShell::fish, {"/h/.config/fish/config.fish"}},
      {"/opt/microsoft/powershell/7/pwsh", AsdfManagedShell::powershell,
       {"/h/.config/powershell/profile.ps1"}},
      {"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe",
       AsdfManagedShell::powershell, {"/h/.config/powershell/profile.ps1"}},
      {"/bin/ksh", AsdfManagedShell::posix, {"/h/.profile"}},
      {"/bin/sh", AsdfManagedShell::posix, {"/h/.profile"}},
      // Only the last segment counts.
      {"/opt/zsh-tools/bin/dash", AsdfManagedShell::posix, {"/h/.profile"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shell.value_or("<unset>"));
    // Keeps unset apart from empty: nullopt stays nullopt, while "" becomes a view of an empty
    // text. The view points into c.shell, which outlives the call.
    std::optional<std::string_view> shell;
    if (c.shell) shell = *c.shell;
    AsdfManagedShell kind = detectAsdfManagedShell(shell);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(asdfShellRcAbsolutePaths("/h", kind), c.files);
    // One trailing "/" of the home folder is dropped.
    EXPECT_EQ(asdfShellRcAbsolutePaths("/h/", kind), c.files);
  }
  // Lower-cases the name and cuts at a backslash too, but keeps the ".exe"; recognising
  // powershell.exe therefore has to deal with the suffix separately.
  EXPECT_EQ(shellBasename(std::string_view("C:\\Tools\\Bash.EXE")), "bash.exe");
  // Just one "/" is dropped before the separator is added: "/h//" becomes "/h/", then "/h/" + "/"
  // + ".zshrc" gives "/h//.zshrc".
  EXPECT_EQ(joinHome("/h//", ".zshrc"), "/h//.zshrc");
}

TEST(AsdfShellConfiguration, ShimsMarkers) {
  struct Case {
    const char* text;
    bool configured;
  };
  // The text is searched, not evaluated as shell code, so the same test serves bash, fish and
  // PowerShell syntax. Near misses matter as much as hits: "$ASDF_DIR/shims" differs from the
  // accepted "$ASDF_DATA_DIR/shims" by one part of the variable name.
  const Case cases[] = {
      {"# asdf shims (Orvanta)\n", true},
      {"export PATH=\"${ASDF_DATA_DIR:-$HOME/.asdf}/shims:$PATH\"", true},
      {"fish_add_path ~/.asdf/shims", true},
      {"export PATH=\"$ASDF_DATA_DIR/shims:$PATH\"", true},
      {"PATH=$HOME/.asdf/shims:$PATH", true},
      {"$env:PATH = \"${env:HOME}/.asdf/shims:$env:PATH\"", true},
      // A commented line counts too.
      {"# export PATH=$HOME/.asdf/shims:$PATH", true},
      // The bin folder alone, or shims of another tool, do not.
      {"export PATH=\"$HOME/.asdf/bin:$PATH\"", false},
      {"export PATH=\"$HOME/.rbenv/shims:$PATH\"", false},
      {"export PATH=\"$ASDF_DIR/shims:$PATH\"", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(asdfShimsPathIsConfigured(c.text), c.configured);
  }
}

TEST_F(AsdfTest, ShellPathTestReadsOnlyTheLoginShellsFiles) {
  struct Case {
    const char* name;
    std::optional<std::string> shell;
    std::string file;  // below HOME, holds the marker
    // The expected answer. The marker is always written somewhere, so false means that it lies in
    // a file the login shell's kind does not read.
    bool configured;
  };
  // The pairs with the same shell differ only in the file: zsh accepts the marker in .zshrc but
  // not in .bashrc, and ksh in .profile but not in .bashrc.
  const Case cases[] = {
      // Without SHELL: the passwd entry's shell, whose first file is given below.
      {"UnsetTakesThePasswdShell", std::nullopt, "", true},
      {"EmptyTakesThePasswdShell", "", "", true},
      {"ZshIgnoresBashrc", "/usr/bin/zsh", ".bashrc", false},
      {"ZshReadsZshrc", "/usr/bin/zsh", ".zshrc", true},
      {"FishReadsOnlyItsConfig", "/usr/bin/fish", ".config/fish/config.fish", true},
      {"FishIgnoresProfile", "/usr/bin/fish", ".profile", false},
      {"PwshReadsItsProfile", "/usr/bin/pwsh", ".config/powershell/profile.ps1", true},
      {"KshReadsProfile", "/bin/ksh", ".profile", true},
      {"KshIgnoresBashrc", "/bin/ksh", ".bashrc", false},
  };
  // Worked out from the account that runs the test, since its passwd shell differs between
  // machines. The empty home gives a path starting at "/", and relative_path() removes that root:
  // joining home with an absolute path would discard home and write outside the temporary folder.
  const std::string passwdShellFile = fs::path(asdfShellRcAbsolutePaths(
      "", detectAsdfManagedShell(platform::passwdLoginShell())).front()).relative_path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // HOME is emptied for each case, or the marker file of an earlier case could make a later one
    // pass.
    fs::remove_all(home);
    fs::create_directories(home);
    testsupport::writeFile(home / (c.file.empty() ? passwdShellFile : c.file),
                           "export PATH=\"$HOME/.asdf/shims:$PATH\"\n");
    // Erased first, so that a case without a shell really runs with SHELL unset and not with the
    // previous case's value.
    environment.erase("SHELL");
    if (c.shell) environment["SHELL"] = *c.shell;
    EXPECT_EQ(AsdfPeer::shellPathIsConfigured(makeService()), c.configured);
  }
}

TEST_F(AsdfTest, ShellPathTestSkipsAFileThatCannotBeRead) {
  environment["SHELL"] = "/bin/bash";
  // A folder with the name of a start-up file exists but cannot be read as text. bash's list has
  // this file first, so the marker in .bashrc is found only if the check carries on after the
  // failed read.
  fs::create_directories(home / ".bash_profile");  // exists, but no text to read
  testsupport::writeFile(home / ".bashrc", "# asdf shims (Orvanta)\n");
  EXPECT_TRUE(AsdfPeer::shellPathIsConfigured(makeService()));
  fs::remove(home / ".bashrc");
  // With the marker gone, the unreadable entry alone counts as not configured and raises no error.
  EXPECT_FALSE(AsdfPeer::shellPathIsConfigured(makeService()));
}

// The asdf status.

TEST_F(AsdfTest, AsdfStatusByVersionOutputAndShellConfiguration) {
  struct Case {
    const char* name;
    testsupport::StubBehaviour asdf;
    bool marker;
    std::string versionLabel;
  };
  // The label is the first line of the version output without its carriage return. Empty output or
  // a failing exit code gives the general label, even if a version was printed. A missing shims
  // marker outranks both: the last case prints a good version, yet its label reports the shell
  // path.
  const Case cases[] = {
      {"VersionLine", {.stdout = "v0.14.1 (revision 8a4ce2a)\r\nmore\r\n"}, true,
       "v0.14.1 (revision 8a4ce2a)"},
      {"NoOutput", {}, true, "Installiert"},
      {"ProbeFails", {.stdout = "v0.14.1\n", .exitCode = 1}, true, "Installiert"},
      {"NoShimsMarker", {.stdout = "v0.14.1\n"}, false, "Shell-PATH fehlt"},
  };
  // zsh has a single start-up file, so writing or removing .zshrc alone decides whether the marker
  // is present.
  environment["SHELL"] = "/usr/bin/zsh";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path asdf = stubs.add("asdf", c.asdf);
    // Clears the marker of the previous case; removing a file that does not exist is no error.
    fs::remove(home / ".zshrc");
    if (c.marker) testsupport::writeFile(home / ".zshrc", "# asdf shims (Orvanta)\n");
    DeveloperToolStatus status = AsdfPeer::inspectAsdf(makeService());
    EXPECT_EQ(status.name, "asdf");
    EXPECT_EQ(status.executable, "asdf");
    EXPECT_EQ(status.category, DeveloperToolCategory::system);
    // Holds in each case, also when the version probe fails: finding the executable decides this,
    // not what it prints.
    EXPECT_TRUE(status.installed);
    EXPECT_TRUE(status.required);
    EXPECT_TRUE(status.installEnabled);
    EXPECT_EQ(status.installHint, "Verwaltet Tool-Versionen pro Projekt");
    EXPECT_EQ(status.executablePath, asdf.string());
    EXPECT_EQ(status.versionLabel, c.versionLabel);
    // Only the missing shims path asks for attention; a failed version probe does not.
    EXPECT_EQ(status.needsAttention, !c.marker);
    if (c.marker) {
      EXPECT_EQ(status.installLabel, "asdf installieren");
      EXPECT_EQ(status.infoText, "Verwaltet Tool-Versionen pro Projekt");
    } else {
      EXPECT_EQ(status.installLabel, "Konfigurieren");
      EXPECT_EQ(status.infoText,
                "asdf ist installiert, aber der Shims-Pfad fehlt in der Standard-Shell (bash/zsh). "
                "Die Orvanta trägt die PATH-Zeile aus der asdf Getting-Started-Anleitung in die "
                "Shell-Konfiguration ein.");
    }
  }
}

TEST_F(AsdfTest, AsdfMissingStartsNoAsdfForItsPlugins) {
  // An asdf in a custom data folder's bin is no known location, so asdf counts as missing, though
  // the bash fallback would find it there.
  fs::path data = dir / "data";
  environment["ASDF_DATA_DIR"] = data.string();
  stubs.addAt(data / "bin/asdf", "asdf", {.stdout = "nodejs\n"});
  // A plugin folder on disk as well, so the "asdf fehlt" results below show that the disk is not
  // used as a substitute when asdf itself is missing.
  fs::create_directories(data / "plugins/nodejs");
  DeveloperWorkspaceService& s = makeService();

  DeveloperToolStatus asdf = AsdfPeer::inspectAsdf(s);
  EXPECT_FALSE(asdf.installed);
  EXPECT_EQ(asdf.versionLabel, "Nicht gefunden");
  EXPECT_EQ(asdf.installLabel, "asdf installieren");
  EXPECT_EQ(asdf.infoText, "Verwaltet Tool-Versionen pro Projekt");
  EXPECT_FALSE(asdf.executablePath);

  std::vector<DeveloperToolStatus> plugins = inspectPlugins(s);
  ASSERT_EQ(plugins.size(), 7u);
  for (size_t i = 0; i < plugins.size(); ++i) {
    const DeveloperToolStatus& p = plugins[i];
    SCOPED_TRACE(p.executable);
    EXPECT_EQ(p.name, kPluginEntries[i].name);
    EXPECT_EQ(p.executable, std::string("asdf-plugin-") + kPluginEntries[i].plugin);
    EXPECT_EQ(p.category, DeveloperToolCategory::asdfPlugin);
    EXPECT_FALSE(p.installed);
    EXPECT_EQ(p.versionLabel, "asdf fehlt");
    // A plugin cannot be installed without asdf, so its button stays disabled; with asdf present
    // it is enabled even for plugins already installed.
    EXPECT_FALSE(p.installEnabled);
    EXPECT_FALSE(p.executablePath);
    EXPECT_FALSE(p.needsAttention);
    EXPECT_EQ(p.infoText, std::string("Installiere zuerst asdf. Danach kann das ") +
                              kPluginEntries[i].name + "-Plugin eingerichtet werden.");
  }
  EXPECT_EQ(plugins[0].infoText,
            "Installiere zuerst asdf. Danach kann das Node.js Plugin-Plugin eingerichtet werden.");
  EXPECT_TRUE(stubs.calls("asdf").empty());

  // The same stub is reachable, through the fallback, so the empty log above means something.
  DeveloperToolStatus node = plugins[0];
  // The stub prints "nodejs" whatever it is asked, and that line is read back as a version. That
  // it runs at all also shows that the status carries its plugin name in the metadata although
  // asdf is missing.
  EXPECT_EQ(run(s.loadManagedToolVersions(node)), Strings{"nodejs"});
  // One call, not two: the direct step finds no asdf to start, so only the bash run reaches the
  // stub.
  EXPECT_EQ(stubs.calls("asdf").size(), 1u);
}

// The plugin statuses and the shared probe.

TEST_F(AsdfTest, OneProbePerCatalogueAndTheVersionLabelRule) {
  // Each answer is chosen by the joined arguments; the outer exit code 1 is for calls without an
  // answer. The plugin list mixes padded columns, a single space, a bare name and a line with
  // leading blanks and a tab, and each must still yield its name.
  fs::path asdf = stubs.add(
      "asdf", {.exitCode = 1,
               .answers = {
                   {"plugin list",
                    {"nodejs          https://github.com/asdf-vm/asdf-nodejs.git\n"
                     "java https://github.com/halcyon/asdf-java.git\n"
                     "hugo\n  ruby\t https://example.invalid/asdf-ruby\n"}},
                   {"list nodejs", {"  18.20.4\n *22.11.0\n"}},
                   {"list java", {""}},
                   {"list hugo", {"  0.139.0\n"}},
                   {"list ruby", {"3.3.6\n3.2.0\n*3.1.4\n"}},
               }});
  DeveloperWorkspaceService& s = makeService();
  std::vector<DeveloperToolStatus> statuses = inspectPlugins(s);
  // Seven entries, but a single "plugin list": the first one to need the probe starts it and the
  // others wait for the same result.
  EXPECT_EQ(asdfCalls({"plugin", "list"}), 1u);

  // The label follows the number of listed versions: 2 and 3 use the plural, 1 the singular, and
  // 0, as for java, says only that the plugin is installed.
  std::map<std::string, std::pair<bool, std::string>> expected = {
      {"nodejs", {true, "2 Versionen installiert"}}, {"flutter", {false, "Plugin fehlt"}},
      {"java", {true, "Plugin installiert"}},       {"hugo", {true, "1 Version installiert"}},
      {"python", {false, "Plugin fehlt"}},          {"php", {false, "Plugin fehlt"}},
      {"ruby", {true, "3 Versionen installiert"}},
  };
  ASSERT_EQ(statuses.size(), 7u);
  for (size_t i = 0; i < statuses.size(); ++i) {
    const DeveloperToolStatus& st = statuses[i];
    const std::string plugin = kPluginEntries[i].plugin;
    SCOPED_TRACE(plugin);
    EXPECT_EQ(st.installed, expected[plugin].first);
    EXPECT_EQ(st.versionLabel, expected[plugin].second);
    EXPECT_EQ(st.installLabel, std::string(kPluginEntries[i].name) + " installieren");
    EXPECT_EQ(st.installHint, kPluginEntries[i].hint);
    EXPECT_TRUE(st.installEnabled);
    EXPECT_FALSE(st.required);
    EXPECT_FALSE(st.needsAttention);
    // This is the path of asdf, which runs the plugin, so it is set for missing plugins too.
    EXPECT_EQ(st.executablePath, asdf.string());
    EXPECT_EQ(st.infoText, "Dieses asdf Plugin wird benötigt, um Tool-Versionen für " + plugin +
                               " zu installieren und zu verwalten.");
    DeveloperToolMetadata metadata;
    metadata["pluginName"] = plugin;
    metadata["manager"] = "asdf";
    EXPECT_EQ(st.metadata, metadata);
    // Versions are listed only for installed plugins.
    EXPECT_EQ(asdfCalls({"list", plugin}), st.installed ? 1u : 0u);
  }

  // A new catalogue probes again.
  inspectPlugins(s);
  // The count covers both catalogues: one probe from the first call of inspectPlugins and one from
  // this.
  EXPECT_EQ(asdfCalls({"plugin", "list"}), 2u);
}

TEST_F(AsdfTest, PluginsOnDiskWhenThePluginListFails) {
  // "plugin list" exits with 1 and so forces the look at the disk. Other calls succeed without
  // output, so a plugin found there has no versions.
  stubs.add("asdf", {.answers = {{"plugin list", {"", 1}}}});
  fs::path custom = dir / "asdf-data";
  fs::create_directories(custom / "plugins/nodejs");
  fs::create_directories(dir / "elsewhere/java");
  // A plugin may be a link to a folder elsewhere, so entries must not be limited to real folders.
  fs::create_directory_symlink(dir / "elsewhere/java", custom / "plugins/java");
  fs::create_symlink(dir / "gone", custom / "plugins/flutter");  // a dangling link counts
  // A plain file is not a plugin: README must not appear among the names.
  testsupport::writeFile(custom / "plugins/README", "not a plugin\n");
  // A plugin below HOME only. It must not show up while a custom data folder is set, since the two
  // places are alternatives and are never merged.
  fs::create_directories(home / ".asdf/plugins/ruby");

  struct Case {
    const char* name;
    std::optional<std::string> dataDir;
    Strings plugins;
  };
  const Case cases[] = {
      {"CustomDataFolder", custom.string(), {"flutter", "java", "nodejs"}},
      {"EmptyDataFolderMeansHome", "", {"ruby"}},
      {"UnsetMeansHome", std::nullopt, {"ruby"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed for the unset case, which would otherwise inherit the empty value of the case before
    // it.
    environment.erase("ASDF_DATA_DIR");
    if (c.dataDir) environment["ASDF_DATA_DIR"] = *c.dataDir;
    DeveloperWorkspaceService& s = makeService();
    AsdfPeer::Probe probe = AsdfPeer::probeAsdf(s);
    // Stays true although "plugin list" failed: the flag says that asdf was found, not that it
    // answered.
    EXPECT_TRUE(probe.hasAsdf);
    EXPECT_EQ(sorted(probe.plugins), c.plugins);
  }
  // The custom folder's plugins read as installed in the statuses.
  environment["ASDF_DATA_DIR"] = custom.string();
  std::vector<DeveloperToolStatus> statuses = inspectPlugins(makeService());
  EXPECT_EQ(statuses[0].versionLabel, "Plugin installiert");  // nodejs
  EXPECT_EQ(statuses[2].versionLabel, "Plugin installiert");  // java
  EXPECT_EQ(statuses[6].versionLabel, "Plugin fehlt");        // ruby lies under HOME only
}

// Parsers.

TEST(AsdfParsers, PluginLinesAndNames) {
  struct LineCase {
    const char* line;
    const char* name;
  };
  // The name is the first word of the line; blanks and tabs around it and the address after it are
  // dropped. A blank line gives an empty name.
  const LineCase lines[] = {
      {"nodejs https://github.com/asdf-vm/asdf-nodejs.git", "nodejs"},
      {"  java\t\thttps://github.com/halcyon/asdf-java.git  ", "java"},
      {"python", "python"},
      {"", ""},
      {" \t ", ""},
  };
  for (const LineCase& c : lines) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(AsdfPeer::parseAsdfPluginLine(c.line), c.name);
  }
  struct NamesCase {
    std::optional<std::string> output;
    Strings names;
  };
  // Names keep the order of their first appearance and repeats are dropped: ruby, nodejs, ruby
  // gives ruby, nodejs. Blank lines leave no empty name behind.
  const NamesCase outputs[] = {
      {std::nullopt, {}},
      {" \n\n ", {}},
      {"ruby url\n\nnodejs\nruby other-url\n", {"ruby", "nodejs"}},
  };
  for (const NamesCase& c : outputs) {
    SCOPED_TRACE(c.output.value_or("<none>"));
    EXPECT_EQ(AsdfPeer::parseAsdfPluginNames(c.output), c.names);
  }
}

TEST(AsdfParsers, PluginVersionLists) {
  struct Case {
    std::optional<std::string> output;
    Strings versions;
  };
  // A "*" is removed at either end of a line, so "1.0*" gives "1.0", and a line holding nothing
  // but a "*" gives no version.
  const Case cases[] = {
      {std::nullopt, {}},
      {"  \n", {}},
      // Printed order, the current one's "*" removed, no sorting and no de-duplication.
      {"  22.11.0\n *18.20.4\n\n  18.20.4\n", {"22.11.0", "18.20.4", "18.20.4"}},
      {"*\n * \n1.0*\n", {"1.0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output.value_or("<none>"));
    EXPECT_EQ(AsdfPeer::parseAsdfPluginVersions(c.output), c.versions);
  }
}

TEST(AsdfParsers, FvmList) {
  struct Case {
    std::optional<std::string> output;
    Strings versions;
  };
  // The dot that marks a version may stand before or after it and is removed. What remains must be
  // a version number and nothing else, so "stable", "2.10.5 (cached)" and the two heading lines
  // are dropped.
  const Case cases[] = {
      {std::nullopt, {}},
      {"\n \n", {}},
      {"Cache directory: /home/dev/fvm/versions\nDirectory Size: 2.1 GB\n\n"
       "3.24.5 \u25CF\n\u25CF 3.22.0\nstable\n3.19.6\n2.10.5 (cached)\n",
       {"3.24.5", "3.22.0", "3.19.6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output.value_or("<none>"));
    EXPECT_EQ(AsdfPeer::parseFvm(c.output), c.versions);
  }
}

TEST(AsdfParsers, HvmStatus) {
  struct Case {
    const char* name;
    std::optional<std::string> output;
    Strings versions;
  };
  // Reading starts only after the heading, and blank lines before the first version are skipped.
  // Once a version has been taken, a blank line ends the list, so v0.100.0 is left out. A repeated
  // heading is passed over like any other line that is no version. The leading "v" is kept here,
  // unlike in the nvm list.
  const Case cases[] = {
      {"None", std::nullopt, {}},
      {"NoHeading", "v0.139.0\nv0.138.0\n", {}},
      {"BlankLineEndsTheList",
       "The default version is v0.139.0.\n\nCached versions of the Hugo executable:\n\n"
       "  v0.139.0\nv0.138.0\n\nv0.100.0\nmore text\n",
       {"v0.139.0", "v0.138.0"}},
      {"CacheLineEndsTheList",
       "Cached versions of the Hugo executable:\nv0.139.0\nversion x\nCache directory: /c\nv0.1.0\n",
       {"v0.139.0"}},
      {"OnlyTheFirstHeadingCounts",
       "Cached versions of the Hugo executable:\n\n\nCached versions of the Hugo executable:\n"
       "v0.120.0\n",
       {"v0.120.0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AsdfPeer::parseHvm(c.output), c.versions);
  }
}

TEST(AsdfParsers, NvmList) {
  EXPECT_EQ(AsdfPeer::parseNvm(std::nullopt), Strings{});
  EXPECT_EQ(AsdfPeer::parseNvm(" \n"), Strings{});
  // Lines with an arrow give no version, which covers the first line and the aliases. From the
  // others "*", parentheses and the leading "v" are removed, and at least two number parts are
  // needed: "v21.1" gives "21.1", but "v8" gives nothing.
  EXPECT_EQ(AsdfPeer::parseNvm("->     v18.17.0\n"
                               "       v20.5.1 *\n"
                               "default -> 18 (-> v18.17.0)\n"
                               "iojs -> N/A (default)\n"
                               "(v16.0.0)\n"
                               "v21.1\n"
                               "14.21.3\n"
                               "v8\n"),
            (Strings{"20.5.1", "16.0.0", "21.1", "14.21.3"}));
}

TEST(AsdfParsers, NodeVersionNormalisation) {
  struct Case {
    const char* text;
    std::optional<std::string> version;
  };
  // Only the first line is looked at, and its first word that is a version number with at least
  // one dot wins: "node v22.11.0 (npm 10.9.0)" gives 22.11.0, not 10.9.0. "version 3" has no dot
  // and gives nothing. The word "unknown" does not rule out a version later in the line.
  const Case cases[] = {
      {"", std::nullopt},
      {"  \n ", std::nullopt},
      {"v18.17.0", "18.17.0"},
      {"  v20.5.1  \nv18.0.0", "20.5.1"},
      {"\nv18.0.0", std::nullopt},  // the first line is empty
      {"18.17", "18.17"},
      {"node v22.11.0 (npm 10.9.0)", "22.11.0"},
      {"No current version set", std::nullopt},
      {"Unknown", std::nullopt},
      {"unknown 18.0", "18.0"},
      {"version 3", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(AsdfPeer::normalizeNodeVersionString(c.text), c.version);
  }
}

// Running asdf.

TEST_F(AsdfTest, ProcessEnvironmentPutsAsdfsFoldersFirst) {
  const std::string h = home.string();
  const std::string r = root.string();
  // The part of PATH between the data folder's entries and the inherited value: first the folder
  // of the asdf in use, then the usual install places. System folders carry the fixture's root as
  // prefix and personal ones the temporary HOME. It ends with ":" so that the inherited PATH can
  // follow directly.
  const std::string tail = ":/x/asdf/bin:" + r + "/opt/homebrew/opt/asdf/libexec/bin:" + r +
                           "/usr/local/opt/asdf/libexec/bin:" + r +
                           "/home/linuxbrew/.linuxbrew/opt/asdf/libexec/bin:" + h +
                           "/.linuxbrew/opt/asdf/libexec/bin:" + r + "/home/linuxbrew/.linuxbrew/bin:" +
                           h + "/.linuxbrew/bin:" + r + "/opt/homebrew/bin:" + r + "/usr/local/bin:";
  struct Case {
    const char* name;
    std::optional<std::string> dataDir;
    std::optional<std::string> path;
    std::string data;
    std::string expectedPath;
  };
  // An empty ASDF_DATA_DIR counts as unset: the default below HOME is used for PATH and also
  // written back to the variable. Without an inherited PATH the result simply ends after the
  // closing ":".
  const Case cases[] = {
      {"Unset", std::nullopt, "/p1:/p2", h + "/.asdf",
       h + "/.asdf/shims:" + h + "/.asdf/bin" + tail + "/p1:/p2"},
      {"Custom", "/data", "/p1", "/data", "/data/shims:/data/bin" + tail + "/p1"},
      {"SetButEmpty", "", "/p1", h + "/.asdf",
       h + "/.asdf/shims:" + h + "/.asdf/bin" + tail + "/p1"},
      {"NoPath", "/data", std::nullopt, "/data", "/data/shims:/data/bin" + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the whole environment, so the case without a PATH truly has none. OTHER is there to
    // show that unrelated variables are passed through.
    environment = {{"HOME", h}, {"OTHER", "kept"}};
    if (c.dataDir) environment["ASDF_DATA_DIR"] = *c.dataDir;
    if (c.path) environment["PATH"] = *c.path;
    ProcessEnvironment env = AsdfPeer::asdfProcessEnvironment(makeService(), "/x/asdf/bin/asdf");
    EXPECT_EQ(env["PATH"], c.expectedPath);
    EXPECT_EQ(env["ASDF_DATA_DIR"], c.data);
    EXPECT_EQ(env["OTHER"], "kept");
    EXPECT_EQ(env["HOME"], h);
  }
}

TEST_F(AsdfTest, DirectRunGetsThatEnvironment) {
  // Set but empty on purpose: the stub then receives the default folder only if the service puts
  // in the value it worked out.
  environment["ASDF_DATA_DIR"] = "";
  environment["OTHER"] = "kept";
  fs::path asdf = stubs.add("asdf", {.stdout = "ok\n", .recordEnvironment = true});
  DeveloperWorkspaceService& s = makeService();
  // The closing line feed of the output is trimmed.
  EXPECT_EQ(AsdfPeer::runAsdfCommandDirect(s, {"current"}), "ok");
  auto calls = stubs.calls("asdf");
  ASSERT_EQ(calls.size(), 1u);
  // Built with the stub's real path, because the folder of the executable is itself part of the
  // expected PATH.
  ProcessEnvironment expected = AsdfPeer::asdfProcessEnvironment(s, asdf.string());
  EXPECT_EQ(calls[0].environment["PATH"], expected["PATH"]);
  EXPECT_EQ(calls[0].environment["ASDF_DATA_DIR"], home.string() + "/.asdf");
  EXPECT_EQ(calls[0].environment["OTHER"], "kept");
}

TEST_F(AsdfTest, FallbackThroughBashPassesArgumentsUnchanged) {
  // The first (direct) call fails; bash runs asdf again with the same arguments.
  const std::string tricky = "it's $HOME and `id` a  b";
  stubs.add("asdf", {.stdout = "3.1.4\n", .failFirstCalls = 1, .recordEnvironment = true});
  DeveloperWorkspaceService& s = makeService();
  EXPECT_EQ(AsdfPeer::runAsdfCommand(s, {"list", tricky}), "3.1.4");
  auto calls = stubs.calls("asdf");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv, (Strings{"list", tricky}));
  EXPECT_EQ(calls[1].argv, (Strings{"list", tricky}));
  // The second ran under the preamble: asdf's data folder and its bin and shims first on PATH.
  const std::string data = home.string() + "/.asdf";
  EXPECT_EQ(calls[1].environment["ASDF_DATA_DIR"], data);
  // rfind with position 0 can match only at the very start, so this is a prefix test. The order
  // differs from the direct run: here bin comes before shims, there shims before bin.
  EXPECT_EQ(calls[1].environment["PATH"].rfind(data + "/bin:" + data + "/shims:/usr/local/bin:/usr/bin:", 0),
            0u)
      << calls[1].environment["PATH"];
}

TEST_F(AsdfTest, FailingAsdfIsTriedTwiceAndYieldsNothing) {
  stubs.add("asdf", {.stdout = "partial\n", .exitCode = 2});
  DeveloperWorkspaceService& s = makeService();
  // Output of a failed run is dropped, so "partial" never reaches the caller.
  EXPECT_EQ(AsdfPeer::runAsdfCommand(s, {"list", "nodejs"}), std::nullopt);
  // One direct run and one through bash. Checked before the next line, which runs the same command
  // again and would raise the count.
  EXPECT_EQ(asdfCalls({"list", "nodejs"}), 2u);
  // At this level the failure turns into an empty list, so callers need not tell it apart from a
  // plugin without versions.
  EXPECT_EQ(run(s.loadAsdfPluginVersions("nodejs")), Strings{});
}

TEST_F(AsdfTest, HangingAsdfIsBoundedAndKilled) {
  stubs.add("asdf", {.sleep = 60s});
  // The only source of a plugin name in this test, as the stub never answers before it is stopped.
  fs::create_directories(home / ".asdf/plugins/nodejs");
  DeveloperWorkspaceOptions o = options();
  o.probeTimeout = 1500ms;
  DeveloperWorkspaceService& s = makeService(std::move(o));
  auto started = std::chrono::steady_clock::now();
  // Both runs (direct and through bash) end at the time-out; the plugins then come from disk.
  AsdfPeer::Probe probe = AsdfPeer::probeAsdf(s);
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(probe.hasAsdf);
  EXPECT_EQ(probe.plugins, Strings{"nodejs"});
  EXPECT_LT(elapsed, 10s);
  // Each of the two runs has its own time-out, so together they take at least 2 * 1500 ms = 3 s.
  // The upper limit of 10 s is well below the stub's sleep of 60 s, so waiting for its natural end
  // would fail the test.
  EXPECT_GE(elapsed, 2 * 1500ms);
  // Covers the stub started by bash too: stopping only the shell would leave its child sleeping.
  EXPECT_TRUE(noStubAlive("asdf"));
}

TEST(AsdfPreamble, RunsInBashAndEndsWithAnEmptyLine) {
  const std::string preamble = asdfPreamble();
  // The brew line and the lock function are separated by one empty line; the text ends with the
  // closing brace and two line feeds.
  EXPECT_NE(preamble.find("shellenv 2>/dev/null)\"\n\n_orv_with_asdf_install_lock() {\n"),
            std::string::npos);
  // Must stop the test here: for a shorter text, size() - 3 would wrap round to a huge position
  // and substr would throw.
  ASSERT_GE(preamble.size(), 3u);
  EXPECT_EQ(preamble.substr(preamble.size() - 3), "}\n\n");

  testsupport::TempDir dir;
  // The single quotes keep the outer bash from expanding the variables, so the inner one prints
  // what it inherited. That shows both that the preamble exports its values and that the lock
  // function runs the command it is given.
  platform::process::Command command = platform::process::Command::bash(
      preamble + "\n_orv_with_asdf_install_lock /bin/bash -c 'printf \"%s|%s\" \"$ASDF_DATA_DIR\" \"$PATH\"'\n");
  // A fixed environment, so the settings of the machine cannot decide the result. The cache folder
  // is moved into the temporary folder because the lock function creates its own folder there.
  command.environment = {{"HOME", dir.path().string()},
                         {"ASDF_DATA_DIR", std::nullopt},
                         {"XDG_CACHE_HOME", (dir / "cache").string()},
                         {"PATH", "/usr/bin:/bin"}};
  platform::process::RunResult result = platform::runUntilComplete(platform::process::run(command));
  ASSERT_TRUE(result.status.success()) << result.stderrText();
  const std::string data = dir.path().string() + "/.asdf";
  // A prefix test again: the data folder, the "|" and the start of PATH are fixed, while the rest
  // of PATH is left open.
  EXPECT_EQ(result.stdoutText().rfind(data + "|" + data + "/bin:" + data + "/shims:/usr/local/bin:/usr/bin:", 0),
            0u)
      << result.stdoutText();
  EXPECT_TRUE(fs::is_directory(dir / "cache/orvanta"));
}

// Managed tool versions.

TEST_F(AsdfTest, ManagedToolVersionsByManager) {
  stubs.add("asdf", {.answers = {{"list java", {"21.0.5\n*17.0.13\n"}}}});
  stubs.add("fvm", {.stdout = "Cache directory: /c\n3.24.5 \u25CF\n"});
  stubs.add("hvm", {.stdout = "Cached versions of the Hugo executable:\nv0.139.0\n"});
  stubs.add("nvm", {.stdout = "v20.5.1 *\n"});
  using Metadata = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    Metadata metadata;
    Strings versions;
  };
  // Only gives the nested braces in the table the type Metadata; the entries come back unchanged.
  auto meta = [](Metadata entries) { return entries; };
  // The manager decides first: with fvm, the plugin name java is ignored. A missing or
  // unrecognised manager is treated as asdf, which then needs a plugin name that is not empty and
  // otherwise yields no versions.
  const Case cases[] = {
      {"AsdfPlugin", meta({{"pluginName", "java"}, {"manager", "asdf"}}), {"21.0.5", "17.0.13"}},
      {"NoManagerMeansAsdf", meta({{"pluginName", "java"}}), {"21.0.5", "17.0.13"}},
      {"OtherManagerMeansAsdf", meta({{"manager", "sdkman"}, {"pluginName", "java"}}),
       {"21.0.5", "17.0.13"}},
      {"NoPluginName", meta({{"manager", "asdf"}}), {}},
      {"EmptyPluginName", meta({{"pluginName", ""}}), {}},
      {"Fvm", meta({{"manager", "fvm"}, {"pluginName", "java"}}), {"3.24.5"}},
      {"Hvm", meta({{"manager", "hvm"}}), {"v0.139.0"}},
      {"Nvm", meta({{"manager", "nvm"}}), {"20.5.1"}},
  };
  DeveloperWorkspaceService& s = makeService();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeveloperToolStatus status;
    for (const auto& [key, value] : c.metadata) status.metadata[key] = value;
    EXPECT_EQ(run(s.loadManagedToolVersions(status)), c.versions);
  }
  // Each manager has its own listing command; hvm uses "status" where the other two use "list".
  // at(0) throws if the stub was never called.
  EXPECT_EQ(stubs.calls("fvm").at(0).argv, Strings{"list"});
  EXPECT_EQ(stubs.calls("hvm").at(0).argv, Strings{"status"});
  EXPECT_EQ(stubs.calls("nvm").at(0).argv, Strings{"list"});
  // No asdf run for a status without a plugin name.
  EXPECT_EQ(asdfCalls({"list", ""}), 0u);
  // Rules out the other form as well, a bare "list" with the empty name left off.
  EXPECT_EQ(asdfCalls({"list"}), 0u);
}

}  // namespace
}  // namespace testing_support
}  // namespace orvanta
