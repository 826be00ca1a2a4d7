/*
 * Runs install sessions and single scripts of the developer workspace service under test control.
 * The options built here point the service's resolvers and extension installer at the fixture's
 * own members, so a test steers a session by filling tables or holding promises. SessionEvents
 * gathers what a session reports, and the waits pump the main loop until a condition on those
 * events, on files or on processes holds. A service has to be made before a script is run, because
 * the run helpers dereference it.
 */
#include "tests/app/services/developer_workspace/install_sessions_fixture.h"

#include <sstream>
#include <stdexcept>

#include "platform/async/timer.h"
#include "tests/support/stub_commands.h"

namespace orvanta::testing_support {

std::string describe(const ToolInstallProgress& event) {
  // The numeric value of the state is the index, so this order has to follow the enum's and a new
  // state needs its name at the matching place.
  static const char* const kStates[] = {"running", "success", "failure", "cancelled"};
  return std::string(kStates[static_cast<int>(event.state)]) + " " + event.message;
}

SessionEvents::SessionEvents(ToolInstallSession s, bool listenNow) : session(std::move(s)) {
  if (listenNow) listen();
}

// The callbacks hold this object's address, so it has to stay where it is while the subscription
// lives.
void SessionEvents::listen() {
  subscription_ = session.stream.listen(
      [this](ToolInstallProgress event) { events.push_back(std::move(event)); },
      [this](std::exception_ptr) {
        // An error also counts as an end, so waitForEnd returns for a failed stream too; the
        // exception itself is not kept.
        endedWithError = true;
        ended = true;
      },
      [this] { ended = true; });
}

bool SessionEvents::waitForEnd(std::chrono::milliseconds timeout) {
  return platform::pumpUntil([this] { return ended; }, timeout);
}

// The comparison is strict: with 3 events already there and a count of 3, it waits for the fourth.
bool SessionEvents::waitForMoreThan(size_t count, std::chrono::milliseconds timeout) {
  return platform::pumpUntil([this, count] { return events.size() > count; }, timeout);
}

bool SessionEvents::waitForMessage(const std::string& message, std::chrono::milliseconds timeout) {
  return platform::pumpUntil(
      [this, &message] {
        // The search covers the events from the first one on, so a message that came before the
        // call ends the wait at once.
        for (const auto& event : events) {
          if (event.message == message) return true;
        }
        return false;
      },
      timeout);
}

std::vector<std::string> SessionEvents::described() const {
  std::vector<std::string> lines;
  for (const auto& event : events) lines.push_back(describe(event));
  return lines;
}

InstallSessionsFixture::InstallSessionsFixture() : tmp(dir / "tmp") {
  fs::create_directories(tmp);
  environment["TMPDIR"] = tmp.string();
}

InstallSessionsFixture::~InstallSessionsFixture() {
  // A held step list or extension result is never left to break when the fixture goes.
  if (heldSteps) heldSteps->resolve({});
  if (heldExtension) heldExtension->resolve({});
}

// The lambdas read the fixture's members when they are called, so tables may be filled after the
// service is made. The kill grace is copied here and has to be set earlier.
DeveloperWorkspaceOptions InstallSessionsFixture::sessionOptions() {
  DeveloperWorkspaceOptions o = options();
  o.installSessions.killGrace = killGrace;
  o.installSessions.installationSteps = [this](std::string toolId) {
    // An error wins over a held promise, and a held promise over the table. It is delivered
    // through the future, whereas the removal resolver returns a plain list and throws.
    if (resolverError) {
      return platform::Future<std::vector<InstallStep>>::failed(
          std::make_exception_ptr(std::runtime_error(*resolverError)));
    }
    if (heldSteps) return heldSteps->future();
    auto it = installSteps.find(toolId);
    // A tool without an entry gets an empty list, not an error.
    return platform::Future<std::vector<InstallStep>>::ready(
        it == installSteps.end() ? std::vector<InstallStep>{} : it->second);
  };
  o.installSessions.uninstallationSteps = [this](std::string toolId) {
    if (resolverError) throw std::runtime_error(*resolverError);
    auto it = removalSteps.find(toolId);
    return it == removalSteps.end() ? std::vector<InstallStep>{} : it->second;
  };
  o.installSessions.installOrvantaExtension = [this](ScriptLineCallback onLine,
                                                     std::vector<std::string> editors,
                                                     std::function<bool()> shouldCancel) {
    // The call and its callbacks are stored before anything is sent, so a test holding the result
    // can still send lines or query cancellation later.
    extensionCalls.push_back(editors);
    extensionOnLine = onLine;
    extensionShouldCancel = shouldCancel;
    for (const std::string& line : extensionLines) onLine(line);
    if (heldExtension) return heldExtension->future();
    return platform::Future<std::vector<std::string>>::ready(extensionResults);
  };
  return o;
}

DeveloperWorkspaceService& InstallSessionsFixture::makeSessionService() {
  return makeService(sessionOptions());
}

std::string InstallSessionsFixture::inDir(std::string text) const {
  const std::string placeholder = "@DIR@";
  // Each pass searches from the start again, which ends only because the folder's path does not
  // contain the placeholder.
  for (size_t at; (at = text.find(placeholder)) != std::string::npos;) {
    text.replace(at, placeholder.size(), dir.path().string());
  }
  return text;
}

std::vector<std::string> InstallSessionsFixture::fileLines(const fs::path& path) const {
  std::vector<std::string> lines;
  std::istringstream text(testsupport::readFile(path));
  // A last line without a newline counts as well: "a\nb" gives two lines, so a waiter may see a
  // line still being written.
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

bool InstallSessionsFixture::pollUntil(const std::function<bool()>& done,
                                       std::chrono::milliseconds timeout) {
  // Files and processes wake no main loop: a tick makes the loop look again.
  platform::Timer tick = platform::Timer::periodic(5ms, [] {});
  return platform::pumpUntil(done, timeout);
}

bool InstallSessionsFixture::waitForLines(const fs::path& path, size_t count,
                                          std::chrono::milliseconds timeout) {
  return pollUntil([&] { return fileLines(path).size() >= count; }, timeout);
}

bool InstallSessionsFixture::waitForGone(const std::vector<pid_t>& pids,
                                         std::chrono::milliseconds timeout) {
  return pollUntil(
      [&] {
        // An empty list counts as gone on the first look.
        for (pid_t pid : pids) {
          if (testsupport::processAlive(pid)) return false;
        }
        return true;
      },
      timeout);
}

std::vector<std::string> InstallSessionsFixture::temporaryFiles() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(tmp)) names.push_back(entry.path().filename());
  return names;
}

