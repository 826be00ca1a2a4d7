#pragma once

// WorkspaceAgentService: this computer's workspace agent, an HTTP server (port 9400) that serves
// the overview page, a health probe, the code-server instances and the overview rows, starts and
// stops a project's code-server, and hands every other request of a running project to the
// code-server relay. Its families live in sources of their own:
//
//   workspace_agent_service.cc     construction, the lifecycle (starts, stop, rebind, dispose),
//                                  the tunnel's start and stop
//   workspace_agent_routes.cc      the routes, the start and stop of a project, the overview
//   workspace_agent_security.cc    who may talk to the agent (Host, Origin, peer and its account)
//   workspace_agent_catalogue.cc   the projects the agent knows, the overview rows, preparing a
//                                  project for its start (clone, sign-in)
//   workspace_agent_backend.cc     the workspace's own backend in workspace mode (configuration,
//                                  heartbeat, code-server status, the gateway sync)
//
// Every request and upgrade is checked before it is routed: the Host must name this agent, a sent
// Origin must be the agent's own or the cloud overview's, a client on this computer must be a
// program of this user (the account that owns its socket, learnt when it connected), and with
// allInterfaces a client elsewhere must be on a private or link-local network of one of this
// computer's interfaces. Anything else is answered 403, so a web page can neither read from the
// agent nor drive it, through DNS rebinding or a cross-site request, and another account of this
// computer cannot use it. With allInterfaces, any device on those networks may run commands as
// this user through code-server: that is the mode's purpose.
//
// Everything runs on the main loop; the service must outlive the calls it starts (the registry
// keeps it for the life of the process).

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/workspace_models.h"
#include "app/services/remote_development/code_server_controller_service.h"
#include "app/services/remote_development/workspace_agent_code_server_proxy.h"
#include "app/services/remote_development/workspace_agent_overview.h"
#include "app/services/workspace_context_service.h"
#include "platform/async/future.h"
#include "platform/async/notifier.h"
#include "platform/async/periodic_task.h"
#include "platform/async/timer.h"
#include "platform/http/client/client.h"
#include "platform/http/network_interfaces.h"
#include "platform/http/server/server.h"

namespace orvanta {

class AppLocalizations;
class AuthSessionService;
class DeveloperComputerService;
class DeveloperWorkspaceService;
class RemoteDevelopmentConfigService;
class RemoteDevelopmentTunnelService;
struct ToolInstallSession;

// What the agent is built on. The defaults are the real ones; tests replace what they must.
// Declares a constructor: it is no aggregate (platform/async/async.h).
struct WorkspaceAgentOptions {
  WorkspaceAgentOptions() = default;

  // The port the agent listens on; 0 for one the system picks (tests).
  int port = 9400;
  // The heartbeat's timer and the gateway sync's pauses; the system clock when null. Must outlive
  // the service.
  platform::Clock* clock = nullptr;
  // The programs asked for this computer's Tailscale address ("ip -4"), in this order.
  std::vector<std::string> tailscaleCandidates = {"/opt/homebrew/bin/tailscale",
                                                  "/usr/local/bin/tailscale", "tailscale"};
  // The limit of the configuration fetch, the heartbeat and the status report.
  std::chrono::milliseconds backendTimeout{10'000};
  // This computer's host name; the system's when empty.
  std::function<std::string()> hostName;
  // This computer's IPv4 interfaces; the system's when empty.
  std::function<std::vector<platform::http::Ipv4Interface>()> interfaces;
  // The account session, the developer workspace and this computer's registration; the
  // registry's when empty.
  std::function<AuthSessionService&()> session;
  std::function<DeveloperWorkspaceService&()> workspace;
  std::function<DeveloperComputerService&()> developerComputer;
  // The home folder projects without a configured root go under; platform::homeDirectory() when
  // empty.
  std::string homeDirectory;
};

// A request routed to code-server: the instance that takes it, whether "/project/<slug>" is taken
// off its path, and the slug's segment as the request spells it.
struct CodeServerRoute {
  CodeServerInstance instance;
  bool stripPrefix = false;
  std::string routeSlug;
};

// The result of a clone the agent started: whether it succeeded, and its last message.
struct AgentCloneOutcome {
  bool success = false;
  std::string message;
};

class WorkspaceAgentService {
 public:
  WorkspaceAgentService(CodeServerControllerService& controller,
                        WorkspaceContextService& contextService,
                        RemoteDevelopmentConfigService& settings,
                        RemoteDevelopmentTunnelService& tunnel, WorkspaceAgentOptions options = {});
  ~WorkspaceAgentService();
  WorkspaceAgentService(const WorkspaceAgentService&) = delete;
  WorkspaceAgentService& operator=(const WorkspaceAgentService&) = delete;

  // Told after each clone the agent ran for a start through its routes (the overview page in a
  // browser, the tunnel), whatever its outcome, so that what the window shows of its projects
  // follows the disk.
  platform::Notifier& projectsCloned() { return projectsCloned_; }

