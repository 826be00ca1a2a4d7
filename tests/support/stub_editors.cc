/*
 * Builds code-server installations out of symbolic links and exchanges plain text files with the
 * stub editors. layOutCodeServer shapes a given package and node like one of three installation
 * kinds, and layOutFakeCodeServer feeds it a small fake package made once per home. The other
 * methods work on files in a stub's state folder: some write what a stub is to do, others parse
 * the lines it left behind. Those lines are split at tabs, and lines without the expected fields
 * are skipped.
 */
#include "tests/support/stub_editors.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"

namespace testsupport {
namespace fs = std::filesystem;
namespace {

// Empty text gives no parts, and a separator at the end adds no empty one: "a\nb\n" gives "a" and
// "b". An empty part in the middle is kept.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

// The standalone release's launcher: the release's own Node.js runs the package the launcher lies
// in, found through the links that lead to the launcher (the working directory is left as it is).
constexpr char kReleaseLauncher[] = R"sh(#!/bin/sh
set -eu
root() {
  script=$1
  cd "$(dirname "$script")"
  while [ -L "$(basename "$script")" ]; do
    script=$(readlink "$(basename "$script")")
    cd "$(dirname "$script")"
  done
  dirname "$PWD"
}
ROOT=$(root "$0")
exec "$ROOT/lib/node" "$ROOT" "$@"
)sh";

// `folder` holding a link to each entry of `package` (but those named in `except`).
void linkEntries(const fs::path& package, const fs::path& folder,
                 const std::vector<std::string>& except) {
  fs::create_directories(folder);
  for (const auto& entry : fs::directory_iterator(package)) {
    std::string name = entry.path().filename().string();
    if (std::find(except.begin(), except.end(), name) != except.end()) continue;
    fs::create_symlink(entry.path(), folder / name);
  }
}

// A release's folder: the package's entries, its lib/ with the package's lib entries and node,
// and the launcher.
void layOutRelease(const fs::path& release, const fs::path& package, const fs::path& node) {
  // lib and bin are left out because the release needs real folders there; through a link, the
  // node link and the launcher would be written into the package itself.
  linkEntries(package, release, {"lib", "bin"});
  if (fs::is_directory(package / "lib")) {
    // An entry named node is skipped, since the link to the given node takes that name below and
    // would fail on an existing one.
    linkEntries(package / "lib", release / "lib", {"node"});
  }
  // Needed for a package without a lib folder, where the step above made none.
  fs::create_directories(release / "lib");
  fs::create_symlink(node, release / "lib/node");
  writeFile(release / "bin/code-server", kReleaseLauncher);
  fs::permissions(release / "bin/code-server", fs::perms::owner_all | fs::perms::group_read |
                                                   fs::perms::group_exec | fs::perms::others_read |
                                                   fs::perms::others_exec);
}

}  // namespace

const char* codeServerLayoutName(CodeServerLayout layout) {
  switch (layout) {
    case CodeServerLayout::standalone:
      return "standalone";
    case CodeServerLayout::deb:
      return "deb";
    case CodeServerLayout::npm:
      return "npm";
  }
  return "?";
}

// Returns the link a user would start. `package` and `node` should be absolute, because a link
// stores its target as given and a relative one is looked up from the link's folder. Laying out
// the same release twice under one `root` throws, as its links exist already; two standalone
// versions can lie side by side, and the program link then leads to the later one.
fs::path layOutCodeServer(CodeServerLayout layout, const fs::path& root, const fs::path& package,
                          const fs::path& node) {
  const std::string version =
      nlohmann::json::parse(readFile(package / "package.json")).value("version", "0.0.0");
  fs::path program;
  fs::path target;
  switch (layout) {
    case CodeServerLayout::standalone:
      layOutRelease(root / ("lib/code-server-" + version), package, node);
      program = root / "bin/code-server";
      // Relative to the folder of the link: from bin, version 4.100.3 leads to
      // lib/code-server-4.100.3/bin/code-server under `root`.
      target = fs::path("../lib/code-server-" + version + "/bin/code-server");
      break;
    case CodeServerLayout::deb:
      layOutRelease(root / "usr/lib/code-server", package, node);
      program = root / "usr/bin/code-server";
      target = "../lib/code-server/bin/code-server";
      break;
    case CodeServerLayout::npm:
      fs::create_directories(root / "lib/node_modules");
      fs::create_symlink(package, root / "lib/node_modules/code-server");
      program = root / "bin/code-server";
      // The link leads straight to the package's script, with no launcher between, so `node` goes
      // unused here and the script's first line decides what runs it.
      target = "../lib/node_modules/code-server/out/node/entry.js";
      break;
  }
  fs::create_directories(program.parent_path());
  // Only the program link is replaced, so a new layout can take over the name; removing a missing
  // file is no error.
  fs::remove(program);
  fs::create_symlink(target, program);
  return program;
}

fs::path StubEditors::layOutFakeCodeServer(CodeServerLayout layout, const fs::path& root,
                                           fs::path* nodeFolder) const {
  // The fake as a package (its entry a node script, which the fake skips as node would run it)
  // and as node.
  fs::path package = home_ / ".stub-editors/code-server/package";
  fs::path folder = home_ / ".stub-editors/code-server/node";
  // The package folder marks the whole fake as made, so further layouts of the same home reuse it
  // instead of failing on the existing node link.
  if (!fs::exists(package)) {
    writeFile(package / "package.json",
              R"({"name":"code-server","version":"4.100.3","main":"out/node/entry.js"})");
    writeFile(package / "out/node/entry.js", "#!/usr/bin/env node\n// the fake code-server\n");
    // The npm layout starts this script directly, so it must be executable.
    fs::permissions(package / "out/node/entry.js", fs::perms::owner_all | fs::perms::group_read |
                                                       fs::perms::group_exec |
                                                       fs::perms::others_read |
                                                       fs::perms::others_exec);
    fs::create_directories(package / "lib/vscode");
    fs::create_directories(folder);
    fs::create_symlink(testsupport::testPath("ORVANTA_FAKE_CODE_SERVER"), folder / "node");
  }
  // The fake script asks env for node, so a caller of the npm layout needs this folder on its
  // PATH.
  if (nodeFolder) *nodeFolder = folder;
  return layOutCodeServer(layout, root, package, folder / "node");
}

