#pragma once

// WorkspaceAgentCodeServerProxy: relays the workspace agent's requests for a project to that
// project's code-server on 127.0.0.1 (HTTP, workspace_agent_code_server_proxy.cc; WebSocket
// upgrades, workspace_agent_code_server_proxy_websocket.cc). code-server gets its own loopback
// address as host and origin, the public host, scheme and prefix in forwarded headers, and its
// session cookie from the controller (never from the browser); answers stream back with
// backpressure, redirects stay under the public prefix, and a bare project address is sent to
// the one that names the project's folder.
//
// The static functions are pure functions of their arguments; the agent and the WebSocket relay
// use several of them.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/logger.h"
#include "app/services/remote_development/code_server_controller_service.h"
#include "platform/async/future.h"
#include "platform/http/client/client.h"
#include "platform/http/client/local_client.h"
#include "platform/http/server/server.h"

namespace orvanta {

struct WorkspaceAgentProxyOptions {
  WorkspaceAgentProxyOptions() = default;

  // The Cookie pair ("code-server-session=…") the code-server of an instance takes; none when it
  // needs none (or the instance is unknown).
  std::function<std::optional<std::string>(const CodeServerInstance&)> upstreamSessionCookie;
  // How much of a start page is read to put the folder script in; a longer page goes through
  // unchanged.
  std::size_t startPageLimit = 16 * 1024 * 1024;
  // code-server's limits: its connect and the head of its answer, and each wait for it to take
  // more of a relayed body or to send more of its answer's (nginx's proxy defaults).
  std::chrono::milliseconds upstreamHeadTimeout{60'000};
  std::chrono::milliseconds upstreamIdleTimeout{60'000};
  // Where failures that browsers cause (a body malformed, cut short or paused too long, a browser
  // gone) are recorded, at info level and without flooding; one of the proxy's own when null.
  std::shared_ptr<RateLimitedLog> clientFaults;
};

class WorkspaceAgentCodeServerProxy {
 public:
  static constexpr char kUnreachableText[] = "Code-Server nicht erreichbar.";
  // A WebSocket relay stops reading one side while the other holds more than the high mark of
  // unsent bytes, and reads again once that is down to the low mark.
  static constexpr std::size_t kWebSocketHighMark = 1024 * 1024;
  static constexpr std::size_t kWebSocketLowMark = 256 * 1024;

  explicit WorkspaceAgentCodeServerProxy(WorkspaceAgentProxyOptions options = {});

  // Answers one request for `instance`: a WebSocket upgrade is relayed (proxyWebSocket), a bare
  // project address without the folder is redirected, anything else is relayed (proxyHttp).
  // `routeSlug` is the project's path segment as the request spells it (the slug, encoded as it
  // arrived); `strip` says whether "/project/<routeSlug>" is taken off the path.
  platform::Future<platform::http::Response> handle(CodeServerInstance instance,
                                                    std::string publicPrefix,
                                                    std::string routeSlug,
                                                    platform::http::Request request,
                                                    bool strip) const;

  // "/project/<slug>/proxy/<n>/" for a path under code-server's port proxy, else "/project/<slug>/".
  static std::string publicPrefixFor(std::string_view slug, std::string_view path);
  // The path code-server sees: without `strip` the path ("/" for none); with it, "/project/<slug>"
  // taken off a path that lies under it.
  static std::string upstreamPathFor(std::string_view slug, std::string_view path, bool strip);
  // A non-empty query as it is; else "folder=<workspace path>" for code-server's start page when
  // there is a workspace path; else none.
  static std::optional<std::string> upstreamQueryFor(const std::optional<std::string>& query,
                                                     std::string_view upstreamPath,
                                                     const std::optional<std::string>& workspacePath);
  // Whether the query's "folder" (else "workspace") field names the workspace path.
  static bool matchesWorkspaceFolderQuery(const std::optional<std::string>& query,
                                          const std::optional<std::string>& workspacePath);
  // Whether a browser's GET or HEAD of the bare project address is sent to the folder's address.
  static bool shouldRedirectBrowserToWorkspaceFolder(std::string_view method, std::string_view slug,
                                                     std::string_view path,
                                                     const std::optional<std::string>& query,
                                                     bool strip,
                                                     const std::optional<std::string>& workspacePath);
  // "/project/<slug>/?folder=<workspace path>".
  static std::string browserWorkspaceFolderLocation(std::string_view slug,
                                                    std::string_view workspacePath);
  // A Location of code-server's answer, moved under `prefix` where it points into code-server.
  static std::string rewriteLocationHeader(std::string_view prefix, std::string_view location,
                                           const std::optional<std::string>& publicHost);
  // The start page with the script that puts the folder into the page's address, right after its
  // first "<head>"; unchanged without a workspace path or "<head>".
  static std::string injectWorkspaceFolderBootstrap(std::string_view html,
                                                    std::string_view workspacePath);

 private:
  friend class WorkspaceAgentCodeServerProxyTestPeer;

  static bool isHopByHopHeader(std::string_view name);
  static bool shouldForwardRequestHeader(std::string_view name);
  static bool shouldForwardResponseHeader(std::string_view name);
  // The request's own "x-forwarded-proto", else its scheme, else "http".
  static std::string forwardedProtoForRequest(const platform::http::Request& request);
  // The request's "x-forwarded-host", else its "host"; none when both are blank.
  static std::optional<std::string> publicHostForRequest(const platform::http::Request& request);
  // The Cookie header code-server gets: the browser's pairs without the session cookie, then the
  // session cookie when there is one; none when nothing is left.
  static std::optional<std::string> upstreamCookieHeader(
      const platform::http::Headers& incoming, const std::optional<std::string>& sessionCookie);
  // Whether a Set-Cookie line sets the session cookie.
  static bool setsSessionCookie(std::string_view setCookie);
  // The headers of the relayed HTTP request.
  static platform::http::Headers upstreamRequestHeaders(
      const platform::http::Request& request, int port, std::string_view publicPrefix,
      const std::optional<std::string>& sessionCookie);
  // The headers of the relayed answer (made of code-server's, which are taken).
  static platform::http::Headers browserResponseHeaders(platform::http::Headers upstream,
                                                        std::string_view publicPrefix,
                                                        const std::optional<std::string>& publicHost);
  // The handshake headers of the upstream WebSocket.
  static platform::http::Headers codeServerUpstreamWebSocketHeaders(
      std::string_view publicPrefix, const platform::http::Request& request, int port,
      const std::optional<std::string>& sessionCookie);
  // "http://127.0.0.1:<port>" or "ws://…", the upstream path and query.
  static std::string upstreamUrl(std::string_view scheme, const CodeServerInstance& instance,
                                 std::string_view routeSlug, const platform::http::Request& request,
                                 bool strip);

  static platform::Future<platform::http::Response> proxyHttp(
      platform::http::LocalClient client, WorkspaceAgentProxyOptions options,
      CodeServerInstance instance, std::string publicPrefix, std::string routeSlug,
      platform::http::Request request, bool strip);
  static platform::Future<platform::http::Response> proxyWebSocket(
      WorkspaceAgentProxyOptions options, CodeServerInstance instance, std::string publicPrefix,
      std::string routeSlug, platform::http::Request request, bool strip);
  static platform::http::Response redirectBrowserToWorkspaceFolder(const CodeServerInstance& instance,
                                                                   std::string_view routeSlug);
  static platform::http::Response writeErrorResponse(int status = 502);

  WorkspaceAgentProxyOptions options_;
  // Shared by the relayed requests, whose connections to code-server are kept alive and reused.
  platform::http::LocalClient client_;

  static platform::http::ClientOptions relayClientOptions();
};

}  // namespace orvanta
