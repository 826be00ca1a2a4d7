/*
 * Serves read-only git clones and fetches over HTTP by running `git http-backend` as a CGI child.
 * A caller asks serves() first and then answer(), which checks the token, the membership, the
 * service and the method, has ensureMade build the bare repository on first use, and passes the
 * request to serve(). That one starts the child, turns its header block into the response head and
 * streams the rest through nextCgiPiece. `repositories_` says what may be served, `making_`
 * remembers builds by path, and `running_` holds the children that stop() cancels.
 */
#include "tools/sandbox/git_repository_host.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/http/encoding.h"
#include "platform/util/base64.h"
#include "platform/util/path_segment.h"

namespace orvanta::sandbox {
namespace {

namespace fs = std::filesystem;
namespace http = platform::http;
namespace process = platform::process;
using platform::Future;

constexpr std::string_view kPrefix = "/git/";
// Lies inside kPrefix, so serves() has to exclude it, or API paths could be taken for
// repositories.
constexpr std::string_view kApiPrefix = "/git/api/v4";
constexpr std::string_view kInfoRefs = "/info/refs";
constexpr std::string_view kUploadPack = "/git-upload-pack";
constexpr std::string_view kReceivePack = "/git-receive-pack";
// Shared by serves() and routeOf(), so that a path the first accepts always finds its suffix in
// the second.
constexpr std::array<std::string_view, 3> kSuffixes = {kInfoRefs, kUploadPack, kReceivePack};

// The author and time of every made repository's one commit.
constexpr char kAuthorName[] = "Orvanta Sandbox";
constexpr char kAuthorEmail[] = "sandbox@orvanta.example";
// Fixed dates, together with the fixed identity and message, give the same files the same commit
// hash each time a repository is made.
constexpr char kCommitDate[] = "1735689600 +0000";  // 2025-01-01T00:00:00Z
constexpr char kCommitMessage[] = "Initial commit";

http::Response plain(int status, const std::string& text) {
  return http::Response::text(status, text + "\n");
}

// The repository's path of a request path, decoded, without ".git": none when a segment is not
// plain.
std::optional<std::string> repositoryPathOf(std::string_view encoded) {
  std::string path;
  size_t start = 0;
  // `<=` lets a last, empty segment after a trailing slash reach the check too; `start` passes the
  // size only after the final segment.
  while (start <= encoded.size()) {
    size_t end = std::min(encoded.find('/', start), encoded.size());
    std::string segment;
    try {
      // Decoding follows the split, so an encoded slash ("%2F") stays inside its segment and is
      // judged by isPlainPathSegment instead of forming a new path level.
      segment = http::percentDecode(encoded.substr(start, end - start));
    } catch (const std::invalid_argument&) {
      return std::nullopt;
    }
    // Only the last segment loses its ".git", so "group/app.git" and "group/app" name the same
    // repository.
    if (end == encoded.size() && std::string_view(segment).ends_with(".git"))
      segment.resize(segment.size() - 4);
    if (!platform::isPlainPathSegment(segment)) return std::nullopt;
    if (!path.empty()) path += '/';
    path += segment;
    start = end + 1;
  }
  return path;
}

// What a request path served here names: its route's suffix and the repository's path (none when
// a segment is not plain).
struct RouteOf {
  std::string suffix;
  std::optional<std::string> repository;
};

// `path` must have passed serves(), or the length computed below could wrap around. For
// "/git/group/app.git/info/refs" the prefix takes 5 characters and the suffix 10, which leaves
// "group/app.git" and so the repository "group/app".
RouteOf routeOf(std::string_view path) {
  RouteOf route;
  for (std::string_view candidate : kSuffixes) {
    if (path.ends_with(candidate)) route.suffix = candidate;
  }
  route.repository = repositoryPathOf(
      path.substr(kPrefix.size(), path.size() - kPrefix.size() - route.suffix.size()));
  return route;
}

// The token of "Authorization: Basic <user>:<token>", whatever the user name (the git host takes
// a token with any user name, as the real one does); none for anything else.
std::optional<std::string> basicToken(const http::Request& request) {
  std::string header = request.headers.get("Authorization").value_or("");
  constexpr std::string_view kScheme = "Basic ";
  // The scheme matches in any letter case; a missing header has become "" and fails the length
  // test.
  if (header.size() <= kScheme.size() ||
      g_ascii_strncasecmp(header.c_str(), kScheme.data(), kScheme.size()) != 0) {
    return std::nullopt;
  }
  std::optional<std::string> decoded = platform::base64Decode(header.substr(kScheme.size()));
  if (!decoded) return std::nullopt;
  // The first colon ends the user name, so any later colon belongs to the token: "git:ab:cd" gives
  // "ab:cd".
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return decoded->substr(colon + 1);
}

http::Response unauthorized() {
  http::Response response = plain(401, "HTTP Basic: Access denied");
  // Git usually sends its first request without credentials and needs this challenge to send them
  // on a second try.
  response.headers.set("WWW-Authenticate", "Basic realm=\"Git-Host (Sandbox)\"");
  return response;
}

// A git command of the making, with a fixed identity and no configuration of the user's.
process::Command gitCommand(const std::string& git, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), git);
  process::Command command = process::Command::program(std::move(arguments));
  // GIT_DIR, GIT_WORK_TREE and GIT_INDEX_FILE are listed without a value because ones inherited
  // from the surroundings, such as a git hook, could lead these commands to another repository.
  // GIT_TERMINAL_PROMPT keeps git from waiting for someone to type.
  command.environment = {
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_CONFIG_GLOBAL", "/dev/null"},
      {"GIT_AUTHOR_NAME", kAuthorName},
      {"GIT_AUTHOR_EMAIL", kAuthorEmail},
      {"GIT_AUTHOR_DATE", kCommitDate},
      {"GIT_COMMITTER_NAME", kAuthorName},
      {"GIT_COMMITTER_EMAIL", kAuthorEmail},
      {"GIT_COMMITTER_DATE", kCommitDate},
      {"GIT_DIR", std::nullopt},
      {"GIT_WORK_TREE", std::nullopt},
      {"GIT_INDEX_FILE", std::nullopt},
      {"GIT_TERMINAL_PROMPT", "0"},
  };
  return command;
}

