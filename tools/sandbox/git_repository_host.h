#pragma once

// The sandbox's git host for repositories: fetching over smart HTTP, answered by `git http-backend`
// as a CGI child per request.
//
//   GET  /git/<path>[.git]/info/refs?service=git-upload-pack
//   POST /git/<path>[.git]/git-upload-pack
// Credentials are HTTP Basic with any user name ("oauth2", the account's e-mail address, ...) and a
// live token of the git host (git_host.h):
// none or a wrong one gets 401 with "WWW-Authenticate: Basic", a token of a user without access to
// the repository's project 404, like a repository the seed does not name. Pushing
// (service=git-receive-pack, git-receive-pack) gets 403 once the credentials hold.
//
// The bare repositories lie in the git root as <path>.git. A repository the seed names and the
// root lacks is made at its first request: one commit on "main" holding its seeded files (a README
// when it has none), by a fixed author at a fixed time, so that its commit id is the same in every
// sandbox. Concurrent first requests wait for the one making. A repository already in the root is
// served as it is.
//
// The request body goes to the child's standard input, its CGI header block (Status,
// Content-Type, other fields) becomes the answer's status and headers, and the rest is streamed to
// the client as the child writes it; a child that fails after its header block breaks the answer
// off. Nothing here blocks the main loop.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/future.h"
#include "platform/http/server/server.h"
#include "platform/process/process.h"

namespace orvanta::sandbox {

// A repository the seed names.
struct SeededRepository {
  // Its path on the git host, without ".git": "nordlicht/kompass/backend".
  std::string path;
  // The files of its first commit, by relative path ("Docker/compose.yml"); none: a README.
  std::map<std::string, std::string> files;
  // The ids of the users with access to its project.
  std::set<std::string> members;
};

class GitRepositoryHost {
 public:
  // The user of a live git token, none for an unknown or dead one.
  using TokenCheck = std::function<std::optional<std::string>(const std::string& token)>;

  // `root`: the folder of the bare repositories (created when missing); empty: a temporary folder
  // that is removed with the host. The git program is looked up on PATH here, once.
  explicit GitRepositoryHost(std::filesystem::path root = {});
  ~GitRepositoryHost();
  GitRepositoryHost(const GitRepositoryHost&) = delete;
  GitRepositoryHost& operator=(const GitRepositoryHost&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // The repositories it serves, replacing the earlier list.
  void setRepositories(const std::vector<SeededRepository>& repositories);

  // Whether `path` (a request path, percent-encoded) is one of the routes above. The git host's
  // API under /git/api/v4/ is not.
  static bool serves(std::string_view path);

  // The answer to a request on one of the routes. The host must outlive the returned future; the
  // streamed body needs only the child.
  platform::Future<platform::http::Response> answer(platform::http::Request request,
                                                    TokenCheck userOfToken);

  // Ends the CGI children still running (SIGKILL).
  void stop();

 private:
  platform::Future<platform::http::Response> serve(platform::http::Request request,
                                                   std::string diskPath, std::string suffix,
                                                   std::string userId);
  // Completes once the repository lies in the root; fails when it could not be made.
  platform::Future<void> ensureMade(const SeededRepository& repository);

  std::filesystem::path root_;
  bool temporaryRoot_ = false;
  std::string git_;
  std::map<std::string, SeededRepository> repositories_;  // by path
  std::map<std::string, platform::Future<void>> making_;  // by path, while or once made
  std::vector<platform::process::Process> running_;
};

}  // namespace orvanta::sandbox
