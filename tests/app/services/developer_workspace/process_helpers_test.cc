// Executable lookup, probes, output decoding and the path helpers, against stub commands in a
// temporary HOME, on a fixture PATH and under the root prefix.

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "app/services/developer_workspace/macos_tool_path_candidates.h"
#include "tests/app/services/developer_workspace/developer_workspace_fixture.h"
#include "tests/support/scoped_env.h"

namespace orvanta::testing_support {
namespace {

using namespace std::chrono_literals;

class ProcessHelpersTest : public DeveloperWorkspaceFixture {};

struct LookupCase {
  const char* name;
  std::string tool;
  // Prepares the files and the environment; returns the expected path ("" for none).
  std::function<std::string(ProcessHelpersTest&)> setUp;
};

std::string onPath(ProcessHelpersTest& t, const std::string& name) {
  return t.stubs.add(name).string();
}

const LookupCase kLookupCases[] = {
    {"KnownLocationBeatsPath", "code",
     [](ProcessHelpersTest& t) {
       onPath(t, "code");
       return t.fixedStub("/usr/local/bin/code", "code").string();
     }},
    {"HomeLocationFirst", "orv",
     [](ProcessHelpersTest& t) {
       t.fixedStub("/usr/bin/orv", "orv");
       return t.stubs.addAt(t.home / ".local/bin/orv", "orv").string();
     }},
    {"PathWhenNoKnownLocation", "claude", [](ProcessHelpersTest& t) { return onPath(t, "claude"); }},
    {"AntigravityIdeOnPath", "antigravity",
     [](ProcessHelpersTest& t) { return onPath(t, "antigravity-ide"); }},
    {"BareAntigravityIdeBeforeBareAntigravity", "antigravity",
     [](ProcessHelpersTest& t) {
       onPath(t, "antigravity");
       return onPath(t, "antigravity-ide");
     }},
    {"KnownAntigravityBeatsBareIde", "antigravity",
     [](ProcessHelpersTest& t) {
       onPath(t, "antigravity-ide");
       return t.fixedStub("/usr/bin/antigravity", "antigravity").string();
     }},
    {"GopathTrimmed", "orv",
     [](ProcessHelpersTest& t) {
       t.environment["GOPATH"] = "  " + (t.dir / "go").string() + " ";
       return t.stubs.addAt(t.dir / "go/bin/orv", "orv").string();
     }},
    {"BlankGopathIgnored", "orv",
     [](ProcessHelpersTest& t) {
       t.environment["GOPATH"] = "   ";
       return onPath(t, "orv");
     }},
    {"FolderIsNoExecutable", "codex",
     [](ProcessHelpersTest& t) {
       fs::create_directories(t.root / "usr/bin/codex");
       fs::create_directories(t.bin / "codex");
       return std::string();
     }},
    {"FolderOnPathSkippedForALaterEntry", "codex",
     [](ProcessHelpersTest& t) {
       fs::create_directories(t.bin / "codex");
       testsupport::StubCommands later(t.dir / "later", t.dir / "calls");
       t.environment["PATH"] = t.bin.string() + ":" + (t.dir / "later").string();
       return later.add("codex").string();
     }},
    {"NonExecutableLeftoverDoesNotCount", "codex",
     [](ProcessHelpersTest& t) {
       testsupport::writeFile(t.root / "usr/bin/codex", "#!/bin/sh\n");
       fs::permissions(t.root / "usr/bin/codex", fs::perms(0644));
       return onPath(t, "codex");
     }},
    {"DanglingLinkOnPath", "cursor",
     [](ProcessHelpersTest& t) {
       fs::create_symlink(t.dir / "gone/cursor", t.bin / "cursor");
       return std::string();
     }},
    {"LinkToAnExecutableCounts", "cursor",
     [](ProcessHelpersTest& t) {
       fs::path target = t.stubs.addAt(t.dir / "opt/cursor/cursor", "cursor");
       fs::create_symlink(target, t.bin / "cursor");
       return (t.bin / "cursor").string();
     }},
    {"NothingAnywhere", "idea", [](ProcessHelpersTest&) { return std::string(); }},
    {"IdeaFromSnap", "idea",
     [](ProcessHelpersTest& t) {
       return t.fixedStub("/snap/bin/intellij-idea-ultimate", "idea").string();
     }},
    {"PathUnsetUsesTheSystemPathUnderNoPrefix", "codex",
     [](ProcessHelpersTest& t) {
       onPath(t, "codex");
       t.environment.erase("PATH");
       return std::string();
     }},
};

TEST_F(ProcessHelpersTest, LookupTable) {
  for (const LookupCase& c : kLookupCases) {
    SCOPED_TRACE(c.name);
    // A fresh tree for each row.
    fs::remove_all(bin);
    fs::remove_all(root);
    fs::remove_all(home);
    fs::remove_all(dir / "go");
    fs::remove_all(dir / "later");
    fs::remove_all(dir / "opt");
    fs::create_directories(bin);
    fs::create_directories(root);
    fs::create_directories(home);
    environment = {{"HOME", home.string()}, {"PATH", bin.string()}};
    std::string expected = c.setUp(*this);
    DeveloperWorkspaceService& s = makeService();
    std::optional<std::string> found = Peer::resolveExecutable(s, c.tool);
    EXPECT_EQ(found.value_or("<none>"), expected.empty() ? "<none>" : expected);
    EXPECT_EQ(Peer::commandExists(s, c.tool), found.has_value());
  }
}

TEST_F(ProcessHelpersTest, WithoutHomeNothingIsLookedUpUnderTheWorkingFolder) {
  // HOME unset, and HOME not absolute: both fall back to the user's passwd entry, never ".".
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("relative")}) {
    environment = {{"PATH", bin.string()}};
    if (value) environment["HOME"] = *value;
    stubs.addAt(dir / "cwd/.local/bin/orv", "orv");
    stubs.addAt(dir / "cwd/relative/.local/bin/orv", "orv");
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir((dir / "cwd").c_str()), 0);
    DeveloperWorkspaceService& s = makeService();
    std::optional<std::string> found = Peer::resolveExecutable(s, "orv");
    std::vector<std::string> candidates = Peer::knownExecutableCandidates(s, "orv");
    ASSERT_EQ(chdir(saved), 0);
    EXPECT_FALSE(found.has_value()) << *found;
    ASSERT_TRUE(Peer::homeDirectory(s).has_value());
    EXPECT_EQ(Peer::homeDirectory(s)->front(), '/');
    for (const auto& candidate : candidates) EXPECT_EQ(candidate.front(), '/') << candidate;
  }
}

