#pragma once

// The workspace agent in-process on a free loopback port, with its real collaborators in a
// temporary HOME (settings store, network-access settings, code-server controller, context,
// a signed-out session), and a recording upstream standing in for a running code-server.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/services/auth_session_service.h"
#include "app/core/logger.h"
#include "app/services/remote_development/code_server_controller_service.h"
#include "app/services/remote_development/developer_computer_service.h"
#include "app/services/remote_development/remote_development_config_service.h"
#include "app/services/remote_development/remote_development_tunnel_service.h"
#include "app/services/remote_development/workspace_agent_service.h"
#include "app/services/workspace_context_service.h"
#include "platform/async/run_loop.h"
#include "platform/async/test_clock.h"
#include "platform/http/client/client.h"
#include "platform/http/server/server.h"
#include "platform/store/secret_store.h"
#include "platform/store/settings_store.h"
#include "tests/support/temp_dir.h"

namespace orvanta {

class WorkspaceAgentTestPeer {
 public:
  static bool isAllowed(const WorkspaceAgentService& agent, const platform::http::Request& request) {
    return agent.isRequestAllowed(request);
  }
  static std::string expand(const std::string& root, const std::string& home) {
    return WorkspaceAgentService::expandWorkspaceRoot(root, home);
  }
  // The backend in workspace mode.
  static platform::Future<std::optional<nlohmann::json>> fetchConfig(WorkspaceAgentService& agent) {
    return agent.fetchWorkspaceConfig();
  }
  static platform::Future<void> heartbeat(WorkspaceAgentService& agent) {
    return agent.reportHeartbeat();
  }
  static platform::Future<std::optional<std::string>> tailscaleIpv4(WorkspaceAgentService& agent) {
    return agent.resolveTailscaleIpv4();
  }
  static platform::Future<void> sync(WorkspaceAgentService& agent) {
    return agent.syncWorkspaceGatewayConfig();
  }
  static platform::Future<void> syncWithRetry(WorkspaceAgentService& agent) {
    return agent.syncWorkspaceGatewayConfigWithRetry();
  }
  static platform::Future<void> statusReport(WorkspaceAgentService& agent, std::string projectId,
                                             std::string status) {
    return agent.reportProjectStatus(std::move(projectId), std::move(status));
  }
  static std::optional<std::string> readFile(const std::string& path) {
    return WorkspaceAgentService::readFile(path);
  }
  // The catalogue.
  static std::optional<nlohmann::json> entryFromConfig(const nlohmann::json& configuration,
                                                       const std::string& id,
                                                       const std::string& slug) {
    return WorkspaceAgentService::projectEntryFromConfig(configuration, id, slug);
  }
  static std::optional<WorkspaceProject> synthesize(const WorkspaceAgentService& agent,
                                                    const nlohmann::json& configuration,
                                                    const std::optional<nlohmann::json>& entry,
                                                    const std::string& id,
                                                    const std::string& slug) {
    return agent.synthesizeLocalProjectFromConfig(configuration, entry, id, slug);
  }
};

namespace agenttest {

namespace http = platform::http;

// The log lines of the process while it lives.
class LogLines {
 public:
  LogLines();
  // The lines that begin with `prefix`.
  std::vector<std::string> starting(const std::string& prefix) const;
  std::vector<LogRecord> records;

 private:
  platform::Subscription subscription_;
};

// Runs the main loop until `future` is done and yields its result.
template <class T>
T await(platform::Future<T> future, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  if (!platform::pumpUntil([&] { return future.isDone(); }, limit)) {
    throw std::runtime_error("the future did not complete in time");
  }
  return platform::runUntilComplete(future);
}

// What a recording upstream saw of one request.
struct Seen {
  std::string method;
  std::string path;
  std::optional<std::string> query;
  http::Headers headers;
  std::string body;
};

// A stand-in for code-server: records every request and answers by path.
//   /page    an HTML start page with <head>
//   /moved   302 to /login, two Set-Cookie lines with Expires and the session cookie
//   /big     <bigBytes> bytes with a Content-Length (chunked when bigChunked), pulled as the
//            reader reads
//   /upload  the body read as it comes, recorded, then 200 "ok"
//   /        <startPage>, when set, as HTML
//   anything else: 200 "ok" with the request echoed in X-Seen-Path
//   an upgrade on any path: a WebSocket that echoes, and closes as told by "close <code> <reason>"
class RecordingUpstream {
 public:
  RecordingUpstream();
  ~RecordingUpstream();
  int port() const { return server_.port(); }
  const std::vector<Seen>& seen() const { return seen_; }
  std::size_t bigBytes = 1024;
  bool bigChunked = false;
  // When set, "/" answers this as an HTML start page.
  std::optional<std::string> startPage;
  // How many pieces of /big have been produced, and whether its source is still held.
  std::shared_ptr<std::size_t> bigPieces = std::make_shared<std::size_t>(0);
  std::weak_ptr<int> bigAlive;
  int upgrades = 0;
  // When set, gets each upgraded socket instead of the echo.
  std::function<void(std::shared_ptr<http::WebSocket>)> onWebSocket;

 private:
  platform::Future<http::Response> answer(http::Request request);
  http::Server server_;
  std::vector<Seen> seen_;
};

class AgentFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Builds the agent (a second call replaces it) with the given network access.
  void makeAgent(RemoteDevelopmentNetworkAccess access = RemoteDevelopmentNetworkAccess::localhost);
  // Switches the agent on, as the panel does.
  void start(std::vector<WorkspaceProject> projects = {});
  // The options of the fixture's tunnel: its clock, the agent's port.
  RemoteDevelopmentTunnelOptions tunnelOptions();
  // Applied to the agent's options by makeAgent, when set.
  std::function<void(WorkspaceAgentOptions&)> changeAgentOptions;
  // Records `slug` as running on `port` (the upstream's).
  CodeServerInstance runInstance(const std::string& slug, int port,
                                 std::optional<std::string> workspacePath = std::nullopt,
                                 std::optional<std::string> sessionSecret = std::nullopt);
  // A request to the agent, redirects not followed.
  http::Response call(const std::string& method, const std::string& path,
                      http::Headers headers = {}, std::string body = {});
  std::string url(const std::string& path) const;

  testsupport::TempDir home;
  // The timers of the agent, the tunnel and the computer's heartbeat.
  platform::TestClock clock;
  std::unique_ptr<platform::store::SettingsStore> settingsStore;
  platform::store::InMemorySecretStore secrets;
  std::unique_ptr<DeveloperComputerService> computer;
  std::unique_ptr<RemoteDevelopmentConfigService> config;
  std::unique_ptr<CodeServerControllerService> controller;
  std::unique_ptr<WorkspaceContextService> contextService;
  std::unique_ptr<AuthSessionService> session;
  RemoteDevelopmentTunnelService tunnel{tunnelOptions()};
  std::unique_ptr<WorkspaceAgentService> agent;
  std::vector<platform::http::Ipv4Interface> interfaces;
  http::Client client;
};

}  // namespace agenttest
}  // namespace orvanta