// Links the stub under its own name, or under `linkName` when that is not empty. The name must
// still be free in `folder`, since creating a link over an existing entry throws.
fs::path StubEditors::place(const std::string& name, const fs::path& folder,
                            const std::string& linkName) const {
  fs::create_directories(folder);
  fs::path link = folder / (linkName.empty() ? name : linkName);
  fs::create_symlink(fs::path(testsupport::testPath("ORVANTA_STUB_EDITORS_DIR")) / name, link);
  return link;
}

// An explicit folder wins; without one, code-server's list lies in its default extensions folder
// and that of other editors in their state folder.
fs::path StubEditors::listFile(const std::string& name,
                               const std::optional<fs::path>& folder) const {
  if (folder) return *folder / "extensions.list";
  if (name == "code-server") return codeServerDefaultFolder() / "extensions.list";
  return state(name) / "extensions.list";
}

// Ends each entry with a newline, the form that extensions() splits again, so what is set here
// reads back the same as long as no entry is empty at the end or holds a newline.
void StubEditors::setExtensions(const std::string& name, const std::vector<std::string>& lines,
                                const std::optional<fs::path>& folder) const {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  writeFile(listFile(name, folder), text);
}

std::vector<std::string> StubEditors::extensions(const std::string& name,
                                                 const std::optional<fs::path>& folder) const {
  return split(readFile(listFile(name, folder)), '\n');
}

std::vector<std::vector<std::string>> StubEditors::calls(const std::string& name) const {
  std::vector<std::vector<std::string>> calls;
  for (const std::string& line : split(readFile(state(name) / "calls"), '\n')) {
    std::vector<std::string> fields = split(line, '\t');
    if (fields.empty()) continue;
    // The first field is not an argument and is dropped, so a line with that field alone is a call
    // without arguments.
    calls.emplace_back(fields.begin() + 1, fields.end());
  }
  return calls;
}

std::vector<StubEditorPackage> StubEditors::packages(const std::string& name) const {
  std::vector<StubEditorPackage> packages;
  for (const std::string& line : split(readFile(state(name) / "packages"), '\n')) {
    std::vector<std::string> fields = split(line, '\t');
    // Exactly two fields are required, so an incomplete line is left out.
    if (fields.size() == 2) packages.push_back({fields[0], fields[1]});
  }
  return packages;
}

pid_t StubEditors::hangingChild(const std::string& name) const {
  std::string text = readFile(state(name) / "hang.pid");
  // No recorded pid is answered with -1; callers must check for it before they signal, since
  // kill() takes -1 as every process it may reach.
  if (text.empty()) return -1;
  return static_cast<pid_t>(std::stol(text));
}

// Writes the program's path on the first line and one switch on each further line. Switches that
// are off or zero are left out: listenAfterMs = 200 with ignoreSigterm adds "listen-after-ms=200"
// and "ignore-sigterm".
void StubEditors::serveCodeServer(const FakeCodeServerSwitches& switches) const {
  std::string text = std::string(testsupport::testPath("ORVANTA_FAKE_CODE_SERVER")) + "\n";
  if (switches.listenAfterMs > 0) {
    text += "listen-after-ms=" + std::to_string(switches.listenAfterMs) + "\n";
  }
  if (switches.neverListen) text += "never-listen\n";
  if (switches.exitAtOnce) text += "exit-at-once\n";
  if (switches.ignoreSigterm) text += "ignore-sigterm\n";
  if (switches.outputBytes > 0) text += "output-bytes=" + std::to_string(switches.outputBytes) + "\n";
  writeFile(state("code-server") / "serve", text);
}

// Puts together two kinds of lines: "start" opens an entry with its pid, arguments and variable
// names, and a later "listen" adds the listener's pid to the entry of its leader.
std::vector<ServedCodeServer> StubEditors::servedCodeServers() const {
  std::vector<ServedCodeServer> served;
  for (const std::string& line : split(readFile(state("code-server") / "served"), '\n')) {
    std::vector<std::string> fields = split(line, '\t');
    if (fields.size() == 4 && fields[0] == "start") {
      ServedCodeServer start;
      start.pid = static_cast<pid_t>(std::stol(fields[1]));
      // JSON escapes tabs and newlines inside strings, so an argument that holds one does not
      // upset the splitting.
      start.argv = nlohmann::json::parse(fields[2]).get<std::vector<std::string>>();
      start.environmentNames = nlohmann::json::parse(fields[3]).get<std::vector<std::string>>();
      served.push_back(std::move(start));
    } else if (fields.size() == 3 && fields[0] == "listen") {
      pid_t leader = static_cast<pid_t>(std::stol(fields[1]));
      // A listen line whose leader has no earlier start line changes nothing.
      for (ServedCodeServer& start : served) {
        if (start.pid == leader) start.listenerPid = static_cast<pid_t>(std::stol(fields[2]));
      }
    }
  }
  return served;
}

}  // namespace testsupport
