// orvanta_fake_code_server: a stand-in for code-server that behaves as the app and its workspace
// agent rely on. Started with code-server's arguments (--bind-addr HOST:PORT, --auth,
// --user-data-dir, …, the folder last), it stays the session leader while a forked child listens,
// as code-server's wrapper does; SIGTERM to the leader ends both. It also stands in for the
// Node.js that code-server's installs run it with ("lib/node <package> …", "node <script> …"): a
// first argument that is no option is the package or script, and is skipped as node runs it.
// Its output goes where code-server's would: a line when it listens, its failures on stderr.
//
// With "--auth password" every request but /healthz needs the cookie "code-server-session" whose
// value (percent-decoded) is the environment's HASHED_PASSWORD; others get 401.
//   GET /                 302 to "./?folder=<folder>" without a "folder" parameter, else an HTML
//                         page with a <head>
//   GET /healthz          {"status":"alive","lastHeartbeat":0}
//   ANY /echo…            the request as JSON: method, path, query, headers ([name, value]), body
//   GET /redirect?to=LOCATION[&status=302]   a redirect
//   GET /cookies?set=NAME=VALUE[&set=…]      one Set-Cookie line per "set"
//   GET /bytes?n=N        N bytes ("0123456789" repeated) with a Content-Length
//   WebSocket on any path an echo; the text "close <code> <reason>" makes it close with them
//
// Switches, from the lines after the first of $HOME/.stub-editors/code-server/serve (the stub
// editor writes them; StubEditors::serveCodeServer): "listen-after-ms=N", "never-listen",
// "exit-at-once", "ignore-sigterm", "output-bytes=N" (N bytes of output lines at the start).
//
// Each start is recorded in $HOME/.stub-editors/code-server/served (when that folder exists): a line "start", the leader's
// pid, the arguments as a JSON array and the environment's names as a JSON array (never their
// values), tab-separated; the child adds "listen", the leader's pid and its own once it listens.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/future.h"
#include "platform/async/run_loop.h"
#include "platform/async/timer.h"
#include "platform/http/encoding.h"
#include "platform/http/server/server.h"
#include "platform/json/bounded_json.h"

extern char** environ;

