/*
 * Builds a temporary HOME with a stub code-server for each test and ends whatever the test left
 * running. Tests change the protected fields first and then call controller(), because options()
 * reads them at that moment. start(), stop() and startFailure() run the controller's asynchronous
 * calls to their end, so a test reads as plain sequential code. Processes started by hand are
 * remembered in foreign_, while the controller's are found again by the destructor through the
 * stub's records and a scan of the running sessions.
 */
#include "tests/app/services/remote_development/code_server_fixture.h"

#include <signal.h>

#include <exception>

#include "platform/process/proc_stat.h"
#include "platform/process/process.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/process_groups.h"
#include "tests/support/test_paths.h"

namespace orvanta {
namespace fs = std::filesystem;
using ProcStatOf = platform::process::ProcStat;
using namespace std::chrono_literals;

CodeServerFixture::CodeServerFixture() {
  // The detached code-servers come back to this process when their session leader ends, so
  // nothing they leave is lost to the system's init.
  testsupport::becomeSubreaper();
  fs::create_directories(home);
  // The temporary HOME's bin folder comes first, so the stub is found before a code-server
  // installed in the system.
  environment = {{"HOME", home.string()},
                 {"PATH", (home / ".local/bin").string() + ":/usr/bin:/bin"}};
  editors.place("code-server", home / ".local/bin");
  editors.serveCodeServer();
  firstPort = testsupport::freeLoopbackPorts(8);
}

CodeServerFixture::~CodeServerFixture() {
  // Foreign code-servers are meant to be running still, so they enter the list at once: they are
  // ended below but not reported.
  std::vector<pid_t> leaders = foreign_;
  for (const testsupport::ServedCodeServer& served : editors.servedCodeServers()) {
    if (std::find(leaders.begin(), leaders.end(), served.pid) == leaders.end()) {
      // One that was just told to stop gets two seconds to go before it counts as left running.
      if (!testsupport::waitForGroupGone(served.pid, 2s)) {
        ADD_FAILURE() << "code-server " << served.pid << " is still running";
      }
      leaders.push_back(served.pid);
    }
  }
  // The real code-server records nothing: any session still led by a code-server of this HOME's
  // projects (a failed case's) is ended too.
  const std::string userData = (home / ".config/orvanta/code-server-user-data/").string();
  // Only a session leader that has not ended qualifies, so the children of a code-server are not
  // reported on their own.
  for (pid_t session : platform::process::processesWhere([](pid_t pid, const ProcStatOf& stat) {
         return stat.session == pid && !stat.ended();
       })) {
    if (std::find(leaders.begin(), leaders.end(), session) != leaders.end()) continue;
    std::vector<std::string> arguments = platform::process::readProcCommandLine(session);
    // The flag's value is the argument after it, hence the bound one short of the end. Written as
    // i + 1, it also holds for an empty command line, where size() - 1 would wrap around.
    for (size_t i = 0; i + 1 < arguments.size(); ++i) {
      // The prefix lies in this test's temporary HOME, so code-servers of other tests or of the
      // developer are left alone.
      if (arguments[i] == "--user-data-dir" && arguments[i + 1].starts_with(userData)) {
        ADD_FAILURE() << "code-server " << session << " is still running";
        leaders.push_back(session);
        break;
      }
    }
  }
  // The negative number signals the whole process group, children included. Waiting here matters
  // because the temporary folder is removed only after this body has finished.
  for (pid_t leader : leaders) {
    ::kill(-leader, SIGKILL);
    testsupport::waitForGroupGone(leader, 5s);
  }
}

CodeServerControllerOptions CodeServerFixture::options() const {
  CodeServerControllerOptions chosen;
  chosen.environment = environment;
  chosen.firstPort = firstPort;
  chosen.readinessTimeout = readinessTimeout;
  chosen.readinessInterval = 50ms;
  chosen.stopGrace = stopGrace;
  chosen.logLimitBytes = logLimitBytes;
  // The configuration stays owned by the fixture, so a controller must not outlive it.
  chosen.remoteDevelopmentConfig = config.get();
  return chosen;
}

CodeServerInstance CodeServerFixture::start(CodeServerControllerService& c, const std::string& id,
                                            const std::string& slug, std::optional<int> port) {
  // With no folder and no repositories, the controller opens and creates workspace/slug.
  return platform::runUntilComplete(c.startLocal(id, "", slug, {}, workspace.string(), port));
}

CodeServerInstance CodeServerFixture::stop(CodeServerControllerService& c,
                                           std::optional<std::string> id,
                                           const std::string& slug) {
  return platform::runUntilComplete(c.stopLocal(std::move(id), slug));
}

std::string CodeServerFixture::startFailure(CodeServerControllerService& c, const std::string& id,
                                            const std::string& slug, std::optional<int> port) {
  try {
    start(c, id, slug, port);
  } catch (const std::exception& error) {
    return error.what();
  }
  // A start that succeeds fails the test here, and the empty text returned lets the caller go on.
  ADD_FAILURE() << "the start of " << slug << " did not fail";
  return {};
}

pid_t CodeServerFixture::startForeignCodeServer(int port) {
  platform::process::Command command = platform::process::Command::program(
      {(home / ".local/bin/code-server").string(), "--bind-addr",
       "127.0.0.1:" + std::to_string(port), "--auth", "none", "--user-data-dir",
       (dir / "someone-else").string(), (dir / "someone-else").string()});
  command.environment = platform::process::environmentReplacing(environment);
  pid_t pid = platform::process::startDetached(command);
  // Its user data folder lies outside the projects' folder, so the destructor's scan would not
  // match it. This entry is what gets it ended.
  foreign_.push_back(pid);
  return pid;
}

std::optional<std::string> CodeServerFixture::useRealCodeServer(
    testsupport::CodeServerLayout layout) {
  const fs::path installed = testsupport::testPath("ORVANTA_REAL_CODE_SERVER_DIR");
  if (!fs::exists(installed / ".installed")) {
    return "no real code-server in " + installed.string() +
           ": ./x test installs it (./x code-server on its own)";
  }
  // The stub has to go first, or it could still be found in place of the real program.
  fs::remove(home / ".local/bin/code-server");
  const fs::path node = fs::canonical(installed / "node");
  const fs::path root =
      layout == testsupport::CodeServerLayout::deb ? dir / "debian" : home / ".local";
  const fs::path program = testsupport::layOutCodeServer(
      layout, root, installed / "lib/node_modules/code-server", node);
  environment["PATH"] = program.parent_path().string() + ":" + node.parent_path().string() +
                        ":/usr/local/bin:/usr/bin:/bin";
  // Its first start under the sanitizers' load takes a few seconds.
  readinessTimeout = 90s;
  // Only controllers made from now on see the new PATH and timeout.
  return std::nullopt;
}

}  // namespace orvanta