  // Workspace mode: takes the snapshot, binds the server with its heartbeat unless it runs
  // already, then syncs the gateway configuration and makes sure the tunnel runs. Local mode:
  // nothing but loading the context. A failed bind is logged and reaches the caller. A call while
  // an earlier one is still under way joins it (taking its snapshot).
  platform::Future<void> startIfNeeded(std::optional<DeveloperWorkspaceSnapshot> snapshot);
  // The panel's switch-on: binds the server (unless reserved) and marks the agent enabled, then
  // syncs and starts the tunnel as the mode asks. A failed bind reaches the caller and leaves the
  // agent not enabled.
  platform::Future<void> startLocalRemoteDevelopment(DeveloperWorkspaceSnapshot snapshot);
  // Binds the server on the access mode's address without switching the agent on, so that a port
  // another app window (or program) holds fails the switch-on before it changes anything (the
  // computer's registration). Throws when the port cannot be bound. The switch-on's start keeps
  // the server; releaseReservedServer() closes it again unless the agent was enabled meanwhile.
  void reserveServer();
  platform::Future<void> releaseReservedServer();
  // The panel's switch-off: the tunnel, every code-server instance, the developer computer's
  // heartbeat, then the server.
  platform::Future<void> stopLocalRemoteDevelopment();
  // Rebinds after a change of the network access, when the agent is enabled (its server bound)
  // or bound.
  platform::Future<void> restartForNetworkAccessChange(DeveloperWorkspaceSnapshot snapshot);
  // Cancels the heartbeat and closes the server, dropping its connections.
  platform::Future<void> dispose();

  // Whether `path` (without its query) is the route that starts a project: "/projects/<slug>/start"
  // or "/api/agent/projects/<slug>/start" (for POST).
  static bool isProjectStartPath(std::string_view path);

  bool isServerRunning() const { return server_ != nullptr; }
  // The bound port (0 while stopped).
  int port() const;
  bool enabled() const { return enabled_; }
  bool autoStarted() const { return autoStarted_; }

  // The latest snapshot, whose projects become the local projects.
  void updateLocalSnapshot(DeveloperWorkspaceSnapshot snapshot);
  void updateLocalProjects(std::vector<WorkspaceProject> projects);
  // The local project `id` is on disk now (the agent cloned it): it no longer reads as one to
  // clone, before the window's next snapshot comes (if it comes: without the panel it may not).
  void markProjectCloned(const std::string& id);
  const std::vector<WorkspaceProject>& localProjects() const { return *localProjects_; }

 private:
  friend class WorkspaceAgentTestPeer;

  // --- Lifecycle (workspace_agent_service.cc) ---
  // Binds the server unless it is bound, and starts the heartbeat (workspace mode) unless it runs.
  void startServer(bool withHeartbeat);
  platform::Future<void> runStartIfNeeded(std::optional<DeveloperWorkspaceSnapshot> snapshot);
  const WorkspaceContext& loadContext();
  AuthSessionService& session() const;
  DeveloperWorkspaceService& workspace() const;
  DeveloperComputerService& developerComputer() const;
  platform::Clock& clock() const;
  std::string hostName() const;
  // Starts the tunnel in the cloud access mode, for the workspace or the registered computer,
  // unless it runs for it already.
  platform::Future<void> ensureTunnel();
  platform::Future<void> stopTunnel();

  // --- The backend in workspace mode (workspace_agent_backend.cc) ---
  // What every call to the workspace's backend needs: its URL, the workspace's id and the agent
  // token (none unless all are there, in workspace mode).
  struct WorkspaceCredentials {
    std::string backendUrl;
    std::string workspaceId;
    std::string agentToken;
  };
  std::optional<std::string> workspaceApiBackend();
  static std::optional<std::string> readFile(const std::string& path);
  std::optional<WorkspaceCredentials> workspaceCredentials();
  std::string workspaceAgentUrl(const WorkspaceCredentials& credentials,
                                std::string_view endpoint) const;
  platform::Future<std::optional<nlohmann::json>> fetchWorkspaceConfig();
  platform::Future<void> reportHeartbeat();
  // What a heartbeat answer's "applyLoginPassword" asks for; nothing in this app.
  void applyLoginPassword(const std::string& password);
  platform::Future<std::optional<std::string>> resolveTailscaleIpv4();
  platform::Future<void> reportProjectStatus(std::string projectId, std::string status);
  platform::Future<void> syncWorkspaceGatewayConfig();
  platform::Future<void> syncWorkspaceGatewayConfigWithRetry();

