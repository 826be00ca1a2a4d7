#pragma once

// The stub editor command-line tools of tests/support/stub_editors/ (code, cursor, antigravity,
// antigravity-ide, code-server): placed as links into a folder (a candidate folder or one on
// PATH), they record their calls and keep their extension lists under the HOME they run with.
//
//   testsupport::StubEditors editors(home);
//   editors.place("cursor", bin);                     // bin/cursor
//   editors.setExtensions("cursor", {"quendel.orvanta@1.4.2"});
//   ... run with HOME=home, STUB_EDITOR_FAIL=cursor:--install-extension ...
//   editors.calls("cursor")   // {{"--list-extensions", "--show-versions"}, …}
//
// code-server also answers --version ("4.100.3") and, once serveCodeServer() was called, runs as
// code-server when given --bind-addr: it execs the fake code-server (tools/sandbox/
// fake_code_server.cc) with its arguments, which records each start (servedCodeServers()).
//
// layOutCodeServer() lays a code-server package out as code-server's installs do (the standalone
// release, Debian's package, npm), so that a started code-server's command line is the one of
// that install: the fake code-server (layOutFakeCodeServer) or the real one.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// One --install-extension as the stub saw it.
struct StubEditorPackage {
  std::string path;
  std::string sha256;
};

// How the fake code-server behaves (its switches).
struct FakeCodeServerSwitches {
  // Listen only this long after the start.
  int listenAfterMs = 0;
  // Never listen (and stay running).
  bool neverListen = false;
  // End at once, with exit code 1.
  bool exitAtOnce = false;
  // Ignore SIGTERM (in the session leader and in the listening child).
  bool ignoreSigterm = false;
  // Write this many bytes of output (64-byte lines) at the start.
  long outputBytes = 0;
};

// One start of the fake code-server.
struct ServedCodeServer {
  // The arguments, without the program.
  std::vector<std::string> argv;
  // The names of its environment variables (never their values).
  std::vector<std::string> environmentNames;
  // The session leader, and the child that listens (-1 until it does).
  pid_t pid = -1;
  pid_t listenerPid = -1;
};

// The layouts of code-server's installs.
enum class CodeServerLayout {
  // install.sh --method standalone --prefix P: the release in P/lib/code-server-<version>/, its
  // launcher bin/code-server running "$ROOT/lib/node $ROOT …" with the release's own Node.js,
  // P/bin/code-server a link to that launcher.
  standalone,
  // Debian's package of the release: /usr/lib/code-server/ (under the given root), the launcher
  // linked as /usr/bin/code-server.
  deb,
  // npm install --global --prefix P: P/lib/node_modules/code-server/, P/bin/code-server a link to
  // its out/node/entry.js ("#!/usr/bin/env node": the node first on PATH runs it).
  npm,
};
const char* codeServerLayoutName(CodeServerLayout layout);

// Lays out `package` (code-server's package folder: package.json, out/node/entry.js, lib/…) under
// `root` (the prefix; the file-system root for deb) as `layout` does, its entries linked, with
// `node` as the release's Node.js (standalone, deb). Yields the program a user runs.
std::filesystem::path layOutCodeServer(CodeServerLayout layout, const std::filesystem::path& root,
                                       const std::filesystem::path& package,
                                       const std::filesystem::path& node);

class StubEditors {
 public:
  explicit StubEditors(std::filesystem::path home) : home_(std::move(home)) {}

  // Links `folder`/`linkName` (by default the stub's name) to the stub `name`; returns the link.
  std::filesystem::path place(const std::string& name, const std::filesystem::path& folder,
                              const std::string& linkName = {}) const;

  // The extension list of `name` ("id@version" lines); code-server's in `folder` when given,
  // else in its default folder.
  void setExtensions(const std::string& name, const std::vector<std::string>& lines,
                     const std::optional<std::filesystem::path>& folder = std::nullopt) const;
  std::vector<std::string> extensions(
      const std::string& name,
      const std::optional<std::filesystem::path>& folder = std::nullopt) const;

  // The arguments of each call of `name`, oldest first.
  std::vector<std::vector<std::string>> calls(const std::string& name) const;
  // The packages `name` was given to install.
  std::vector<StubEditorPackage> packages(const std::string& name) const;
  // The pid of the sleeping child of `name`'s last hanging call, or -1.
  pid_t hangingChild(const std::string& name) const;

  // From now on code-server given --bind-addr runs the fake code-server with `switches` (a later
  // call replaces them; starts under way keep theirs).
  void serveCodeServer(const FakeCodeServerSwitches& switches = {}) const;
  // Every start of the fake code-server under this HOME, oldest first.
  std::vector<ServedCodeServer> servedCodeServers() const;

  // The fake code-server laid out as `layout` under `root` (layOutCodeServer), the fake standing
  // in for Node.js; it serves once serveCodeServer() was called. Yields the program, and in
  // `nodeFolder` the folder whose "node" is the fake (for npm, first on PATH).
  std::filesystem::path layOutFakeCodeServer(CodeServerLayout layout,
                                             const std::filesystem::path& root,
                                             std::filesystem::path* nodeFolder = nullptr) const;

  // code-server's own default extensions folder under the HOME.
  std::filesystem::path codeServerDefaultFolder() const {
    return home_ / ".local/share/code-server/extensions";
  }

 private:
  std::filesystem::path listFile(const std::string& name,
                                 const std::optional<std::filesystem::path>& folder) const;
  std::filesystem::path state(const std::string& name) const {
    return home_ / ".stub-editors" / name;
  }

  std::filesystem::path home_;
};

}  // namespace testsupport
