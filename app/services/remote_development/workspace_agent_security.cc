// WorkspaceAgentService: who may talk to the agent. The routes ask for no login, so every request
// and upgrade must first show that it comes from a page of the agent itself (or the product's
// cloud overview) and from this user's own programs or, on the local network, from a device of
// one of this computer's networks. A web page elsewhere then can neither read the agent's answers
// through DNS rebinding (its Host is not the agent's) nor drive it with a cross-site request or
// WebSocket (its Origin is not), and another account of this computer cannot use the projects,
// files and terminals of this one (the agent's relay signs in to code-server for whoever asks).

#include <glib.h>
#include <unistd.h>

#include <algorithm>

#include "app/models/json_fields.h"
#include "app/services/remote_development/remote_development_config_service.h"
#include "app/services/remote_development/workspace_agent_service.h"
#include "platform/http/headers.h"

namespace orvanta {

using json_fields::trimmed;
using platform::http::Request;

namespace {

std::string lowerCased(std::string text) {
  for (char& c : text) c = static_cast<char>(g_ascii_tolower(c));
  return text;
}

// "scheme://host[:port]" of an absolute http(s) URL, lower-cased, the default port left out; none
// for anything else.
std::optional<std::string> originOf(const std::string& url) {
  g_autoptr(GUri) uri = g_uri_parse(trimmed(url).c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr || g_uri_get_host(uri) == nullptr || *g_uri_get_host(uri) == '\0') {
    return std::nullopt;
  }
  std::string scheme = lowerCased(g_uri_get_scheme(uri));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string origin = scheme + "://" + lowerCased(g_uri_get_host(uri));
  int port = g_uri_get_port(uri);
  if (port > 0 && port != (scheme == "https" ? 443 : 80)) origin += ":" + std::to_string(port);
  return origin;
}

}  // namespace

std::vector<std::string> WorkspaceAgentService::agentHostNames() const {
  std::vector<std::string> names = {"127.0.0.1", "localhost"};
  if (settings_.networkAccess() != RemoteDevelopmentNetworkAccess::allInterfaces) return names;
  std::string host = lowerCased(trimmed(hostName()));
  if (!host.empty()) {
    names.push_back(host);
    names.push_back(host + ".local");
  }
  std::vector<platform::http::Ipv4Interface> interfaces =
      options_.interfaces ? options_.interfaces() : platform::http::ipv4Interfaces();
  for (const platform::http::Ipv4Interface& each : interfaces) {
    names.push_back(platform::http::formatIpv4(each.address));
  }
  return names;
}

bool WorkspaceAgentService::isAllowedHost(const std::string& host) const {
  std::string value = lowerCased(trimmed(host));
  std::string suffix = ":" + std::to_string(port());
  if (value.size() <= suffix.size() ||
      value.compare(value.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  std::string name = value.substr(0, value.size() - suffix.size());
  std::vector<std::string> names = agentHostNames();
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool WorkspaceAgentService::isAllowedOrigin(const std::string& origin) const {
  std::string value = lowerCased(trimmed(origin));
  for (const std::string& name : agentHostNames()) {
    if (value == "http://" + name + ":" + std::to_string(port())) return true;
  }
  // The product's gateway, whose tunnel replays the browser's requests here: its pages come from
  // the overview URL, stored or derived from the public host name.
  for (const std::string& url : settings_.cloudGatewayOverviewUrls()) {
    if (std::optional<std::string> cloud = originOf(url); cloud && value == *cloud) return true;
  }
  return false;
}

bool WorkspaceAgentService::isAllowedPeer(const Request& request) const {
  std::optional<platform::http::Ipv4Address> peer =
      platform::http::parseIpv4(request.remoteAddress);
  if (!peer) return false;
  // A client on this computer, whatever address it comes from (a socket bound to one of the
  // computer's own addresses reaches the loopback listener too): only this user's own programs.
  if (request.peerOwner) return *request.peerOwner == geteuid();
  // On this computer with an owner that cannot be told: refused. Off it only with allInterfaces.
  if (platform::http::isLoopbackIpv4(*peer) ||
      settings_.networkAccess() != RemoteDevelopmentNetworkAccess::allInterfaces) {
    return false;
  }
  std::vector<platform::http::Ipv4Interface> interfaces =
      options_.interfaces ? options_.interfaces() : platform::http::ipv4Interfaces();
  return std::any_of(interfaces.begin(), interfaces.end(), [&](const auto& each) {
    bool local = platform::http::isPrivateIpv4(each.address) ||
                 platform::http::isLinkLocalIpv4(each.address);
    return local && each.contains(*peer);
  });
}

bool WorkspaceAgentService::isRequestAllowed(const Request& request) const {
  std::optional<std::string> host = request.headers.get("host");
  if (!host || !isAllowedHost(*host)) return false;
  if (std::optional<std::string> origin = request.headers.get("origin")) {
    if (!isAllowedOrigin(*origin)) return false;
  }
  return isAllowedPeer(request);
}

}  // namespace orvanta