// The parameters are taken by value so that they live in the coroutine's frame across the wait. A
// failing exit becomes an exception carrying git's own error text.
Future<void> runGit(std::string git, std::vector<std::string> arguments) {
  process::RunResult result = co_await process::run(gitCommand(git, std::move(arguments)));
  if (!result.status.success()) {
    throw std::runtime_error("sandbox git host: git failed (" + result.status.describe() +
                             "): " + result.stderrText());
  }
}

// Writes the seeded files (checked to stay inside `work`), or the README.
void writeSeededFiles(const fs::path& work, const SeededRepository& repository) {
  std::map<std::string, std::string> files = repository.files;
  if (files.empty()) {
    // Without a slash rfind gives npos, and npos + 1 is 0, so the whole path becomes the name;
    // "group/app" gives "app".
    std::string name = repository.path.substr(repository.path.rfind('/') + 1);
    files["README.md"] = "# " + name + "\n\nAngelegt von der Orvanta Sandbox.\n";
  }
  for (const auto& [relative, content] : files) {
    fs::path target = work;
    size_t start = 0;
    while (start <= relative.size()) {
      size_t end = std::min(relative.find('/', start), relative.size());
      std::string segment = relative.substr(start, end - start);
      // The check runs when the repository is made, not when it is seeded, so a bad name shows up
      // as the 500 of answer(). ".git" is refused because git does not track entries of that name.
      if (!platform::isPlainPathSegment(segment) || segment == ".git") {
        throw std::invalid_argument("sandbox git host: the seeded file \"" + relative + "\" of " +
                                    repository.path + " is no plain relative path");
      }
      target /= segment;
      start = end + 1;
    }
    fs::create_directories(target.parent_path());
    FILE* file = std::fopen(target.c_str(), "wb");
    if (!file) throw std::system_error(errno, std::generic_category(), target.string());
    size_t written = std::fwrite(content.data(), 1, content.size(), file);
    // Closed before the check so that a short write does not leak the handle. fclose also flushes
    // the buffer, so an error such as a full disk may show only here.
    bool closed = std::fclose(file) == 0;
    if (written != content.size() || !closed) {
      throw std::runtime_error("sandbox git host: cannot write " + target.string());
    }
  }
}

// A fresh folder "<prefix>XXXXXX".
fs::path makeTemporaryFolder(const fs::path& prefix) {
  std::string pattern = prefix.string() + "XXXXXX";
  // mkdtemp replaces the X's in place, which is why `pattern` is a writable string and afterwards
  // holds the name of the new folder.
  if (!mkdtemp(pattern.data())) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  return pattern;
}

