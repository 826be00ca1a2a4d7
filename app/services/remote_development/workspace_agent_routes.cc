// WorkspaceAgentService: the HTTP interface. Rows in order, the first that matches answers:
//
//   1  GET  /<language>[/]                       301 to "/" (the query is dropped)
//   2  GET  / or the empty path                   the overview page
//   3  any  /project/<segment>                    301 to the same path with "/", query kept
//   4  GET  /health                               {"ok": true}
//   5  GET  /status                               {"instances": [...]}
//   6  GET  /api/overview/projects                {"projects": [...]}
//   7  POST /[api/agent/]projects/<slug>/start    start (200 instance, 409 text)
//   8  POST /[api/agent/]projects/<slug>/stop     stop (200 instance)
//   9  any  a running project's code-server path   the relay
//   10 any  anything else                         404

#include <glib.h>

#include <utility>

#include "app/core/logger.h"
#include "app/l10n/app_localizations_lookup.h"
#include "app/models/json_fields.h"
#include "app/services/auth_session_service.h"
#include "app/services/developer_workspace/developer_workspace_service.h"
#include "app/services/developer_workspace/project_folders.h"
#include "app/services/remote_development/remote_development_config_service.h"
#include "app/services/remote_development/workspace_agent_service.h"
#include "app/utils/overview_language.h"
#include "platform/http/encoding.h"
#include "platform/json/bounded_json.h"
#include "platform/util/path_segment.h"