  // --- Routes (workspace_agent_routes.cc) ---
  platform::Future<platform::http::Response> handleRequest(platform::http::Request request);
  platform::Future<platform::http::Response> routeRequest(platform::http::Request request);
  static platform::http::Response writeJson(const nlohmann::ordered_json& object);
  static platform::http::Response writeErrorResponse(const std::string& text);
  static nlohmann::json readJsonBody(const platform::http::Request& request);
  static std::string languageForRequest(const platform::http::Request& request);
  static std::unique_ptr<AppLocalizations> l10nForRequest(const platform::http::Request& request);
  static bool isLegacyLanguageOverviewPath(const std::string& path);
  static bool isOverviewRequest(const std::string& path);
  static std::optional<platform::http::Response> projectPathTrailingSlashRedirect(
      const platform::http::Request& request);
  std::optional<CodeServerRoute> codeServerRouteForRequest(const platform::http::Request& request);
  std::optional<CodeServerRoute> instanceForProjectPath(const std::string& path);
  std::optional<CodeServerRoute> instanceForStablePath(const std::string& path);
  static std::optional<std::string> projectSlugFromReferer(const std::string& referer);
  platform::Future<platform::http::Response> startProject(std::string segment,
                                                          platform::http::Request request);
  platform::Future<platform::http::Response> stopProject(std::string segment,
                                                         platform::http::Request request);
  platform::Future<platform::http::Response> serveOverview(platform::http::Request request);

  // --- Security (workspace_agent_security.cc) ---
  // Whether the request may reach the routes: Host, Origin and the peer (its account on this
  // computer, its network elsewhere).
  bool isRequestAllowed(const platform::http::Request& request) const;
  bool isAllowedHost(const std::string& host) const;
  bool isAllowedOrigin(const std::string& origin) const;
  bool isAllowedPeer(const platform::http::Request& request) const;
  // The names this agent answers to: loopback's, and with allInterfaces this computer's.
  std::vector<std::string> agentHostNames() const;

  // --- Catalogue (workspace_agent_catalogue.cc) ---
  platform::Future<std::vector<WorkspaceAgentOverviewProject>> loadOverviewProjects();
  platform::Future<std::vector<WorkspaceAgentOverviewProject>> loadLocalOverviewProjects();
  std::optional<std::string> projectIconUrlForProject(const std::string& projectId) const;
  std::optional<WorkspaceProject> localProjectById(const std::string& id) const;
  std::optional<WorkspaceProject> localProjectBySlug(const std::string& slug) const;
  std::optional<WorkspaceProject> localProjectForRequest(const std::string& id,
                                                         const std::string& slug) const;
  static std::optional<nlohmann::json> projectEntryFromConfig(
      const std::optional<nlohmann::json>& configuration, const std::string& requestedId,
      const std::string& slug);
  platform::Future<std::optional<WorkspaceProject>> resolveLocalProjectForStart(
      std::optional<nlohmann::json> configuration, std::optional<nlohmann::json> entry,
      std::string projectId, std::string slug);
  platform::Future<void> refreshLocalProjectsFromSession();
  std::optional<WorkspaceProject> synthesizeLocalProjectFromConfig(
      const std::optional<nlohmann::json>& configuration, const std::optional<nlohmann::json>& entry,
      const std::string& projectId, const std::string& slug) const;
  static std::string expandWorkspaceRoot(const std::string& root, const std::string& home);
  std::string homeDirectory() const;
  platform::Future<std::vector<std::string>> missingDependencyLabelsForProject(
      std::optional<WorkspaceProject> project);
  std::vector<std::string> missingDependencyLabelsForProjectSync(
      const std::optional<WorkspaceProject>& project) const;
  static std::vector<std::string> deduplicateLabels(const std::vector<std::string>& labels);
  void ensureLocalProjectDirectory(const WorkspaceProject& project) const;
  platform::Future<bool> ensureAuthenticatedForAgentOps();
  platform::Future<AgentCloneOutcome> cloneProjectForAgent(
      WorkspaceProject project, std::shared_ptr<const AppLocalizations> l10n);
  static platform::Future<AgentCloneOutcome> waitForInstallSession(ToolInstallSession session);

  CodeServerControllerService& controller_;
  WorkspaceContextService& contextService_;
  RemoteDevelopmentConfigService& settings_;
  RemoteDevelopmentTunnelService& tunnel_;
  WorkspaceAgentOptions options_;
  // Failures that clients cause (bodies broken off, clients gone), the relay's included.
  std::shared_ptr<RateLimitedLog> clientFaults_;
  WorkspaceAgentCodeServerProxy proxy_;
  std::unique_ptr<platform::http::Server> server_;
  // The heartbeat in workspace mode: every 30 s, a tick skipped while the last one runs.
  platform::PeriodicTask heartbeatTimer_;
  platform::http::Client backendClient_;
  std::optional<WorkspaceContext> context_;
  std::shared_ptr<const std::vector<WorkspaceProject>> localProjects_;
  std::optional<DeveloperWorkspaceSnapshot> snapshot_;
  bool enabled_ = false;
  bool autoStarted_ = false;
  // The start of startIfNeeded under way, which a second call joins.
  std::optional<platform::Future<void>> startInFlight_;
  platform::Notifier projectsCloned_;
  // Gone with the service: a coroutine that waits on a timer checks it before it touches the
  // service again.
  std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

}  // namespace orvanta