// Makes the bare repository in a staging folder beside its place and moves it there when done, so
// that the root never holds half a repository.
Future<void> makeRepository(std::string git, fs::path target, SeededRepository repository) {
  fs::create_directories(target.parent_path());
  // For "group/app.git" this is "group/.app.git.making-" and six more characters. Sharing the
  // parent folder keeps the final rename within one file system.
  fs::path staging =
      makeTemporaryFolder(target.parent_path() / ("." + target.filename().string() + ".making-"));
  // Holds the error until the staging folder is gone, so that success and failure share one
  // cleanup; a cleanup error is ignored and cannot replace the real one.
  std::exception_ptr failure;
  try {
    fs::path bare = staging / "repository.git";
    fs::path work = staging / "work";
    fs::create_directory(work);
    writeSeededFiles(work, repository);
    // Built before each wait: g++ 12 cannot keep a braced list of literals across one.
    const std::string gitDir = "--git-dir=" + bare.string();
    const std::string workTree = "--work-tree=" + work.string();
    // The order matters: init creates what the other two name in --git-dir. --work-tree lets the
    // bare repository take its files from a folder outside it.
    const std::vector<std::vector<std::string>> steps = {
        {"init", "--quiet", "--bare", "--initial-branch=main", bare.string()},
        {gitDir, workTree, "add", "--all"},
        {gitDir, workTree, "commit", "--quiet", "--no-verify", "--no-gpg-sign", "-m",
         kCommitMessage},
    };
    for (const std::vector<std::string>& step : steps) co_await runGit(git, step);
    // Comes last, since ensureMade takes an existing target folder for a finished repository.
    fs::rename(bare, target);
  } catch (...) {
    failure = std::current_exception();
  }
  std::error_code ignored;
  fs::remove_all(staging, ignored);
  if (failure) std::rethrow_exception(failure);
}

// CGI lets a program leave out the Status line, which then means 200.
struct CgiHead {
  int status = 200;
  http::Headers headers;
};

// Parses the CGI header block (lines up to the empty line).
CgiHead parseCgiHead(std::string_view block) {
  CgiHead head;
  size_t start = 0;
  while (start < block.size()) {
    size_t end = block.find('\n', start);
    // The block arrives without its closing empty line, so the last header may have no newline.
    if (end == std::string_view::npos) end = block.size();
    std::string_view line = block.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    if (g_ascii_strcasecmp(name.c_str(), "Status") == 0) {
      // "404 Not Found" gives 404; text that is no number gives 0, falls outside the range and
      // leaves the 200.
      int code = std::atoi(std::string(value.substr(0, 3)).c_str());
      if (code >= 100 && code <= 599) head.status = code;
    } else if (g_ascii_strcasecmp(name.c_str(), "Content-Length") != 0) {
      // The body is streamed; its length is the server's business.
      head.headers.add(std::move(name), std::string(value));
    }
  }
  return head;
}

// Where the header block ends and the body begins: after the first empty line.
std::optional<std::pair<size_t, size_t>> headEnd(const std::string& bytes) {
  // Both line endings are accepted and the earlier empty line wins, as later ones may belong to
  // the body. "Status: 200 OK\r\n\r\nab" gives (14, 18): the headers end at 14 and the body starts
  // at 18.
  size_t crlf = bytes.find("\r\n\r\n");
  size_t lf = bytes.find("\n\n");
  if (crlf == std::string::npos && lf == std::string::npos) return std::nullopt;
  if (lf != std::string::npos && (crlf == std::string::npos || lf < crlf)) {
    return std::make_pair(lf, lf + 2);
  }
  return std::make_pair(crlf, crlf + 4);
}

// The body of a running CGI child: the bytes after its header block, then its output as it comes.
struct CgiBody {
  process::Process child;
  platform::Stream<std::string> output;
  std::string pending;
  // What the child says on standard error goes to the sandbox's.
  platform::Subscription errors;
};

// Gives the left-over bytes first, then the child's output, then none. The exit status is awaited
// before the end is reported, so a child that fails midway ends the body with an exception and not
// like a complete one. Holding `body` by value keeps the child's state alive during the waits.
Future<std::optional<std::string>> nextCgiPiece(std::shared_ptr<CgiBody> body) {
  if (!body->pending.empty()) co_return std::exchange(body->pending, std::string());
  std::optional<std::string> chunk = co_await body->output.next();
  if (chunk) co_return chunk;
  process::ExitStatus status = co_await body->child.exitStatus();
  if (!status.success()) {
    throw std::runtime_error("sandbox git host: git http-backend ended with " + status.describe());
  }
  co_return std::nullopt;
}

}  // namespace

