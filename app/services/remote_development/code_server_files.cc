// The files a code-server start writes: the folder code-server opens, the project's user data
// folder with its session state cleared, its user settings and start-up query, its workspace
// file, and the automatic colour scheme in this user's global code-server settings (edited as
// text: everything else in that file stays byte for byte).

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "app/core/logger.h"
#include "app/models/json_fields.h"
#include "app/services/remote_development/code_server_controller_service.h"
#include "platform/json/bounded_json.h"
#include "platform/util/atomic_file.h"
#include "platform/util/sha256.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

constexpr char kLogPrefix[] = "[CodeServerController] ";
// Names the setting in three places that must agree: the settings written per project, the key the
// scanner looks for, and the member inserted into the global file.
constexpr char kAutoDetectKey[] = "window.autoDetectColorScheme";

// Reads in binary so that "\r\n" reaches the settings editor unchanged; the untouched parts of the
// file and the choice of line break depend on it. An empty file yields an empty string, while a
// file that cannot be opened throws.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// `path` made absolute against the current folder, not normalised, without a trailing "/".
std::string absolutePath(const std::string& path) {
  // The trailing "/" has to go because resolveWorkspacePath takes the parent of such a path:
  // parent_path() of "/w/shop/api/" is "/w/shop/api", that of "/w/shop/api" is "/w/shop". The root
  // "/" itself is kept.
  std::string absolute = fs::absolute(path).string();
  while (absolute.size() > 1 && absolute.ends_with('/')) absolute.pop_back();
  return absolute;
}

