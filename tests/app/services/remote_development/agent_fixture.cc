#include "tests/app/services/remote_development/agent_fixture.h"

#include "platform/async/frame.h"
#include "platform/async/loop_slice.h"
#include "platform/http/websocket/websocket.h"

namespace orvanta::agenttest {

using platform::Future;

namespace {

// Echoes every message; "close <code> <reason>" closes with that code, "close" without one.
Future<void> echo(std::shared_ptr<http::WebSocket> socket) {
  platform::Stream<http::WebSocketMessage> messages = socket->messages();
  while (std::optional<http::WebSocketMessage> message = co_await messages.next()) {
    // This is a prefix match, so any text that begins with "close" ends up here and is not echoed.
    if (message->type == http::WebSocketMessage::Type::text && message->data.rfind("close", 0) == 0) {
      // "close " is six characters: "close 1001 bye" leaves "1001 bye", which gives code 1001 and
      // reason "bye". Text after the blank must start with a number, or std::stoi throws.
      std::string rest = message->data.size() > 6 ? message->data.substr(6) : "";
      if (rest.empty()) {
        socket->close();
      } else {
        std::size_t blank = rest.find(' ');
        socket->close(static_cast<uint16_t>(std::stoi(rest.substr(0, blank))),
                      blank == std::string::npos ? "" : rest.substr(blank + 1));
      }
      continue;
    }
    // Messages may still be read after a close was asked for, and those are dropped.
    if (socket->isOpen()) socket->send(*message);
  }
}

// An upload, read as it comes (a slice a turn) into a body made room for by its length, recorded
// whole, and answered 200 "ok".
Future<http::Response> recordUpload(http::Request request, std::vector<Seen>* seen) {
  std::string body;
  // A chunked upload announces no length, so its body grows piece by piece instead.
  if (request.contentLength) body.reserve(static_cast<std::size_t>(*request.contentLength));
  platform::LoopSlice slice;
  while (request.bodyReader) {
    std::optional<std::string> piece = co_await request.bodyReader->next();
    if (!piece) break;
    body += *piece;
    // Once the slice is used up the loop gets a turn, so a fast upload cannot starve the agent and
    // client on the same loop.
    if (slice.spend(piece->size())) co_await platform::loopTurn();
  }
  // Recorded only after the last piece: a read that throws leaves no entry in seen_.
  seen->push_back({request.method, request.path, request.query, request.headers, std::move(body)});
  co_return http::Response::text(200, "ok");
}

}  // namespace

RecordingUpstream::RecordingUpstream() {
  server_.route("/", [this](http::Request request) { return answer(std::move(request)); });
  http::RouteOptions streamed;
  streamed.streamBody = true;
  server_.route(
      "/upload", [this](http::Request request) { return recordUpload(std::move(request), &seen_); },
      streamed);
  server_.listen(http::BindAddress::loopback, 0);
}

// The handlers write to seen_, which is declared after server_ and so destroyed before it; the
// server has to stop while both exist.
RecordingUpstream::~RecordingUpstream() { server_.stop(); }

Future<http::Response> RecordingUpstream::answer(http::Request request) {
  // Only the body is moved out, since the path is still needed below. Recording comes before any
  // branch, so upgrades are in seen_ too.
  seen_.push_back(
      {request.method, request.path, request.query, request.headers, std::move(request.body)});
  // Checked before the paths, so an upgrade of /page gets a socket and not the page.
  if (request.isWebSocketUpgrade) {
    ++upgrades;
    if (onWebSocket) return Future<http::Response>::ready(http::Response::webSocket(onWebSocket));
    return Future<http::Response>::ready(http::Response::webSocket(
        [](std::shared_ptr<http::WebSocket> socket) { platform::spawn(echo(socket)); }));
  }
  if (request.path == "/" && startPage) {
    return Future<http::Response>::ready(
        http::Response::text(200, *startPage, "text/html; charset=utf-8"));
  }
  if (request.path == "/page") {
    return Future<http::Response>::ready(http::Response::text(
        200, "<html><head><title>code</title></head><body>x</body></html>",
        "text/html; charset=utf-8"));
  }
  if (request.path == "/moved") {
    http::Response response;
    response.status = 302;
    response.headers.add("Location", "/login");
    // The Expires dates contain commas, so a relay that joins these cookies into one line would
    // spoil them.
    response.headers.add("Set-Cookie", "a=1; Expires=Wed, 21 Oct 2026 07:28:00 GMT; Path=/");
    response.headers.add("Set-Cookie", "b=2; Expires=Thu, 22 Oct 2026 07:28:00 GMT");
    response.headers.add("Set-Cookie", "code-server-session=leak; HttpOnly");
    return Future<http::Response>::ready(response);
  }
  if (request.path == "/big") {
    // After the return only the producer below holds this pointer, so bigAlive expires when the
    // answer's source is destroyed.
    auto held = std::make_shared<int>(0);
    bigAlive = held;
    std::size_t total = bigBytes;
    auto produced = std::make_shared<std::size_t>(0);
    // The counter is shared by pointer and runs on over several requests; it is not reset here.
    auto pieces = bigPieces;
    http::Response response = http::Response::streamed(
        200, {{"Content-Type", "application/octet-stream"}},
        [held, total, produced, pieces]() -> Future<std::optional<std::string>> {
          // With bigBytes at 100000 the pieces are 65536 and 34464 bytes, then the end; bigPieces
          // rises by 2.
          if (*produced >= total) return Future<std::optional<std::string>>::ready(std::nullopt);
          std::size_t size = std::min<std::size_t>(64 * 1024, total - *produced);
          *produced += size;
          ++*pieces;
          return Future<std::optional<std::string>>::ready(std::string(size, 'b'));
        });
    if (!bigChunked) response.streamedLength = total;
    return Future<http::Response>::ready(response);
  }
  http::Response response = http::Response::text(200, "ok");
  response.headers.add("X-Seen-Path", request.path);
  return Future<http::Response>::ready(response);
}

// subscription_ is declared after records and so destroyed first: no record can arrive in a vector
// that is gone.
LogLines::LogLines()
    : subscription_(
          QnLogger::records().listen([this](const LogRecord& record) { records.push_back(record); })) {}

std::vector<std::string> LogLines::starting(const std::string& prefix) const {
  std::vector<std::string> lines;
  for (const LogRecord& record : records) {
    if (record.message.rfind(prefix, 0) == 0) lines.push_back(record.message);
  }
  return lines;
}

RemoteDevelopmentTunnelOptions AgentFixture::tunnelOptions() {
  RemoteDevelopmentTunnelOptions options;
  options.clock = &clock;
  // The tunnel is constructed before the agent, and makeAgent may replace the agent, so the port
  // is looked up when asked for; 0 means there is none.
  options.agentPort = [this] { return agent ? agent->port() : 0; };
  return options;
}

void AgentFixture::SetUp() {
  settingsStore = std::make_unique<platform::store::SettingsStore>(home / "settings.json");
  std::filesystem::create_directories(home / ".config/orvanta");
  contextService = std::make_unique<WorkspaceContextService>((home / ".config/orvanta/").string());
  AuthSessionOptions sessionOptions;
  sessionOptions.compiledBackendUrl = "http://127.0.0.1:9";
  sessionOptions.requestTimeout = std::chrono::milliseconds(2000);
  session = std::make_unique<AuthSessionService>(
      *settingsStore, &secrets, [](std::string) { return Future<bool>::ready(false); },
      sessionOptions);
  DeveloperComputerOptions computerOptions;
  computerOptions.clock = &clock;
  computerOptions.session = [this]() -> AuthSessionService& { return *session; };
  computer = std::make_unique<DeveloperComputerService>(*settingsStore, &secrets, computerOptions);
  interfaces = {{"lo", *http::parseIpv4("127.0.0.1"), *http::parseIpv4("255.0.0.0")},
                {"eth0", *http::parseIpv4("192.168.7.20"), *http::parseIpv4("255.255.255.0")},
                {"tun0", *http::parseIpv4("100.64.0.7"), *http::parseIpv4("255.192.0.0")}};
  makeAgent();
}

void AgentFixture::makeAgent(RemoteDevelopmentNetworkAccess access) {
  // The old agent is disposed of and destroyed before the controller and config it refers to, and
  // the controller before the config it points to.
  if (agent) await(agent->dispose());
  agent.reset();
  controller.reset();
  config = std::make_unique<RemoteDevelopmentConfigService>(access, settingsStore.get());
  CodeServerControllerOptions controllerOptions;
  controllerOptions.environment = std::map<std::string, std::string>{
      {"HOME", home.path().string()}, {"PATH", (home / "bin").string()}};
  controllerOptions.remoteDevelopmentConfig = config.get();
  controller = std::make_unique<CodeServerControllerService>(controllerOptions);
  WorkspaceAgentOptions options;
  // Port 0 lets the system pick a free one; agent->port() tells which.
  options.port = 0;
  options.clock = &clock;
  options.session = [this]() -> AuthSessionService& { return *session; };
  options.developerComputer = [this]() -> DeveloperComputerService& { return *computer; };
  options.homeDirectory = home.path().string();
  options.hostName = [] { return std::string("devbox"); };
  // Read on each call, so a test can change interfaces after the agent is built.
  options.interfaces = [this] { return interfaces; };
  // Runs last and can override everything above. SetUp has already built an agent, so a test that
  // sets this in its body must call makeAgent again.
  if (changeAgentOptions) changeAgentOptions(options);
  agent = std::make_unique<WorkspaceAgentService>(*controller, *contextService, *config, tunnel,
                                                  options);
}

void AgentFixture::TearDown() {
  // Disposing needs the main loop and the fixture's members, so it happens before any of them is
  // destroyed.
  if (agent) await(agent->dispose());
}

void AgentFixture::start(std::vector<WorkspaceProject> projects) {
  await(agent->startLocalRemoteDevelopment(
      DeveloperWorkspaceSnapshot((home / "workspace").string(), {}, std::move(projects))));
  // A failed ASSERT leaves only this helper; the test itself goes on.
  ASSERT_TRUE(agent->isServerRunning());
}

CodeServerInstance AgentFixture::runInstance(const std::string& slug, int port,
                                             std::optional<std::string> workspacePath,
                                             std::optional<std::string> sessionSecret) {
  // No process is started: something must already listen on `port`. Slug "shop" gets the id
  // "shop-id".
  CodeServerInstance instance;
  instance.projectId = slug + "-id";
  instance.projectSlug = slug;
  instance.upstreamPort = port;
  instance.status = CodeServerInstance::kRunning;
  // A fixed text, not the agent's real port; requests go through url().
  instance.url = "http://127.0.0.1:9400/project/" + slug + "/";
  instance.workspacePath = workspacePath;
  controller->adoptRunningInstanceForTesting(instance, sessionSecret);
  return instance;
}

std::string AgentFixture::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(agent->port()) + path;
}

http::Response AgentFixture::call(const std::string& method, const std::string& path,
                                  http::Headers headers, std::string body) {
  http::RequestOptions options;
  // Left unfollowed, a 302 reaches the test with its own status and headers.
  options.followRedirects = false;
  return await(client.request(method, url(path), std::move(headers), std::move(body), options));
}

}  // namespace orvanta::agenttest
