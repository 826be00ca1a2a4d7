/*
 * Each path operation trims its input, looks at the file system to decide what to open, and then
 * awaits an external program. Failures are turned into plain results on the way: the file-system
 * checks use the error_code overloads, and an exception while running a program becomes an empty
 * result. A program that ran but reported failure still yields a result, so callers check its
 * status as well.
 */
#include "app/utils/native_platform_shell.h"

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "app/models/json_fields.h"
#include "platform/process/process.h"

namespace orvanta {

namespace {

namespace fs = std::filesystem;
using json_fields::trimmed;

// Runs `argv` to its end; none when it cannot be started.
platform::Future<std::optional<platform::process::RunResult>> runProgram(
    std::vector<std::string> argv) {
  std::optional<platform::process::RunResult> result;
  try {
    platform::process::RunResult finished =
        co_await platform::process::run(platform::process::Command::program(std::move(argv)));
    result = std::move(finished);
  } catch (...) {
    result.reset();
  }
  co_return result;
}

// Hands `path` to "xdg-open". A relative path that begins with "-" would be read as an option,
// so it goes as "./…", which names the same file.
platform::Future<bool> openWithOpener(std::string path) {
  if (path.starts_with("-")) path = "./" + path;
  std::vector<std::string> argv = {std::string("xdg-open"), path};
  std::optional<platform::process::RunResult> result = co_await runProgram(std::move(argv));
  co_return result && result->status.success();
}

bool isDirectory(const std::string& path) {
  // With an error code passed in, a missing or unreadable path gives false instead of an
  // exception.
  std::error_code error;
  return fs::is_directory(path, error);
}

bool existsAsFile(const std::string& path) {
  std::error_code error;
  fs::file_status status = fs::status(path, error);
  // Whatever exists and is not a directory counts as a file here, including devices and sockets.
  return !error && fs::exists(status) && !fs::is_directory(status);
}

// The folder `path` lies in; a trailing "/" does not count as a level.
std::string parentOf(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // "/a/b/" has become "/a/b" by now and gives "/a"; a bare name such as "b" has an empty parent,
  // which stands for the current directory.
  fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

}  // namespace

platform::Future<bool> NativePlatformShell::openPathInFileManager(std::string path,
                                                                  bool createDirectoryIfMissing) {
  std::string target = trimmed(path);
  if (target.empty()) co_return false;
  // Without the flag a missing folder is not checked for here; the opener's exit status then
  // decides the answer.
  if (createDirectoryIfMissing && !isDirectory(target)) {
    std::error_code error;
    fs::create_directories(target, error);
    if (error || !isDirectory(target)) co_return false;
  }
  co_return co_await openWithOpener(target);
}

platform::Future<bool> NativePlatformShell::revealPathInFileManager(std::string path) {
  std::string target = trimmed(path);
  if (target.empty()) co_return false;
  if (existsAsFile(target)) co_return co_await openWithOpener(parentOf(target));
  if (isDirectory(target)) co_return co_await openWithOpener(target);
  // Reached when nothing usable exists at the path itself. Only one level up is tried: for a
  // missing "/a/b/c", "/a/b" is opened if it is a directory, and "/a" is not considered.
  std::string parent = parentOf(target);
  if (isDirectory(parent)) co_return co_await openWithOpener(parent);
  co_return false;
}

platform::Future<DirectoryChoice> NativePlatformShell::pickDirectory(std::string initialDirectory,
                                                                     std::string title) {
  std::string initial = trimmed(initialDirectory);
  std::vector<std::string> argv = {std::string(kDirectoryChooserProgram),
                                   std::string("--file-selection"), std::string("--directory"),
                                   "--title=" + title};
  // The trailing "/" makes the chooser open inside the folder rather than select it within its
  // parent.
  if (!initial.empty()) argv.push_back("--filename=" + initial + "/");
  std::optional<platform::process::RunResult> result = co_await runProgram(std::move(argv));
  DirectoryChoice choice;
  if (!result) {
    choice.chooserMissing = true;
    co_return choice;
  }
  // The chooser ran but ended without success, as on cancel: no directory, and chooserMissing
  // stays false so the caller can tell this from a chooser that did not start.
  if (!result->status.success()) co_return choice;
  // The chooser prints the path followed by a newline, which trimming removes.
  std::string chosen = trimmed(result->stdoutText());
  if (!chosen.empty()) choice.directory = std::move(chosen);
  co_return choice;
}

std::string NativePlatformShell::copyPathLabel(const AppLocalizations& l10n) {
  return l10n.local_shell_copy_path();
}

}  // namespace orvanta