// The error_code overload turns a missing or unreachable path into false instead of an exception,
// so resolveWorkspacePath can go on to its next candidate.
bool isDirectory(const std::string& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

std::string dumped(const ordered_json& value) { return platform::dumpJson(value, 2); }

// --- The settings text as JSON with comments ---

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Where a top-level member of the settings object is, and where that object closes.
struct SettingsLayout {
  // The object's closing brace; npos when the text holds no complete top-level object.
  size_t closingBrace = std::string::npos;
  // The last character before the closing brace that is neither blank nor in a comment.
  size_t lastToken = std::string::npos;
  // The member "window.autoDetectColorScheme": true|false at the top level (key to value end).
  size_t memberStart = std::string::npos;
  // One past the last character of the value, so text.substr(memberEnd) begins with whatever
  // follows it, such as the comma.
  size_t memberEnd = std::string::npos;
};

// Scans `text` as the JSON-with-comments a settings file holds, skipping strings and "//" and
// "/* */" comments. Finds the top-level object only: nested members and anything in a string or
// a comment are left alone.
SettingsLayout scanSettings(const std::string& text) {
  SettingsLayout layout;
  // The brackets open at the current position, innermost last. A size of 1 means directly inside
  // the top-level object, which is the only depth where the key counts.
  std::vector<char> containers;
  const size_t n = text.size();
  size_t i = 0;
  auto skipComment = [&text, n](size_t at) -> size_t {
    // The index after the comment at `at`, or `at` when none starts there.
    if (at + 1 >= n || text[at] != '/') return at;
    if (text[at + 1] == '/') {
      // Stops on the line break itself, which the main loop then skips as a blank. An unterminated
      // comment of either kind runs to the end of the text, so no closing brace is found and the
      // layout comes back empty.
      size_t end = text.find('\n', at + 2);
      return end == std::string::npos ? n : end;
    }
    if (text[at + 1] == '*') {
      size_t end = text.find("*/", at + 2);
      return end == std::string::npos ? n : end + 2;
    }
    return at;
  };
  while (i < n) {
    char c = text[i];
    if (isBlank(c)) {
      ++i;
      continue;
    }
    if (size_t after = skipComment(i); after != i) {
      i = after;
      continue;
    }
    if (c == '"') {
      size_t start = i;
      // A backslash skips the character after it too, so an escaped quote does not end the string.
      // With a backslash as the last character of the text, i runs past n; the std::min below
      // brings the end back into range.
      ++i;
      while (i < n && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      size_t end = std::min(i + 1, n);
      i = end;
      // A string value that happens to equal the key gets this far too, but is not followed by ":"
      // and so is not taken for the member. The first match is kept.
      if (containers.size() == 1 && containers.back() == '{' &&
          layout.memberStart == std::string::npos &&
          text.compare(start, end - start, std::string("\"") + kAutoDetectKey + "\"") == 0) {
        // The key, blanks, ":", blanks, then true or false as a whole word.
        size_t at = end;
        while (at < n && isBlank(text[at])) ++at;
        if (at < n && text[at] == ':') {
          ++at;
          while (at < n && isBlank(text[at])) ++at;
          for (std::string_view word : {std::string_view("true"), std::string_view("false")}) {
            // Looks at the character after the word, so that "true" does not match the start of a
            // longer word such as "trueish". The end of the text counts as a word end.
            bool whole = at + word.size() >= n || !std::isalnum(static_cast<unsigned char>(
                                                       text[at + word.size()]));
            if (text.compare(at, word.size(), word) == 0 && whole) {
              layout.memberStart = start;
              layout.memberEnd = at + word.size();
            }
          }
        }
      }
      // Scanning resumes right after the string, not after a matched member, so the ":" and the
      // value still pass through the loop and move lastToken on to the value's last character.
      layout.lastToken = end - 1;
      continue;
    }
    if (c == '{' || c == '[') {
      // Only an object can take a member. For a top-level array the empty layout makes the caller
      // leave the file as it is.
      if (containers.empty() && c != '{') return SettingsLayout();
      containers.push_back(c);
    } else if (c == '}' || c == ']') {
      if (containers.empty()) return SettingsLayout();
      containers.pop_back();
      if (containers.empty()) {
        // Returns before lastToken is updated, so lastToken stays on what precedes the brace; for
        // "{}" that is the opening brace at index 0. Text after the object is not looked at.
        layout.closingBrace = i;
        return layout;
      }
    } else if (containers.empty()) {
      return SettingsLayout();  // A top-level value that is no object.
    }
    layout.lastToken = i;
    ++i;
  }
  // The text ended with the object still open or without one. Positions found so far are dropped,
  // so no edit is made on half a file.
  return SettingsLayout();
}

}  // namespace

// --- Names and paths ---

std::string CodeServerControllerService::safeProjectStorageName(const std::string& projectId,
                                                                const std::string& slug) {
  std::string trimmedSlug = json_fields::trimmed(slug);
  std::string id = json_fields::trimmed(projectId);
  // Slug "shop" with id "42" gives "shop-42"; an id that is empty or equal to the slug adds
  // nothing and gives "shop".
  std::string name = !id.empty() && id != trimmedSlug ? trimmedSlug + "-" + id : trimmedSlug;
  static const std::regex unsafe("[^A-Za-z0-9_.-]+");
  // Each run of other characters becomes a single "-", so "my  shop" turns into "my-shop" before
  // the digest is added. Slashes go as well, which keeps the result a single path component.
  std::string safe = std::regex_replace(name, unsafe, "-");
  // Different names may have become one ("a b" and "a-b"): those that changed carry a digest of
  // what they were.
  if (safe != name) safe += "-" + platform::sha256Hex(trimmedSlug + "\n" + id).substr(0, 8);
  // An empty name, "." or ".." would point at the containing folder or its parent instead of a
  // folder of the project's own.
  if (safe.find_first_not_of('.') == std::string::npos) return "project";
  return safe;
}

// Shares its last component with workspaceFilePath, so a project's folder and workspace file
// belong together. The controller also recognises a project's code-server by this folder on its
// command line, so a changed naming scheme would no longer match processes started under the old
// one.
std::string CodeServerControllerService::userDataDirectoryPath(const std::string& projectId,
                                                               const std::string& slug) const {
  return joinPath(joinPath(configDirectoryPath(), "code-server-user-data"),
                  safeProjectStorageName(projectId, slug));
}

std::string CodeServerControllerService::workspaceFilePath(const std::string& projectId,
                                                           const std::string& slug) const {
  return joinPath(joinPath(configDirectoryPath(), "code-server-workspaces"),
                  safeProjectStorageName(projectId, slug) + ".code-workspace");
}

std::vector<std::string> CodeServerControllerService::codeServerSettingsPaths() const {
  std::vector<std::string> folders;
  // XDG_DATA_HOME adds a location and does not replace the one under the home folder. When it is
  // set to the home's own ".local/share", both lead to the same file, which the search below lists
  // once.
  std::string dataHome = json_fields::trimmed(environmentValue("XDG_DATA_HOME").value_or(""));
  if (!dataHome.empty()) folders.push_back(joinPath(joinPath(dataHome, "code-server"), "User"));
  std::string home = homeDirectory();
  if (!home.empty()) {
    folders.push_back(
        joinPath(joinPath(joinPath(joinPath(home, ".local"), "share"), "code-server"), "User"));
  }
  std::vector<std::string> paths;
  for (const std::string& folder : folders) {
    if (json_fields::trimmed(folder).empty()) continue;
    std::string path = joinPath(folder, "settings.json");
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
  }
  return paths;
}

// --- The workspace ---

ordered_json CodeServerControllerService::workspaceSettings() {
  ordered_json excluded = ordered_json::object();
  excluded["gitops-configuration"] = true;
  excluded["**/gitops-configuration"] = true;
  ordered_json settings = ordered_json::object();
  settings[kAutoDetectKey] = true;
  // Turns the editor's workspace trust feature off, so a start opens the folder without asking the
  // user first.
  settings["security.workspace.trust.enabled"] = false;
  settings["security.workspace.trust.startupPrompt"] = "never";
  settings["security.workspace.trust.emptyWindow"] = true;
  settings["files.exclude"] = excluded;
  settings["search.exclude"] = excluded;
  return settings;
}

std::string CodeServerControllerService::workspaceDisplayName(const std::string& workspacePath,
                                                              const std::string& slug) {
  std::string path = workspacePath;
  // Lets a path written with backslashes split the same way: "C:\work\shop" gives "shop". Blank
  // pieces are skipped, so a trailing slash does not empty the name, and a path with no piece at
  // all, such as "/", falls back to the slug.
  std::replace(path.begin(), path.end(), '\\', '/');
  std::string last;
  std::istringstream pieces(path);
  std::string piece;
  while (std::getline(pieces, piece, '/')) {
    piece = json_fields::trimmed(piece);
    if (!piece.empty()) last = piece;
  }
  return last.empty() ? slug : last;
}

std::string CodeServerControllerService::resolveWorkspacePath(
    const std::string& workspacePath, const std::string& slug,
    const std::vector<WorkspaceRepository>& repositories, const std::string& workspaceRoot) {
  // Candidates in order: the given folder if it exists, the parent of the first checkout that
  // exists, then a folder created here. A given folder that does not exist is therefore created
  // only when no checkout is found.
  std::string given = json_fields::trimmed(workspacePath);
  if (!given.empty()) {
    std::string absolute = absolutePath(given);
    if (isDirectory(absolute)) return absolute;
  }
  for (const WorkspaceRepository& repository : repositories) {
    std::string path = json_fields::trimmed(repository.path);
    if (path.empty()) continue;
    std::string absolute = absolutePath(path);
    // The parent is opened so that checkouts lying side by side show together: "/w/shop/api" opens
    // "/w/shop". Only the first existing checkout decides.
    if (isDirectory(absolute)) return fs::path(absolute).parent_path().string();
  }
  std::string folder = absolutePath(given.empty() ? joinPath(workspaceRoot, slug) : given);
  // Does nothing when the folder is already there. A failure throws to the caller, since without a
  // folder there is nothing to open.
  fs::create_directories(folder);
  return folder;
}

void CodeServerControllerService::resetWorkspaceSessionState(const std::string& userDataDirectory) {
  // "coder.json" is on this list, so the reset has to run before writeCoderStartupQuery, or it
  // would delete the new query. "User/settings.json" is not on it. Each entry has its own try, so
  // one that cannot be removed does not keep the others.
  for (const char* entry : {"User/workspaceStorage", "User/globalStorage", "User/History",
                            "User/caches/CachedConfigurations", "coder.json"}) {
    try {
      fs::path path = fs::path(userDataDirectory) / entry;
      // symlink_status looks at the link itself, so a dangling link is found and removed too;
      // remove_all deletes a link, not what it points to.
      if (fs::exists(fs::symlink_status(path))) fs::remove_all(path);
    } catch (...) {
      QnLogger::error(std::string(kLogPrefix) + "workspace cache reset failed",
                      std::current_exception());
    }
  }
}

void CodeServerControllerService::writeProjectUserSettings(const std::string& userDataDirectory) {
  try {
    fs::path folder = fs::path(userDataDirectory) / "User";
    fs::create_directories(folder);
    // Replaces the project's settings completely at each call, unlike the global file, where only
    // one member is edited. A failure is logged and not passed on.
    platform::writeFileAtomically(folder / "settings.json", dumped(workspaceSettings()) + "\n");
  } catch (...) {
    QnLogger::error(std::string(kLogPrefix) + "project settings update failed",
                    std::current_exception());
  }
}

void CodeServerControllerService::writeCoderStartupQuery(const std::string& userDataDirectory,
                                                         const std::string& workspaceFolder) {
  try {
    fs::path path = fs::path(userDataDirectory) / "coder.json";
    ordered_json startup = ordered_json::object();
    std::error_code missing;
    if (fs::exists(path, missing)) {
      // The inner try covers reading only: a damaged file costs its old contents, but the query is
      // still written. Failures in writing reach the outer catch and are logged.
      try {
        ordered_json stored = platform::readJson<ordered_json>(readText(path));
        if (stored.is_object()) startup = std::move(stored);
      } catch (const std::exception&) {
        // Unreadable or no JSON: started afresh.
      }
    }
    // The query is built anew, so entries of an earlier one do not linger beside "folder". Other
    // top-level members of the stored object are kept.
    ordered_json query = ordered_json::object();
    query["folder"] = absolutePath(workspaceFolder);
    startup["query"] = query;
    fs::create_directories(path.parent_path());
    platform::writeFileAtomically(path, dumped(startup) + "\n");
  } catch (...) {
    QnLogger::error(std::string(kLogPrefix) + "coder startup query failed",
                    std::current_exception());
  }
}

// Unlike the settings and query writers, this one lets its errors out to the caller, who needs the
// returned path to name a file that exists.
std::string CodeServerControllerService::writeWorkspaceFile(
    const std::string& projectId, const std::string& slug,
    const std::string& workspaceFolder) const {
  std::string path = workspaceFilePath(projectId, slug);
  fs::create_directories(fs::path(path).parent_path());
  // The editor resolves a relative folder path against the workspace file's own location, so the
  // absolute form is what is stored.
  std::string folder = absolutePath(workspaceFolder);
  ordered_json entry = ordered_json::object();
  entry["name"] = workspaceDisplayName(folder, slug);
  entry["path"] = folder;
  ordered_json workspace = ordered_json::object();
  workspace["folders"] = ordered_json::array({entry});
  workspace["settings"] = workspaceSettings();
  platform::writeFileAtomically(path, dumped(workspace));
  return path;
}

// --- The global settings ---

void CodeServerControllerService::ensureCodeServerAutoDetectColorScheme() const {
  // Stays empty when the paths cannot be worked out, and the loop then does nothing. Inside the
  // loop each file has its own try, so a failure on one does not stop the next.
  std::vector<std::string> paths;
  try {
    paths = codeServerSettingsPaths();
  } catch (...) {
    QnLogger::error(std::string(kLogPrefix) + "settings update failed", std::current_exception());
  }
  for (const std::string& path : paths) {
    try {
      writeCodeServerSettings(path);
    } catch (...) {
      QnLogger::error(std::string(kLogPrefix) + "settings update failed",
                      std::current_exception());
    }
  }
}

void CodeServerControllerService::writeCodeServerSettings(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  std::error_code missing;
  // A missing file is treated like an empty one and becomes a new object holding just this
  // setting.
  std::string text = fs::exists(path, missing) ? readText(path) : std::string();
  std::optional<std::string> edited = settingsWithAutoDetectColorScheme(text);
  if (!edited) {
    QnLogger::info(std::string(kLogPrefix) + "settings file holds no JSON object, left as it is: " +
                   path);
    return;
  }
  // An unchanged file is not rewritten.
  if (*edited != text) platform::writeFileAtomically(path, *edited);
}

std::optional<std::string> CodeServerControllerService::settingsWithAutoDetectColorScheme(
    const std::string& text) {
  // The file's own line breaks.
  const std::string newline = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  // The leading line break matters beyond layout: when the object ends in a "//" comment, it
  // closes that comment, so the member does not become part of it.
  const std::string member = newline + "  \"" + kAutoDetectKey + "\": true" + newline;
  // Also true for an empty text, so a new file is a complete object on three lines.
  if (std::all_of(text.begin(), text.end(), isBlank)) return "{" + member + "}" + newline;

  SettingsLayout layout = scanSettings(text);
  if (layout.closingBrace == std::string::npos) return std::nullopt;
  std::string result;
  if (layout.memberStart != std::string::npos) {
    // Rewrites the span from key to value, so "false" becomes "true" and the spacing around the
    // colon is made uniform. A member already in this form comes out identical, which lets the
    // caller skip the write.
    result = text.substr(0, layout.memberStart) + "\"" + kAutoDetectKey + "\": true" +
             text.substr(layout.memberEnd);
  } else {
    // Before the closing brace; a "," goes right after the last member, also when a comment
    // follows it.
    size_t headEnd = layout.closingBrace;
    while (headEnd > 0 && isBlank(text[headEnd - 1])) --headEnd;
    size_t last = layout.lastToken;
    // No comma after "{", where the object is empty, nor after a trailing comma the file already
    // has; a second one would break the JSON.
    bool comma = text[last] != '{' && text[last] != ',';
    result = text.substr(0, last + 1) + (comma ? "," : "") +
             text.substr(last + 1, headEnd - last - 1) + member + text.substr(layout.closingBrace);
  }
  // A file without a final line break gets one, and so is rewritten once even if the setting was
  // already true; the next pass finds nothing to change.
  if (!result.ends_with('\n')) result += newline;
  return result;
}

}  // namespace orvanta