InstallSessionsFixture::ScriptRun InstallSessionsFixture::runScript(
    const std::string& script, ScriptProcessStartedCallback started) {
  ScriptRun result;
  // The callback writes into the local result, which works because run returns the exit code
  // before the result goes out of scope.
  result.exitCode = run(InstallSessionsTestPeer::runShellScript(
      *service, script, [&result](std::string line) { result.lines.push_back(std::move(line)); },
      std::move(started)));
  return result;
}

InstallSessionsFixture::ScriptRun InstallSessionsFixture::runPrivileged(const std::string& label,
                                                                        const std::string& script) {
  ScriptRun result;
  result.exitCode = run(InstallSessionsTestPeer::runLinuxPrivilegedInstallStep(
      *service, label, script,
      [&result](std::string line) { result.lines.push_back(std::move(line)); }));
  return result;
}

void InstallSessionsFixture::addLinuxbrew(const std::string& exports) {
  const fs::path brewBin = home / ".linuxbrew" / "bin";
  testsupport::StubBehaviour brew;
  // The single quotes keep $PATH literal in the printed line, so it is expanded by the shell that
  // evaluates the output. For the same reason the exports must hold no single quote. Without
  // exports, ":" fills the place, since an empty command before ";;" would be a syntax error.
  brew.then = "case \"$1\" in\n"
              "  shellenv) echo 'export PATH=\"" + brewBin.string() + ":$PATH\"'; " +
              (exports.empty() ? std::string(":") : "echo '" + exports + "'") + ";;\n"
              "  --version) echo 'Homebrew 4.4.0';;\n"
              "esac";
  stubs.addAt(brewBin / "brew", "brew", brew);
}

}  // namespace orvanta::testing_support
