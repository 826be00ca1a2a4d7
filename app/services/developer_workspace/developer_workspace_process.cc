// Process helpers and executable lookup: a tool id becomes the path of an executable (its known
// install locations first, then the search path), a probe runs an executable with a time-out and
// yields its decoded output, and four small path helpers.

#include <algorithm>
#include <exception>
#include <utility>

#include "app/models/json_fields.h"
#include "app/services/developer_workspace/developer_workspace_service.h"
#include "app/services/developer_workspace/macos_tool_path_candidates.h"
#include "platform/process/line_splitter.h"
#include "platform/process/process.h"
#include "platform/process/which.h"
#include "platform/util/home_directory.h"

namespace orvanta {
namespace {

// Turns a tool name into the path of an executable and runs short probes in which every failure
// becomes "no value". resolveExecutableNow walks the list from knownExecutableCandidates, adds the
// bare name for a PATH search and returns the first path that passes isExecutableFile, so list
// order is precedence. runCommand hands that path to runBoundedCommand, which applies
// probeTimeout_ and cleans up the standard output. HOME, PATH and GOPATH are read through
// environmentValue. The path helpers at the end work on text alone and never touch the disk.
std::string lowerAscii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  });
  return text;
}

std::string withSlashes(std::string_view path) {
  std::string text(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

}  // namespace

// An unset HOME is passed on as a null pointer, which leaves the choice to
// platform::homeDirectory. If that throws, the caller sees an empty optional.
std::optional<std::string> DeveloperWorkspaceService::homeDirectory() const {
  std::optional<std::string> home = environmentValue("HOME");
  try {
    return platform::homeDirectory(home ? home->c_str() : nullptr).string();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Same lookup as homeDirectory(), but the exception passes through: the caller gets a folder or an
// error, never an empty optional.
std::string DeveloperWorkspaceService::requireHomeDirectory() const {
  std::optional<std::string> home = environmentValue("HOME");
  return platform::homeDirectory(home ? home->c_str() : nullptr).string();
}

// The order counts, because knownExecutableCandidates appends the tool id to each folder and the
// first hit wins. Without a home folder the second entry is missing and three remain.
std::vector<std::string> DeveloperWorkspaceService::unixBrewBinDirectories() const {
  std::vector<std::string> folders{fixedPath("/home/linuxbrew/.linuxbrew/bin")};
  if (std::optional<std::string> home = homeDirectory()) folders.push_back(*home + "/.linuxbrew/bin");
  folders.push_back(fixedPath("/opt/homebrew/bin"));
  folders.push_back(fixedPath("/usr/local/bin"));
  return folders;
}

// Lists places to look without checking that they exist. What is pushed before the brew folders
// outranks them, what comes after is a fallback. Repeats do no harm: asdf gets /usr/local/bin/asdf
// from its own block and again from the brew folders, and the second is reached only if the first
// failed.
std::vector<std::string> DeveloperWorkspaceService::knownExecutableCandidates(
    const std::string& toolId) const {
  // Without a home folder the candidates under it are left out (never tried relative to the
  // working folder).
  const std::optional<std::string> home = homeDirectory();
  std::vector<std::string> candidates;
  // `rest` must begin with a slash, since it is joined to the home folder as it is.
  auto underHome = [&](std::string_view rest) {
    if (home) candidates.push_back(*home + std::string(rest));
  };
  auto fixed = [&](std::string_view absolute) { candidates.push_back(fixedPath(absolute)); };

  if (toolId == "docker") {
    underHome("/.docker/bin/docker");
    fixed("/Applications/Docker.app/Contents/Resources/bin/docker");
  }
  if (toolId == "orv") {
    underHome("/.local/bin/orv");
    underHome("/go/bin/orv");
    std::string gopath = json_fields::trimmed(environmentValue("GOPATH").value_or(""));
    // Without the test for empty, an unset GOPATH would yield "/bin/orv", a path at the root.
    if (!gopath.empty()) candidates.push_back(gopath + "/bin/orv");
  }
  if (toolId == "asdf") {
    underHome("/.asdf/bin/asdf");
    fixed("/usr/local/bin/asdf");
    fixed("/opt/homebrew/opt/asdf/libexec/bin/asdf");
    fixed("/usr/local/opt/asdf/libexec/bin/asdf");
    fixed("/home/linuxbrew/.linuxbrew/opt/asdf/libexec/bin/asdf");
    underHome("/.linuxbrew/opt/asdf/libexec/bin/asdf");
  }
  for (const std::string& folder : unixBrewBinDirectories()) candidates.push_back(folder + "/" + toolId);
  if (toolId == "code-server") underHome("/.local/bin/code-server");
  // The system folders follow the brew folders, so a git from Homebrew is preferred to
  // /usr/bin/git. The asdf shim comes after both.
  fixed("/usr/bin/" + toolId);
  fixed("/bin/" + toolId);
  underHome("/.asdf/shims/" + toolId);
  if (toolId == "cursor") fixed("/Applications/Cursor.app/Contents/Resources/app/bin/cursor");
  if (toolId == "antigravity") {
    fixed("/Applications/Antigravity IDE.app/Contents/Resources/app/bin/antigravity-ide");
    fixed("/Applications/Antigravity IDE.app/Contents/Resources/app/bin/antigravity");
    fixed("/opt/homebrew/bin/antigravity-ide");
    fixed("/usr/local/bin/antigravity-ide");
  }
  if (toolId == "idea") {
    // These paths skip fixed(), because the helper is given rootPrefix_ itself.
    for (std::string& path : macosJetBrainsIdeaCandidates(home, rootPrefix_)) {
      candidates.push_back(std::move(path));
    }
    fixed("/snap/bin/intellij-idea-ultimate");
    fixed("/var/lib/snapd/snap/bin/intellij-idea-ultimate");
  }
  if (toolId == "code") fixed("/Applications/Visual Studio Code.app/Contents/Resources/app/bin/code");
  return candidates;
}

// Removes line breaks anywhere in the text, not just at its end: "/usr/bin/git\r\n" becomes
// "/usr/bin/git", but "/a\n/b" would become "/a/b". Text of several lines must therefore be split
// first, as parseExecutableLookupOutput does.
std::string DeveloperWorkspaceService::normalizeExecutablePath(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') kept.push_back(c);
  }
  return json_fields::trimmed(kept);
}

std::vector<std::string> DeveloperWorkspaceService::parseExecutableLookupOutput(
    const std::optional<std::string>& output) {
  std::string decoded = decodeProcessOutputRaw(output);
  std::vector<std::string> lines;
  if (decoded.empty()) return lines;
  size_t start = 0;
  // The last line needs no newline: `end` then becomes the size and `start` moves one past it,
  // which ends the loop. "/a\n\n/b" has size 6 and gives the ranges 0-2, 3-3 and 4-6; the empty
  // middle one is dropped.
  while (start <= decoded.size()) {
    size_t end = decoded.find('\n', start);
    if (end == std::string::npos) end = decoded.size();
    std::string line = normalizeExecutablePath(std::string_view(decoded).substr(start, end - start));
    if (!line.empty()) lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// Chooses in three passes: the first path through Git's cmd folder, else the first outside
// mingw64, else the first of all. Given C:/Git/mingw64/bin/git.exe and then C:/Git/cmd/git.exe,
// the second is returned. Folding case and slashes serves the comparison only; the path comes back
// as it was given.
std::optional<std::string> DeveloperWorkspaceService::pickPreferredGitExecutable(
    const std::vector<std::string>& paths) {
  if (paths.empty()) return std::nullopt;
  auto folded = [](const std::string& path) {
    std::string text = lowerAscii(path);
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
  };
  for (const auto& path : paths) {
    if (folded(path).find("\\git\\cmd\\git.exe") != std::string::npos) return path;
  }
  for (const auto& path : paths) {
    if (folded(path).find("\\mingw64\\") == std::string::npos) return path;
  }
  return paths.front();
}

std::optional<std::string> DeveloperWorkspaceService::resolveExecutableNow(
    const std::string& name) const {
  std::vector<std::string> candidates = knownExecutableCandidates(name);
  // Both command names are tried here. The order is the known places of antigravity, those of
  // antigravity-ide, then antigravity-ide on PATH and last antigravity on PATH.
  if (name == "antigravity") {
    for (std::string& path : knownExecutableCandidates("antigravity-ide")) {
      candidates.push_back(std::move(path));
    }
    candidates.push_back("antigravity-ide");
  }
  // The bare name comes last, so a known location wins over PATH. A name that holds a slash is
  // checked directly as a path in the loop, which is why runCommand accepts either.
  candidates.push_back(name);

  const std::optional<std::string> searchPath = environmentValue("PATH");
  for (const std::string& raw : candidates) {
    // The try sits inside the loop, so an exception costs one candidate and the search goes on.
    try {
      std::string candidate = normalizeExecutablePath(raw);
      if (candidate.empty()) continue;
      // Only a regular file this process may execute counts, found at its path or on PATH
      // (looked up in this process: the answer `which` would give, without a child).
      if (candidate.find('/') != std::string::npos) {
        if (platform::process::isExecutableFile(candidate)) return candidate;
        continue;
      }
      std::optional<std::string> found = platform::process::which(
          candidate, searchPath ? *searchPath : platform::process::defaultSearchPath());
      // When nothing was found, `found` is empty, the list is empty too, and the loop moves on to
      // the next candidate.
      std::vector<std::string> lines = parseExecutableLookupOutput(found);
      std::optional<std::string> picked =
          name == "git" ? pickPreferredGitExecutable(lines)
                        : (lines.empty() ? std::nullopt : std::optional<std::string>(lines[0]));
      if (!picked || picked->empty()) continue;
      std::string path = normalizeExecutablePath(*picked);
      if (platform::process::isExecutableFile(path)) return path;
    } catch (...) {
      // A candidate that cannot be checked counts as missing.
    }
  }
  return std::nullopt;
}

// The lookup runs in full before the function returns, on the caller's thread; the future is
// already complete.
platform::Future<std::optional<std::string>> DeveloperWorkspaceService::resolveExecutable(
    std::string name) const {
  return platform::Future<std::optional<std::string>>::ready(resolveExecutableNow(name));
}

platform::Future<bool> DeveloperWorkspaceService::commandExists(std::string toolId) const {
  return platform::Future<bool>::ready(resolveExecutableNow(toolId).has_value());
}

// An empty optional covers a tool that was not found, a failed start, a time-out and a failing
// exit status alike. An empty string means something else: the command succeeded and printed
// nothing.
platform::Future<std::optional<std::string>> DeveloperWorkspaceService::runCommand(
    std::string nameOrPath, std::vector<std::string> arguments) {
  try {
    std::optional<std::string> executable = resolveExecutableNow(nameOrPath);
    if (!executable) co_return std::nullopt;
    std::vector<std::string> argv{*executable};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    platform::process::Command command = platform::process::Command::program(std::move(argv));
    command.environment = childEnvironment();
    // Awaiting inside the try lets an exception from the awaited run end in the handler below.
    co_return co_await runBoundedCommand(std::move(command));
  } catch (...) {
    co_return std::nullopt;
  }
}

platform::Future<std::optional<std::string>> DeveloperWorkspaceService::runBoundedCommand(
    platform::process::Command command) {
  try {
    platform::process::RunOptions options;
    options.timeout = probeTimeout_;
    // A probe past its time is killed with its group and reaped, never left running.
    options.killGrace = std::chrono::milliseconds(0);
    platform::process::RunResult result =
        co_await platform::process::run(std::move(command), options);
    // Whatever a timed-out or failed command had already printed is discarded, so callers never
    // see partial output.
    if (result.timedOut || !result.status.success()) co_return std::nullopt;
    co_return decodeProcessOutput(result.stdoutText());
  } catch (...) {
    co_return std::nullopt;
  }
}

std::string DeveloperWorkspaceService::decodeOutputBytes(std::string_view bytes) {
  return platform::process::decodeLine(bytes);
}

// Drops every carriage return and trims the ends, but keeps inner newlines: "a\r\nb\r\n" becomes
// "a\nb". A missing output gives the same empty string as an empty one.
std::string DeveloperWorkspaceService::decodeProcessOutputRaw(
    const std::optional<std::string>& output) {
  if (!output) return "";
  std::string kept;
  kept.reserve(output->size());
  for (char c : *output) {
    if (c != '\r') kept.push_back(c);
  }
  return json_fields::trimmed(kept);
}

std::string DeveloperWorkspaceService::decodeProcessOutputRaw(
    const std::vector<unsigned char>& output) {
  // The decoded string converts to the optional overload, so this is no recursion. Raw bytes are
  // decoded first and cleaned as text afterwards.
  return decodeProcessOutputRaw(decodeOutputBytes(
      std::string_view(reinterpret_cast<const char*>(output.data()), output.size())));
}

std::string DeveloperWorkspaceService::decodeProcessOutput(
    const std::optional<std::string>& output) {
  return decodeProcessOutputRaw(output);
}

std::string DeveloperWorkspaceService::decodeProcessOutput(
    const std::vector<unsigned char>& output) {
  return decodeProcessOutputRaw(output);
}

// Joins without tidying: {"a/", "b"} gives "a//b", {"", "usr"} gives "/usr", and an empty list
// gives an empty string.
std::string DeveloperWorkspaceService::joinAll(const std::vector<std::string>& parts) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += '/';
    joined += parts[i];
  }
  return joined;
}

// Backslashes count as slashes in both.
std::string DeveloperWorkspaceService::basename(std::string_view path) {
  // A path without a slash is returned whole, and one that ends in a slash gives an empty name.
  size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Gives the part of `path` below `base` with forward slashes, or just the last name when `path`
// lies elsewhere. For base "/w/app" the prefix is 7: "/w/app/src/a.cc" gives "src/a.cc", while
// "/w/application/a.cc" has an "l" at index 6 instead of a slash and gives "a.cc".
std::string DeveloperWorkspaceService::relativePath(std::string_view base, std::string_view path) {
  auto isSlash = [](char c) { return c == '/' || c == '\\'; };
  // `base` with one slash after it, unless it ends with one.
  const bool endsWithSlash = !base.empty() && isSlash(base.back());
  const size_t prefix = endsWithSlash ? base.size() : base.size() + 1;
  // The size test must come first, since it keeps path[base.size()] within range. A path equal to
  // `base` without a slash at its end is one character too short and falls through to basename.
  bool inside = path.size() >= prefix && (endsWithSlash || isSlash(path[base.size()]));
  for (size_t i = 0; inside && i < base.size(); ++i) {
    // Letters must match in case, but the two kinds of slash are equal, so base "C:\w" contains
    // "C:/w/x".
    inside = base[i] == path[i] || (isSlash(base[i]) && isSlash(path[i]));
  }
  if (inside) return withSlashes(path.substr(prefix));
  return basename(path);
}

}  // namespace orvanta
