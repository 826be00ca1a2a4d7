/*
 * Runs a script as root through pkexec, and probes whether pkexec or a passwordless sudo can be
 * used. A run writes the script behind a short prologue to a temporary file, starts bash on it
 * through pkexec and passes the output through two callbacks, one that takes out the start marker
 * and one that trims. The exit code together with the marker tells a refused dialog from a script
 * that failed by itself.
 */
#include "app/services/linux_privileged_shell_service.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include "app/models/json_fields.h"
#include "platform/process/process.h"
#include "platform/process/which.h"
#include "platform/util/home_directory.h"
#include "platform/util/shell_quote.h"

namespace orvanta {
namespace {

namespace process = platform::process;

// The PATH sudo and pkexec are looked up on: the children's.
std::optional<std::string> searchPathOf(const ElevationEnvironment& environment) {
  // An entry without a value removes the variable for the children, so the lookup falls back to
  // the default search path instead of this process's PATH.
  auto path = environment.environment.find("PATH");
  if (path == environment.environment.end()) return std::nullopt;  // this process's PATH
  return path->second ? *path->second : process::defaultSearchPath();
}

}  // namespace

ElevationEnvironment::ElevationEnvironment() {
  // An unknown home folder is no error here: home stays empty, and the temporary script exports an
  // empty HOME.
  try {
    home = platform::homeDirectory().string();
  } catch (const std::exception&) {
    home.clear();
  }
  const char* tmpdir = std::getenv("TMPDIR");
  temporaryDirectory =
      temporaryDirectoryFor(tmpdir ? std::optional<std::string>(tmpdir) : std::nullopt);
}

std::string ElevationEnvironment::temporaryDirectoryFor(const std::optional<std::string>& tmpdir) {
  // A relative value would depend on the current folder. "/var/tmp" is kept, while "tmp" and ""
  // both give "/tmp".
  if (tmpdir && !tmpdir->empty() && tmpdir->front() == '/') return *tmpdir;
  return "/tmp";
}

platform::Future<bool> LinuxPrivilegedShellService::hasPasswordlessSudo(
    ElevationEnvironment environment) {
  if (!process::which("sudo", searchPathOf(environment))) co_return false;
  // -n keeps sudo from asking for a password, it fails instead; -v only renews the cached
  // credentials and runs no command.
  process::Command command = process::Command::program({"sudo", "-n", "-v"});
  command.environment = environment.environment;
  process::RunResult result = co_await process::run(std::move(command));
  co_return result.status.success();
}

platform::Future<bool> LinuxPrivilegedShellService::isPkexecAvailable(
    ElevationEnvironment environment) {
  return platform::Future<bool>::ready(
      process::which("pkexec", searchPathOf(environment)).has_value());
}

platform::Future<int> LinuxPrivilegedShellService::runElevatedShellScript(
    std::string script, ScriptLineCallback onLine, ScriptProcessStartedCallback onProcessStarted,
    ElevationEnvironment environment) {
  ElevatedScriptOutcome outcome = co_await runElevatedShellScriptOutcome(
      std::move(script), std::move(onLine), std::move(onProcessStarted), std::move(environment));
  co_return outcome.exitCode;
}

platform::Future<ElevatedScriptOutcome> LinuxPrivilegedShellService::runElevatedShellScriptOutcome(
    std::string script, ScriptLineCallback onLine, ScriptProcessStartedCallback onProcessStarted,
    ElevationEnvironment environment) {
  bool available = co_await isPkexecAvailable(environment);
  if (!available) {
    if (onLine) onLine("pkexec ist nicht verfügbar.");
    // Code 1 is neither 126 nor 127, so isRefusal does not take a missing pkexec for a dismissed
    // dialog.
    co_return ElevatedScriptOutcome{1, false};
  }
  // Lives until this coroutine ends, so the file is there for as long as bash reads it; the
  // destructor also deletes it when starting the process throws.
  ElevatedScriptFile file(script, environment);
  process::Command command = process::Command::program({"pkexec", "/bin/bash", file.path()});
  command.environment = environment.environment;
  // Closed right after the start, so a script that reads its input gets end of file instead of
  // waiting.
  command.input = process::Input::pipe;
  process::Process child = process::start(std::move(command));
  if (onProcessStarted) onProcessStarted(child);
  child.closeStdin();

  auto started = std::make_shared<bool>(false);
  ScriptLineCallback trimmedLines = [onLine](std::string line) {
    std::string text = json_fields::trimmed(line);
    if (!text.empty() && onLine) onLine(std::move(text));
  };
  // The marker is compared with the line as it arrives, before trimming. A dismissed dialog gives
  // {126, false}; a script that itself exits with 126 gives {126, true}.
  int exitCode = co_await forwardScriptOutput(child, swallowingStartMarker(trimmedLines, started));
  co_return ElevatedScriptOutcome{exitCode, *started};
}

std::string LinuxPrivilegedShellService::elevatedScriptContent(const std::string& script,
                                                               const std::string& home) {
  // With these options bash stops at the first failing command, a failure inside a pipe included,
  // and treats an unset variable as an error; the caller's script runs under them too.
  std::string content = "#!/bin/bash\nset -euo pipefail\n";
  content += "export HOME=" + platform::shellSingleQuote(home) + "\n";
  content += "export DEBIAN_FRONTEND=noninteractive\n";
  content += std::string("echo ") + kStartMarker + "\n";
  content += script + "\n";
  return content;
}

ScriptLineCallback LinuxPrivilegedShellService::swallowingStartMarker(
    ScriptLineCallback onLine, std::shared_ptr<bool> started) {
  return [onLine = std::move(onLine), started = std::move(started)](std::string line) {
    if (!*started && line == kStartMarker) {
      *started = true;
      return;
    }
    if (onLine) onLine(std::move(line));
  };
}

std::string LinuxPrivilegedShellService::writeTemporaryScript(const std::string& folder,
                                                              const std::string& namePrefix,
                                                              std::int64_t millis,
                                                              const std::string& content) {
  std::string name = folder + "/" + namePrefix + std::to_string(millis) + "-XXXXXX.sh";
  // mkostemps replaces the six X in place, so it needs a writable, null-terminated buffer. Its
  // argument 3 is the length of the suffix ".sh" behind them.
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  // A new file with a random part, mode 0600; an existing file or link of the name fails.
  int fd = mkostemps(buffer.data(), 3, O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(),
                            "cannot create a temporary script in " + folder);
  }
  const std::string path(buffer.data());
  // Takes the error number as an argument because close and unlink may overwrite errno before the
  // throw.
  auto fail = [&](int error, const char* what) {
    if (fd >= 0) ::close(fd);
    ::unlink(path.c_str());
    throw std::system_error(error, std::generic_category(), what + (" " + path));
  };
  size_t written = 0;
  // A write may take only a part: if 4096 of 10000 bytes went out, the next call starts at offset
  // 4096 with 5904 left.
  while (written < content.size()) {
    ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, hence EIO.
    if (n <= 0) fail(n < 0 ? errno : EIO, "cannot write");
    written += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only on close, so its result counts as well.
  int closed = ::close(fd);
  // Cleared so that fail does not close the descriptor a second time.
  fd = -1;
  if (closed != 0) fail(errno, "cannot write");
  return path;
}

LinuxPrivilegedShellService::ElevatedScriptFile::ElevatedScriptFile(
    const std::string& script, const ElevationEnvironment& environment) {
  // With an empty folder the name would begin with "/" and the file would land in the root folder.
  const std::string folder =
      environment.temporaryDirectory.empty() ? "/tmp" : environment.temporaryDirectory;
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  path_ = writeTemporaryScript(folder, "orvanta-app-elevated-linux-", now,
                               elevatedScriptContent(script, environment.home));
}

LinuxPrivilegedShellService::ElevatedScriptFile::ElevatedScriptFile(
    ElevatedScriptFile&& other) noexcept
    : path_(std::exchange(other.path_, std::string())) {}

LinuxPrivilegedShellService::ElevatedScriptFile::~ElevatedScriptFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace orvanta
