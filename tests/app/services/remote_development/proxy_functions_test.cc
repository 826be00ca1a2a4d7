// The relay's pure functions: paths, queries, the folder redirect, Location rewriting, the folder
// script, and the headers each way.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/services/remote_development/workspace_agent_code_server_proxy.h"

namespace orvanta {

// Passes its arguments unchanged to three header functions of the proxy, so the tests below can
// check them without a running server.
class WorkspaceAgentCodeServerProxyTestPeer {
 public:
  using Proxy = WorkspaceAgentCodeServerProxy;
  static platform::http::Headers requestHeaders(const platform::http::Request& request, int port,
                                                std::string_view prefix,
                                                const std::optional<std::string>& cookie) {
    return Proxy::upstreamRequestHeaders(request, port, prefix, cookie);
  }
  static platform::http::Headers responseHeaders(const platform::http::Headers& upstream,
                                                 std::string_view prefix,
                                                 const std::optional<std::string>& host) {
    return Proxy::browserResponseHeaders(upstream, prefix, host);
  }
  // Unlike requestHeaders, this takes the prefix first and the request second, in the order of the
  // function it calls.
  static platform::http::Headers webSocketHeaders(std::string_view prefix,
                                                  const platform::http::Request& request, int port,
                                                  const std::optional<std::string>& cookie) {
    return Proxy::codeServerUpstreamWebSocketHeaders(prefix, request, port, cookie);
  }
};

namespace {

using Proxy = WorkspaceAgentCodeServerProxy;
using Peer = WorkspaceAgentCodeServerProxyTestPeer;
using platform::http::Headers;
using platform::http::Request;

// A port after proxy/ becomes part of the prefix only if it is all digits and ends at a slash or
// the end of the path: "8080" counts, "80a" does not. Other paths get the project's own prefix,
// even "/stable-abc", which lies outside the project. The result ends in a slash even where the
// path has none.
TEST(ProxyFunctions, PublicPrefix) {
  struct Case {
    const char* path;
    const char* prefix;
  } cases[] = {
      {"/project/shop/proxy/8080/index.html", "/project/shop/proxy/8080/"},
      {"/project/shop/proxy/8080", "/project/shop/proxy/8080/"},
      {"/project/shop/proxyx", "/project/shop/"},
      {"/project/shop/proxy/80a", "/project/shop/"},
      {"/project/shop/proxy/", "/project/shop/"},
      {"/project/shop/", "/project/shop/"},
      {"/stable-abc", "/project/shop/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Proxy::publicPrefixFor("shop", c.path), c.prefix) << c.path;
  }
}

// The project part is removed only at the end of a segment, so "/project/shopping/x" is left whole
// for the slug "shop". What remains is never empty: "/project/shop" and "" both give "/". The slug
// is compared in its encoded form, as "web%20app" shows.
TEST(ProxyFunctions, UpstreamPath) {
  struct Case {
    const char* slug;
    const char* path;
    bool strip;
    const char* upstream;
  } cases[] = {
      {"shop", "/project/shop/static/app.js", true, "/static/app.js"},
      {"shop", "/project/shop", true, "/"},
      {"shop", "/project/shop/", true, "/"},
      {"shop", "/project/shopping/x", true, "/project/shopping/x"},
      {"shop", "/static/app.js", false, "/static/app.js"},
      {"shop", "", false, "/"},
      {"web%20app", "/project/web%20app/x", true, "/x"},
      {"shop", "/project/shop/stable-1234", true, "/stable-1234"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Proxy::upstreamPathFor(c.slug, c.path, c.strip), c.upstream) << c.path;
  }
}

TEST(ProxyFunctions, UpstreamQuery) {
  std::optional<std::string> folder = "/w/my shop";
  // A query the browser sent goes through as it is, without the folder being added to it.
  EXPECT_EQ(Proxy::upstreamQueryFor("a=1", "/", folder), "a=1");
  EXPECT_EQ(Proxy::upstreamQueryFor(std::nullopt, "/", folder), "folder=%2Fw%2Fmy+shop");
  // An empty query counts as none and an empty path as the root. The folder is form-encoded: a
  // slash becomes %2F and a space becomes +.
  EXPECT_EQ(Proxy::upstreamQueryFor(std::string(), "", folder), "folder=%2Fw%2Fmy+shop");
  // Only the root gets the folder; a request for an asset keeps having no query.
  EXPECT_EQ(Proxy::upstreamQueryFor(std::nullopt, "/static/app.js", folder), std::nullopt);
  // A folder of spaces counts as no folder.
  EXPECT_EQ(Proxy::upstreamQueryFor(std::nullopt, "/", std::string("  ")), std::nullopt);
  EXPECT_EQ(Proxy::upstreamQueryFor(std::nullopt, "/", std::nullopt), std::nullopt);
}

TEST(ProxyFunctions, FolderQueryAndRedirect) {
  std::optional<std::string> folder = " /w/shop ";
  // The value from the query is decoded and the folder trimmed before they are compared, so the
  // encoded and the plain spelling both match.
  EXPECT_TRUE(Proxy::matchesWorkspaceFolderQuery("folder=%2Fw%2Fshop", folder));
  EXPECT_TRUE(Proxy::matchesWorkspaceFolderQuery("workspace=/w/shop", folder));
  // A matching workspace does not make up for a folder that names another place.
  EXPECT_FALSE(Proxy::matchesWorkspaceFolderQuery("folder=/w/other&workspace=/w/shop", folder));
  EXPECT_FALSE(Proxy::matchesWorkspaceFolderQuery("folder=", folder));
  EXPECT_FALSE(Proxy::matchesWorkspaceFolderQuery(std::string(), folder));
  EXPECT_FALSE(Proxy::matchesWorkspaceFolderQuery(std::nullopt, folder));

  // A redirect needs all of these: GET or HEAD in any case, a path that is the project's root with
  // or without its slash, stripping turned on, and a query that does not name the folder yet. A
  // query such as "a=1" does not prevent it.
  struct Case {
    const char* method;
    const char* path;
    std::optional<std::string> query;
    bool strip;
    bool redirect;
  } cases[] = {
      {"GET", "/project/shop/", std::nullopt, true, true},
      {"head", "/project/shop", std::nullopt, true, true},
      {"GET", "/project/shop/", "folder=%2Fw%2Fshop", true, false},
      {"GET", "/project/shop/", "workspace=%2Fw%2Fshop", true, false},
      {"GET", "/project/shop/", "a=1", true, true},
      {"POST", "/project/shop/", std::nullopt, true, false},
      {"GET", "/project/shop/x", std::nullopt, true, false},
      {"GET", "/", std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Proxy::shouldRedirectBrowserToWorkspaceFolder(c.method, "shop", c.path, c.query,
                                                            c.strip, std::string("/w/shop")),
              c.redirect)
        << c.method << " " << c.path;
  }
  // Without a folder there is nowhere to redirect to.
  EXPECT_FALSE(Proxy::shouldRedirectBrowserToWorkspaceFolder("GET", "shop", "/project/shop/",
                                                             std::nullopt, true, std::nullopt));
  // This location carries the folder in its query, which the cases above show is not redirected
  // again; that is what keeps the browser from going round in a loop.
  EXPECT_EQ(Proxy::browserWorkspaceFolderLocation("shop", " /w/shop "),
            "/project/shop/?folder=%2Fw%2Fshop");
}

TEST(ProxyFunctions, LocationRewrite) {
  std::optional<std::string> host = "agent.example:9400";
  // Only http and https addresses on the relay's own host gain the prefix, and their query and
  // fragment are kept. The host is compared without case, and one without a port matches too. An
  // address with no path gets the prefix alone. "login" stays because the browser resolves it
  // against the current page, and a path already under the prefix is not given it twice.
  struct Case {
    const char* location;
    const char* rewritten;
  } cases[] = {
      {"/login", "/project/shop/login"},
      {"./login", "/project/shop/login"},
      {"login", "login"},
      {"/project/shop/x", "/project/shop/x"},
      {"/project/shop", "/project/shop/project/shop"},  // not under "/project/shop/"
      {"http://agent.example:9400/x?y=1#z", "http://agent.example:9400/project/shop/x?y=1#z"},
      {"http://AGENT.example:9400", "http://AGENT.example:9400/project/shop/"},
      {"https://agent.example/x", "https://agent.example/project/shop/x"},
      {"http://agent.example:9400/project/shop/x", "http://agent.example:9400/project/shop/x"},
      {"http://other.example:9400/x", "http://other.example:9400/x"},
      {"ftp://agent.example:9400/x", "ftp://agent.example:9400/x"},
      {"mailto:someone@agent.example", "mailto:someone@agent.example"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Proxy::rewriteLocationHeader("/project/shop/", c.location, host), c.rewritten)
        << c.location;
  }
  // An empty prefix leaves the location alone.
  EXPECT_EQ(Proxy::rewriteLocationHeader("", "/login", host), "/login");
  // Without a known host, an absolute address cannot be recognized as the relay's own, so it is
  // kept.
  EXPECT_EQ(Proxy::rewriteLocationHeader("/project/shop/", "http://agent.example:9400/x",
                                         std::nullopt),
            "http://agent.example:9400/x");
}

TEST(ProxyFunctions, FolderScriptByteForByte) {
  // The second head tag is there to show that the script goes in once, after the first.
  std::string page = "<html><head><title>x</title></head><head></html>";
  std::string injected = Proxy::injectWorkspaceFolderBootstrap(page, " /w/shop ");
  // The script changes the address with replaceState, so the page does not load again, and only
  // when the folder differs. Its catch keeps a failure from stopping the page's other scripts.
  EXPECT_EQ(injected,
            "<html><head><script id=\"orv-workspace-folder-bootstrap\">(function(){try{var "
            "f=\"/w/shop\";var u=new "
            "URL(location.href);if(u.searchParams.get(\"folder\")!==f){u.searchParams.set("
            "\"folder\",f);history.replaceState(null,\"\",u.pathname+\"?\"+u.searchParams."
            "toString());}}catch(e){}})();</script><title>x</title></head><head></html>");
  // With no head tag there is no place for the script, and the page comes back unchanged, as it
  // does for a blank folder below.
  EXPECT_EQ(Proxy::injectWorkspaceFolderBootstrap("<html><body></body></html>", "/w/shop"),
            "<html><body></body></html>");
  EXPECT_EQ(Proxy::injectWorkspaceFolderBootstrap(page, "  "), page);
  // A folder that could close the script element, or break the string, stays inside it.
  std::string hostile = Proxy::injectWorkspaceFolderBootstrap(
      "<head>", "/w/</script><b>\"\\\xE2\x80\xA8\xE2\x80\xA9");
  EXPECT_NE(hostile.find("var f=\"/w/\\u003c/script>\\u003cb>\\\"\\\\\\u2028\\u2029\";"),
            std::string::npos)
      << hostile;
  // The script's own closing tag is still in the result, so the check looks for that tag followed
  // by the b tag, which only the raw folder text could produce.
  EXPECT_EQ(hostile.find("</script><b>"), std::string::npos);
}

// The scheme matters to the callers: it is what X-Forwarded-Proto is expected to fall back to when
// the browser's headers do not carry one.
Request browserRequest(Headers headers) {
  Request request;
  request.method = "GET";
  request.path = "/project/shop/x";
  request.scheme = "http";
  request.headers = std::move(headers);
  return request;
}

TEST(ProxyFunctions, RequestHeaders) {
  Request request = browserRequest({{"Host", "agent.example:9400"},
                                    {"Accept-Encoding", "gzip, br"},
                                    {"Connection", "keep-alive"},
                                    {"Origin", "http://agent.example:9400"},
                                    {"X-Forwarded-Host", "evil.example"},
                                    {"Forwarded", "for=1.2.3.4"},
                                    {"Cookie", "a=1; code-server-session=forged; b=2"},
                                    {"Accept", "text/html"},
                                    {"Accept", "*/*"},
                                    {"Upgrade", "h2c"},
                                    {"TE", "trailers"}});
  Headers headers = Peer::requestHeaders(request, 9001, "/project/shop/",
                                         std::string("code-server-session=s%2Cx"));
  // getAll with a single value shows that the browser's header was replaced rather than added to.
  // "identity" asks the code server for a body without compression.
  EXPECT_EQ(headers.getAll("accept-encoding"), std::vector<std::string>{"identity"});
  // Host and Origin both name the local port that was passed in, not the address the browser used.
  EXPECT_EQ(headers.getAll("host"), std::vector<std::string>{"127.0.0.1:9001"});
  EXPECT_EQ(headers.getAll("origin"), std::vector<std::string>{"http://127.0.0.1:9001"});
  // The browser's own session pair is taken out of the middle, the other cookies keep their order,
  // and the relay's pair goes last. Its value is not encoded again: %2C stays %2C.
  EXPECT_EQ(headers.getAll("cookie"),
            std::vector<std::string>{"a=1; b=2; code-server-session=s%2Cx"});
  // A header sent twice stays two entries in the same order, not one joined value.
  EXPECT_EQ(headers.getAll("accept"), (std::vector<std::string>{"text/html", "*/*"}));
  EXPECT_EQ(headers.getAll("x-forwarded-host"), std::vector<std::string>{"evil.example"});
  EXPECT_FALSE(headers.contains("forwarded"));
  // Connection, Upgrade and TE concern only the link between browser and relay, so they must not
  // reach the next one.
  EXPECT_FALSE(headers.contains("connection"));
  EXPECT_FALSE(headers.contains("upgrade"));
  EXPECT_FALSE(headers.contains("te"));
  EXPECT_EQ(headers.get("x-forwarded-proto"), "http");
  EXPECT_EQ(headers.get("x-forwarded-prefix"), "/project/shop/");

  // No cookie of the browser's: the session cookie alone; no secret: the forged pair is dropped.
  Headers bare = Peer::requestHeaders(browserRequest({{"Host", "127.0.0.1:9400"}}), 9001, "",
                                      std::string("code-server-session=s"));
  EXPECT_EQ(bare.get("cookie"), "code-server-session=s");
  // With no X-Forwarded-Host from the browser, the value comes from its Host header, taken before
  // Host is replaced.
  EXPECT_EQ(bare.get("x-forwarded-host"), "127.0.0.1:9400");
  // An empty prefix sends no header at all instead of an empty one.
  EXPECT_FALSE(bare.contains("x-forwarded-prefix"));
  Headers none = Peer::requestHeaders(
      browserRequest({{"Cookie", "code-server-session=forged"}, {"X-Forwarded-Proto", " HTTPS, http"}}),
      9001, "", std::nullopt);
  // Once the forged pair is dropped no cookie is left, so the whole header goes.
  EXPECT_FALSE(none.contains("cookie"));
  // The first entry of the list wins, trimmed and in lower case: " HTTPS, http" gives "https"
  // although the request itself came over http.
  EXPECT_EQ(none.get("x-forwarded-proto"), "https");
}

TEST(ProxyFunctions, ResponseHeaders) {
  Headers upstream{{"Content-Type", "text/html"},
                   {"Content-Encoding", "gzip"},
                   {"Transfer-Encoding", "chunked"},
                   {"Set-Cookie", "code-server-session=secret; Path=/; HttpOnly"},
                   {"Set-Cookie", "a=1; Expires=Wed, 21 Oct 2026 07:28:00 GMT"},
                   {"Set-Cookie", "b=2; Expires=Thu, 22 Oct 2026 07:28:00 GMT"},
                   {"Location", "/login"},
                   {"Connection", "close"}};
  Headers headers = Peer::responseHeaders(upstream, "/project/shop/", std::string("h:9400"));
  // The session cookie is held back so that its secret does not reach the browser. The other two
  // must stay separate entries: their Expires dates contain commas, so a joined value could not be
  // split reliably.
  EXPECT_EQ(headers.getAll("set-cookie"),
            (std::vector<std::string>{"a=1; Expires=Wed, 21 Oct 2026 07:28:00 GMT",
                                      "b=2; Expires=Thu, 22 Oct 2026 07:28:00 GMT"}));
  EXPECT_EQ(headers.get("location"), "/project/shop/login");
  EXPECT_EQ(headers.get("content-type"), "text/html");
  // Content-Encoding goes along with the headers that describe only the upstream connection, so
  // the browser is not told that the body is gzip.
  EXPECT_FALSE(headers.contains("content-encoding"));
  EXPECT_FALSE(headers.contains("transfer-encoding"));
  EXPECT_FALSE(headers.contains("connection"));
}

TEST(ProxyFunctions, WebSocketHandshakeHeaders) {
  Request request = browserRequest({{"Host", "agent.example:9400"},
                                    {"Origin", "http://agent.example:9400"},
                                    {"Sec-WebSocket-Protocol", "chat"},
                                    {"Sec-WebSocket-Extensions", "permessage-deflate"},
                                    {"Sec-WebSocket-Key", "abc"},
                                    {"X-Forwarded-Host", "h"},
                                    {"X-Forwarded-Prefix", "/evil/"},
                                    {"Cookie", "a=1"},
                                    {"User-Agent", "test"}});
  Headers headers = Peer::webSocketHeaders("/project/shop/", request, 9002,
                                           std::string("code-server-session=s"));
  // The whole list is compared, including order and the case of names, so any header not listed
  // here must be absent. That covers the Sec-WebSocket headers, which belong to the browser's own
  // handshake, and X-Forwarded-Host. The headers the relay sets come first in lower case;
  // User-Agent passes through with its spelling. The prefix is the argument's, not the "/evil/"
  // the browser sent.
  std::vector<std::pair<std::string, std::string>> expected = {
      {"host", "127.0.0.1:9002"},
      {"origin", "http://127.0.0.1:9002"},
      {"x-forwarded-proto", "http"},
      {"x-forwarded-prefix", "/project/shop/"},
      {"cookie", "a=1; code-server-session=s"},
      {"User-Agent", "test"}};
  EXPECT_EQ(headers.entries(), expected);
}

}  // namespace
}  // namespace orvanta
