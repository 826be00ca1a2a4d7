// WorkspaceAgentCodeServerProxy: the static functions and the HTTP relay.

#include "app/services/remote_development/workspace_agent_code_server_proxy.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <utility>

#include "app/core/logger.h"
#include "app/models/json_fields.h"
#include "app/services/remote_development/workspace_agent_overview.h"
#include "platform/async/frame.h"
#include "platform/async/loop_slice.h"
#include "platform/http/encoding.h"
#include "platform/http/headers.h"
#include "platform/util/text.h"

namespace orvanta {

using platform::Future;
using platform::http::Headers;
using platform::http::Request;
using platform::http::Response;
using platform::http::equalsIgnoringCase;
using platform::trimmed;

namespace {

// Route paths are matched and redirects are built from this base plus the slug. It ends in a
// slash, so the slug is appended directly: "demo" gives "/project/demo".
constexpr std::string_view kProjectBase = "/project/";

// The cast to unsigned char matters because std::tolower is undefined for a negative char, which a
// byte above 127 can be.
std::string lowerCased(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of throwing.
bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Treats a missing path and a blank one alike, so callers can test the result once. A present path
// comes back trimmed.
std::optional<std::string> presentWorkspacePath(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  std::string value = trimmed(*path);
  if (value.empty()) return std::nullopt;
  return value;
}

// The first comma-separated element of a header value, trimmed.
std::string firstElement(std::string_view value) {
  return trimmed(value.substr(0, value.find(',')));
}

int defaultPortOf(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

// The media type of a Content-Type value: before any ";", trimmed, lower-cased.
std::string mediaTypeOf(const std::optional<std::string>& contentType) {
  // No header gives an empty string, which later fails the html test. "Text/HTML; charset=utf-8"
  // gives "text/html"; with no ";" the whole value is kept.
  if (!contentType) return {};
  return lowerCased(trimmed(std::string_view(*contentType).substr(0, contentType->find(';'))));
}

// How much of an answer that arrived with its head is taken before the answer starts: one that
// is there whole by then goes out in one piece, with its length.
constexpr std::size_t kArrivedLimit = 64 * 1024;

// The relayed body: what was read before the answer started, then the rest of the upstream's.
struct RelayBody {
  std::shared_ptr<platform::http::BodyReader> reader;
  // Bytes already taken from the reader. They must go out before the reader is asked again, or the
  // body would lose its order.
  std::string buffered;
  // What ended the reading before the answer started: the answer breaks off after `buffered`.
  std::exception_ptr failure;
};

// What a failed relay is answered with while its answer has not begun, and how it is logged. The
// browser's faults (a body malformed, cut short or paused too long) get their own status and the
// browser gone gets nothing, each recorded at info level: none of them is a fault of the agent or
// of code-server. code-server that cannot be reached or answers nonsense is 502, and one that
// keeps the agent waiting is 504, both logged as errors.
int relayFailureStatus(std::exception_ptr failure, RateLimitedLog& clientFaults) {
  using platform::http::HttpErrorKind;
  // Shared by the two ways a vanished browser shows up here: a body error without a status, and a
  // cancelled upstream request.
  constexpr char kGone[] = "[WorkspaceAgentProxy] the browser went away before its answer was complete";
  try {
    std::rethrow_exception(failure);
  } catch (const platform::http::RequestBodyError& error) {
    // A body error without a status means the browser is gone, so the 400 merely fills the return
    // value. With a status, that status is the answer.
    if (!error.status()) {
      clientFaults.info(kGone);
      return 400;
    }
    clientFaults.info(std::string("[WorkspaceAgentProxy] the browser's request failed: ") +
                      error.what());
    return *error.status();
  } catch (const platform::http::HttpError& error) {
    if (error.kind() == HttpErrorKind::cancelled) {
      clientFaults.info(kGone);
      return 502;
    }
    QnLogger::error("[WorkspaceAgentProxy] HTTP proxy failed", failure);
    return error.kind() == HttpErrorKind::timeout ? 504 : 502;
  } catch (...) {
  }
  // Reached by exceptions of neither type above: the empty catch swallows them and control falls
  // through to here. They are logged as errors and count as 502.
  QnLogger::error("[WorkspaceAgentProxy] HTTP proxy failed", failure);
  return 502;
}

// Supplies the streamed answer piece by piece: first the buffered bytes, then a stored failure if
// there is one, otherwise whatever the reader yields next, with nullopt as its end. Both pointers
// are taken by value so the coroutine's own frame keeps them alive while it waits.
Future<std::optional<std::string>> nextRelayPiece(std::shared_ptr<RelayBody> body,
                                                  std::shared_ptr<RateLimitedLog> clientFaults) {
  // std::exchange leaves a definitely empty string behind, so the next call goes past this line. A
  // plain move would not promise that.
  if (!body->buffered.empty()) co_return std::exchange(body->buffered, std::string());
  try {
    // The failure is rethrown after the buffered bytes have been handed out, so the browser still
    // receives what arrived before the break.
    if (body->failure) std::rethrow_exception(std::exchange(body->failure, nullptr));
    std::optional<std::string> piece = co_await body->reader->next();
    co_return piece;
  } catch (...) {
    // The browser's answer breaks off (the server closes its connection).
    relayFailureStatus(std::current_exception(), *clientFaults);
    throw;
  }
}

}  // namespace

WorkspaceAgentCodeServerProxy::WorkspaceAgentCodeServerProxy(WorkspaceAgentProxyOptions options)
    : options_(std::move(options)) {
  // The relay dereferences clientFaults without a check, so it must be set here. Each request's
  // copy of the options shares this one log, which makes its rate limit span requests.
  if (!options_.clientFaults) options_.clientFaults = std::make_shared<RateLimitedLog>();
}

platform::http::ClientOptions WorkspaceAgentCodeServerProxy::relayClientOptions() {
  // code-server listens on 127.0.0.1: no proxy between.
  platform::http::ClientOptions options;
  options.useSystemProxy = false;
  return options;
}

// Picks one of three outcomes: a WebSocket relay, a redirect to the workspace folder, or an HTTP
// relay. It is not a coroutine itself; the arguments are moved into the chosen function, which
// gets its own copy of the options and does not lean on this object while it runs.
Future<Response> WorkspaceAgentCodeServerProxy::handle(CodeServerInstance instance,
                                                       std::string publicPrefix,
                                                       std::string routeSlug, Request request,
                                                       bool strip) const {
  // Tested first because a WebSocket handshake is normally a GET and could otherwise match the
  // redirect below.
  if (request.isWebSocketUpgrade) {
    return proxyWebSocket(options_, std::move(instance), std::move(publicPrefix),
                          std::move(routeSlug), std::move(request), strip);
  }
  // Reads the instance, slug and request in place, so it has to run before they are moved into
  // proxyHttp.
  if (shouldRedirectBrowserToWorkspaceFolder(request.method, routeSlug, request.path,
                                             request.query, strip, instance.workspacePath)) {
    return Future<Response>::ready(redirectBrowserToWorkspaceFolder(instance, routeSlug));
  }
  return proxyHttp(client_, options_, std::move(instance), std::move(publicPrefix),
                   std::move(routeSlug), std::move(request), strip);
}

// --- Static functions ---

std::string WorkspaceAgentCodeServerProxy::publicPrefixFor(std::string_view slug,
                                                           std::string_view path) {
  std::string base = std::string(kProjectBase) + std::string(slug);
  std::string proxyBase = base + "/proxy/";
  if (startsWith(path, proxyBase)) {
    std::string_view rest = path.substr(proxyBase.size());
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    // The digits must fill the whole segment. "proxy/3000" and "proxy/3000/x" qualify; "proxy/30a"
    // and "proxy/" fall back to the project's own prefix.
    if (digits > 0 && (digits == rest.size() || rest[digits] == '/')) {
      return proxyBase + std::string(rest.substr(0, digits)) + "/";
    }
  }
  return base + "/";
}

// Turns the browser's path into code-server's. With strip, "/project/demo/static/a.js" becomes
// "/static/a.js" and the bare project path becomes "/". Without strip the path is kept, except
// that an empty one becomes "/".
std::string WorkspaceAgentCodeServerProxy::upstreamPathFor(std::string_view slug,
                                                           std::string_view path, bool strip) {
  if (!strip) return path.empty() ? std::string("/") : std::string(path);
  std::string base = std::string(kProjectBase) + std::string(slug);
  if (path == base || path == base + "/") return "/";
  // Matching base plus "/" keeps slug "demo" from cutting into "/project/demos/x", and the slash
  // stays as the first character of the result. A path outside the project is passed on unchanged.
  if (startsWith(path, base + "/")) return std::string(path.substr(base.size()));
  return std::string(path);
}

std::optional<std::string> WorkspaceAgentCodeServerProxy::upstreamQueryFor(
    const std::optional<std::string>& query, std::string_view upstreamPath,
    const std::optional<std::string>& workspacePath) {
  // A query from the browser is passed on exactly as it came, even when it names no folder. An
  // empty one counts as none and may be replaced below.
  if (query && !query->empty()) return query;
  std::optional<std::string> folder = presentWorkspacePath(workspacePath);
  // The workspace folder is added for the root path alone; asset and API paths without a query
  // stay without one.
  if ((upstreamPath.empty() || upstreamPath == "/") && folder) {
    return "folder=" + platform::http::formEncodeComponent(*folder);
  }
  return std::nullopt;
}

// Tells whether the browser's query already names this workspace. Both the redirect and the start
// page script are skipped when it does.
bool WorkspaceAgentCodeServerProxy::matchesWorkspaceFolderQuery(
    const std::optional<std::string>& query, const std::optional<std::string>& workspacePath) {
  if (!query || query->empty()) return false;
  platform::http::FormFields fields = platform::http::formDecode(*query);
  std::optional<std::string> value = platform::http::formValue(fields, "folder");
  // "workspace" is consulted when there is no "folder" field. A "folder" field that is present but
  // blank ends in no match without trying "workspace".
  if (!value) value = platform::http::formValue(fields, "workspace");
  if (!value) return false;
  std::string folder = trimmed(*value);
  if (folder.empty()) return false;
  // The folder is not empty at this point, so a missing or blank workspace path cannot match.
  return folder == trimmed(workspacePath.value_or(""));
}

// Redirects a GET or HEAD of the project's root whose query does not name the workspace folder. A
// root request with some other query is redirected too, and that query is not carried over.
bool WorkspaceAgentCodeServerProxy::shouldRedirectBrowserToWorkspaceFolder(
    std::string_view method, std::string_view slug, std::string_view path,
    const std::optional<std::string>& query, bool strip,
    const std::optional<std::string>& workspacePath) {
  if (!strip) return false;
  std::string upper(method);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper != "GET" && upper != "HEAD") return false;
  std::string base = std::string(kProjectBase) + std::string(slug);
  if (path != base && path != base + "/") return false;
  if (!presentWorkspacePath(workspacePath)) return false;
  // This check stops a redirect loop: the location sent out carries the trimmed workspace path as
  // its folder, so the follow-up request matches and is relayed.
  return !matchesWorkspaceFolderQuery(query, workspacePath);
}

// Trims the path in the same way as matchesWorkspaceFolderQuery; the two must agree, or the
// redirected request would be redirected again.
std::string WorkspaceAgentCodeServerProxy::browserWorkspaceFolderLocation(
    std::string_view slug, std::string_view workspacePath) {
  return std::string(kProjectBase) + std::string(slug) +
         "/?folder=" + platform::http::formEncodeComponent(trimmed(workspacePath));
}

// Maps a redirect target from code-server into the public prefix. With prefix "/project/demo/",
// both "/login" and "./login" become "/project/demo/login". Targets already under the prefix, on
// another host, of another scheme or not parseable as absolute come back unchanged.
std::string WorkspaceAgentCodeServerProxy::rewriteLocationHeader(
    std::string_view prefixText, std::string_view location,
    const std::optional<std::string>& publicHost) {
  std::string prefix = trimmed(prefixText);
  if (prefix.empty()) return std::string(location);
  std::string prefixSlash = prefix.back() == '/' ? prefix : prefix + "/";
  // Must precede the "/" case, which would otherwise put the prefix on a second time.
  if (startsWith(location, prefixSlash) || startsWith(location, prefix)) {
    return std::string(location);
  }
  if (startsWith(location, "/")) return prefixSlash + std::string(location.substr(1));
  if (startsWith(location, "./")) return prefixSlash + std::string(location.substr(2));

  std::string host = publicHost ? trimmed(*publicHost) : std::string();
  // Without a public host an absolute location cannot be recognised as ours, so it is left alone.
  if (host.empty()) return std::string(location);
  std::string text(location);
  // The ENCODED flag keeps percent escapes as they are, so the path, query and fragment can be
  // joined again below without encoding them anew.
  g_autoptr(GUri) uri = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (uri == nullptr || g_uri_get_scheme(uri) == nullptr) return text;
  std::string scheme = lowerCased(g_uri_get_scheme(uri));
  if (scheme != "http" && scheme != "https") return text;
  const char* uriHost = g_uri_get_host(uri);
  if (uriHost == nullptr || *uriHost == '\0') return text;
  // GUri returns an IPv6 host without its brackets. They are put back, since otherwise its colons
  // would run into the port.
  std::string hostText = std::string(uriHost).find(':') != std::string::npos
                             ? "[" + std::string(uriHost) + "]"
                             : std::string(uriHost);
  std::string authority = hostText;
  int port = g_uri_get_port(uri);
  // A default port is left out, so an https location with port 443 compares equal to a public host
  // written without a port.
  if (port > 0 && port != defaultPortOf(scheme)) authority += ":" + std::to_string(port);
  std::string lowerHost = lowerCased(host);
  // The second comparison drops the ports: with public host "host:8443", a location on plain
  // "host" still counts as ours. The rewritten location keeps its own authority, not the public
  // one.
  bool onPublicHost = lowerCased(authority) == lowerHost ||
                      lowerCased(hostText) == lowerHost.substr(0, lowerHost.find(':'));
  if (!onPublicHost) return text;
  std::string path = g_uri_get_path(uri);
  if (path.empty()) path = "/";
  if (!startsWith(path, prefixSlash) && !startsWith(path, prefix)) {
    // The path starts with "/", and prefixSlash already ends in one, so the first character is
    // skipped to avoid a double slash.
    path = prefixSlash + path.substr(1);
  }
  std::string result = std::string(g_uri_get_scheme(uri)) + "://" + authority + path;
  if (const char* query = g_uri_get_query(uri)) result += "?" + std::string(query);
  if (const char* fragment = g_uri_get_fragment(uri)) result += "#" + std::string(fragment);
  return result;
}

// Puts a script directly after the head tag so that it runs before scripts further down the page.
// It sets "folder" in the browser's address through replaceState, which changes the address
// without a reload. A blank folder, or a page without the literal "<head>", returns the page
// unchanged.
std::string WorkspaceAgentCodeServerProxy::injectWorkspaceFolderBootstrap(
    std::string_view html, std::string_view workspacePath) {
  std::string folder = trimmed(workspacePath);
  std::size_t head = html.find("<head>");
  if (folder.empty() || head == std::string_view::npos) return std::string(html);
  std::string script =
      "<script id=\"orv-workspace-folder-bootstrap\">(function(){try{var f=" +
      workspace_agent_overview::scriptJson(nlohmann::ordered_json(folder)) +
      ";var u=new URL(location.href);if(u.searchParams.get(\"folder\")!==f){u.searchParams.set("
      "\"folder\",f);history.replaceState(null,\"\",u.pathname+\"?\"+u.searchParams.toString());}}"
      "catch(e){}})();</script>";
  std::string out;
  out.reserve(html.size() + script.size());
  // 6 is the length of "<head>", so the cut falls right behind the tag.
  out.append(html.substr(0, head + 6));
  out.append(script);
  out.append(html.substr(head + 6));
  return out;
}

// --- Headers ---

bool WorkspaceAgentCodeServerProxy::isHopByHopHeader(std::string_view name) {
  static constexpr std::array<std::string_view, 10> kHopByHopHeaders = {
      "accept-encoding",     "connection", "content-encoding", "keep-alive",        "proxy-authenticate",
      "proxy-authorization", "te",         "trailers",         "transfer-encoding", "upgrade"};
  return std::any_of(kHopByHopHeaders.begin(), kHopByHopHeaders.end(),
                     [name](std::string_view each) { return equalsIgnoringCase(name, each); });
}

bool WorkspaceAgentCodeServerProxy::shouldForwardRequestHeader(std::string_view name) {
  return !equalsIgnoringCase(name, "host") && !isHopByHopHeader(name);
}

bool WorkspaceAgentCodeServerProxy::shouldForwardResponseHeader(std::string_view name) {
  return !isHopByHopHeader(name);
}

std::string WorkspaceAgentCodeServerProxy::forwardedProtoForRequest(const Request& request) {
  if (std::optional<std::string> proto = request.headers.get("x-forwarded-proto")) {
    std::string first = lowerCased(firstElement(*proto));
    // A blank header counts as absent and falls through to the request's own scheme, then to
    // "http". For a list such as "https, http" the first element wins.
    if (!trimmed(*proto).empty()) return first;
  }
  if (!request.scheme.empty()) return request.scheme;
  return "http";
}

// Prefers the first forwarded host over the Host header. The result is used both for
// x-forwarded-host towards code-server and for recognising our own host in its redirects.
std::optional<std::string> WorkspaceAgentCodeServerProxy::publicHostForRequest(
    const Request& request) {
  if (std::optional<std::string> forwarded = request.headers.get("x-forwarded-host")) {
    if (!trimmed(*forwarded).empty()) return firstElement(*forwarded);
  }
  if (std::optional<std::string> host = request.headers.get("host")) {
    std::string value = trimmed(*host);
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

// Joins the pairs of all cookie headers into one value, leaves out the browser's pair with the
// session cookie's name, and appends the agent's own. From "a=1; b=2" and a session cookie "s=9"
// comes "a=1; b=2; s=9". sessionCookie is appended as it stands, so it must already be a
// name=value pair.
std::optional<std::string> WorkspaceAgentCodeServerProxy::upstreamCookieHeader(
    const Headers& incoming, const std::optional<std::string>& sessionCookie) {
  std::string joined;
  for (const std::string& value : incoming.getAll("cookie")) {
    std::string_view rest = value;
    while (!rest.empty()) {
      std::size_t end = rest.find(';');
      std::string pair = trimmed(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (pair.empty()) continue;
      // With no "=", find gives npos and the whole pair is compared as a name, so a bare session
      // cookie name is dropped too.
      if (trimmed(std::string_view(pair).substr(0, pair.find('='))) == CodeServerControllerService::kSessionCookieName) {
        continue;
      }
      if (!joined.empty()) joined += "; ";
      joined += pair;
    }
  }
  if (sessionCookie) {
    if (!joined.empty()) joined += "; ";
    joined += *sessionCookie;
  }
  // Nullopt tells the caller to send no cookie header, for example when the session cookie was the
  // browser's sole cookie and the agent has none.
  if (joined.empty()) return std::nullopt;
  return joined;
}

bool WorkspaceAgentCodeServerProxy::setsSessionCookie(std::string_view setCookie) {
  // The name ends at whichever comes first. For "name; Path=/" that is the ";", since the "="
  // there belongs to an attribute.
  std::size_t end = std::min(setCookie.find('='), setCookie.find(';'));
  return trimmed(setCookie.substr(0, end)) == CodeServerControllerService::kSessionCookieName;
}

Headers WorkspaceAgentCodeServerProxy::upstreamRequestHeaders(
    const Request& request, int port, std::string_view publicPrefix,
    const std::optional<std::string>& sessionCookie) {
  Headers headers;
  // (The forwarded ones, and the six the relay sets.)
  headers.reserve(request.headers.size() + 6);
  // The start page is searched and edited as plain text, and content-encoding is removed from
  // answers, so a compressed body would reach the browser unlabelled.
  headers.set("accept-encoding", "identity");
  std::optional<std::string> cookie = upstreamCookieHeader(request.headers, sessionCookie);
  bool cookiePlaced = false;
  for (const auto& [name, value] : request.headers) {
    if (!shouldForwardRequestHeader(name)) continue;
    // The client frames the body itself.
    if (equalsIgnoringCase(name, "content-length")) continue;
    if (equalsIgnoringCase(name, "cookie")) {
      if (!cookiePlaced && cookie) headers.add("cookie", *cookie);
      // The joined value already covers every cookie header, so the first one's place takes it and
      // later ones are skipped. This is set even when nothing is left to send.
      cookiePlaced = true;
      continue;
    }
    headers.add(name, value);
  }
  if (!cookiePlaced && cookie) headers.add("cookie", *cookie);
  std::string local = "127.0.0.1:" + std::to_string(port);
  // Set after the loop so these replace anything the browser sent: code-server sees a host and an
  // origin that agree with each other, both local.
  headers.set("host", local);
  headers.set("origin", "http://" + local);
  // Removed first so that a blank forwarded host does not survive when no public host is found.
  // The value set below is read from the request, not from these headers.
  headers.remove("x-forwarded-host");
  headers.remove("forwarded");
  headers.set("x-forwarded-proto", forwardedProtoForRequest(request));
  if (std::optional<std::string> host = publicHostForRequest(request)) {
    headers.set("x-forwarded-host", *host);
  }
  if (!publicPrefix.empty()) headers.set("x-forwarded-prefix", std::string(publicPrefix));
  return headers;
}

// Takes the upstream headers by value and moves their entries out, so the caller must read
// whatever it still needs from them beforehand.
Headers WorkspaceAgentCodeServerProxy::browserResponseHeaders(
    Headers upstream, std::string_view publicPrefix,
    const std::optional<std::string>& publicHost) {
  Headers headers;
  headers.reserve(upstream.size());
  for (auto& [name, value] : upstream.takeEntries()) {
    if (!shouldForwardResponseHeader(name)) continue;
    // The agent's server frames the body itself.
    if (equalsIgnoringCase(name, "content-length")) continue;
    // code-server's session stays between the agent and code-server.
    if (equalsIgnoringCase(name, "set-cookie") && setsSessionCookie(value)) continue;
    if (equalsIgnoringCase(name, "location")) {
      std::string location = rewriteLocationHeader(publicPrefix, value, publicHost);
      headers.add(std::move(name), std::move(location));
    } else {
      headers.add(std::move(name), std::move(value));
    }
  }
  return headers;
}

std::string WorkspaceAgentCodeServerProxy::upstreamUrl(std::string_view scheme,
                                                       const CodeServerInstance& instance,
                                                       std::string_view routeSlug,
                                                       const Request& request, bool strip) {
  std::string path = upstreamPathFor(routeSlug, request.path, strip);
  // Uses the upstream path, not the browser's, so a stripped project root counts as "/" and
  // receives the folder query.
  std::optional<std::string> query = upstreamQueryFor(request.query, path, instance.workspacePath);
  std::string url = std::string(scheme) + "://127.0.0.1:" + std::to_string(instance.upstreamPort) +
                    path;
  if (query) url += "?" + *query;
  return url;
}

// --- Answers ---

Response WorkspaceAgentCodeServerProxy::redirectBrowserToWorkspaceFolder(
    const CodeServerInstance& instance, std::string_view routeSlug) {
  Response response;
  response.status = 302;
  response.headers.add("Location",
                       browserWorkspaceFolderLocation(routeSlug, instance.workspacePath.value_or("")));
  return response;
}

// 502 and 504 carry the unreachable text; other statuses, such as those for a faulty browser body,
// go out without a body.
Response WorkspaceAgentCodeServerProxy::writeErrorResponse(int status) {
  if (status == 502 || status == 504) return Response::text(status, kUnreachableText);
  Response response;
  response.status = status;
  return response;
}

// Sends the request to code-server and relays the answer. A failure before the head arrives
// becomes an error status. After that a short body goes out whole, a longer or slower one is
// streamed through nextRelayPiece. Static and with by-value parameters, so everything it needs
// lives in the coroutine's frame.
Future<Response> WorkspaceAgentCodeServerProxy::proxyHttp(platform::http::LocalClient client,
                                                          WorkspaceAgentProxyOptions options,
                                                          CodeServerInstance instance,
                                                          std::string publicPrefix,
                                                          std::string routeSlug, Request request,
                                                          bool strip) {
  std::string path = upstreamPathFor(routeSlug, request.path, strip);
  // The callback is optional. Without it no session cookie is added, but the browser's own one is
  // still filtered out.
  std::optional<std::string> sessionCookie =
      options.upstreamSessionCookie ? options.upstreamSessionCookie(instance) : std::nullopt;
  platform::http::StreamedResponse upstream;
  try {
    platform::http::LocalRequest relayed;
    relayed.method = request.method;
    relayed.url = upstreamUrl("http", instance, routeSlug, request, strip);
    relayed.headers =
        upstreamRequestHeaders(request, instance.upstreamPort, publicPrefix, sessionCookie);
    // The browser's body goes on as it comes, at code-server's pace (with its own length, or
    // chunked as it came).
    if (request.bodyReader) {
      relayed.bodyReader = request.bodyReader;
      relayed.bodyLength = request.contentLength;
    } else {
      // A body already held in memory is moved away, so request.body must not be read after this.
      // The method and headers remain usable and are needed below.
      relayed.body = std::move(request.body);
    }
    platform::http::SendOptions sendOptions;
    sendOptions.headTimeout = options.upstreamHeadTimeout;
    sendOptions.idleTimeout = options.upstreamIdleTimeout;
    // The browser gone, code-server's request ends too (also while its answer is silent).
    sendOptions.cancel = request.cancelled;
    Future<platform::http::StreamedResponse> sent =
        client.send(std::move(relayed), std::move(sendOptions));
    upstream = co_await std::move(sent);
  } catch (...) {
    co_return writeErrorResponse(relayFailureStatus(std::current_exception(), *options.clientFaults));
  }
  request.bodyReader.reset();

  // From here on the answer has begun: a failure only breaks it off.
  Response response;
  response.status = upstream.head.status;
  // HTTP gives these answers no body, whatever their headers say, so the reader is left untouched
  // and the answer ends with its headers.
  bool bodyless = request.method == "HEAD" || upstream.head.status == 204 ||
                  upstream.head.status == 304 || (upstream.head.status >= 100 &&
                                                   upstream.head.status < 200);
  // (Read before code-server's headers are taken into the answer's.)
  // A HEAD answer names the length of the body it describes (one that can be sent on).
  std::optional<std::string> headLength;
  if (request.method == "HEAD" && !upstream.head.headers.contains("transfer-encoding")) {
    headLength = upstream.head.headers.get("content-length");
  }
  const std::string mediaType = mediaTypeOf(upstream.head.headers.get("content-type"));
  response.headers = browserResponseHeaders(std::move(upstream.head.headers), publicPrefix,
                                            publicHostForRequest(request));
  if (bodyless) {
    // browserResponseHeaders dropped the length, so it is put back here for HEAD, provided it is a
    // well-formed value.
    if (headLength && platform::http::isContentLengthValue(*headLength)) {
      response.headers.set("Content-Length", *headLength);
    }
    co_return response;
  }

  auto body = std::make_shared<RelayBody>();
  body->reader = upstream.body;
  // Judged by the browser's query, not by the one sent upstream: upstreamQueryFor may have added
  // the folder for code-server while the browser's address still lacks it, and that is when the
  // script is needed.
  bool startPage = path == "/" && upstream.head.status == 200 &&
                   presentWorkspacePath(instance.workspacePath) &&
                   !matchesWorkspaceFolderQuery(request.query, instance.workspacePath) &&
                   mediaType.find("html") != std::string::npos;
  // A start page is read whole up to its limit, to put the folder script in (a longer page goes
  // through as it is); any other answer takes only what has arrived with its head.
  bool complete = false;
  try {
    if (startPage) {
      platform::LoopSlice slice;
      // The bound is inclusive, so a page of exactly startPageLimit bytes is still asked for its
      // end and can be completed. One byte more ends the loop with complete false, and the page is
      // streamed without the script.
      while (body->buffered.size() <= options.startPageLimit) {
        std::optional<std::string> piece = co_await body->reader->next();
        if (!piece) {
          complete = true;
          break;
        }
        body->buffered += *piece;
        // A large page arriving quickly could hold the event loop, so other work gets a turn
        // whenever the slice is used up.
        if (slice.spend(piece->size())) co_await platform::loopTurn();
      }
    } else {
      while (body->buffered.size() < kArrivedLimit) {
        // Two levels of optional: an empty outer one means nothing more has arrived yet, an empty
        // inner one means the body has ended. This call does not wait, so a slow answer starts
        // streaming at once.
        std::optional<std::optional<std::string>> piece = body->reader->nextArrived();
        if (!piece) break;
        if (!*piece) {
          complete = true;
          break;
        }
        if (body->buffered.empty()) {
          body->buffered = std::move(**piece);
        } else {
          body->buffered += **piece;
        }
      }
    }
  } catch (...) {
    // Nothing of a start page has been sent yet, so a failure can still become a proper error
    // answer. For other answers it is kept, and nextRelayPiece raises it after the buffered bytes.
    if (startPage) {
      co_return writeErrorResponse(
          relayFailureStatus(std::current_exception(), *options.clientFaults));
    }
    body->failure = std::current_exception();
  }
  if (complete) {
    response.body = startPage
                        ? injectWorkspaceFolderBootstrap(body->buffered, *instance.workspacePath)
                        : std::move(body->buffered);
    co_return response;
  }
  // One framing: the length code-server's own framing gave (none for a chunked answer, which
  // goes on chunked), never a Content-Length beside a transfer coding.
  response.streamedLength = upstream.bodyLength;
  // The lambda holds shared pointers because it is called after this coroutine has returned and
  // its locals are gone.
  response.bodySource = [body, clientFaults = options.clientFaults] {
    return nextRelayPiece(body, clientFaults);
  };
  co_return response;
}

}  // namespace orvanta
