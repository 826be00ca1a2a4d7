#include "app/services/workspace_context_service.h"

#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/models/json_fields.h"
#include "build_values.h"
#include "platform/json/bounded_json.h"

namespace orvanta {

namespace {

std::string lowerAscii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(g_ascii_tolower(c)); });
  return text;
}

struct UriDeleter {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using UriPtr = std::unique_ptr<GUri, UriDeleter>;

UriPtr parseLeniently(const std::string& text) {
  return UriPtr(g_uri_parse(text.c_str(),
                            static_cast<GUriFlags>(G_URI_FLAGS_PARSE_RELAXED | G_URI_FLAGS_ENCODED),
                            nullptr));
}

std::string uriHost(const UriPtr& uri) {
  const char* host = uri ? g_uri_get_host(uri.get()) : nullptr;
  return host ? lowerAscii(json_fields::trimmed(host)) : std::string();
}

// The context file's object, or nothing when it is missing, unreadable, not JSON or no object.
std::optional<nlohmann::json> readContextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  nlohmann::json data = platform::readJsonOrDiscarded(text.str());
  if (!data.is_object()) return std::nullopt;
  return data;
}

// A text value of the context file; other JSON types count as absent.
std::optional<std::string> textValue(const nlohmann::json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::vector<std::string> productPublicHosts() {
  std::vector<std::string> hosts;
  std::istringstream list(build_values::kProductPublicHosts);
  for (std::string host; std::getline(list, host, ',');) {
    host = lowerAscii(json_fields::trimmed(host));
    if (!host.empty()) hosts.push_back(host);
  }
  return hosts;
}

}  // namespace

std::string orvantaConfigDirectory() {
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.config/orvanta/";
}

WorkspaceContextService::WorkspaceContextService(std::string configDirectory)
    : configDirectory_(std::move(configDirectory)) {}

void WorkspaceContextService::parseLaunchArguments(const std::vector<std::string>& args) {
  launchFlag_ = std::find(args.begin(), args.end(), "--workspace-mode") != args.end();
}

const WorkspaceContext& WorkspaceContextService::load() {
  if (context_) return *context_;
  auto data = readContextFile(configDirectory_ + "workspace-context.json");
  if (!data && !launchFlag_) {
    context_ = WorkspaceContext{};
    return *context_;
  }
  context_ = WorkspaceContext{
      .mode = WorkspaceRuntimeMode::workspace,
      .workspaceOrvantaId = data ? textValue(*data, "workspaceOrvantaId") : std::nullopt,
      .backendUrl = data ? textValue(*data, "backendUrl") : std::nullopt,
      .agentTokenFilePath = configDirectory_ + "workspace-agent.token",
      .bootstrapTokenFilePath = configDirectory_ + "workspace-bootstrap.token",
  };
  return *context_;
}

const std::string& WorkspaceContextService::apiBackendUrl(std::string_view compiledUrl) {
  if (!apiBackendUrl_) {
    const WorkspaceContext& context = load();
    apiBackendUrl_ =
        WorkspaceBackendUrl::resolve(compiledUrl, context.backendUrl, context.isWorkspace());
  }
  return *apiBackendUrl_;
}

namespace WorkspaceBackendUrl {

std::string normalizeBackendBaseUrl() { return normalizeBackendBaseUrl(build_values::kApiBaseUrl); }

std::string normalizeBackendBaseUrl(std::string_view url) {
  std::string trimmed = json_fields::trimmed(url);
  UriPtr uri = parseLeniently(trimmed);
  if (!uri || uriHost(uri) != "localhost") return trimmed;
  UriPtr replaced(g_uri_build(g_uri_get_flags(uri.get()), g_uri_get_scheme(uri.get()),
                              g_uri_get_userinfo(uri.get()), "127.0.0.1", g_uri_get_port(uri.get()),
                              g_uri_get_path(uri.get()), g_uri_get_query(uri.get()),
                              g_uri_get_fragment(uri.get())));
  char* text = g_uri_to_string(replaced.get());
  std::string result(text);
  g_free(text);
  return result;
}

std::string resolve(std::string_view compiledUrl, const std::optional<std::string>& workspaceUrl,
                    bool isWorkspaceMode) {
  std::string base = normalizeBackendBaseUrl(compiledUrl);
  if (!isWorkspaceMode) return base;
  std::string workspace = json_fields::trimmed(workspaceUrl.value_or(""));
  if (workspace.empty()) return base;
  const std::string host = uriHost(parseLeniently(workspace));
  const auto publicHosts = productPublicHosts();
  if (std::find(publicHosts.begin(), publicHosts.end(), host) != publicHosts.end()) return base;
  return normalizeBackendBaseUrl(workspace);
}

}  // namespace WorkspaceBackendUrl
}  // namespace orvanta