namespace {

namespace http = platform::http;
using json = nlohmann::json;

constexpr char kVersion[] = "4.100.3";

struct Config {
  std::string host = "127.0.0.1";
  int port = 0;
  bool passwordAuth = false;
  std::string hashedPassword;
  std::string folder;
  std::vector<std::string> arguments;
  int listenAfterMs = 0;
  bool neverListen = false;
  bool exitAtOnce = false;
  bool ignoreSigterm = false;
  long outputBytes = 0;
  std::string stateFolder;
};

Config* gConfig = nullptr;
pid_t gChild = -1;

// Only where a test made the state folder (StubEditors::serveCodeServer); a fake installed by the
// sandbox for ./x run records nothing.
void appendRecord(const std::string& line) {
  if (access(gConfig->stateFolder.c_str(), W_OK) != 0) return;
  std::ofstream out(gConfig->stateFolder + "/served", std::ios::app);
  out << line << "\n";
}

std::optional<std::string> cookieValue(const http::Request& request, const std::string& name) {
  for (const std::string& header : request.headers.getAll("Cookie")) {
    size_t start = 0;
    while (start < header.size()) {
      size_t end = header.find(';', start);
      if (end == std::string::npos) end = header.size();
      std::string pair = header.substr(start, end - start);
      size_t first = pair.find_first_not_of(' ');
      pair = first == std::string::npos ? "" : pair.substr(first);
      if (pair.rfind(name + "=", 0) == 0) {
        try {
          return http::percentDecode(pair.substr(name.size() + 1));
        } catch (const std::exception&) {
          return pair.substr(name.size() + 1);
        }
      }
      start = end + 1;
    }
  }
  return std::nullopt;
}

bool authorized(const http::Request& request) {
  if (!gConfig->passwordAuth) return true;
  std::optional<std::string> cookie = cookieValue(request, "code-server-session");
  return cookie && !gConfig->hashedPassword.empty() && *cookie == gConfig->hashedPassword;
}

platform::Future<void> echoMessages(std::shared_ptr<http::WebSocket> socket) {
  platform::Stream<http::WebSocketMessage> messages = socket->messages();
  while (true) {
    std::optional<http::WebSocketMessage> message = co_await messages.next();
    if (!message) break;
    if (message->type == http::WebSocketMessage::Type::text &&
        message->data.rfind("close ", 0) == 0) {
      std::string rest = message->data.substr(6);
      size_t blank = rest.find(' ');
      int code = std::atoi(rest.substr(0, blank).c_str());
      std::string reason = blank == std::string::npos ? "" : rest.substr(blank + 1);
      socket->close(static_cast<uint16_t>(code), reason);
      continue;
    }
    if (socket->isOpen()) socket->send(*message);
  }
}

void onWebSocket(std::shared_ptr<http::WebSocket> socket) { platform::spawn(echoMessages(socket)); }

http::Response answer(const http::Request& request) {
  if (request.path == "/healthz") {
    return http::Response::json(200, json{{"status", "alive"}, {"lastHeartbeat", 0}});
  }
  if (!authorized(request)) return http::Response::text(401, "Unauthorized");
  if (request.isWebSocketUpgrade) return http::Response::webSocket(onWebSocket);
  http::FormFields query = request.queryParameters();
  if (request.path == "/") {
    if (!http::formValue(query, "folder")) {
      http::Response redirect = http::Response::text(302, "");
      redirect.headers.set("Location",
                           "./?folder=" + http::encodeUriComponent(gConfig->folder));
      return redirect;
    }
    return http::Response::text(
        200,
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>code-server</title></head>"
        "<body>fake code-server</body></html>\n",
        "text/html; charset=utf-8");
  }
  if (request.path == "/echo" || request.path.rfind("/echo/", 0) == 0) {
    json headers = json::array();
    for (const auto& [name, value] : request.headers) headers.push_back(json::array({name, value}));
    json echo{{"method", request.method},
              {"path", request.path},
              {"query", request.query ? json(*request.query) : json(nullptr)},
              {"headers", headers},
              {"body", request.body}};
    return http::Response::json(200, echo);
  }
  if (request.path == "/redirect") {
    int status = std::atoi(http::formValue(query, "status").value_or("302").c_str());
    http::Response redirect = http::Response::text(status, "");
    redirect.headers.set("Location", http::formValue(query, "to").value_or("/"));
    return redirect;
  }
  if (request.path == "/cookies") {
    http::Response response = http::Response::text(200, "cookies");
    for (const auto& [name, value] : query) {
      if (name == "set") response.headers.add("Set-Cookie", value);
    }
    return response;
  }
  if (request.path == "/bytes") {
    auto remaining = std::make_shared<std::uint64_t>(
        std::strtoull(http::formValue(query, "n").value_or("0").c_str(), nullptr, 10));
    std::uint64_t length = *remaining;
    http::Response response = http::Response::streamed(
        200, http::Headers{{"Content-Type", "application/octet-stream"}},
        [remaining]() -> platform::Future<std::optional<std::string>> {
          if (*remaining == 0) return platform::Future<std::optional<std::string>>::ready(std::nullopt);
          std::uint64_t size = std::min<std::uint64_t>(*remaining, 65536);
          std::string piece;
          piece.reserve(size);
          for (std::uint64_t i = 0; i < size; ++i) piece.push_back(static_cast<char>('0' + i % 10));
          *remaining -= size;
          return platform::Future<std::optional<std::string>>::ready(std::move(piece));
        });
    response.streamedLength = length;
    return response;
  }
  return http::Response::text(404, "Not found");
}

platform::Future<http::Response> handle(http::Request request) {
  return platform::Future<http::Response>::ready(answer(request));
}

[[noreturn]] void serve() {
  // The listener goes when the leader goes, however it ends.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() == 1) _exit(0);
  http::Server server;
  server.route("/", handle);
  auto listen = [&server] {
    try {
      server.listen(http::BindAddress::loopback, static_cast<uint16_t>(gConfig->port));
    } catch (const std::exception& error) {
      std::cerr << "fake code-server: " << error.what() << "\n";
      _exit(3);
    }
    appendRecord("listen\t" + std::to_string(getppid()) + "\t" + std::to_string(getpid()));
    std::printf("info  HTTP server listening on http://%s:%d/\n", gConfig->host.c_str(),
                gConfig->port);
    std::fflush(stdout);
  };
  platform::Timer timer;
  if (!gConfig->neverListen) {
    if (gConfig->listenAfterMs > 0) {
      timer = platform::Timer(std::chrono::milliseconds(gConfig->listenAfterMs), listen);
    } else {
      listen();
    }
  }
  platform::pumpUntil([] { return false; }, std::chrono::hours(24 * 365));
  _exit(0);
}

void forwardTermination(int) {
  if (gChild > 0) kill(gChild, SIGTERM);
}

Config parse(int argc, char** argv) {
  Config config;
  for (int i = 1; i < argc; ++i) config.arguments.push_back(argv[i]);
  const std::vector<std::string>& a = config.arguments;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == "--bind-addr" && i + 1 < a.size()) {
      std::string bind = a[++i];
      size_t colon = bind.rfind(':');
      config.host = bind.substr(0, colon);
      config.port = colon == std::string::npos ? 8080 : std::atoi(bind.substr(colon + 1).c_str());
    } else if (a[i] == "--auth" && i + 1 < a.size()) {
      config.passwordAuth = a[++i] == "password";
    } else if ((a[i] == "--extensions-dir" || a[i] == "--user-data-dir" ||
                a[i] == "--trusted-origins") &&
               i + 1 < a.size()) {
      ++i;
    } else if (!a[i].starts_with("--")) {
      config.folder = a[i];
    }
  }
  if (const char* hashed = std::getenv("HASHED_PASSWORD")) config.hashedPassword = hashed;
  const char* home = std::getenv("HOME");
  config.stateFolder = std::string(home ? home : "") + "/.stub-editors/code-server";
  std::ifstream switches(config.stateFolder + "/serve");
  std::string line;
  std::getline(switches, line);  // the program's own path
  while (std::getline(switches, line)) {
    if (line.rfind("listen-after-ms=", 0) == 0) config.listenAfterMs = std::atoi(line.c_str() + 16);
    if (line == "never-listen") config.neverListen = true;
    if (line == "exit-at-once") config.exitAtOnce = true;
    if (line == "ignore-sigterm") config.ignoreSigterm = true;
    if (line.rfind("output-bytes=", 0) == 0) config.outputBytes = std::atol(line.c_str() + 13);
  }
  return config;
}

}  // namespace

