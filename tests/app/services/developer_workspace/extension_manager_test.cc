// The extension manager against the stub editors (in the candidate folders under the root
// prefix, on the fixture PATH, behind a login profile) and the sandbox's release host.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "platform/util/sha256.h"
#include "app/core/di.h"
#include "app/services/remote_development/code_server_controller_service.h"
#include "tests/app/services/developer_workspace/extension_fixture.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/shell_syntax.h"
#include "tests/support/stub_commands.h"

namespace orvanta::testing_support {
namespace {

using namespace std::chrono_literals;
using Manager = OrvantaExtensionServiceTestPeer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Adds what the tests below compare against: the address and digest of a sandbox package, and
// whether a stub was asked to install.
class ExtensionManagerTest : public ExtensionFixture {
 public:
  // The package the sandbox serves for `version`, and its address.
  std::string packageUrl(const std::string& version) {
    return sandbox.baseUrl() + sandbox::ReleaseHost::vscodeExtensionPackagePath(version);
  }
  std::string packageDigest(const std::string& version) {
    return platform::sha256Hex(sandbox::ReleaseHost::vscodeExtensionPackage(version));
  }
  // Looks at the first argument only, so a code-server call that starts with --extensions-dir does
  // not count. True means the install was attempted, not that it succeeded.
  bool installed(const std::string& editor) {
    for (const auto& call : editors.calls(editor)) {
      if (!call.empty() && call[0] == "--install-extension") return true;
    }
    return false;
  }
};

// --- Listing lines ------------------------------------------------------------------------------

struct ListingCase {
  const char* listing;
  // nullopt means that no line names the extension; an empty string means that the line is there
  // with nothing after the "@".
  std::optional<std::string> version;
  bool listed;  // the plain listing's line test
};

TEST(ExtensionListing, VersionAndPlainLines) {
  const ListingCase cases[] = {
      {"Quendel.Orvanta@1.4.2\n", "1.4.2", false},
      {"ms-python.python@2024.1.0\r\n  quendel.orvanta@0.9.10  \r\n", "0.9.10", false},
      // Another extension whose id begins with the product's id and a hyphen.
      {"quendel.orvanta-tools@9.9.9\n", std::nullopt, false},
      {"garbage\n\n@1.0\nquendel@1.0\n", std::nullopt, false},
      {"quendel.orvanta@\n", "", false},
      {"QUENDEL.ORVANTA\nquendel.orvanta-tools\n", std::nullopt, true},
      {"", std::nullopt, false},
  };
  for (const ListingCase& c : cases) {
    SCOPED_TRACE(c.listing);
    EXPECT_EQ(Manager::parseInstalledExtensionVersion(c.listing), c.version);
    EXPECT_EQ(Manager::listsExtension(c.listing), c.listed);
  }
  // The last path component decides, in any case and after either kind of slash. "my-code-server2"
  // contains the name but is not equal to it.
  EXPECT_TRUE(Manager::isCodeServerCli("/usr/bin/code-server"));
  EXPECT_TRUE(Manager::isCodeServerCli("C:\\Tools\\Code-Server"));
  EXPECT_TRUE(Manager::isCodeServerCli("code-server"));
  EXPECT_FALSE(Manager::isCodeServerCli("/usr/bin/my-code-server2"));
}

// --- Finding the tools -------------------------------------------------------------------------

struct LookupCase {
  const char* name;
  std::string editor;
  // Prepares the stubs; returns the expected path ("" for none).
  std::function<std::string(ExtensionManagerTest&)> setUp;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of the raw bytes of the struct.
void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

std::string inFolder(ExtensionManagerTest& t, const std::string& name, const fs::path& folder) {
  return t.editors.place(name, folder).string();
}

// The precedence cases put a second copy in a place that ranks lower and return the path that must
// win. Together they pin this order: Homebrew folders, usr/local/bin, usr/bin, the home's
// .local/bin, then PATH. A login shell is needed only where none of these has the tool.
const LookupCase kLookupCases[] = {
    {"GlobalLinuxbrew", "code",
     [](ExtensionManagerTest& t) {
       // This copy is the one to be passed over; its returned path is dropped on purpose.
       inFolder(t, "code", t.root / "usr/bin");
       return inFolder(t, "code", t.root / "home/linuxbrew/.linuxbrew/bin");
     }},
    {"HomeLinuxbrew", "cursor",
     [](ExtensionManagerTest& t) {
       inFolder(t, "cursor", t.root / "opt/homebrew/bin");
       return inFolder(t, "cursor", t.home / ".linuxbrew/bin");
     }},
    {"OptHomebrew", "code",
     [](ExtensionManagerTest& t) {
       inFolder(t, "code", t.root / "usr/local/bin");
       return inFolder(t, "code", t.root / "opt/homebrew/bin");
     }},
    {"UsrLocalBeforeUsrBinAndPath", "code",
     [](ExtensionManagerTest& t) {
       inFolder(t, "code", t.root / "usr/bin");
       t.onPath("code");
       return inFolder(t, "code", t.root / "usr/local/bin");
     }},
    {"UsrBinBeforeHomeLocal", "code-server",
     [](ExtensionManagerTest& t) {
       inFolder(t, "code-server", t.home / ".local/bin");
       return inFolder(t, "code-server", t.root / "usr/bin");
     }},
    {"HomeLocalBin", "code-server",
     [](ExtensionManagerTest& t) { return inFolder(t, "code-server", t.home / ".local/bin"); }},
    {"AntigravityIdeOnly", "antigravity",
     [](ExtensionManagerTest& t) { return inFolder(t, "antigravity-ide", t.root / "usr/bin"); }},
    {"AntigravityOnPathBeforeIdeCandidate", "antigravity",
     [](ExtensionManagerTest& t) {
       // The second name sits in a candidate folder and the first only on PATH. The first must
       // win, so a name is tried in the folders and on PATH before the next name gets its turn.
       inFolder(t, "antigravity-ide", t.root / "usr/bin");
       return t.onPath("antigravity");
     }},
    {"PathOnly", "cursor", [](ExtensionManagerTest& t) { return t.onPath("cursor"); }},
    {"LoginProfileOnly", "cursor",
     [](ExtensionManagerTest& t) {
       // The folder is on no PATH but the one the profile sets, so only a shell that reads the
       // profile can find the stub. `$PATH` is written literally for that shell to expand.
       fs::path folder = t.dir / "profile-bin";
       testsupport::writeFile(t.home / ".profile",
                              "PATH=\"" + folder.string() + ":$PATH\"\nexport PATH\n");
       return inFolder(t, "cursor", folder);
     }},
    {"DanglingCandidateThenPath", "code",
     [](ExtensionManagerTest& t) {
       // create_symlink does not make parent folders. The link's target is never created, so the
       // entry exists while the tool behind it does not, and the lookup has to go on.
       fs::create_directories(t.root / "usr/bin");
       fs::create_symlink(t.dir / "gone", t.root / "usr/bin/code");
       return t.onPath("code");
     }},
    {"NonExecutableCandidateThenPath", "code",
     [](ExtensionManagerTest& t) {
       // Written as a plain file instead of being placed as a stub: a matching name in a candidate
       // folder is not enough to be chosen.
       testsupport::writeFile(t.root / "usr/local/bin/code", "#!/bin/sh\n");
       return t.onPath("code");
     }},
    {"NowhereAtAll", "code", [](ExtensionManagerTest&) { return std::string(); }},
};

class ExtensionLookupTest : public ExtensionManagerTest,
                            public ::testing::WithParamInterface<LookupCase> {};

TEST_P(ExtensionLookupTest, FindsTheTool) {
  // The stubs are placed before the manager is built and asked, so the lookup meets the finished
  // layout.
  std::string expected = GetParam().setUp(*this);
  auto service = manager();
  std::optional<std::string> found = Manager::resolveEditorCli(*service, GetParam().editor);
  // value_or("") lets a lookup without a result match the empty path that "NowhereAtAll" returns.
  EXPECT_EQ(found.value_or(""), expected);
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ExtensionLookupTest, ::testing::ValuesIn(kLookupCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The login shell is /bin/sh (dash on Debian and Ubuntu): every lookup text must be POSIX.
TEST(ExtensionLookup, TheLoginShellsTextIsValidForDash) {
  for (const std::string& editor : OrvantaExtensionService::defaultEditorIds()) {
    // An editor can have several lookup names, as antigravity and antigravity-ide show, and each
    // yields a shell text of its own.
    for (const std::string& name : Manager::editorLookupNames(editor)) {
      std::vector<std::string> command = Manager::loginShellLookupCommand(name);
      // An assertion that ends the test, since command[2] is read below and would be out of range
      // in a shorter command.
      ASSERT_EQ(command.size(), 3u);
      EXPECT_EQ(command[0], "/bin/sh");
      // A syntax error is recorded without leaving the loop, so one run reports the faulty texts
      // of the remaining names too.
      if (std::optional<std::string> error = testsupport::shellSyntaxError("dash", command[2])) {
        ADD_FAILURE() << *error;
      }
    }
  }
}

// HOME is set but empty. Joined naively it would turn the home's folders into paths at the file
// system's root, such as "/.local/bin/code". The exact list shows that both home entries are
// dropped and the other four keep their order.
TEST_F(ExtensionManagerTest, HomeCandidatesAreLeftOutWithoutHome) {
  environment["HOME"] = "";
  auto service = manager();
  std::vector<std::string> candidates = Manager::editorCliCandidates(*service, "code");
  EXPECT_THAT(candidates, ElementsAre(root.string() + "/home/linuxbrew/.linuxbrew/bin/code",
                                      root.string() + "/opt/homebrew/bin/code",
                                      root.string() + "/usr/local/bin/code",
                                      root.string() + "/usr/bin/code"));
}

TEST_F(ExtensionManagerTest, ASleepingLoginProfileCountsAsNotFoundAndLeavesNothing) {
  fs::path pidFile = dir / "profile-sleep.pid";
  // The profile starts a sleep in the background, records its process id from `$!` and waits, so
  // the login shell hangs with a child of its own. Ending the shell alone would leave that sleep
  // running.
  testsupport::writeFile(home / ".profile",
                         "/bin/sleep 60 &\necho $! > '" + pidFile.string() + "'\nwait\n");
  // Shortened before manager() is called, because the manager gets a copy of the options.
  overrides.lookupTimeout = 1s;
  auto service = manager();
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Manager::resolveEditorCli(*service, "cursor"), std::nullopt);
  // Well above the 1 s time-out to allow for slow machines, and far below the 60 s the profile
  // would take.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  std::string pid = testsupport::readFile(pidFile);
  // Proves that the profile really ran, and keeps std::stol from throwing on empty text.
  ASSERT_FALSE(pid.empty());
  // The process may vanish shortly after the lookup has returned, so the check polls for up to 2
  // s.
  EXPECT_TRUE(platform::pumpUntil(
      [&] { return !testsupport::processAlive(static_cast<pid_t>(std::stol(pid))); }, 2s));
}

// --- Installing --------------------------------------------------------------------------------

TEST_F(ExtensionManagerTest, InstallsTheSandboxPackageWhereItIsMissingOrOlder) {
  publish("1.4.2");
  onPath("code");
  inFolder(*this, "cursor", root / "usr/bin");
  editors.setExtensions("cursor", {"ms-python.python@2024.1.0", "quendel.orvanta@1.0.0"});
  inFolder(*this, "antigravity", home / ".local/bin");
  editors.setExtensions("antigravity", {"quendel.orvanta@1.4.2"});
  auto service = manager();
  std::vector<std::string> progress;
  std::vector<std::string> lines = install(*service, false, &progress);

  // antigravity comes first because editors that need nothing are settled before the download, and
  // installs follow. code-server has no line here: an editor that is not found shows up in the
  // progress only.
  EXPECT_THAT(lines, ElementsAre("antigravity: Orvanta-Extension ist bereits aktuell (1.4.2).",
                                 "code: Orvanta-Extension installiert.",
                                 "cursor: Orvanta-Extension installiert."));
  // The order shows the phases: look up all editors, read the manifest once, report those that are
  // current, download once, then install editor by editor.
  EXPECT_THAT(progress,
              ElementsAre("code: Suche Editor-CLI...", "cursor: Suche Editor-CLI...",
                          "antigravity: Suche Editor-CLI...", "code-server: Suche Editor-CLI...",
                          "code-server: Editor-CLI nicht gefunden.",
                          "Aktuelle Extension-Version: 1.4.2.",
                          "antigravity: Orvanta-Extension ist bereits aktuell (1.4.2).",
                          "Lade Orvanta-Extension herunter...", "Orvanta-Extension heruntergeladen.",
                          "code: Installiere Extension...", "code: Orvanta-Extension installiert.",
                          "cursor: Installiere Extension...",
                          "cursor: Orvanta-Extension installiert."));
  for (const std::string editor : {"code", "cursor"}) {
    SCOPED_TRACE(editor);
    auto packages = editors.packages(editor);
    ASSERT_EQ(packages.size(), 1u);
    // The download folder is gone by now, so the digest has to come from what the stub recorded
    // during the install. It shows that the editor got the complete package.
    EXPECT_EQ(packages[0].sha256, packageDigest("1.4.2"));
    EXPECT_EQ(fs::path(packages[0].path).filename(), "orvanta.vsix");
    EXPECT_THAT(packages[0].path, HasSubstr("/orvanta-vsix-"));
    EXPECT_THAT(editors.extensions(editor), ::testing::Contains("quendel.orvanta@1.4.2"));
  }
  // The editor gets --force although this run was not forced; the run's own flag only decides
  // whether an install takes place.
  EXPECT_THAT(editors.calls("code").back(),
              ElementsAre("--install-extension", editors.packages("code")[0].path, "--force"));
  EXPECT_FALSE(installed("antigravity"));
  EXPECT_EQ(sandbox.requestCount(sandbox::ReleaseHost::vscodeExtensionPackagePath("1.4.2")), 1);
  EXPECT_TRUE(downloadFoldersLeft().empty());
}

// Even a forced run must not touch the network when there is no editor to install into.
TEST_F(ExtensionManagerTest, NoEditorNoFetch) {
  auto service = manager();
  std::vector<std::string> progress;
  EXPECT_TRUE(install(*service, true, &progress).empty());
  // Two lines for each of the four default editors: the search and the "nicht gefunden".
  EXPECT_EQ(progress.size(), 8u);
  EXPECT_EQ(sandbox.requestCount(manifestPath()), 0);
}

// One editor, one manifest and one installed version at a time, to pin the decision between
// installing and leaving alone.
struct NeedCase {
  const char* name;
  std::optional<std::string> manifestVersion;  // none: the manifest has no "version"
  std::optional<std::string> installedVersion;  // none: the extension is absent
  bool force;
  bool installs;
};
void PrintTo(const NeedCase& c, std::ostream* os) { *os << c.name; }

class ExtensionNeedTest : public ExtensionManagerTest,
                          public ::testing::WithParamInterface<NeedCase> {};

TEST_P(ExtensionNeedTest, InstallsOnlyWhenNeeded) {
  const NeedCase& c = GetParam();
  // The manifest is built by hand instead of with publish(), so that "version" can be absent,
  // which is a different case from being empty.
  nlohmann::json manifest{{"download_url", packageUrl("1.4.2")}};
  if (c.manifestVersion) manifest["version"] = *c.manifestVersion;
  setManifest(manifest.dump());
  onPath("code");
  if (c.installedVersion) editors.setExtensions("code", {"quendel.orvanta@" + *c.installedVersion});
  auto service = manager({"code"});
  std::vector<std::string> lines = install(*service, c.force, nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(installed("code"), c.installs);
  // The "bereits aktuell" line names the installed version, not the manifest's: for
  // "NumericallyHigher" it must read 1.10.0, not 1.9.9.
  EXPECT_EQ(lines[0], c.installs ? "code: Orvanta-Extension installiert."
                                 : "code: Orvanta-Extension ist bereits aktuell (" +
                                       c.installedVersion.value_or("") + ").");
}

// Without a manifest version there is nothing to compare, so the package is installed; an empty
// one is compared, and 1.0.0 is not older than it. 1.10.0 beats 1.9.9 because 10 > 9 as numbers,
// although as text "1.10.0" would sort first.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExtensionNeedTest,
    ::testing::Values(NeedCase{"NoVersionInManifest", std::nullopt, "1.0.0", false, true},
                      NeedCase{"EmptyVersionIsKnown", "", "1.0.0", false, false},
                      NeedCase{"Older", "1.4.2", "1.0.0", false, true},
                      NeedCase{"Equal", "1.4.2", "1.4.2", false, false},
                      NeedCase{"NumericallyHigher", "1.9.9", "1.10.0", false, false},
                      NeedCase{"NoneInstalled", "1.4.2", std::nullopt, false, true},
                      NeedCase{"ForcedWhenCurrent", "1.4.2", "1.4.2", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A case for the way from manifest to package. setUp's result is the address the manager is given
// at construction, which serves when the manifest offers none.
struct PackageCase {
  const char* name;
  // Prepares the manifest, faults and files; yields the build's package URL.
  std::function<std::string(ExtensionManagerTest&)> setUp;
  // The result line, or "" for "code: Orvanta-Extension installiert.".
  std::function<std::string(ExtensionManagerTest&)> failure;
  // Whether the progress must contain the line for version 1.4.2, which shows that the manifest
  // was read, even if the download fails later.
  bool versionLine;
};
void PrintTo(const PackageCase& c, std::ostream* os) { *os << c.name; }

const PackageCase kPackageCases[] = {
    {"SystemPackageUsedAndKept",
     [](ExtensionManagerTest& t) {
       // The package on disk holds 1.4.1 while the manifest says 1.4.2. The manifest is still
       // read, hence the version line.
       t.publish("1.4.2");
       testsupport::writeFile(t.root / "usr/share/quendel/orvanta.vsix",
                              sandbox::ReleaseHost::vscodeExtensionPackage("1.4.1"));
       return std::string();
     },
     nullptr, true},
    {"ManifestMissing",
     [](ExtensionManagerTest& t) {
       // With no version known, cursor's 1.0.0 cannot be called current, so both editors get the
       // package from the build's address.
       t.publish("");
       return t.packageUrl("2.0.0");
     },
     nullptr, false},
    {"ManifestHangs",
     [](ExtensionManagerTest& t) {
       // The hanging manifest costs 500 ms and is then treated like a missing one: the run goes on
       // with the build's address and does not fail.
       t.overrides.manifestTimeout = 500ms;
       t.sandbox.setFault(t.manifestPath(), sandbox::Fault::hang());
       return t.packageUrl("2.0.0");
     },
     nullptr, false},
    {"NoUrlAnywhere",
     [](ExtensionManagerTest& t) {
       t.publish("");
       return std::string();
     },
     [](ExtensionManagerTest&) { return std::string("Keine Download-URL für die Orvanta-Extension."); },
     false},
    {"PlainHttpOffThisComputerRefused",
     [](ExtensionManagerTest& t) {
       // The manifest itself is readable, so its version is reported; the refusal concerns only
       // the package address, which is plain HTTP to another host.
       t.setManifest(R"({"version":"1.4.2","download_url":"http://downloads.example/orvanta.vsix"})");
       return std::string();
     },
     [](ExtensionManagerTest&) {
       return std::string("Download der Orvanta-Extension nur über HTTPS: "
                          "http://downloads.example/orvanta.vsix");
     },
     true},
    {"PackageMissing",
     [](ExtensionManagerTest& t) {
       // The host answers but has nothing at this path, so the status and the address must both
       // appear in the error.
       t.setManifest(nlohmann::json{{"version", "1.4.2"},
                                    {"download_url", t.sandbox.baseUrl() + "/homepage/downloads/x"}}
                         .dump());
       return std::string();
     },
     [](ExtensionManagerTest& t) {
       return "VSIX-Download fehlgeschlagen (404): " + t.sandbox.baseUrl() + "/homepage/downloads/x";
     },
     true},
    {"WrongDigest",
     [](ExtensionManagerTest& t) {
       // The package arrives intact, but the manifest carries the digest of 1.4.3's package, so
       // the comparison must stop the install.
       t.setManifest(nlohmann::json{{"version", "1.4.2"},
                                    {"download_url", t.packageUrl("1.4.2")},
                                    {"sha256", t.packageDigest("1.4.3")}}
                         .dump());
       return std::string();
     },
     [](ExtensionManagerTest&) { return std::string("SHA-256 der Orvanta-Extension stimmt nicht überein."); },
     true},
    {"DigestOfAnotherType",
     [](ExtensionManagerTest& t) {
       // A digest that is present but not a string counts as a mismatch. Treating it as absent
       // would skip the check and install the package.
       t.setManifest(nlohmann::json{{"version", "1.4.2"},
                                    {"download_url", t.packageUrl("1.4.2")},
                                    {"sha256", 42}}
                         .dump());
       return std::string();
     },
     [](ExtensionManagerTest&) { return std::string("SHA-256 der Orvanta-Extension stimmt nicht überein."); },
     true},
    {"UpperCaseDigestMatches",
     [](ExtensionManagerTest& t) {
       std::string digest = t.packageDigest("1.4.2");
       // The digest is compared without regard to case. The cast to unsigned char is needed
       // because std::toupper is undefined for negative values.
       for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       t.setManifest(nlohmann::json{{"version", "1.4.2"},
                                    {"download_url", t.packageUrl("1.4.2")},
                                    {"sha256", digest}}
                         .dump());
       return std::string();
     },
     nullptr, true},
    {"SlowPiecesWithinTheIdleLimit",
     [](ExtensionManagerTest& t) {
       t.publish("1.4.2");
       // The idle limit covers the gap between pieces, not the whole transfer: pauses of 400 ms
       // stay below 1500 ms however many there are.
       t.overrides.downloadIdleTimeout = 1500ms;
       t.sandbox.setFault(sandbox::ReleaseHost::vscodeExtensionPackagePath("1.4.2"),
                          sandbox::Fault::slowBody(512, 400ms));
       return std::string();
     },
     nullptr, true},
    {"StalledBody",
     [](ExtensionManagerTest& t) {
       t.publish("1.4.2");
       // No more data comes after the start of the body, so the idle limit of 500 ms ends the
       // download long before the 20 s allowed in total.
       t.overrides.downloadIdleTimeout = 500ms;
       t.sandbox.setFault(sandbox::ReleaseHost::vscodeExtensionPackagePath("1.4.2"),
                          sandbox::Fault::stalledBody(5));
       return std::string();
     },
     [](ExtensionManagerTest&) { return std::string("*"); }, true},
};

class ExtensionPackageTest : public ExtensionManagerTest,
                             public ::testing::WithParamInterface<PackageCase> {};

// Both editors need the package, code because it has none and cursor because 1.0.0 is older, so
// each case must give two result lines, whichever way the download goes.
TEST_P(ExtensionPackageTest, Outcome) {
  const PackageCase& c = GetParam();
  onPath("code");
  inFolder(*this, "cursor", root / "usr/bin");
  editors.setExtensions("cursor", {"quendel.orvanta@1.0.0"});
  // Must run before manager(): some cases change `overrides`, and the result is an argument of the
  // constructor.
  std::string vsixUrl = c.setUp(*this);
  auto service = manager({"code", "cursor"}, std::nullopt, vsixUrl);
  std::vector<std::string> progress;
  std::vector<std::string> lines = install(*service, false, &progress);

  bool versionLine = std::find(progress.begin(), progress.end(),
                               "Aktuelle Extension-Version: 1.4.2.") != progress.end();
  EXPECT_EQ(versionLine, c.versionLine);
  ASSERT_EQ(lines.size(), 2u);
  // A null function marks a case in which the install succeeds.
  if (!c.failure) {
    EXPECT_THAT(lines, ElementsAre("code: Orvanta-Extension installiert.",
                                   "cursor: Orvanta-Extension installiert."));
  } else {
    std::string error = c.failure(*this);
    for (size_t i = 0; i < 2; ++i) {
      std::string editor = i == 0 ? "code" : "cursor";
      // "*" stands for an error whose wording is left open; only the beginning of the line is
      // compared then.
      if (error == "*") {
        EXPECT_THAT(lines[i], HasSubstr(editor + ": Extension-Installation fehlgeschlagen ("));
      } else {
        EXPECT_EQ(lines[i], editor + ": Extension-Installation fehlgeschlagen (" + error + ")");
      }
      EXPECT_FALSE(installed(editor));
    }
    // The progress wraps the error once more, so a 404 reads "VSIX-Download fehlgeschlagen
    // (VSIX-Download fehlgeschlagen (404): ...". For "*" the prefix ends at the bracket. Exactly
    // one such line is expected, as two editors share one download.
    std::string reported = "VSIX-Download fehlgeschlagen (" + (error == "*" ? "" : error);
    EXPECT_EQ(std::count_if(progress.begin(), progress.end(),
                            [&](const std::string& line) { return line.rfind(reported, 0) == 0; }),
              1);
  }
  EXPECT_TRUE(downloadFoldersLeft().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, ExtensionPackageTest, ::testing::ValuesIn(kPackageCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExtensionManagerTest, TheSystemPackageIsNeverDeletedOrDownloaded) {
  publish("1.4.2");
  onPath("code");
  // Two system packages exist: the one under usr/local/share must win over usr/share. It is used
  // although its 1.4.1 is behind the manifest's 1.4.2.
  fs::path package =
      testsupport::writeFile(root / "usr/local/share/quendel/orvanta.vsix",
                             sandbox::ReleaseHost::vscodeExtensionPackage("1.4.1"));
  testsupport::writeFile(root / "usr/share/quendel/orvanta.vsix",
                         sandbox::ReleaseHost::vscodeExtensionPackage("0.0.1"));
  auto service = manager({"code"});
  std::vector<std::string> progress;
  install(*service, false, &progress);
  EXPECT_THAT(progress, ::testing::Contains("Nutze lokale Orvanta-Extension (" + package.string() + ")."));
  // The editor is given the system file itself, not a copy, so cleaning up after the install must
  // leave this path alone.
  EXPECT_EQ(editors.packages("code").at(0).path, package.string());
  EXPECT_TRUE(fs::exists(package));
  EXPECT_EQ(sandbox.requestCount(sandbox::ReleaseHost::vscodeExtensionPackagePath("1.4.2")), 0);
}

TEST_F(ExtensionManagerTest, AHangingInstallIsEndedAfterItsTimeOut) {
  publish("1.4.2");
  onPath("code");
  // Only the install call hangs; the lookup and the listing before it still answer, so the
  // time-out under test is installTimeout.
  environment["STUB_EDITOR_HANG"] = "code:--install-extension";
  overrides.installTimeout = 1s;
  auto service = manager({"code"});
  auto started = std::chrono::steady_clock::now();
  std::vector<std::string> lines = install(*service, false, nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_THAT(lines, ElementsAre("code: Extension-Installation fehlgeschlagen (Editor-Kommando hat "
                                 "das Zeitlimit von 1s überschritten.)"));
  pid_t child = editors.hangingChild("code");
  // A process id of 0 or less does not name a single process, so the check below would prove
  // nothing.
  ASSERT_GT(child, 0);
  // The stub's child must go as well, not just the stub; it is given up to 15 s because this can
  // happen after the result is returned.
  EXPECT_TRUE(platform::pumpUntil([&] { return !testsupport::processAlive(child); }, 15s));
  EXPECT_TRUE(downloadFoldersLeft().empty());
}

TEST_F(ExtensionManagerTest, AFailingInstallGivesItsErrorLine) {
  publish("1.4.2");
  onPath("code");
  // Makes the install call alone fail. The stub's own error text must then appear in the result
  // line.
  environment["STUB_EDITOR_FAIL"] = "code:--install-extension";
  auto service = manager({"code"});
  EXPECT_THAT(install(*service, false, nullptr),
              ElementsAre("code: Extension-Installation fehlgeschlagen (code: --install-extension "
                          "failed (stub))"));
}

// --- code-server --------------------------------------------------------------------------------

TEST_F(ExtensionManagerTest, CodeServerUsesTheSharedFolderFirst) {
  publish("1.4.2");
  onPath("code-server");
  fs::path shared = dir / "config/orvanta/code-server-extensions";
  int stops = 0;
  // The service is built by hand because manager() offers no way to set stopCodeServers. This
  // local variable hides the fixture's map of the same name.
  OrvantaExtensionEnvironment environment = extensionEnvironment();
  environment.stopCodeServers = [&stops] {
    ++stops;
    return platform::Future<void>::ready();
  };
  std::string folder = shared.string();
  OrvantaExtensionService service(
      "", {"code-server"},
      [folder] { return platform::Future<std::optional<std::string>>::ready(folder); },
      std::move(environment), extensionOptions());

  std::vector<EditorExtensionStatus> statuses = run(service.inspectEditorExtensionStatuses());
  // The test never creates the folder, so it has to exist as a result of the inspection.
  EXPECT_TRUE(fs::is_directory(shared));
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_TRUE(statuses[0].cliFound);
  EXPECT_FALSE(statuses[0].extensionInstalled);
  // --extensions-dir comes before the command, and the shared folder is asked first.
  EXPECT_THAT(editors.calls("code-server").at(0),
              ElementsAre("--extensions-dir", folder, "--list-extensions", "--show-versions"));

  EXPECT_THAT(install(service, false, nullptr), ElementsAre("code-server: Orvanta-Extension installiert."));
  // One stop for the inspection and the install together: running servers are interrupted only for
  // the install.
  EXPECT_EQ(stops, 1);
  EXPECT_THAT(editors.calls("code-server").back(),
              ElementsAre("--extensions-dir", folder, "--install-extension",
                          editors.packages("code-server").at(0).path, "--force"));
  EXPECT_THAT(editors.extensions("code-server", shared), ElementsAre("quendel.orvanta@1.4.2"));
}

TEST_F(ExtensionManagerTest, CodeServerReadsItsDefaultFolderAndMigratesIntoTheSharedOne) {
  publish("1.4.2");
  onPath("code-server");
  // No folder is named, so the extension goes into code-server's default folder and the shared one
  // starts without it.
  editors.setExtensions("code-server", {"quendel.orvanta@1.4.2"});
  fs::path shared = dir / "shared";
  auto service = manager({"code-server"}, shared.string());

  EXPECT_EQ(run(service->getHighestInstalledExtensionVersion()), "1.4.2");
  auto calls = editors.calls("code-server");
  // Two calls: the shared folder has no version, so the default folder is asked next, without
  // --extensions-dir.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].at(0), "--extensions-dir");
  EXPECT_THAT(calls[1], ElementsAre("--list-extensions", "--show-versions"));
  // A plain run sees the default folder's version and calls it current.
  EXPECT_THAT(install(*service, false, nullptr),
              ElementsAre("code-server: Orvanta-Extension ist bereits aktuell (1.4.2)."));

  run(service->migrateLegacyCodeServerExtensionIfNeeded());
  EXPECT_THAT(editors.extensions("code-server", shared), ElementsAre("quendel.orvanta@1.4.2"));
  // The plain install above found the extension current and installed nothing, so the one package
  // recorded comes from the migration.
  size_t installs = editors.packages("code-server").size();
  EXPECT_EQ(installs, 1u);
  // Once the shared folder has it, nothing more happens.
  run(service->migrateLegacyCodeServerExtensionIfNeeded());
  EXPECT_EQ(editors.packages("code-server").size(), installs);
}

TEST_F(ExtensionManagerTest, TheFacadesManagerUsesTheCodeServerControllerWhenThereIsOne) {
  publish("1.4.2");
  onPath("code-server");
  DeveloperWorkspaceService& facade = makeExtensionService();

  // No controller: code-server's own default folder, nothing to stop.
  std::shared_ptr<OrvantaExtensionService> alone =
      Peer::createExtensionService(facade, {"code-server"});
  // The first pair of brackets fetches the resolver, the second calls it.
  EXPECT_EQ(run(alone->sharedExtensionsDirectory()()), std::nullopt);
  EXPECT_THAT(install(*alone, false, nullptr),
              ElementsAre("code-server: Orvanta-Extension installiert."));
  // The install comes first in the arguments, so no folder was named and the default one is used.
  EXPECT_EQ(editors.calls("code-server").back().at(0), "--install-extension");

  // With a controller: its shared folder, and every instance stopped before the install.
  CodeServerControllerOptions options;
  options.environment = std::map<std::string, std::string>(environment.begin(), environment.end());
  options.firstPort = testsupport::freeLoopbackPorts(1);
  auto controller = std::make_shared<CodeServerControllerService>(options);
  CodeServerInstance running;
  running.projectId = "42";
  running.projectSlug = "shop";
  // The adopted instance gets the controller's own first port, which was free when it was picked.
  running.upstreamPort = options.firstPort;
  running.url = "http://127.0.0.1:9400/project/shop/";
  controller->adoptRunningInstanceForTesting(running);
  // Registered before the second manager is created, so that the facade can find the controller.
  // `alone` was made without it.
  di.registerSingleton<CodeServerControllerService>(controller);

  std::shared_ptr<OrvantaExtensionService> shared =
      Peer::createExtensionService(facade, {"code-server"});
  std::string folder = (home / ".config/orvanta/code-server-extensions").string();
  EXPECT_EQ(run(shared->sharedExtensionsDirectory()()), folder);
  // Forced, because the first half left 1.4.2 in the default folder and a plain run would call
  // that current and install nothing.
  EXPECT_THAT(install(*shared, true, nullptr),
              ElementsAre("code-server: Orvanta-Extension installiert."));
  EXPECT_FALSE(controller->listInstances().at(0).isRunning());
  // Both halves recorded a package, so the last one belongs to this install.
  EXPECT_THAT(editors.calls("code-server").back(),
              ElementsAre("--extensions-dir", folder, "--install-extension",
                          editors.packages("code-server").back().path, "--force"));
}

// --- Removing -----------------------------------------------------------------------------------

TEST_F(ExtensionManagerTest, RemovesWhereInstalled) {
  onPath("code");
  editors.setExtensions("code", {"quendel.orvanta@1.4.2", "ms-python.python@1.0.0"});
  onPath("cursor");
  std::vector<std::string> progress;
  auto service = manager({"code", "cursor", "antigravity"});
  std::vector<std::string> lines = run(service->uninstallFromAvailableEditors(
      [&progress](const std::string& line) { progress.push_back(line); }));
  EXPECT_THAT(lines, ElementsAre("code: Orvanta-Extension entfernt.",
                                 "cursor: Orvanta-Extension nicht installiert."));
  EXPECT_THAT(progress, ElementsAre("code: Suche Editor-CLI...", "code: Entferne Extension...",
                                    "code: Orvanta-Extension entfernt.",
                                    "cursor: Suche Editor-CLI...",
                                    "cursor: Orvanta-Extension nicht installiert.",
                                    "antigravity: Suche Editor-CLI...",
                                    "antigravity: Editor-CLI nicht gefunden."));
  EXPECT_THAT(editors.extensions("code"), ElementsAre("ms-python.python@1.0.0"));
  // The extension is named by its bare id, without the version that the listing shows.
  EXPECT_THAT(editors.calls("code").back(), ElementsAre("--uninstall-extension", "quendel.orvanta"));
}

}  // namespace
}  // namespace orvanta::testing_support