GitRepositoryHost::GitRepositoryHost(fs::path root) {
  if (root.empty()) {
    GError* error = nullptr;
    gchar* folder = g_dir_make_tmp("orvanta-sandbox-git-XXXXXX", &error);
    if (!folder) {
      std::string message = error ? error->message : "unknown error";
      g_clear_error(&error);
      throw std::runtime_error("sandbox git host: no temporary git root: " + message);
    }
    root_ = folder;
    g_free(folder);
    temporaryRoot_ = true;
  } else {
    fs::create_directories(root);
    // Made absolute because children get it as GIT_PROJECT_ROOT, and it must not depend on the
    // current folder later.
    root_ = fs::absolute(root);
  }
  // If git is not found the plain name stays, so the constructor does not fail for it; starting
  // git comes later.
  git_ = process::which("git").value_or("git");
}

GitRepositoryHost::~GitRepositoryHost() {
  // Children are cancelled before their repositories are removed. The removal below takes an
  // error_code because a destructor must not throw.
  stop();
  if (temporaryRoot_) {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
}

// Replaces the whole list but leaves `making_` and the disk alone, so a repository already made
// keeps its contents even if its files are seeded differently now.
void GitRepositoryHost::setRepositories(const std::vector<SeededRepository>& repositories) {
  repositories_.clear();
  for (const SeededRepository& repository : repositories) {
    auto [it, added] = repositories_.emplace(repository.path, repository);
    // When a path appears twice, the first entry keeps its files and only the members are merged.
    if (!added) it->second.members.insert(repository.members.begin(), repository.members.end());
  }
}

bool GitRepositoryHost::serves(std::string_view path) {
  if (!path.starts_with(kPrefix) || path.starts_with(kApiPrefix)) return false;
  return std::any_of(kSuffixes.begin(), kSuffixes.end(), [path](std::string_view suffix) {
    // Demands at least one character between prefix and suffix, which may otherwise overlap:
    // "/git/info/refs" starts and ends right, but its 14 characters are not more than 5 + 10.
    // routeOf relies on this for its subtraction.
    return path.ends_with(suffix) && path.size() > kPrefix.size() + suffix.size();
  });
}

void GitRepositoryHost::stop() {
  for (const process::Process& child : running_) {
    child.cancel(std::chrono::milliseconds(0));
  }
  // Emptying the list makes a second call harmless, such as the destructor's after an explicit
  // stop().
  running_.clear();
}

Future<void> GitRepositoryHost::ensureMade(const SeededRepository& repository) {
  fs::path target = root_ / (repository.path + ".git");
  auto it = making_.find(repository.path);
  // Requests arriving during a build share its future, so two first clones do not build the same
  // folder twice. A failed build is not reused: the next request tries again.
  if (it != making_.end() && !it->second.hasError()) return it->second;
  std::error_code error;
  // Finds repositories left under a given root by an earlier run. The error_code form answers
  // false for a missing folder instead of throwing.
  if (fs::is_directory(target, error)) {
    making_[repository.path] = Future<void>::ready();
    return making_[repository.path];
  }
  Future<void> making = makeRepository(git_, target, repository);
  making_[repository.path] = making;
  return making;
}

Future<http::Response> GitRepositoryHost::answer(http::Request request, TokenCheck userOfToken) {
  const RouteOf route = routeOf(request.path);
  std::optional<std::string> token = basicToken(request);
  std::optional<std::string> userId = token ? userOfToken(*token) : std::nullopt;
  // Credentials come before the lookup, so without a live token the answer is 401 whether or not
  // the repository exists. A user who is no member then gets the same 404 as for an unknown or
  // malformed path.
  if (!userId) co_return unauthorized();
  auto found = route.repository ? repositories_.find(*route.repository) : repositories_.end();
  if (found == repositories_.end() || !found->second.members.contains(*userId)) {
    co_return plain(404, "The project you were looking for could not be found.");
  }
  // A copy, because setRepositories may replace the map while this coroutine waits below.
  const SeededRepository repository = found->second;
  const std::string service = http::formValue(request.queryParameters(), "service").value_or("");
  // A push opens with info/refs?service=git-receive-pack, so it is refused at that first step. An
  // info/refs request without a service is refused as well.
  if (route.suffix == kReceivePack || (route.suffix == kInfoRefs && service != "git-upload-pack")) {
    co_return plain(403, "Dieser Git-Host nimmt keine Pushes an; nur Abrufen ist erlaubt.");
  }
  const std::string expectedMethod = route.suffix == kInfoRefs ? "GET" : "POST";
  if (request.method != expectedMethod) {
    http::Response response = plain(405, "Method not allowed");
    response.headers.set("Allow", expectedMethod);
    co_return response;
  }
  try {
    co_await ensureMade(repository);
  } catch (const std::exception& error) {
    co_return plain(500, std::string("The repository could not be made: ") + error.what());
  }
  co_return co_await serve(std::move(request), repository.path + ".git", route.suffix, *userId);
}

Future<http::Response> GitRepositoryHost::serve(http::Request request, std::string diskPath,
                                                std::string suffix, std::string userId) {
  process::Command command = process::Command::program({git_, "http-backend"});
  auto header = [&request](const char* name) { return request.headers.get(name).value_or(""); };
  // http-backend reads the request from these variables. PATH_INFO is rebuilt from the
  // repository's own path, so "/git/group/app/info/refs" also becomes "/group/app.git/info/refs",
  // the folder's name on disk. GIT_HTTP_EXPORT_ALL spares each repository its export marker file,
  // HTTP_CONTENT_ENCODING lets the backend unpack a gzipped body, and GIT_PROTOCOL passes on the
  // protocol version the client asked for.
  command.environment = {
      {"GIT_PROJECT_ROOT", root_.string()},
      {"GIT_HTTP_EXPORT_ALL", "1"},
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_CONFIG_GLOBAL", "/dev/null"},
      {"GIT_DIR", std::nullopt},
      {"GIT_WORK_TREE", std::nullopt},
      {"GATEWAY_INTERFACE", "CGI/1.1"},
      {"SERVER_PROTOCOL", "HTTP/1.1"},
      {"SERVER_SOFTWARE", "orvanta-sandbox"},
      {"REQUEST_METHOD", request.method},
      {"PATH_INFO", "/" + diskPath + suffix},
      {"QUERY_STRING", request.query.value_or("")},
      {"CONTENT_TYPE", header("Content-Type")},
      {"CONTENT_LENGTH", std::to_string(request.body.size())},
      {"HTTP_CONTENT_ENCODING", header("Content-Encoding")},
      {"GIT_PROTOCOL", header("Git-Protocol")},
      {"REMOTE_USER", userId},
      {"REMOTE_ADDR", request.remoteAddress},
      {"AUTH_TYPE", "Basic"},
  };
  command.input = process::Input::pipe;
  // Bytes and not lines, since pack data is binary.
  command.output = process::Output::bytes;
  process::Process child = process::start(std::move(command));
  // Exited children are dropped whenever one is added, so the list does not grow with every
  // request served.
  std::erase_if(running_, [](const process::Process& p) { return p.hasExited(); });
  running_.push_back(child);
  // The body may be moved out only now, after CONTENT_LENGTH was taken from its size. Closing the
  // input tells the child that nothing more follows.
  child.write(std::move(request.body));
  child.closeStdin();

  auto body = std::make_shared<CgiBody>(CgiBody{child, child.stdoutBytes(), {}, {}});
  // Kept in `body` so that the subscription lasts as long as the response is streamed.
  body->errors = child.stderrLines().listen(
      [](std::string line) { std::cerr << "git http-backend: " << line << "\n"; });
  std::string head;
  std::optional<std::pair<size_t, size_t>> end;
  // Searches everything gathered so far, because the empty line may be split between two chunks.
  while (!(end = headEnd(head))) {
    std::optional<std::string> chunk = co_await body->output.next();
    if (!chunk) break;
    head += *chunk;
  }
  // The output ended without a complete header block, so no status has been sent yet and a 502 is
  // still possible.
  if (!end) {
    process::ExitStatus status = co_await child.exitStatus();
    co_return plain(502, "git http-backend gave no answer (" + status.describe() + ")");
  }
  CgiHead parsed = parseCgiHead(std::string_view(head).substr(0, end->first));
  // The chunk that completed the headers may already hold the start of the body, which
  // nextCgiPiece must deliver first.
  body->pending = head.substr(end->second);
  co_return http::Response::streamed(parsed.status, std::move(parsed.headers),
                                     [body] { return nextCgiPiece(body); });
}

}  // namespace orvanta::sandbox
