// WorkspaceAgentService: construction and the lifecycle.

#include "app/services/remote_development/workspace_agent_service.h"

#include <glib.h>

#include <utility>

#include "app/core/di.h"
#include "app/core/logger.h"
#include "app/models/json_fields.h"
#include "app/services/auth_session_service.h"
#include "app/services/remote_development/developer_computer_service.h"
#include "app/services/developer_workspace/developer_workspace_service.h"
#include "app/services/remote_development/remote_development_config_service.h"
#include "app/services/remote_development/remote_development_tunnel_service.h"

namespace orvanta {

using platform::Future;

namespace {

WorkspaceAgentProxyOptions proxyOptions(CodeServerControllerService& controller,
                                        std::shared_ptr<RateLimitedLog> clientFaults) {
  WorkspaceAgentProxyOptions options;
  options.clientFaults = std::move(clientFaults);
  options.upstreamSessionCookie = [&controller](const CodeServerInstance& instance) {
    return controller.upstreamSessionCookie(CodeServerControllerService::instanceKeyOf(instance));
  };
  return options;
}

}  // namespace

WorkspaceAgentService::WorkspaceAgentService(CodeServerControllerService& controller,
                                             WorkspaceContextService& contextService,
                                             RemoteDevelopmentConfigService& settings,
                                             RemoteDevelopmentTunnelService& tunnel,
                                             WorkspaceAgentOptions options)
    : controller_(controller),
      contextService_(contextService),
      settings_(settings),
      tunnel_(tunnel),
      options_(std::move(options)),
      clientFaults_(std::make_shared<RateLimitedLog>(std::chrono::seconds(60), options_.clock)),
      proxy_(proxyOptions(controller, clientFaults_)),
      localProjects_(std::make_shared<const std::vector<WorkspaceProject>>()) {}

WorkspaceAgentService::~WorkspaceAgentService() {
  // Relays still in flight may record a client's fault after the agent (and its clock) are gone.
  clientFaults_->useSystemClock();
}

int WorkspaceAgentService::port() const { return server_ ? server_->port() : 0; }

const WorkspaceContext& WorkspaceAgentService::loadContext() {
  context_ = contextService_.load();
  return *context_;
}

AuthSessionService& WorkspaceAgentService::session() const {
  return options_.session ? options_.session() : di.get<AuthSessionService>();
}

DeveloperWorkspaceService& WorkspaceAgentService::workspace() const {
  return options_.workspace ? options_.workspace() : di.get<DeveloperWorkspaceService>();
}

DeveloperComputerService& WorkspaceAgentService::developerComputer() const {
  return options_.developerComputer ? options_.developerComputer()
                                    : di.get<DeveloperComputerService>();
}

platform::Clock& WorkspaceAgentService::clock() const {
  return options_.clock ? *options_.clock : platform::systemClock();
}

std::string WorkspaceAgentService::hostName() const {
  if (options_.hostName) return options_.hostName();
  return g_get_host_name();
}

void WorkspaceAgentService::startServer(bool withHeartbeat) {
  // Bound already (reserved by the switch-on, or started before): only a heartbeat it lacks.
  if (!server_) {
    // On the settings' address, IPv4 only; a taken port throws and leaves the server absent.
    // Each connection's account is learnt as it is accepted: only this user's own are served.
    platform::http::ServerOptions options;
    options.learnPeerOwners = true;
    auto server = std::make_unique<platform::http::Server>(options);
    // Every request as it arrives, on its head: a request is refused before its body is read,
    // and a relayed body goes on as it comes.
    platform::http::RouteOptions onTheHead;
    onTheHead.streamBody = true;
    server->route(
        "/",
        [this](platform::http::Request request) { return handleRequest(std::move(request)); },
        onTheHead);
    server->listen(settings_.serverBindAddress(), static_cast<uint16_t>(options_.port));
    server_ = std::move(server);
    // Where it listens, and a word of warning when the whole local network can reach it.
    QnLogger::info("[WorkspaceAgent] listening on " + settings_.bindAddress() + ":" +
                   std::to_string(options_.port == 0 ? server_->port() : options_.port));
    if (settings_.networkAccess() == RemoteDevelopmentNetworkAccess::allInterfaces) {
      QnLogger::info(
          "[WorkspaceAgent] reachable from the local network: any device on it can open this "
          "computer's projects in code-server and run commands as this user");
    }
  }
  // The heartbeat, when asked for and not beating yet.
  if (withHeartbeat && !heartbeatTimer_.isActive()) {
    heartbeatTimer_.cancel();
    heartbeatTimer_ = platform::PeriodicTask(
        std::chrono::seconds(30), [this] { return reportHeartbeat(); }, clock());
    heartbeatTimer_.runNow();
  }
}

void WorkspaceAgentService::reserveServer() { startServer(false); }

Future<void> WorkspaceAgentService::releaseReservedServer() {
  if (enabled_) return Future<void>::ready();
  return dispose();
}

Future<void> WorkspaceAgentService::startIfNeeded(std::optional<DeveloperWorkspaceSnapshot> snapshot) {
  // A start under way (the start before the first screen, still syncing when the start screen
  // asks again) is joined: one gateway sync, one tunnel start.
  if (startInFlight_ && !startInFlight_->isDone()) {
    if (snapshot && context_ && context_->isWorkspace()) updateLocalSnapshot(std::move(*snapshot));
    Future<void> joined = *startInFlight_;
    co_await joined;
    co_return;
  }
  Future<void> starting = runStartIfNeeded(std::move(snapshot));
  if (!starting.isDone()) startInFlight_ = starting;
  co_await starting;
}

Future<void> WorkspaceAgentService::runStartIfNeeded(
    std::optional<DeveloperWorkspaceSnapshot> snapshot) {
  // Workspace mode only.
  const WorkspaceContext& context = loadContext();
  if (!context.isWorkspace()) co_return;
  // The snapshot it serves, when one is given.
  if (snapshot) updateLocalSnapshot(std::move(*snapshot));
  // The server with its heartbeat, unless this start made it already; a start that made it and
  // whose tunnel is connected has nothing left to do.
  if (!autoStarted_ || !server_) {
    try {
      startServer(true);
    } catch (...) {
      QnLogger::error("[WorkspaceAgent] failed to start HTTP server", std::current_exception());
      throw;
    }
    enabled_ = true;
    autoStarted_ = true;
  } else if (tunnel_.connectionState() == RemoteDevelopmentTunnelConnectionState::connected) {
    co_return;
  }
  // The gateway's address for the workspace, then the tunnel.
  const std::weak_ptr<const bool> alive = alive_;
  co_await syncWorkspaceGatewayConfigWithRetry();
  if (alive.expired()) co_return;
  co_await ensureTunnel();
}

Future<void> WorkspaceAgentService::startLocalRemoteDevelopment(DeveloperWorkspaceSnapshot snapshot) {
  updateLocalSnapshot(std::move(snapshot));
  bool workspaceMode = loadContext().isWorkspace();
  // Enabled once the server is bound: a start that fails before (the port taken) leaves the agent
  // off, so a changed access mode waits for the next switch-on and what it asks first.
  startServer(workspaceMode);
  enabled_ = true;
  if (workspaceMode) {
    const std::weak_ptr<const bool> alive = alive_;
    co_await syncWorkspaceGatewayConfigWithRetry();
    if (alive.expired()) co_return;
  }
  co_await ensureTunnel();
}

Future<void> WorkspaceAgentService::stopLocalRemoteDevelopment() {
  enabled_ = false;
  autoStarted_ = false;
  co_await stopTunnel();
  co_await controller_.stopAllLocal();
  developerComputer().stopPeriodicHeartbeat();
  co_await dispose();
}

Future<void> WorkspaceAgentService::restartForNetworkAccessChange(DeveloperWorkspaceSnapshot snapshot) {
  if (!enabled_ && !server_) co_return;
  bool withHeartbeat = context_ && context_->isWorkspace();
  co_await dispose();
  updateLocalSnapshot(std::move(snapshot));
  if (enabled_) {
    startServer(withHeartbeat);
    co_await ensureTunnel();
  }
}

Future<void> WorkspaceAgentService::dispose() {
  heartbeatTimer_.cancel();
  if (server_) {
    server_->stop();
    server_.reset();
  }
  return Future<void>::ready();
}

// --- The tunnel ------------------------------------------------------------------------------

Future<void> WorkspaceAgentService::ensureTunnel() {
  // The tunnel is for the cloud access mode only.
  if (settings_.networkAccess() != RemoteDevelopmentNetworkAccess::cloud) co_return;
  // The workspace context: the one the agent has, else read now.
  const WorkspaceContext context = context_ ? *context_ : loadContext();
  // The backend the tunnel goes to: the session's, else the context's.
  AuthSessionService& account = session();
  account.configureWorkspaceBackendUrl(contextService_);
  std::string backendUrl = json_fields::trimmed(account.backendUrl());
  if (backendUrl.empty()) backendUrl = json_fields::trimmed(context.backendUrl.value_or(""));
  if (backendUrl.empty()) {
    QnLogger::error("[WorkspaceAgent] tunnel skipped: empty backend URL");
    co_return;
  }
  // A workspace's tunnel, with its agent token.
  if (context.isWorkspace()) {
    const std::string workspaceId = json_fields::trimmed(context.workspaceOrvantaId.value_or(""));
    const std::string token = readFile(context.agentTokenFilePath.value_or("")).value_or("");
    if (workspaceId.empty() || token.empty()) {
      QnLogger::error("[WorkspaceAgent] tunnel skipped: missing workspaceId/agentToken");
      co_return;
    }
    if (!tunnel_.isRunningForWorkspace(workspaceId)) {
      co_await tunnel_.startForWorkspace(token, backendUrl, workspaceId);
    }
    co_return;
  }
  // This computer's tunnel, with its stored registration.
  std::optional<DeveloperComputerRegistration> stored =
      co_await developerComputer().loadRegistration();
  if (!stored) co_return;
  DeveloperComputerRegistration registration = std::move(*stored);
  if (!tunnel_.isRunningForComputer(registration.computerId)) {
    // A refused token is checked against the stored registration (another window may renew it).
    RemoteDevelopmentTunnelService::StoredRegistration stored = [this] {
      return developerComputer().reloadRegistration();
    };
    co_await tunnel_.start(backendUrl, registration, std::move(stored));
  }
}

Future<void> WorkspaceAgentService::stopTunnel() { co_await tunnel_.stop(); }

}  // namespace orvanta