int main(int argc, char** argv) {
  // Run as node: the package or script that node would run.
  if (argc >= 2 && argv[1][0] != '-') {
    argv[1] = argv[0];
    --argc;
    ++argv;
  }
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::printf("%s\n", kVersion);
    return 0;
  }
  static Config config = parse(argc, argv);
  gConfig = &config;

  json arguments = config.arguments;
  json names = json::array();
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    names.push_back(text.substr(0, text.find('=')));
  }
  appendRecord("start\t" + std::to_string(getpid()) + "\t" + platform::dumpJson(arguments) + "\t" +
               platform::dumpJson(names));
  for (long written = 0; written < config.outputBytes; written += 64) {
    std::printf("%063ld\n", written);  // 64 bytes a line
  }
  if (config.exitAtOnce) {
    std::fprintf(stderr, "error fake code-server: told to end at once\n");
    return 1;
  }
  if (config.ignoreSigterm) signal(SIGTERM, SIG_IGN);

  std::fflush(nullptr);
  gChild = fork();
  if (gChild < 0) return 2;
  if (gChild == 0) serve();
  if (!config.ignoreSigterm) signal(SIGTERM, forwardTermination);
  int status = 0;
  while (waitpid(gChild, &status, 0) < 0) {
    if (errno != EINTR) return 2;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