TEST_F(ProcessHelpersTest, CandidatesInTheirOrder) {
  const std::string r = root.string();
  const std::string h = home.string();
  environment["GOPATH"] = "/gopath";
  DeveloperWorkspaceService& s = makeService();
  EXPECT_EQ(Peer::unixBrewBinDirectories(s),
            (std::vector<std::string>{r + "/home/linuxbrew/.linuxbrew/bin", h + "/.linuxbrew/bin",
                                      r + "/opt/homebrew/bin", r + "/usr/local/bin"}));
  EXPECT_EQ(Peer::knownExecutableCandidates(s, "git"),
            (std::vector<std::string>{r + "/home/linuxbrew/.linuxbrew/bin/git",
                                      h + "/.linuxbrew/bin/git", r + "/opt/homebrew/bin/git",
                                      r + "/usr/local/bin/git", r + "/usr/bin/git", r + "/bin/git",
                                      h + "/.asdf/shims/git"}));
  std::vector<std::string> orv = Peer::knownExecutableCandidates(s, "orv");
  ASSERT_GE(orv.size(), 3u);
  EXPECT_EQ((std::vector<std::string>(orv.begin(), orv.begin() + 3)),
            (std::vector<std::string>{h + "/.local/bin/orv", h + "/go/bin/orv", "/gopath/bin/orv"}));
  std::vector<std::string> codeServer = Peer::knownExecutableCandidates(s, "code-server");
  EXPECT_EQ(codeServer[4], h + "/.local/bin/code-server");
  EXPECT_EQ(codeServer[5], r + "/usr/bin/code-server");
  std::vector<std::string> idea = Peer::knownExecutableCandidates(s, "idea");
  EXPECT_EQ(idea[idea.size() - 2], r + "/snap/bin/intellij-idea-ultimate");
  EXPECT_EQ(idea.back(), r + "/var/lib/snapd/snap/bin/intellij-idea-ultimate");
}

