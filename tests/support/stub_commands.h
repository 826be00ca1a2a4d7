#pragma once

// Stub commands: small bash scripts that stand in for programs a test cannot run for real. Each
// call of a stub records its arguments, its standard input and its pid, then prints, exits or
// sleeps as the stub was told. One kit for every suite: add the commands a suite needs here (or
// through add()), never a second copy of one that exists.
//
//   testsupport::StubCommands stubs(dir / "bin", dir / "calls");
//   stubs.add("code", {.stdout = "1.99.0\n"});
//   ... PATH = stubs.folder() ...
//   stubs.calls("code")[0].argv   // {"--version"}

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/process_groups.h"  // processAlive, parentOf

namespace testsupport {

// What a stub answers to one particular call.
struct StubAnswer {
  std::string stdout;
  int exitCode = 0;
};

struct StubBehaviour {
  // Written to standard output and standard error, as they are.
  std::string stdout;
  std::string stderr;
  int exitCode = 0;
  // Read standard input to its end and record it (otherwise it is left unread).
  bool readStdin = false;
  // Stays running this long after recording and printing (the stub becomes `sleep`, same pid).
  std::optional<std::chrono::seconds> sleep;
  // Answers by the call's arguments joined with single blanks ("plugin list"): such a call prints
  // its answer's output and exits with its code at once, in place of the above.
  std::map<std::string, StubAnswer> answers;
  // The first this-many calls print nothing and exit with 1 (a first attempt that fails).
  int failFirstCalls = 0;
  // Record the environment each call ran with (StubCall::environment).
  bool recordEnvironment = false;
  // Records the content and mode of the file its last argument names, when that is a file.
  bool recordLastArgumentFile = false;
  // Bash text run after recording and printing, in place of the exit (and of `sleep`); it sees
  // the stub's arguments as "$@", and its status is the stub's.
  std::string then;
};

// One recorded call.
struct StubCall {
  std::vector<std::string> argv;  // the arguments, without the program itself
  std::string stdin;              // empty unless the stub reads it
  pid_t pid = -1;
  // The exported variables, when the stub records them.
  std::map<std::string, std::string> environment;
  // With recordLastArgumentFile: the file's content and its mode in octal ("600").
  std::optional<std::string> file;
  std::optional<std::string> fileMode;
};

class StubCommands {
 public:
  // Stubs go into `folder` (created), their calls are recorded under `recordFolder` (created).
  StubCommands(std::filesystem::path folder, std::filesystem::path recordFolder);

  const std::filesystem::path& folder() const { return folder_; }

  // Writes the stub `name` into the folder (mode 0755); returns its path.
  std::filesystem::path add(const std::string& name, const StubBehaviour& behaviour = {});
  // Writes the stub at `path` (anywhere, parents created), recording under `name`.
  std::filesystem::path addAt(const std::filesystem::path& path, const std::string& name,
                              const StubBehaviour& behaviour = {});

  // Stand-ins for sudo and pkexec that never gain rights; both record their argv, standard input
  // and the file their last argument names (content and mode). sudo: "-n -v" exits 0 when
  // `passwordless`, else 1; any other call runs its arguments after the leading options and
  // VAR=value assignments (exported) as the user the test runs as, with SUDO_USER set to that
  // user as sudo sets it. pkexec: exits `refuseWith` without running anything, or, without one,
  // runs its arguments ("/bin/bash <file>") as the test's user with PKEXEC_UID set to its id.
  std::filesystem::path addSudo(bool passwordless);
  std::filesystem::path addPkexec(std::optional<int> refuseWith = std::nullopt);

  // --- Package managers (apt-get, dpkg) ---
  // dpkg: "-s <package>" exits 0 for the packages in `installed`, else 1; any other call exits 0.
  std::filesystem::path addDpkg(const std::vector<std::string>& installed);
  // apt-get: records its calls and exits `exitCode`.
  std::filesystem::path addAptGet(int exitCode = 0);
  // --- end of package managers ---

  // --- The recording git wrapper ---
  // `git` in the folder: records its argv and pid like every stub (not its standard input, not its
  // environment), then execs the real git with the same arguments, standard input and pid. The
  // real git is the one found on PATH when the kit was made (the kit's own folder left out), so
  // the wrapper works on any PATH and never finds itself. Throws std::runtime_error when this
  // machine has no git.
  std::filesystem::path addGitWrapper();
  // The real git the wrapper runs; none when there is none.
  const std::optional<std::filesystem::path>& realGit() const { return realGit_; }
  // --- end of the recording git wrapper ---

  // The calls of `name` so far, oldest first. A call is listed once its pid is recorded.
  std::vector<StubCall> calls(const std::string& name) const;
  // Waits until `name` has been called `count` times, up to `timeout`; whether it has.
  bool waitForCalls(const std::string& name, size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  std::filesystem::path folder_;
  std::filesystem::path recordFolder_;
  std::optional<std::filesystem::path> realGit_;
};

// A gate that a stub's bash text waits at until the test lets it through: `waitText()` is that
// text (it reads one line of a FIFO). A gate that ends while a stub still waits at it lets that
// stub through, and a stub that comes to it later passes at once, so none is left waiting.
//
//   testsupport::FifoGate gate(dir / "gate");
//   stubs.add("zenity", {.stdout = "/chosen\n", .then = gate.waitText()});
//   ... the app runs zenity, which prints and waits ...
//   ASSERT_TRUE(gate.open());
class FifoGate {
 public:
  // Makes the FIFO at `path`; throws std::system_error when it cannot.
  explicit FifoGate(std::filesystem::path path);
  ~FifoGate();
  FifoGate(const FifoGate&) = delete;
  FifoGate& operator=(const FifoGate&) = delete;

  // Bash text that waits until the gate lets it through.
  std::string waitText() const;
  // Lets one stub through, once one waits (up to `timeout`); whether one did.
  bool open(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  std::filesystem::path path_;
};

// The tools of this machine the scripts use (never sudo, pkexec, apt-get, dpkg, brew, asdf, npm).
const std::vector<std::string>& defaultRealTools();
// Links these tools of /usr/bin, /bin, /usr/sbin or /sbin into `folder` (replacing what is there).
void linkRealTools(const std::filesystem::path& folder, const std::vector<std::string>& names);

}  // namespace testsupport
