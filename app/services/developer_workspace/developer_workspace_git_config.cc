// The product git config file, the pre-commit hook that hands every commit to orv, and the
// include block in ~/.gitconfig that makes git read the product file for every repository under
// the workspace root.

#include <glib.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "app/core/logger.h"
#include "app/models/json_fields.h"
#include "app/services/developer_workspace/developer_workspace_service.h"
#include "app/services/developer_workspace/process_exception.h"
#include "platform/process/process.h"
#include "platform/util/atomic_file.h"
#include "platform/util/shell_quote.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;

// replaceGitScopeBlock finds an earlier block by comparing lines with these two texts. If either
// text changes, a block already in ~/.gitconfig is no longer recognised and a second one is
// appended below it. The leading # makes git read both as comments.
constexpr char kBeginMarker[] = "# BEGIN orvanta workspace git scope";
constexpr char kEndMarker[] = "# END orvanta workspace git scope";

// exec replaces the shell, so the exit status of orv becomes that of the hook, and git aborts the
// commit when it is not zero. When orv cannot be found the hook ends with 1, which stops the
// commit as well.
constexpr char kPreCommitHook[] =
    "#!/bin/sh\n"
    "set -e\n"
    "if ! command -v orv >/dev/null 2>&1; then\n"
    "  echo \"orv CLI is not installed.\" >&2\n"
    "  exit 1\n"
    "fi\n"
    "exec orv git pre-commit check\n";

constexpr std::string_view kBlanks = " \t\r\n\f\v";

std::string trimEnd(std::string_view text) {
  size_t end = text.find_last_not_of(kBlanks);
  return end == std::string_view::npos ? std::string() : std::string(text.substr(0, end + 1));
}

std::string trimBoth(std::string_view text) { return json_fields::trimmed(text); }

// Whether the line is the marker, trailing blanks and a carriage return aside.
bool isMarkerLine(std::string_view line, std::string_view marker) {
  // Leading blanks are not dropped, so an indented marker does not count as one. Accepting the
  // carriage return lets a file with CRLF line ends match.
  size_t end = line.find_last_not_of(" \t\r");
  std::string_view kept = end == std::string_view::npos ? std::string_view() : line.substr(0, end + 1);
  return kept == marker;
}

