// WorkspaceAgentService: the workspace's own backend in workspace mode. With the workspace's agent
// token (read afresh from its file at every call) the agent fetches the workspace's
// configuration, sends its heartbeat, reports code-server starts and stops, and copies the
// gateway's overview URL, host name and organization into the settings and the session. In local
// mode, or without the backend URL, the workspace id or the token file, no call makes a request.
// Every call has a time-out and logs its failure instead of raising it.

#include <regex>
#include <utility>

#include "app/core/logger.h"
#include "app/models/json_fields.h"
#include "app/services/auth_session_service.h"
#include "app/services/context_sign_in.h"
#include "app/services/remote_development/remote_development_config_service.h"
#include "app/services/remote_development/workspace_agent_service.h"
#include "platform/http/encoding.h"
#include "platform/json/bounded_json.h"
#include "platform/process/process.h"

namespace orvanta {

namespace http = platform::http;
using json_fields::trimmed;
using nlohmann::json;
using platform::Future;

namespace {

constexpr int kGatewaySyncTries = 3;
constexpr std::chrono::seconds kGatewaySyncPause{3};
constexpr std::chrono::seconds kTailscaleTimeout{5};

// A text field of the configuration: absent and null give none; another type is logged and read
// as absent, so one mistyped field stops neither the sync nor what follows it.
std::optional<std::string> configurationText(const json& configuration, const char* key) {
  auto it = configuration.find(key);
  if (it == configuration.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    QnLogger::info(std::string("[WorkspaceAgent] config field \"") + key +
                   "\" ignored: not a text");
    return std::nullopt;
  }
  return it->get<std::string>();
}

// `primary` trimmed; only when it is absent (or mistyped), `fallback` trimmed.
std::string configurationTextOr(const json& configuration, const char* primary,
                                const char* fallback) {
  std::optional<std::string> value = configurationText(configuration, primary);
  if (!value) value = configurationText(configuration, fallback);
  return trimmed(value.value_or(""));
}

// The first piece of `output` when it is a dotted IPv4 address.
std::optional<std::string> ipv4FromOutput(const std::string& output) {
  static const std::regex address(R"(^\d{1,3}(\.\d{1,3}){3}$)");
  const std::string text = trimmed(output);
  const std::string first = text.substr(0, text.find_first_of(" \t\r\n\f\v"));
  if (!std::regex_match(first, address)) return std::nullopt;
  return first;
}

}  // namespace

std::optional<std::string> WorkspaceAgentService::workspaceApiBackend() {
  AuthSessionService& account = session();
  account.configureWorkspaceBackendUrl(contextService_);
  std::string url = trimmed(account.backendUrl());
  if (url.empty()) return std::nullopt;
  return url;
}

std::optional<std::string> WorkspaceAgentService::readFile(const std::string& path) {
  return readContextFile(path);
}

std::optional<WorkspaceAgentService::WorkspaceCredentials>
WorkspaceAgentService::workspaceCredentials() {
  const WorkspaceContext& context = context_ ? *context_ : loadContext();
  if (!context.isWorkspace()) return std::nullopt;
  std::optional<std::string> backend = workspaceApiBackend();
  std::string workspaceId = trimmed(context.workspaceOrvantaId.value_or(""));
  std::optional<std::string> token = readFile(context.agentTokenFilePath.value_or(""));
  if (!backend || workspaceId.empty() || !token) return std::nullopt;
  WorkspaceCredentials credentials;
  credentials.backendUrl = std::move(*backend);
  credentials.workspaceId = std::move(workspaceId);
  credentials.agentToken = std::move(*token);
  return credentials;
}

std::string WorkspaceAgentService::workspaceAgentUrl(const WorkspaceCredentials& credentials,
                                                     std::string_view endpoint) const {
  return credentials.backendUrl + "/workspace-agent/" +
         http::encodePathSegment(credentials.workspaceId) + "/" + std::string(endpoint);
}

Future<std::optional<json>> WorkspaceAgentService::fetchWorkspaceConfig() {
  std::optional<WorkspaceCredentials> credentials = workspaceCredentials();
  if (!credentials) co_return std::nullopt;
  std::optional<json> configuration;
  try {
    std::string url = workspaceAgentUrl(*credentials, "config");
    http::Headers headers{{"X-Workspace-Agent-Token", credentials->agentToken}};
    http::RequestOptions requestOptions;
    requestOptions.timeout = options_.backendTimeout;
    http::Response response =
        co_await backendClient_.get(std::move(url), std::move(headers), std::move(requestOptions));
    if (response.status == 200) {
      json decoded = platform::readJson(response.body, platform::JsonSource::network);
      if (decoded.is_object()) configuration = std::move(decoded);
    }
  } catch (...) {
    QnLogger::error("[WorkspaceAgent] config fetch failed", std::current_exception());
  }
  co_return configuration;
}

Future<void> WorkspaceAgentService::reportHeartbeat() {
  std::optional<WorkspaceCredentials> credentials = workspaceCredentials();
  if (!credentials) co_return;
  try {
    std::optional<std::string> tailscaleIp = co_await resolveTailscaleIpv4();
    nlohmann::ordered_json body;
    body["agentToken"] = credentials->agentToken;
    body["version"] = "local-client";
    if (tailscaleIp) body["tailscaleIp"] = *tailscaleIp;
    std::string url = workspaceAgentUrl(*credentials, "heartbeat");
    http::Body payload = http::Body::raw(platform::dumpJson(body), "application/json");
    http::Headers headers;
    http::RequestOptions requestOptions;
    requestOptions.timeout = options_.backendTimeout;
    http::Response response = co_await backendClient_.post(
        std::move(url), std::move(payload), std::move(headers), std::move(requestOptions));
    if (response.status >= 200 && response.status <= 299) {
      json answer = platform::readJsonOrDiscarded(response.body, platform::JsonSource::network);
      if (answer.is_object()) {
        auto password = answer.find("applyLoginPassword");
        if (password != answer.end() && !password->is_null()) {
          std::string text = trimmed(password->is_string() ? password->get<std::string>()
                                                           : platform::dumpJson(*password));
          if (!text.empty()) applyLoginPassword(text);
        }
      }
    }
  } catch (...) {
    QnLogger::error("[WorkspaceAgent] heartbeat failed", std::current_exception());
  }
}

void WorkspaceAgentService::applyLoginPassword(const std::string&) {}

Future<std::optional<std::string>> WorkspaceAgentService::resolveTailscaleIpv4() {
  const std::vector<std::string> candidates = options_.tailscaleCandidates;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    std::vector<std::string> argv{candidates[i], "ip", "-4"};
    platform::process::Command command = platform::process::Command::program(std::move(argv));
    platform::process::RunOptions runOptions;
    runOptions.timeout = kTailscaleTimeout;
    std::optional<std::string> address;
    try {
      platform::process::RunResult result =
          co_await platform::process::run(std::move(command), std::move(runOptions));
      if (!result.timedOut && result.status.success()) {
        address = ipv4FromOutput(result.stdoutText());
      }
    } catch (...) {
      // Not installed there, or not startable: the next candidate.
    }
    if (address) co_return address;
  }
  co_return std::nullopt;
}