namespace orvanta {

using json_fields::trimmed;
using platform::Future;
using platform::http::Request;
using platform::http::Response;

namespace {

constexpr std::string_view kProjectBase = "/project/";

Response emptyAnswer(int status) {
  Response response;
  response.status = status;
  return response;
}

// The largest body of the agent's own routes (a start's or stop's JSON).
constexpr std::size_t kJsonBodyLimit = 64 * 1024;

// The agent's pages, and code-server's through it, may be framed by pages of their own origin
// only (code-server's webviews): a page elsewhere cannot lay them under a decoy and have clicks
// or keys land in them.
void refuseForeignFraming(Response& response) {
  if (response.webSocketHandler) return;
  response.headers.add("Content-Security-Policy", "frame-ancestors 'self'");
  if (!response.headers.contains("X-Frame-Options")) {
    response.headers.add("X-Frame-Options", "SAMEORIGIN");
  }
}

Response redirectTo(std::string location) {
  Response response;
  response.status = 301;
  response.headers.add("Location", std::move(location));
  return response;
}

// The slug of a start or stop path's segment: decoded, and one plain segment (none otherwise).
// An invalid escape throws (answered 500).
std::optional<std::string> routeSlugOf(const std::string& segment) {
  std::string slug = platform::http::percentDecode(segment);
  if (!platform::isPlainPathSegment(slug)) return std::nullopt;
  return slug;
}

// The decoded segment, none for an invalid escape.
std::optional<std::string> decodedSegment(std::string_view segment) {
  try {
    return platform::http::percentDecode(segment);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

// The slug segment of "/projects/<segment>/<action>" or "/api/agent/projects/<segment>/<action>";
// none for any other path.
std::optional<std::string> projectActionSegment(std::string_view path, std::string_view action) {
  constexpr std::string_view kAgentProjects = "/api/agent/projects/";
  constexpr std::string_view kProjects = "/projects/";
  if (path.starts_with(kAgentProjects)) {
    path.remove_prefix(kAgentProjects.size());
  } else if (path.starts_with(kProjects)) {
    path.remove_prefix(kProjects.size());
  } else {
    return std::nullopt;
  }
  std::size_t slash = path.find('/');
  if (slash == 0 || slash == std::string_view::npos || path.substr(slash + 1) != action) {
    return std::nullopt;
  }
  return std::string(path.substr(0, slash));
}

}  // namespace

bool WorkspaceAgentService::isProjectStartPath(std::string_view path) {
  return projectActionSegment(path, "start").has_value();
}

Future<Response> WorkspaceAgentService::handleRequest(Request request) {
  if (!isRequestAllowed(request)) {
    // Any peer that reaches the port can send these at any rate, with any path and headers.
    // (The path without its query, which may name a file.)
    clientFaults_->info(
        "[WorkspaceAgent] refused from " + request.remoteAddress,
        "[WorkspaceAgent] refused " + request.method + " " + request.path + " from " +
            request.remoteAddress + " (host " + request.headers.get("host").value_or("") +
            ", origin " + request.headers.get("origin").value_or("none") + ", account " +
            (request.peerOwner ? std::to_string(*request.peerOwner) : "unknown") + ")");
    Response refused = emptyAnswer(403);
    refuseForeignFraming(refused);
    co_return refused;
  }
  std::exception_ptr failure;
  std::optional<int> clientFault;
  try {
    Response response = co_await routeRequest(std::move(request));
    refuseForeignFraming(response);
    co_return response;
  } catch (const platform::http::RequestBodyError& error) {
    // The client's fault (its body malformed, cut short or paused too long) or the client gone:
    // answered with its own status, and no error of the agent's.
    clientFaults_->info(std::string("[WorkspaceAgent] a client's request failed: ") + error.what());
    clientFault = error.status().value_or(400);
  } catch (...) {
    failure = std::current_exception();
  }
  Response failed = emptyAnswer(clientFault.value_or(500));
  if (!clientFault) {
    QnLogger::error("[WorkspaceAgent] request failed", failure);
    failed = writeErrorResponse(errorMessage(failure));
  }
  refuseForeignFraming(failed);
  co_return failed;
}

Future<Response> WorkspaceAgentService::routeRequest(Request request) {
  const std::string& path = request.path;
  bool get = request.method == "GET";
  // The overview page, at / and at its older per-language paths; a project path without its
  // trailing slash is sent to the one with it.
  if (get && isLegacyLanguageOverviewPath(path)) co_return redirectTo("/");
  if (get && isOverviewRequest(path)) {
    Response page = co_await serveOverview(std::move(request));
    co_return page;
  }
  if (std::optional<Response> redirect = projectPathTrailingSlashRedirect(request)) {
    co_return *redirect;
  }
  // The agent's own answers: its health, its code-servers and the overview's projects.
  if (get && path == "/health") {
    nlohmann::ordered_json health = nlohmann::ordered_json::object();
    health["ok"] = true;
    co_return writeJson(health);
  }
  if (get && path == "/status") {
    nlohmann::ordered_json instances = nlohmann::ordered_json::array();
    for (const CodeServerInstance& instance : controller_.listInstances()) {
      instances.push_back(instance.toJson());
    }
    nlohmann::ordered_json status = nlohmann::ordered_json::object();
    status["instances"] = std::move(instances);
    co_return writeJson(status);
  }
  if (get && path == "/api/overview/projects") {
    std::vector<WorkspaceAgentOverviewProject> rows = co_await loadOverviewProjects();
    nlohmann::ordered_json projects = nlohmann::ordered_json::array();
    for (const WorkspaceAgentOverviewProject& row : rows) projects.push_back(row.toJson());
    nlohmann::ordered_json listing = nlohmann::ordered_json::object();
    listing["projects"] = std::move(projects);
    co_return writeJson(listing);
  }
  // A project's start and stop. (Their JSON bodies are small; a longer one is refused unread.)
  if (request.method == "POST") {
    std::optional<std::string> start = projectActionSegment(path, "start");
    std::optional<std::string> stop = start ? std::nullopt : projectActionSegment(path, "stop");
    if (start || stop) {
      std::optional<std::string> body = co_await request.readBody(kJsonBodyLimit);
      if (!body) co_return emptyAnswer(413);
      request.body = std::move(*body);
    }
    if (std::optional<std::string> segment = start) {
      Response started = co_await startProject(*segment, std::move(request));
      co_return started;
    }
    if (std::optional<std::string> segment = stop) {
      Response stopped = co_await stopProject(*segment, std::move(request));
      co_return stopped;
    }
  }
  // Anything else of a running project goes to its code-server.
  if (std::optional<CodeServerRoute> route = codeServerRouteForRequest(request)) {
    std::string prefix =
        WorkspaceAgentCodeServerProxy::publicPrefixFor(route->routeSlug, request.path);
    Response relayed =
        co_await proxy_.handle(std::move(route->instance), std::move(prefix),
                               std::move(route->routeSlug), std::move(request), route->stripPrefix);
    co_return relayed;
  }
  co_return emptyAnswer(404);
}

Response WorkspaceAgentService::writeJson(const nlohmann::ordered_json& object) {
  return Response::text(200, platform::dumpJson(object),
                        "application/json; charset=utf-8");
}

Response WorkspaceAgentService::writeErrorResponse(const std::string& text) {
  return Response::text(500, text);
}

nlohmann::json WorkspaceAgentService::readJsonBody(const Request& request) {
  if (!g_utf8_validate_len(request.body.data(), request.body.size(), nullptr)) {
    throw std::invalid_argument("The request body is not valid UTF-8.");
  }
  if (trimmed(request.body).empty()) return nlohmann::json::object();
  nlohmann::json value = platform::readJson(request.body, platform::JsonSource::network);
  if (!value.is_object()) return nlohmann::json::object();
  return value;
}

std::string WorkspaceAgentService::languageForRequest(const Request& request) {
  if (std::optional<std::string> lang = platform::http::formValue(request.queryParameters(), "lang")) {
    if (std::optional<std::string> code = overviewLanguageCode(*lang)) return *code;
  }
  std::optional<std::string> header = request.headers.get("accept-language");
  return resolveOverviewLanguageFromAcceptLanguage(
      header ? std::optional<std::string_view>(*header) : std::nullopt);
}

std::unique_ptr<AppLocalizations> WorkspaceAgentService::l10nForRequest(const Request& request) {
  return lookupAppLocalizations(languageForRequest(request));
}

bool WorkspaceAgentService::isLegacyLanguageOverviewPath(const std::string& path) {
  // "/<two lower-case letters>" with or without a final "/".
  if ((path.size() != 3 && path.size() != 4) || path[0] != '/') return false;
  if (path.size() == 4 && path[3] != '/') return false;
  std::string code = path.substr(1, 2);
  if (!g_ascii_islower(code[0]) || !g_ascii_islower(code[1])) return false;
  return overviewLanguageCode(code) == code;
}

bool WorkspaceAgentService::isOverviewRequest(const std::string& path) {
  return path == "/" || path.empty();
}

std::optional<Response> WorkspaceAgentService::projectPathTrailingSlashRedirect(
    const Request& request) {
  // "/project/<segment>" without anything after the segment.
  std::string_view path = request.path;
  if (!path.starts_with(kProjectBase)) return std::nullopt;
  std::string_view segment = path.substr(kProjectBase.size());
  if (segment.empty() || segment.find('/') != std::string_view::npos) return std::nullopt;
  std::string location = std::string(path) + "/";
  if (request.query) location += "?" + *request.query;
  return redirectTo(std::move(location));
}

std::optional<CodeServerRoute> WorkspaceAgentService::codeServerRouteForRequest(
    const Request& request) {
  if (std::optional<CodeServerRoute> route = instanceForProjectPath(request.path)) return route;
  if (std::optional<CodeServerRoute> route = instanceForStablePath(request.path)) return route;
  std::string referer = trimmed(request.headers.get("referer").value_or(""));
  if (referer.empty()) return std::nullopt;
  std::optional<std::string> segment = projectSlugFromReferer(referer);
  if (!segment) return std::nullopt;
  std::optional<std::string> slug = decodedSegment(*segment);
  if (!slug) return std::nullopt;
  if (std::optional<CodeServerInstance> instance = controller_.runningInstanceWithSlug(*slug)) {
    return CodeServerRoute{std::move(*instance), false, *segment};
  }
  return std::nullopt;
}

std::optional<CodeServerRoute> WorkspaceAgentService::instanceForProjectPath(
    const std::string& path) {
  if (path.compare(0, kProjectBase.size(), kProjectBase) != 0) return std::nullopt;
  std::string_view rest = std::string_view(path).substr(kProjectBase.size());
  std::string segment(rest.substr(0, rest.find('/')));
  if (segment.empty()) return std::nullopt;
  std::optional<std::string> slug = decodedSegment(segment);
  if (!slug) return std::nullopt;
  if (std::optional<CodeServerInstance> instance = controller_.runningInstanceWithSlug(*slug)) {
    return CodeServerRoute{std::move(*instance), true, std::move(segment)};
  }
  return std::nullopt;
}

std::optional<CodeServerRoute> WorkspaceAgentService::instanceForStablePath(
    const std::string& path) {
  if (path.rfind("/stable-", 0) != 0) return std::nullopt;
  std::optional<CodeServerInstance> only;
  for (const CodeServerInstance& instance : controller_.listInstances()) {
    if (!instance.isRunning()) continue;
    if (only) return std::nullopt;
    only = instance;
  }
  if (!only) return std::nullopt;
  return CodeServerRoute{*only, false, platform::http::encodeUriComponent(only->projectSlug)};
}

std::optional<std::string> WorkspaceAgentService::projectSlugFromReferer(const std::string& referer) {
  g_autoptr(GUri) uri = g_uri_parse(referer.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (uri == nullptr) return std::nullopt;
  // The first "/project/" that a segment follows.
  std::string_view path = g_uri_get_path(uri);
  for (std::size_t at = path.find(kProjectBase); at != std::string_view::npos;
       at = path.find(kProjectBase, at + 1)) {
    std::string_view rest = path.substr(at + kProjectBase.size());
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (!segment.empty()) return std::string(segment);
  }
  return std::nullopt;
}

Future<Response> WorkspaceAgentService::startProject(std::string segment, Request request) {
  // The project by the path's slug.
  std::optional<std::string> decoded = routeSlugOf(segment);
  if (!decoded) co_return emptyAnswer(404);
  std::string slug = *decoded;
  // The id the body names, if any.
  nlohmann::json body = readJsonBody(request);
  std::optional<std::string> requestedId = json_fields::optionalString(body, "projectId");
  // The project's entry in the workspace configuration, and the id to start it under.
  std::optional<nlohmann::json> configuration = co_await fetchWorkspaceConfig();
  std::optional<nlohmann::json> entry =
      projectEntryFromConfig(configuration, requestedId.value_or(""), slug);
  std::string projectId = slug;
  if (requestedId) {
    projectId = *requestedId;
  } else if (entry) {
    projectId = json_fields::optionalString(*entry, "projectId").value_or(slug);
  }
  // The local project it stands for,
  std::optional<WorkspaceProject> project =
      co_await resolveLocalProjectForStart(configuration, entry, projectId, slug);
  std::shared_ptr<const AppLocalizations> l10n = l10nForRequest(request);
  // without which, or without its tools, it cannot start.
  if (!project) co_return Response::text(409, l10n->local_remote_agent_missing_project_info());
  // A start that names no id (nor does its entry) is the project the slug resolved to: its
  // instance is the one the project's own starts and stops use, not a second one keyed by the
  // slug.
  const bool idGiven = requestedId || (entry && json_fields::optionalString(*entry, "projectId"));
  if (!idGiven && !trimmed(project->id).empty()) projectId = project->id;
  std::vector<std::string> missing = co_await missingDependencyLabelsForProject(project);
  if (!missing.empty()) {
    std::string list;
    for (const std::string& label : missing) list += (list.empty() ? "" : ", ") + label;
    co_return Response::text(409, l10n->local_remote_agent_missing_tools(list));
  }
  // Whether it needs its clone is asked before its folder is made: a folder gone
  // since the snapshot still needs it. A start that ends without its clone takes away the
  // folders it made for it and left empty, so that no empty project folder reads as a cloned
  // project.
  WorkspaceProject local = *project;
  const std::vector<std::string> madeFolders = missingFolders(trimmed(local.path));
  const bool needsClone = DeveloperWorkspaceService::projectNeedsClone(local);
  ensureLocalProjectDirectory(local);
  if (needsClone) {
    if (!co_await ensureAuthenticatedForAgentOps()) {
      removeEmptyFolders(madeFolders);
      co_return Response::text(409, l10n->local_remote_agent_not_authenticated());
    }
    std::exception_ptr cloneFailure;
    AgentCloneOutcome outcome;
    try {
      outcome = co_await cloneProjectForAgent(local, l10n);
    } catch (...) {
      cloneFailure = std::current_exception();
    }
    if (cloneFailure || !outcome.success) removeEmptyFolders(madeFolders);
    if (!cloneFailure && outcome.success) markProjectCloned(local.id);
    // Even a clone that failed in a later step (the editor extension, say) may have put the
    // repositories on disk.
    projectsCloned_.notifyListeners();
    if (cloneFailure) std::rethrow_exception(cloneFailure);
    if (!outcome.success) co_return Response::text(409, outcome.message);
  }
  // The configuration's port; a port in the body is not taken.
  std::optional<int> upstreamPort;
  if (entry) {
    if (std::optional<std::int64_t> port = json_fields::optionalInteger(*entry, "upstreamPort")) {
      upstreamPort = static_cast<int>(*port);
    }
  }
  // Its code-server, under the workspace root, reported as running.
  std::string root = snapshot_ && !snapshot_->workspaceRoot().empty() ? snapshot_->workspaceRoot()
                                                                       : homeDirectory();
  CodeServerInstance instance = co_await controller_.startLocal(
      projectId, local.path, slug, local.repositories, root, upstreamPort);
  co_await reportProjectStatus(instance.projectId, CodeServerInstance::kRunning);
  co_return writeJson(instance.toJson());
}

Future<Response> WorkspaceAgentService::stopProject(std::string segment, Request request) {
  std::optional<std::string> slug = routeSlugOf(segment);
  if (!slug) co_return emptyAnswer(404);
  nlohmann::json body = readJsonBody(request);
  std::optional<std::string> projectId = json_fields::optionalString(body, "projectId");
  CodeServerInstance instance = co_await controller_.stopLocal(projectId, *slug);
  co_await reportProjectStatus(instance.projectId, CodeServerInstance::kStopped);
  co_return writeJson(instance.toJson());
}

Future<Response> WorkspaceAgentService::serveOverview(Request request) {
  // The projects, the signed-in user and organization, and the workspace configuration.
  std::vector<WorkspaceAgentOverviewProject> rows = co_await loadOverviewProjects();
  co_await ensureAuthenticatedForAgentOps();
  AuthSessionService& account = session();
  std::optional<AuthenticatedUser> user = account.user();
  std::optional<UserOrganization> organization = account.selectedOrganization();
  std::optional<nlohmann::json> configuration = co_await fetchWorkspaceConfig();
  auto fromConfig = [&configuration](const char* key) {
    if (!configuration) return std::string();
    return trimmed(json_fields::optionalString(*configuration, key).value_or(""));
  };
  auto firstOf = [](const std::optional<std::string>& own, const std::string& fallback) {
    std::string value = trimmed(own.value_or(""));
    return value.empty() ? fallback : value;
  };
  // Who and what the page names: the session's user and organization, else the configuration's.
  WorkspaceAgentOverviewContext context;
  context.userName =
      firstOf(user ? std::optional<std::string>(user->name) : std::nullopt, fromConfig("userName"));
  context.userEmail =
      firstOf(user ? std::optional<std::string>(user->email) : std::nullopt, fromConfig("userEmail"));
  context.organizationName =
      firstOf(organization ? std::optional<std::string>(organization->name) : std::nullopt,
              fromConfig("organizationName"));
  context.userAvatarUrl = account.resolveBackendMediaUrl(
      firstOf(user ? user->avatarUrl : std::nullopt, fromConfig("userAvatarUrl")));
  context.organizationLogoUrl = account.resolveBackendMediaUrl(
      firstOf(organization ? organization->logoUrl : std::nullopt, fromConfig("organizationLogoUrl")));
  // The host the page names: the configuration's public name, else its host name, else this
  // computer's.
  std::string host = fromConfig("publicHostname");
  if (host.empty()) host = fromConfig("hostname");
  if (host.empty()) host = hostName();
  // The page, in the request's language.
  co_return Response::text(
      200, buildWorkspaceAgentOverviewHtml(context, host, languageForRequest(request), rows),
      "text/html; charset=utf-8");
}

}  // namespace orvanta