// git's gitdir: pattern is a wildmatch: these characters match themselves only when escaped.
std::string escapeWildmatch(std::string_view path) {
  std::string out;
  for (char c : path) {
    // The backslash has to be in this set because it is the escape character itself. A closing
    // bracket needs no escape once the opening one has lost its meaning.
    if (c == '\\' || c == '*' || c == '?' || c == '[') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Inside double quotes of a git config file (subsection names and quoted values).
std::string escapeQuoted(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// A value git reads back unchanged. Unquoted, git turns every blank or control character that is
// white space (a tab, a carriage return) into a space and ends the value at a comment character;
// quoted, it keeps them, with a tab written as \t.
std::string configValue(std::string_view value) {
  // The empty check comes first because front() and back() must not be called on an empty string.
  // Blanks inside the value do not force quotes: "/home/a b/c" is written as it stands,
  // "/home/a#b" becomes quoted.
  bool quote = value.empty() || value.front() == ' ' || value.back() == ' ';
  for (char c : value) {
    // Where char is signed, the bytes of a UTF-8 letter such as ü are negative and would pass the
    // test for control characters below. The cast keeps such names unquoted.
    auto byte = static_cast<unsigned char>(c);
    quote = quote || byte < 0x20 || byte == 0x7f || c == '"' || c == '\\' || c == '#' || c == ';';
  }
  if (!quote) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    if (c == '\t') {
      out += "\\t";
      continue;
    }
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// The text that says why `path` cannot stand on a line of git configuration; none when it can.
std::optional<std::string> lineBreakProblem(const std::string& path) {
  // A subsection name in git configuration cannot hold a newline or a null byte in any escaped
  // form, so such a path is refused instead of escaped.
  if (path.find('\n') == std::string::npos && path.find('\0') == std::string::npos) {
    return std::nullopt;
  }
  return "Der Pfad \"" + path +
         "\" enthält einen Zeilenumbruch und kann nicht in ~/.gitconfig eingetragen werden.";
}

void requireSingleLine(const std::string& path) {
  if (std::optional<std::string> problem = lineBreakProblem(path)) throw std::runtime_error(*problem);
}

// Creates `folder` and its missing parents; each folder made here gets mode 0700.
void createPrivateDirectories(const fs::path& folder) {
  // The path is built up one component at a time: for /home/u/.config/orvanta the loop tries
  // /home, /home/u, /home/u/.config and then the full path. The root is skipped, as is the empty
  // last component that a trailing slash produces.
  fs::path current;
  for (const fs::path& part : folder) {
    current /= part;
    if (current == current.root_path() || part == "." || part.empty()) continue;
    // mkdir applies the umask to the requested mode, so chmod sets 0700 afterwards. Folders that
    // already exist never reach the chmod and keep their mode.
    if (::mkdir(current.c_str(), 0700) == 0) {
      ::chmod(current.c_str(), 0700);
      continue;
    }
    // errno is saved first because the is_directory check may overwrite it. An existing folder, or
    // a link to one, is accepted; a plain file with that name ends in the exception.
    int error = errno;
    std::error_code ignored;
    if (error == EEXIST && fs::is_directory(current, ignored)) continue;
    throw fs::filesystem_error("Ordner kann nicht angelegt werden", current,
                               std::error_code(error, std::generic_category()));
  }
}

std::string withoutCarriageReturns(std::string text) {
  std::erase(text, '\r');
  return text;
}

}  // namespace

std::string DeveloperWorkspaceService::orvantaGitConfigDirectory() const {
  return joinAll({requireHomeDirectory(), ".config", "orvanta"});
}

std::string DeveloperWorkspaceService::orvantaGitConfigPath() const {
  return joinAll({orvantaGitConfigDirectory(), "workspace-git.config"});
}

// This path is part of the helper text that removeLegacyGlobalGitIdentity compares with the global
// configuration. If it changes, values written with the present path no longer match and stay
// there.
std::string DeveloperWorkspaceService::orvantaGitCredentialsPath() const {
  return joinAll({orvantaGitConfigDirectory(), "workspace-git-credentials"});
}

std::string DeveloperWorkspaceService::orvantaGitHooksDirectory() const {
  return joinAll({orvantaGitConfigDirectory(), "git-hooks"});
}

std::string DeveloperWorkspaceService::orvantaGitPreCommitHookPath() const {
  return joinAll({orvantaGitHooksDirectory(), "pre-commit"});
}

std::string DeveloperWorkspaceService::globalGitConfigPath() const {
  return joinAll({requireHomeDirectory(), ".gitconfig"});
}

// The length is passed explicitly, so a null byte inside the name already fails the UTF-8 check.
// Returning the text instead of throwing lets a folder be rejected before buildGitScopeBlock would
// throw on it.
std::optional<std::string> DeveloperWorkspaceService::workspaceRootProblem(const std::string& root) {
  if (!g_utf8_validate(root.data(), static_cast<gssize>(root.size()), nullptr)) {
    return std::string(
        "Der gewählte Ordner hat einen Namen, der kein gültiger UTF-8-Text ist, und kann nicht "
        "als Workspace-Ordner gespeichert werden.");
  }
  return lineBreakProblem(root);
}

// A relative path is resolved against the current directory of the process. Components such as
// ".." and symbolic links are left as they are.
std::string DeveloperWorkspaceService::normalizePathForGitConfig(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  return (fs::current_path() / path).string();
}

// The trailing slash matters to git: a gitdir: pattern that ends in one matches everything below
// that folder, while /home/u/ws without it would match just that path.
std::string DeveloperWorkspaceService::normalizeGitdirPath(const std::string& path) {
  std::string normalized = normalizePathForGitConfig(path);
  if (normalized.empty() || normalized.back() != '/') normalized.push_back('/');
  return normalized;
}

platform::Future<std::optional<std::string>> DeveloperWorkspaceService::resolveGitExecutable() {
  return resolveExecutable("git");
}

void DeveloperWorkspaceService::ensureOrvantaGitConfigDirectory() const {
  createPrivateDirectories(orvantaGitConfigDirectory());
}

// The parameters are taken by value because the coroutine still needs them after it has been
// suspended, when a caller's temporaries may be gone.
platform::Future<void> DeveloperWorkspaceService::setGitConfigFileValue(std::string git,
                                                                        std::string file,
                                                                        std::string key,
                                                                        std::string value) {
  // The arguments are kept apart from argv because argv is moved into the command, while the
  // exception needs the list without the program name.
  std::vector<std::string> arguments{"config", "--file", file, key, value};
  std::vector<std::string> argv{git};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  platform::process::Command command = platform::process::Command::program(std::move(argv));
  command.environment = childEnvironment();
  platform::process::RunResult result = co_await platform::process::run(std::move(command));
  if (result.status.success()) co_return;
  // git's own error text is preferred; the general sentence stands in when stderr holds nothing
  // but blanks. An exit code of -1 means that the process reported none.
  std::string message = trimBoth(withoutCarriageReturns(result.stderrText()));
  if (message.empty()) message = "Git-Konfiguration für " + key + " konnte nicht gesetzt werden.";
  throw ProcessException(git, std::move(arguments), result.status.exitCode().value_or(-1), message);
}

platform::Future<std::string> DeveloperWorkspaceService::getGitConfigFileValue(std::string git,
                                                                               std::string file,
                                                                               std::string key) {
  platform::process::Command command =
      platform::process::Command::program({git, "config", "--file", file, key});
  command.environment = childEnvironment();
  platform::process::RunResult result = co_await platform::process::run(std::move(command));
  // git exits with a non-zero status for a key that is not set, so that case gives an empty
  // string. Other failures of git look the same to the caller.
  if (!result.status.success()) co_return std::string();
  co_return trimBoth(withoutCarriageReturns(result.stdoutText()));
}

platform::Future<void> DeveloperWorkspaceService::configureOrvantaGitPullRebase(
    std::string configFile, std::string git) {
  co_await setGitConfigFileValue(std::move(git), std::move(configFile), "pull.rebase", "false");
}

platform::Future<void> DeveloperWorkspaceService::ensureOrvantaGitHooks() {
  createPrivateDirectories(orvantaGitHooksDirectory());
  const std::string hook = orvantaGitPreCommitHookPath();
  // The hook is rewritten on each call, so changes made to it by hand do not last.
  platform::writeFileAtomically(hook, kPreCommitHook, 0755);
  // Made executable every time (the result is not examined, like chmod +x).
  std::error_code ignored;
  fs::permissions(hook, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::add, ignored);
  co_return;
}

platform::Future<void> DeveloperWorkspaceService::configureOrvantaGitHooks(std::string configFile,
                                                                           std::string git) {
  // The hook is written before core.hooksPath points to its folder; if writing throws, the
  // configuration keeps its previous value. With the key set, git looks there instead of in the
  // repository's own hooks folder.
  co_await ensureOrvantaGitHooks();
  co_await setGitConfigFileValue(std::move(git), std::move(configFile), "core.hooksPath",
                                 normalizePathForGitConfig(orvantaGitHooksDirectory()));
}

std::string DeveloperWorkspaceService::buildGitScopeBlock() const {
  const std::string root = normalizeGitdirPath(workspaceRoot());
  const std::string config = normalizePathForGitConfig(orvantaGitConfigPath());
  requireSingleLine(root);
  requireSingleLine(config);
  // Two layers of escaping apply, the pattern first and the quotes around it second. A root of
  // /home/a[1]/ws/ becomes /home/a\[1]/ws/ as a pattern and /home/a\\[1]/ws/ in the file; git
  // undoes them in reverse. The path value is no pattern, so configValue alone handles it.
  return std::string(kBeginMarker) + "\n[includeIf \"gitdir:" + escapeQuoted(escapeWildmatch(root)) +
         "\"]\n\tpath = " + configValue(config) + "\n" + kEndMarker;
}

// Replacing a block with the same block in text this method has produced gives the same text back,
// which lets syncWorkspaceGitScope skip the write.
std::string DeveloperWorkspaceService::replaceGitScopeBlock(const std::string& text,
                                                            const std::string& block) {
  // The block: the first END line that has a BEGIN line above it, with the nearest such BEGIN.
  std::optional<size_t> begin;
  std::optional<std::pair<size_t, size_t>> found;  // start of BEGIN, end of the END line
  size_t start = 0;
  while (start <= text.size()) {
    size_t newline = text.find('\n', start);
    size_t end = newline == std::string::npos ? text.size() : newline;
    std::string_view line(text.data() + start, end - start);
    if (isMarkerLine(line, kBeginMarker)) {
      // A later BEGIN replaces an earlier one that has no END yet. With BEGIN, x, BEGIN, y, END,
      // the part from the second BEGIN on is replaced, and the stray first marker and x survive.
      begin = start;
    } else if (begin && isMarkerLine(line, kEndMarker)) {
      found = std::make_pair(*begin, end);
      break;
    }
    if (newline == std::string::npos) break;
    start = newline + 1;
  }
  if (!found) {
    std::string trimmed = trimBoth(text);
    return trimmed.empty() ? block + "\n" : trimmed + "\n\n" + block + "\n";
  }
  // Blanks around the old block are dropped and one empty line is put between the parts, so
  // repeated runs do not pile up empty lines. "a", block, "b" gives "a", empty line, block, empty
  // line, "b". Empty parts are skipped, so a file holding just the block gains no leading lines.
  std::string before = trimEnd(std::string_view(text).substr(0, found->first));
  std::string after = trimBoth(std::string_view(text).substr(found->second));
  std::string result;
  const std::string* parts[] = {&before, &block, &after};
  for (const std::string* part : parts) {
    if (part->empty()) continue;
    if (!result.empty()) result += "\n\n";
    result += *part;
  }
  return result + "\n";
}

platform::Future<void> DeveloperWorkspaceService::syncWorkspaceGitScope() {
  // One read and one write with no wait between them.
  const std::string block = buildGitScopeBlock();
  // The block is built before the file is touched, so a path that cannot be written on one line
  // throws while ~/.gitconfig is still unchanged.
  const fs::path path = globalGitConfigPath();
  std::error_code error;
  bool exists = fs::exists(path, error);
  std::string text;
  if (exists) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      throw fs::filesystem_error("~/.gitconfig kann nicht gelesen werden", path,
                                 std::make_error_code(std::errc::permission_denied));
    }
    std::ostringstream content;
    content << in.rdbuf();
    text = content.str();
  }
  std::string updated = replaceGitScopeBlock(text, block);
  // An existing file that already holds the right text is left alone.
  if (!exists || updated != text) {
    fs::create_directories(path.parent_path());
    platform::writeFileAtomically(path, updated, 0644);
  }
  // The block is the last part of every git setup: it stands, so the setup does.
  gitSetupProblem_.reset();
  co_return;
}

// This covers the parts of the setup that need neither a name nor a token: folder, hook,
// core.hooksPath and include block. Without git it returns and leaves an earlier recorded problem
// in place.
platform::Future<void> DeveloperWorkspaceService::ensureWorkspaceGitHooksConfigured() {
  std::optional<std::string> git = co_await resolveGitExecutable();
  if (!git) co_return;
  std::exception_ptr failure;
  try {
    ensureOrvantaGitConfigDirectory();
    co_await configureOrvantaGitHooks(orvantaGitConfigPath(), *git);
    co_await syncWorkspaceGitScope();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // The text is kept for withGitSetupProblem, and the exception still goes on to the caller. The
  // next syncWorkspaceGitScope that succeeds clears it.
  gitSetupProblem_ = "Die Git-Einrichtung für den Workspace konnte nicht aktualisiert werden: " +
                     errorMessage(failure);
  std::rethrow_exception(failure);
}

std::vector<DeveloperToolStatus> DeveloperWorkspaceService::withGitSetupProblem(
    std::vector<DeveloperToolStatus> statuses) const {
  if (!gitSetupProblem_) return statuses;
  for (DeveloperToolStatus& status : statuses) {
    if (status.executable != "git" || !status.installed) continue;
    // autoConfigureGitIfNeeded tests this flag, so a list marked here can lead to a complete
    // identity session. The list is a copy; the problem itself stays recorded.
    status.needsAttention = true;
    status.infoText = *gitSetupProblem_;
  }
  return statuses;
}

// git passes a helper with arguments to a shell, so a path with other characters than these, such
// as a blank, must be quoted. The result has to be the same for the same path, since
// removeLegacyGlobalGitIdentity looks for exact matches.
std::string DeveloperWorkspaceService::gitCredentialHelper() const {
  const std::string path = normalizePathForGitConfig(orvantaGitCredentialsPath());
  bool plain = !path.empty() && path.find_first_not_of(
                                    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                    "0123456789_./-") == std::string::npos;
  return "store --file " + (plain ? path : platform::shellSingleQuote(path));
}

}  // namespace orvanta