TEST_F(ProcessHelpersTest, IdeaBundlesWithoutDuplicatesInInsertionOrder) {
  const std::string r = root.string();
  const std::string h = home.string();
  fs::create_directories(root / "Applications/IntelliJ IDEA.app");
  fs::create_directories(root / "Applications/intellij idea 2025.1.APP");
  fs::create_directories(root / "Applications/Xcode.app");
  testsupport::writeFile(root / "Applications/IntelliJ IDEA Beta.app", "a file, not a bundle");
  std::vector<std::string> candidates = macosJetBrainsIdeaCandidates(h, r);
  const std::string tail = "/Contents/MacOS/idea";
  EXPECT_EQ(candidates,
            (std::vector<std::string>{
                r + "/Applications/IntelliJ IDEA.app" + tail,
                r + "/Applications/IntelliJ IDEA Ultimate.app" + tail,
                r + "/Applications/IntelliJ IDEA CE.app" + tail,
                r + "/Applications/IntelliJ IDEA Community Edition.app" + tail,
                r + "/Applications/intellij idea 2025.1.APP" + tail,
                h + "/Applications/IntelliJ IDEA.app" + tail,
                h + "/Applications/IntelliJ IDEA Ultimate.app" + tail,
                h + "/Applications/IntelliJ IDEA CE.app" + tail,
                h + "/Applications/IntelliJ IDEA Community Edition.app" + tail,
                h + "/Library/Application Support/JetBrains/Toolbox/scripts/idea",
            }));
}

TEST_F(ProcessHelpersTest, PresenceByToolId) {
  stubs.add("google-chrome");
  stubs.add("claude-desktop");
  stubs.add("code");
  DeveloperWorkspaceService& s = makeService();
  EXPECT_TRUE(Peer::toolIsInstalled(s, "chrome"));
  EXPECT_TRUE(Peer::toolIsInstalled(s, "code"));
  EXPECT_FALSE(Peer::toolIsInstalled(s, "claude-desktop"));
  EXPECT_FALSE(Peer::toolIsInstalled(s, "codex-desktop"));
  EXPECT_FALSE(Peer::toolIsInstalled(s, "cursor"));
}

TEST_F(ProcessHelpersTest, ProbeYieldsTheDecodedOutputOfASuccessfulRunOnly) {
  stubs.add("docker", {.stdout = "Docker version 27.1.1\r\n"});
  stubs.add("codex", {.stdout = "codex 0.9\n", .exitCode = 1});
  stubs.add("claude", {.stdout = "", .stderr = "nur Fehler\n"});
  DeveloperWorkspaceService& s = makeService();
  EXPECT_EQ(Peer::runCommand(s, "docker", {"--version"}), "Docker version 27.1.1");
  ASSERT_EQ(stubs.calls("docker").size(), 1u);
  EXPECT_EQ(stubs.calls("docker")[0].argv, std::vector<std::string>{"--version"});
  EXPECT_EQ(Peer::runCommand(s, "codex", {"--version"}), std::nullopt);
  EXPECT_EQ(Peer::runCommand(s, "claude", {}), "");
  // Unknown: nothing starts.
  EXPECT_EQ(Peer::runCommand(s, "cursor", {"--version"}), std::nullopt);
  // By path.
  EXPECT_EQ(Peer::runCommand(s, (bin / "docker").string(), {"version"}), "Docker version 27.1.1");
}

TEST_F(ProcessHelpersTest, ProbeChildGetsTheServiceEnvironmentOnly) {
  testsupport::ScopedEnv outside("ORVANTA_TEST_OUTSIDE", "aus dem Prozess");
  environment["ORVANTA_TEST_INSIDE"] = "vom Dienst";
  testsupport::writeFile(bin / "asdf",
                         "#!/bin/bash\nprintf '%s|%s|%s' \"$HOME\" \"${ORVANTA_TEST_INSIDE-}\" "
                         "\"${ORVANTA_TEST_OUTSIDE-unset}\"\n");
  fs::permissions(bin / "asdf", fs::perms(0755));
  DeveloperWorkspaceService& s = makeService();
  EXPECT_EQ(Peer::runCommand(s, "asdf", {}), home.string() + "|vom Dienst|unset");
}

TEST_F(ProcessHelpersTest, ProbePastItsTimeOutIsKilledAndReaped) {
  stubs.add("code-server", {.sleep = 30s});
  DeveloperWorkspaceOptions o = options();
  // Long enough for the stub to record its pid on a loaded machine, far short of its sleep.
  o.probeTimeout = 3s;
  DeveloperWorkspaceService& s = makeService(std::move(o));
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Peer::runCommand(s, "code-server", {"--version"}), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  auto calls = stubs.calls("code-server");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(testsupport::processAlive(calls[0].pid));
}