Future<void> WorkspaceAgentService::reportProjectStatus(std::string projectId, std::string status) {
  std::optional<WorkspaceCredentials> credentials = workspaceCredentials();
  if (!credentials) co_return;
  try {
    std::string url = workspaceAgentUrl(*credentials, "code-server-status");
    nlohmann::ordered_json body;
    body["projectId"] = projectId;
    body["status"] = status;
    http::Body payload = http::Body::raw(platform::dumpJson(body), "application/json");
    http::Headers headers{{"X-Workspace-Agent-Token", credentials->agentToken}};
    http::RequestOptions requestOptions;
    requestOptions.timeout = options_.backendTimeout;
    co_await backendClient_.post(std::move(url), std::move(payload), std::move(headers),
                                 std::move(requestOptions));
  } catch (...) {
    QnLogger::error("[WorkspaceAgent] status report failed", std::current_exception());
  }
}

Future<void> WorkspaceAgentService::syncWorkspaceGatewayConfig() {
  // The workspace configuration; nothing to sync without one.
  std::optional<json> configuration = co_await fetchWorkspaceConfig();
  if (!configuration) co_return;
  // The overview's address, the host name and the organization; of two names for one value, a
  // present but blank first is blank: the second is read only in its absence.
  std::string overviewUrl =
      configurationTextOr(*configuration, "workspaceStartUrl", "remoteDevelopmentBaseUrl");
  std::string hostname = configurationTextOr(*configuration, "publicHostname", "hostname");
  std::string organizationId =
      trimmed(configurationText(*configuration, "organizationId").value_or(""));
  // Both kept in the settings, each when the configuration names one.
  if (!overviewUrl.empty()) co_await settings_.setCloudOverviewUrl(overviewUrl);
  if (!hostname.empty()) co_await settings_.setCloudPublicHostname(hostname);
  // The organization it names is the session's; the local projects follow the session.
  if (organizationId.empty()) {
    co_await refreshLocalProjectsFromSession();
    co_return;
  }
  try {
    co_await session().selectOrganization(organizationId);
    co_await refreshLocalProjectsFromSession();
  } catch (...) {
    QnLogger::error("[WorkspaceAgent] organization auto-select from config failed",
                    std::current_exception());
  }
}

Future<void> WorkspaceAgentService::syncWorkspaceGatewayConfigWithRetry() {
  const std::weak_ptr<const bool> alive = alive_;
  for (int attempt = 1; attempt <= kGatewaySyncTries; ++attempt) {
    co_await syncWorkspaceGatewayConfig();
    if (settings_.overviewUrl().find("127.0.0.1") == std::string::npos) co_return;
    if (attempt < kGatewaySyncTries) {
      co_await platform::delay(kGatewaySyncPause, clock());
      if (alive.expired()) co_return;
    }
  }
  QnLogger::error("[WorkspaceAgent] cloud overview URL not synced after retries (still " +
                  settings_.overviewUrl() + ")");
}

}  // namespace orvanta
