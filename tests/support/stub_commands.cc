#include "tests/support/stub_commands.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "tests/support/temp_dir.h"

namespace testsupport {
namespace fs = std::filesystem;
namespace {

// Makes `text` one literal bash word. A single quote cannot stand inside single quotes, so it
// closes them, adds a double-quoted one and reopens: it's becomes 'it'"'"'s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

StubCommands::StubCommands(fs::path folder, fs::path recordFolder)
    : folder_(std::move(folder)), recordFolder_(std::move(recordFolder)) {
  fs::create_directories(folder_);
  fs::create_directories(recordFolder_);
  if (gchar* git = g_find_program_in_path("git")) {
    fs::path found = fs::absolute(git);
    g_free(git);
    std::error_code error;
    // A git found in the stub folder itself is not taken as the real one, or the wrapper would
    // exec itself without end.
    if (!fs::equivalent(found.parent_path(), folder_, error)) realGit_ = found;
  }
}

fs::path StubCommands::add(const std::string& name, const StubBehaviour& behaviour) {
  return addAt(folder_ / name, name, behaviour);
}

fs::path StubCommands::addAt(const fs::path& path, const std::string& name,
                             const StubBehaviour& behaviour) {
  const std::string records = quoted((recordFolder_ / name).string());
  std::string script = "#!/bin/bash\n";
  // The stub runs on whatever PATH the caller gives it, so it names its own tools in full.
  // The record folder is made here; a stub that starts after its test removed it (a detached
  // launch) ends at once and makes nothing.
  fs::create_directories(recordFolder_ / name);
  script += "records=" + records + "\n[[ -d \"$records\" ]] || exit 1\n";
  // Numbered calls: mkdir is atomic, so parallel calls get distinct numbers; a number that cannot
  // be taken for another reason than being taken ends the stub instead of looping.
  script += "n=0\nwhile ! /bin/mkdir \"$records/$n\" 2>/dev/null; do\n"
            "  [[ -e \"$records/$n\" && -d \"$records\" ]] || exit 1\n  n=$((n+1))\ndone\n";
  script += "call=\"$records/$n\"\n";
  // Arguments are ended by NUL, which no argument can contain, so blanks and newlines in them
  // survive; calls() splits at the same byte.
  script += "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$call/argv\"\n";
  if (behaviour.readStdin) script += "/bin/cat > \"$call/stdin\"\n";
  if (behaviour.recordEnvironment) {
    script += "for v in $(compgen -e); do printf '%s=%s\\0' \"$v\" \"${!v}\"; done > \"$call/env\"\n";
  }
  if (behaviour.recordLastArgumentFile) {
    // "${!#}" is the last argument. The copy is made before `then` runs, so it is kept even if the
    // command deletes its file.
    script += "if [[ $# -gt 0 && -f \"${!#}\" ]]; then\n"
              "  /bin/cat -- \"${!#}\" > \"$call/file\"\n"
              "  /usr/bin/stat -c %a -- \"${!#}\" > \"$call/file-mode\"\n"
              "fi\n";
  }
  // Written under another name and then renamed, so `pid` appears complete; it comes after the
  // other records because calls() takes it as the sign that they are done.
  script += "echo $$ > \"$call/pid.tmp\" && /bin/mv \"$call/pid.tmp\" \"$call/pid\"\n";
  if (behaviour.failFirstCalls > 0) {
    // `n` is the call's number from 0: with failFirstCalls = 2, calls 0 and 1 exit with 1 and call
    // 2 goes on. The failed calls are already recorded.
    script += "(( n < " + std::to_string(behaviour.failFirstCalls) + " )) && exit 1\n";
  }
  if (!behaviour.answers.empty()) {
    // "$*" joins the arguments with blanks, and the quoted patterns match literally, so a * in an
    // answer's key is no wildcard. A call that matches none falls through to the general
    // behaviour.
    script += "case \"$*\" in\n";
    for (const auto& [arguments, answer] : behaviour.answers) {
      script += "  " + quoted(arguments) + ")\n";
      if (!answer.stdout.empty()) script += "    printf '%s' " + quoted(answer.stdout) + "\n";
      script += "    exit " + std::to_string(answer.exitCode) + " ;;\n";
    }
    script += "esac\n";
  }
  // Printed through '%s' so that percent signs and backslashes in the text come out unchanged.
  if (!behaviour.stdout.empty()) script += "printf '%s' " + quoted(behaviour.stdout) + "\n";
  if (!behaviour.stderr.empty()) script += "printf '%s' " + quoted(behaviour.stderr) + " >&2\n";
  if (!behaviour.then.empty()) {
    script += behaviour.then + "\n";
  } else if (behaviour.sleep) {
    // exec keeps the process, so the recorded pid is that of the sleep and a signal to it ends the
    // stub.
    script += "exec /bin/sleep " + std::to_string(behaviour.sleep->count()) + "\n";
  } else {
    script += "exit " + std::to_string(behaviour.exitCode) + "\n";
  }
  writeFile(path, script);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  return path;
}

fs::path StubCommands::addSudo(bool passwordless) {
  StubBehaviour behaviour;
  behaviour.readStdin = true;
  behaviour.recordLastArgumentFile = true;
  // For `sudo -n A=1 /bin/bash f` the loops drop -n, export A=1 and exec `/bin/bash f`. The exec
  // keeps the recorded pid. Standard input was read to its end for the record by then, so the
  // command finds nothing left in it.
  behaviour.then = std::string("if [[ $# -eq 2 && \"$1\" == -n && \"$2\" == -v ]]; then exit ") +
                   (passwordless ? "0" : "1") +
                   "; fi\n"
                   "while [[ $# -gt 0 && \"$1\" == -* ]]; do shift; done\n"
                   "while [[ $# -gt 0 && \"$1\" =~ ^[A-Za-z_][A-Za-z0-9_]*= ]]; do "
                   "export \"$1\"; shift; done\n"
                   "SUDO_USER=\"$(/usr/bin/id -un)\" exec \"$@\"";
  return add("sudo", behaviour);
}

fs::path StubCommands::addPkexec(std::optional<int> refuseWith) {
  StubBehaviour behaviour;
  behaviour.readStdin = true;
  behaviour.recordLastArgumentFile = true;
  // The refusal comes after recording, so a refused call still shows up in calls().
  behaviour.then = refuseWith ? "exit " + std::to_string(*refuseWith)
                              : "PKEXEC_UID=\"$(/usr/bin/id -u)\" exec \"$@\"";
  return add("pkexec", behaviour);
}

// --- Package managers (apt-get, dpkg) ---
fs::path StubCommands::addDpkg(const std::vector<std::string>& installed) {
  StubBehaviour behaviour;
  std::string known;
  for (const std::string& package : installed) known += " " + package;
  // The names go unquoted into the `for` list, so they must be plain words. With no packages the
  // list is empty, the loop does not run and each -s query exits with 1.
  behaviour.then = "if [[ \"${1:-}\" == -s ]]; then\n"
                   "  for p in" + known + "; do [[ \"$p\" == \"${2:-}\" ]] && exit 0; done\n"
                   "  exit 1\n"
                   "fi\n"
                   "exit 0";
  return add("dpkg", behaviour);
}

fs::path StubCommands::addAptGet(int exitCode) {
  return add("apt-get", {.exitCode = exitCode});
}
// --- end of package managers ---

// --- The recording git wrapper ---
fs::path StubCommands::addGitWrapper() {
  if (!realGit_) throw std::runtime_error("stub commands: no git on PATH to wrap");
  StubBehaviour behaviour;
  // Named by its full path, since a lookup on PATH could find this wrapper again. Standard input
  // is left unread for the real git.
  behaviour.then = "exec " + quoted(realGit_->string()) + " \"$@\"";
  return add("git", behaviour);
}
// --- end of the recording git wrapper ---

std::vector<StubCall> StubCommands::calls(const std::string& name) const {
  std::vector<StubCall> found;
  for (int n = 0;; ++n) {
    fs::path call = recordFolder_ / name / std::to_string(n);
    std::error_code error;
    // Stubs take the lowest free number, so the first missing folder marks the end.
    if (!fs::exists(call, error)) break;
    // A call still being recorded is passed over, not treated as the end; later calls are listed,
    // so an index in the result can differ from the folder's number.
    if (!fs::exists(call / "pid", error)) continue;
    StubCall entry;
    std::string argv = readFile(call / "argv");
    size_t start = 0;
    // Each argument ends with a NUL: "a\0b\0" gives "a" and "b", an empty argument stays an empty
    // entry, and an empty file gives no arguments.
    for (size_t end; (end = argv.find('\0', start)) != std::string::npos; start = end + 1) {
      entry.argv.push_back(argv.substr(start, end - start));
    }
    entry.stdin = readFile(call / "stdin");
    // The leading 0 keeps stol from throwing on empty text and does not change a number, which is
    // read as decimal.
    entry.pid = static_cast<pid_t>(std::stol("0" + readFile(call / "pid")));
    std::string environment = readFile(call / "env");
    start = 0;
    for (size_t end; (end = environment.find('\0', start)) != std::string::npos; start = end + 1) {
      std::string variable = environment.substr(start, end - start);
      // Split at the first '=', as a value may hold more of them.
      size_t equals = variable.find('=');
      if (equals != std::string::npos) {
        entry.environment[variable.substr(0, equals)] = variable.substr(equals + 1);
      }
    }
    if (fs::exists(call / "file", error)) {
      entry.file = readFile(call / "file");
      std::string mode = readFile(call / "file-mode");
      while (!mode.empty() && mode.back() == '\n') mode.pop_back();
      entry.fileMode = mode;
    }
    found.push_back(std::move(entry));
  }
  return found;
}

// Counts before it looks at the clock, so calls that are already there satisfy even a zero
// timeout.
bool StubCommands::waitForCalls(const std::string& name, size_t count,
                                std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (calls(name).size() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

FifoGate::FifoGate(fs::path path) : path_(std::move(path)) {
  if (mkfifo(path_.c_str(), 0600) != 0) {
    throw std::system_error(errno, std::generic_category(), "mkfifo " + path_.string());
  }
}

FifoGate::~FifoGate() {
  // A reader end of our own keeps the FIFO open while its name goes: a stub waiting to open it
  // gets in and reads a line; one that comes later finds no FIFO and its read fails at once.
  const int fd = ::open(path_.c_str(), O_RDWR | O_NONBLOCK);
  std::error_code error;
  fs::remove(path_, error);
  if (fd < 0) return;
  // One line for each `read` that may be waiting, up to 64 of them; the write cannot block, as the
  // descriptor is non-blocking.
  const std::string lines(64, '\n');
  [[maybe_unused]] ssize_t written = ::write(fd, lines.data(), lines.size());
  ::close(fd);
}

// The shell blocks in the redirection until a writer opens the FIFO, then in `read` until a line
// arrives.
std::string FifoGate::waitText() const { return "read -r _ < " + quoted(path_.string()); }

bool FifoGate::open(std::chrono::milliseconds timeout) {
  // Opening the writing end without blocking succeeds once a reader has the FIFO open.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int fd = -1;
  while ((fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK)) < 0) {
    // ENXIO means that no reader has the FIFO open yet, which is worth another try; any other
    // error will not pass by waiting.
    if (errno != ENXIO || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool passed = ::write(fd, "\n", 1) == 1;
  ::close(fd);
  return passed;
}

const std::vector<std::string>& defaultRealTools() {
  static const std::vector<std::string> tools = {
      "bash",  "sh",    "cat",       "mkdir", "rm",    "mv",    "cp",     "chmod", "chown",
      "ln",    "mktemp", "curl",     "python3", "sha256sum", "gpg", "flock", "unzip", "sleep",
      "id",    "grep",  "sed",       "head",  "ls",    "yes",   "dirname", "touch", "uname",
      "printf", "env",  "date",
  };
  return tools;
}

void linkRealTools(const std::filesystem::path& folder, const std::vector<std::string>& names) {
  std::filesystem::create_directories(folder);
  for (const std::string& name : names) {
    // The first folder that has the tool wins; a tool found in none of them is left out without an
    // error.
    for (const char* system : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
      std::filesystem::path real = std::string(system) + name;
      std::error_code error;
      if (std::filesystem::exists(real, error)) {
        // create_symlink fails on a name that exists, so an earlier link or stub of that name goes
        // first.
        std::filesystem::remove(folder / name, error);
        std::filesystem::create_symlink(real, folder / name);
        break;
      }
    }
  }
}

}  // namespace testsupport