TEST(ProcessOutputDecoding, Table) {
  EXPECT_EQ(Peer::decodeProcessOutput(std::optional<std::string>()), "");
  EXPECT_EQ(Peer::decodeProcessOutput(std::optional<std::string>("  git version 2.43\r\n")),
            "git version 2.43");
  EXPECT_EQ(Peer::decodeProcessOutput(std::optional<std::string>("a\r\nb\r\n\r\n")), "a\nb");
  EXPECT_EQ(Peer::decodeProcessOutputRaw(std::optional<std::string>("\r\r x\r")), "x");
  EXPECT_EQ(Peer::decodeProcessOutput(std::vector<unsigned char>{'G', 0xC3, 0xBC, '\r', '\n'}),
            "G\xC3\xBC");
  // Not UTF-8: every byte one Latin-1 character.
  EXPECT_EQ(Peer::decodeProcessOutput(std::vector<unsigned char>{'G', 0xE4, ' ', 0xFF, '\n'}),
            "G\xC3\xA4 \xC3\xBF");
  EXPECT_EQ(Peer::decodeOutputBytes("\xE4"), "\xC3\xA4");
  EXPECT_EQ(Peer::decodeOutputBytes(""), "");
}

TEST(ProcessPathHelpers, Table) {
  EXPECT_EQ(Peer::joinAll({"/home/ada", "Documents", "orvanta"}), "/home/ada/Documents/orvanta");
  EXPECT_EQ(Peer::joinAll({"a/", "b"}), "a//b");
  EXPECT_EQ(Peer::joinAll({}), "");

  EXPECT_EQ(Peer::basename("C:\\Tools\\Git\\git.exe"), "git.exe");
  EXPECT_EQ(Peer::basename("/a/b/"), "");
  EXPECT_EQ(Peer::basename("name"), "name");

  EXPECT_EQ(Peer::relativePath("/a/b", "/a/b/c/d"), "c/d");
  EXPECT_EQ(Peer::relativePath("/a/b", "/a/bc"), "bc");
  EXPECT_EQ(Peer::relativePath("/a/b/", "/a/b/c"), "c");
  EXPECT_EQ(Peer::relativePath("C:\\w", "C:\\w\\x\\y"), "x/y");
  EXPECT_EQ(Peer::relativePath("/a/b", "/x/y"), "y");
  EXPECT_EQ(Peer::relativePath("C:/w", "C:\\w\\x"), "x");
  EXPECT_EQ(Peer::relativePath("/a/b", "/a/b"), "b");
  EXPECT_EQ(Peer::relativePath("", "/x/y"), "x/y");
  EXPECT_EQ(Peer::relativePath("/a/b", "/a/c/d"), "d");

  EXPECT_EQ(Peer::normalizeExecutablePath(" /usr/bin/git\r\n"), "/usr/bin/git");
  EXPECT_EQ(Peer::normalizeExecutablePath("/usr/b\nin/git"), "/usr/bin/git");
  EXPECT_EQ(Peer::parseExecutableLookupOutput(std::optional<std::string>("\r\n/a\r\n\r\n /b \n")),
            (std::vector<std::string>{"/a", "/b"}));
  EXPECT_TRUE(Peer::parseExecutableLookupOutput(std::nullopt).empty());
  EXPECT_TRUE(Peer::parseExecutableLookupOutput(std::optional<std::string>("  \r\n")).empty());

  EXPECT_EQ(Peer::pickPreferredGitExecutable({}), std::nullopt);
  EXPECT_EQ(Peer::pickPreferredGitExecutable({"C:\\Program Files\\Git\\mingw64\\bin\\git.exe",
                                              "C:/Program Files/Git/CMD/git.exe"}),
            "C:/Program Files/Git/CMD/git.exe");
  EXPECT_EQ(Peer::pickPreferredGitExecutable({"/x/MINGW64/git", "/usr/bin/git"}), "/usr/bin/git");
  EXPECT_EQ(Peer::pickPreferredGitExecutable({"/x/mingw64/git"}), "/x/mingw64/git");
}

}  // namespace
}  // namespace orvanta::testing_support
