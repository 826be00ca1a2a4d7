/*
 * Builds the real installation steps of the service and runs them against a local sandbox instead
 * of the public servers. The constructor starts the sandbox, whose base address then feeds the
 * homepage value and the third-party addresses that makeStepsService hands to the service. Steps
 * are fetched by tool or by short name and run through the inherited script runners.
 * RootPathsFixture adds mounts over system paths, so that steps writing there leave the machine's
 * own files alone.
 */
#include "tests/app/services/developer_workspace/install_steps_fixture.h"

#include <errno.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

namespace orvanta {

InstallStep InstallStepsTestPeer::step(S& s, const std::string& which) {
  if (which == "code-server") return s.unixCodeServerInstallStep();
  if (which == "chrome") return s.chromeInstallStep();
  if (which == "idea") return S::intellijInstallStep();
  if (which == "asdf") return S::ensureAsdfStep();
  if (which == "asdf-shell") return S::ensureAsdfShellPathStep();
  if (which == "asdf-plugins") return s.ensureAsdfPluginsStep();
  if (which == "node") return S::ensureNodeRuntimeStep();
  if (which == "orv-install") return S::unixOrvCliInstallStep("orv CLI installieren");
  if (which == "orv-shell") return S::ensureOrvCliShellPathStep();
  // An unknown name throws, so a typo in a test cannot pass as an empty step.
  throw std::invalid_argument(which);
}

namespace testing_support {

InstallStepsFixture::InstallStepsFixture() : tools(dir / "tools") {
  fs::create_directories(tools);
  // The sandbox has to run before its base address is read on the next line.
  sandbox.start();
  buildValues.emplace(std::initializer_list<std::pair<const std::string, std::string>>{
      {"HOMEPAGE_BASE_URL", sandbox.baseUrl() + "/homepage"}});
  // Stubs come first, so a stub wins over a linked tool of the same name.
  environment["PATH"] = bin.string() + ":" + tools.string();
  environment["USER"] = "dev";
}

InstallStepsFixture::~InstallStepsFixture() {
  // The service goes first, so it does not outlive the server its addresses point to.
  service.reset();
  sandbox.stop();
}

void InstallStepsFixture::addRealTools(const std::vector<std::string>& names) {
  linkRealTools(tools, names);
}

ThirdPartyInstallAddresses InstallStepsFixture::sandboxAddresses() const {
  using P = sandbox::ThirdPartyPaths;
  const std::string base = sandbox.baseUrl();
  ThirdPartyInstallAddresses a;
  a.homebrewInstallScript = base + P::kHomebrewInstaller;
  a.codeServerInstallScript = base + P::kCodeServerInstaller;
  a.googleLinuxSigningKey = base + P::kSigningKey;
  a.googleChromeAptRepository = base + P::kChromeAptRepository;
  a.androidSdkRepository = base + P::kAndroidRepository;
  for (const char* name : {"nodejs", "flutter", "java", "python", "php", "ruby"}) {
    a.asdfPluginRepositories[name] = base + P::kAsdfPluginRepositories + name + ".git";
  }
  return a;
}

// The step tables of the base fixture are not wired in here, so the service resolves its own
// steps.
DeveloperWorkspaceService& InstallStepsFixture::makeStepsService() {
  DeveloperWorkspaceOptions o = options();
  o.installSessions.killGrace = killGrace;
  o.thirdPartyAddresses = sandboxAddresses();
  return makeService(std::move(o));
}

InstallSessionsFixture::ScriptRun InstallStepsFixture::runStep(const InstallStep& step) {
  return runScript(step.script);
}

InstallSessionsFixture::ScriptRun InstallStepsFixture::runPrivilegedStep(const InstallStep& step) {
  return runPrivileged(step.label, step.script);
}

InstallSessionsFixture::ScriptRun InstallStepsFixture::runBrewEnsure() {
  ScriptRun result;
  result.exitCode = run(InstallStepsTestPeer::runLinuxBrewEnsureStep(
      *service, [&result](std::string line) { result.lines.push_back(std::move(line)); }));
  return result;
}

// This name hides the base fixture's table of the same name.
std::vector<InstallStep> InstallStepsFixture::installSteps(const std::string& toolId) {
  return InstallStepsTestPeer::resolveInstallationSteps(*service, toolId);
}

// The path has to be relative, since joining an absolute one would drop HOME.
std::string InstallStepsFixture::homeFile(const std::string& relative) const {
  return testsupport::readFile(home / relative);
}

void RootPathsFixture::SetUp() {
  if (geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root here";
  if (unshare(CLONE_NEWNS) != 0) {
    GTEST_SKIP() << "no private mount namespace: " << std::strerror(errno);
  }
  // A new namespace inherits shared propagation, so without this the mounts below could spread to
  // the rest of the machine.
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "cannot make the mounts private: " << std::strerror(errno);
  }
  for (const char* folder : {"/home", "/usr/share/keyrings", "/etc/apt/sources.list.d"}) {
    std::error_code error;
    if (!fs::is_directory(folder, error)) GTEST_SKIP() << folder << " is missing on this machine";
    ASSERT_EQ(mount("tmpfs", folder, "tmpfs", 0, "mode=0755"), 0)
        << folder << ": " << std::strerror(errno);
    // Noted only after the mount succeeded, so a skip or failure further on still leaves TearDown
    // the exact list to undo.
    mounts_.push_back(folder);
  }
  for (const char* file : {"/etc/passwd", "/etc/group"}) {
    fs::path copy = dir / "etc" / fs::path(file).filename();
    fs::create_directories(copy.parent_path());
    fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
    // The bind shows the copy itself at the original path, so the account appended to the copy
    // below also appears in /etc/passwd.
    ASSERT_EQ(mount(copy.c_str(), file, nullptr, MS_BIND, nullptr), 0)
        << file << ": " << std::strerror(errno);
    mounts_.push_back(file);
  }
  // The account the preparation makes a member of the group.
  std::ofstream(dir / "etc" / "passwd", std::ios::app) << "dev:x:4242:4242::/nonexistent:/bin/bash\n";
}

void RootPathsFixture::TearDown() {
  service.reset();
  // Undone in reverse order of mounting; MNT_DETACH lets a mount go even while something still
  // uses it.
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
  mounts_.clear();
}

}  // namespace testing_support
}  // namespace orvanta
