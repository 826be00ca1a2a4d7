#pragma once

// The sandbox: a local stand-in for the product's backend and its identity provider, for tests
// (in-process, through this class) and for running the app by hand (the orvanta_sandbox program).
//
// On one loopback HTTP server it serves
//   GET  /auth/oidc/config?native=1             the desktop client's OIDC configuration
//   GET  /oidc/authorize                         approves at once, redirects with code and state
//   POST /oidc/token                             authorization_code (PKCE S256 and redirect_uri
//                                                checked) and refresh_token (rotating: a used
//                                                refresh token is refused, 400 invalid_grant)
//   GET  /oidc/end-session                       the provider's sign-out page
//   GET  /auth/me, /my/organizations, /my/organizations/<id>/projects, /my/workspaces,
//        /my/local-app/projects/<id>/clone-repositories                       (bearer)
//   POST /auth/workspace-bootstrap/exchange      one-time bootstrap tokens of the seed
//   POST /my/organizations/<id>/computers/register, PATCH /my/computers/<id>/update-computer,
//   POST /auth/remote-development/session        (bearer)
//   GET  /homepage/<manifest>.json, /homepage/downloads/…   the release host (release_host.h)
//   GET  /auth/gitlab/config, POST /my/gitlab-tokens/ensure-native-app,
//        GET /git/api/v4/personal_access_tokens/self, /git/api/v4/user   the git host (git_host.h)
//   GET  /git/<path>.git/info/refs, POST /git/<path>.git/git-upload-pack    the seed's repositories
//                                                over smart HTTP (git_repository_host.h)
//   GET  /thirdparty/…                           the tool installers' third parties
//                                                (third_party_host.h)
//   GET  /remote-development-tunnel              the app's tunnel (upgrade; tunnel_host.h), with a
//                                                loopback gateway per computer or workspace
//   POST /computer-agent/<id>/heartbeat          a computer's heartbeat ("agentToken" checked)
//   GET  /workspace-agent/<id>/config, POST /workspace-agent/<id>/heartbeat,
//        POST /workspace-agent/<id>/code-server-status   a workspace's own calls (its agent token
//                                                in "X-Workspace-Agent-Token", the heartbeat's
//                                                in its body)
//   GET  /, /homepage/…, /frontend/…, /git/…     plain pages standing in for the product's sites
// and a control API under /__sandbox/ (faults, request counts, token lifetime; see README.md).
//
// Tokens are HS256 JWTs signed with a key made for each sandbox; a bearer token is accepted while
// its signature holds and it has not expired by the sandbox's clock. The data (users,
// organizations, projects, workspaces, bootstrap tokens) comes from a seed object (seed.json).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/timer.h"
#include "platform/http/headers.h"
#include "tools/sandbox/git_host.h"
#include "tools/sandbox/git_repository_host.h"
#include "tools/sandbox/release_host.h"
#include "tools/sandbox/third_party_host.h"
#include "tools/sandbox/tunnel_host.h"

namespace orvanta::sandbox {

// Answers beyond what a client should take in.
enum class OutsizedBody {
  none,
  // 100,000 nested arrays: [[[…]]].
  deepArrays,
  // 100,000 nested objects: {"a":{"a":…{}…}}.
  deepObjects,
  // The normal answer behind so much whitespace that the body is 20 MiB: still valid JSON.
  huge,
};

inline constexpr int kDeepBodyLevels = 100000;
inline constexpr std::size_t kHugeBodySize = 20 * 1024 * 1024;

// What a route answers instead of its normal answer, for the next `times` requests (for ever when
// absent). With a delay only, the normal answer comes after the delay.
struct Fault {
  std::optional<int> status;
  std::string body;
  std::string contentType = "application/json";
  std::chrono::milliseconds delay{0};
  // Answer 200 with a body that is no JSON.
  bool garbage = false;
  // Never answer (the request is released, unanswered, when the sandbox stops).
  bool hangs = false;
  // Wait until the test releases the path (Sandbox::release), then answer as the rest says.
  bool holds = false;
  // A deep body comes with `status` (200 when absent); a huge one with the normal answer's.
  OutsizedBody outsized = OutsizedBody::none;
  std::optional<int> times;

  // Body faults: the route's normal answer, streamed (chunked, without a Content-Length).
  // In pieces of this many bytes (the whole body at once when absent)…
  std::optional<size_t> pieceBytes;
  // …with this much silence before each piece after the first;
  std::chrono::milliseconds pieceDelay{0};
  // silent for good after this many bytes (until the sandbox stops, which breaks the answer off);
  std::optional<size_t> stallAfterBytes;
  // the connection broken off after this many bytes.
  std::optional<size_t> cutAfterBytes;
  // The normal body, streamed without a Content-Length and otherwise as it is.
  bool withoutLength = false;
  // Answer 302 with this Location (no body).
  std::optional<std::string> redirectTo;

  static Fault fail(int status, std::string body = {});
  static Fault delayed(std::chrono::milliseconds delay);
  // Never answers (until the sandbox stops).
  static Fault hang();
  // Holds the request until Sandbox::release(path), then gives the normal answer: a state that
  // lasts while the app waits for it, for exactly as long as the test needs it.
  static Fault held();
  static Fault garbageBody();
  static Fault outsizedBody(OutsizedBody kind);
  // The normal body in pieces of `bytes`, `delay` apart.
  static Fault slowBody(size_t bytes, std::chrono::milliseconds delay);
  static Fault stalledBody(size_t afterBytes);
  static Fault cutBody(size_t afterBytes);
  static Fault lengthless();
  static Fault redirect(std::string location);
  Fault once() const;

  bool hasBodyFault() const {
    return pieceBytes || stallAfterBytes || cutAfterBytes || withoutLength;
  }
};

// One request as the sandbox saw it.
struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;
  platform::http::Headers headers;
  std::string body;
};

struct SandboxOptions {
  // The data; the default seed (seed.json) when null.
  nlohmann::json seed;
  // Lifetime of the access and ID tokens it issues.
  std::chrono::seconds tokenLifetime{3600};
  // The time tokens are issued and checked against; the system clock when null.
  platform::Clock* clock = nullptr;
  // Extra query parameters of the authorize URL in the client configuration ("a=b&c=d").
  std::string authorizeUrlQuery;
  // The editor extension version the release host publishes ("" for none).
  std::string vscodeExtensionVersion = kDefaultVscodeExtensionVersion;
  // The folder of app packages the release host publishes the newest of ("" for none).
  std::string releasesDirectory;
  // The fake code-server program that the code-server installer stand-in installs ("" for none:
  // the installed code-server then only prints its version).
  std::string fakeCodeServer;

  // --- The git host's repositories (git_repository_host.h) ---
  // The folder of the bare repositories served under /git/ (created when missing); empty: a
  // temporary folder, removed with the sandbox.
  std::string gitRoot;
};

// The default seed, as built into the program.
nlohmann::json defaultSeed();

// `count` generated projects of the organization whose group on the git host is `group`, as seed
// entries: "Projekt 0001" (slug "projekt-0001", id "proj-gen-0001") and on, each with `userId` as
// a developer, a description, the given repositories and its own picture
// (/media/projects/generated/0001.png, drawn in a colour of its own).
std::vector<nlohmann::json> generatedProjects(
    const std::string& organizationId, const std::string& group, int count,
    const std::string& userId, const nlohmann::json& repositories = nlohmann::json::array());

class Sandbox {
 public:
  explicit Sandbox(SandboxOptions options = {});
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Listens on 127.0.0.1 (port 0: one the system picks) and returns the port. Throws
  // platform::http::HttpError when the port cannot be bound.
  uint16_t start(uint16_t port = 0);
  // Stops listening; requests held by a delay are released and their answers dropped. Data,
  // tokens and counts stay, so the sandbox can start again.
  void stop();
  bool isRunning() const;
  // "http://127.0.0.1:<port>".
  std::string baseUrl() const;
  std::string clientId() const;

  // Faults by request path, as the request names it (percent-encoded, without the query).
  void setFault(std::string path, Fault fault);
  void clearFaults();
  // The requests that a held fault holds at `path` now.
  int heldRequests(std::string_view path) const;
  // The requests held at `path` go on to their answers, and the path's held fault goes, so that
  // later requests pass too.
  void release(const std::string& path);

  // Requests per path since the start or the last resetCounts (the control API not counted).
  int requestCount(std::string_view path) const;
  std::map<std::string, int> requestCounts() const;
  void resetCounts();
  // The requests on `path`, oldest first.
  std::vector<RecordedRequest> requests(std::string_view path) const;

  void setTokenLifetime(std::chrono::seconds lifetime);
  // Extra query parameters of the authorize URL in the client configuration ("a=b&c=d").
  void setAuthorizeUrlQuery(std::string query);

  // Tokens for tests that start from a stored session. `expiresAt` absent: no "exp" claim.
  std::string issueAccessToken(const std::string& userId,
                               std::optional<std::chrono::system_clock::time_point> expiresAt,
                               bool orvantaSession = false);
  std::string issueRefreshToken(const std::string& userId);
  void addBootstrapToken(const std::string& token, const std::string& userId);

  // ---- Projects ----
  // Adds a project to the data, as a seed entry (id, organizationId, name, slug, access, ...);
  // the git host serves its repositories like the seed's.
  void addProject(nlohmann::json project);
  void addProjects(std::vector<nlohmann::json> projects);
  // Merges `fields` into the project of that id (false when there is none).
  bool updateProject(const std::string& projectId, const nlohmann::json& fields);
  // Adds generatedProjects(organizationId, group, count, userId, repositories) to the data.
  void addGeneratedProjects(const std::string& organizationId, const std::string& group, int count,
                            const std::string& userId,
                            const nlohmann::json& repositories = nlohmann::json::array());
  // ----

  // The release host under /homepage (manifests and packages).
  ReleaseHost& releaseHost();

  // The git host: its configuration, the computer tokens and their check (git_host.h).
  GitHost& gitHost();

  // --- The remote-development tunnel (tunnel_host.h) ---
  // A browser's request or WebSocket through the identity's tunnel, as its gateway relays them.
  platform::Future<platform::http::Response> tunnelRequest(TunnelIdentity identity,
                                                           std::string method, std::string path,
                                                           platform::http::Headers headers = {},
                                                           std::string body = {});
  platform::Future<std::shared_ptr<TunnelStream>> tunnelWebSocket(
      TunnelIdentity identity, std::string path, platform::http::Headers headers = {});
  // Every message the app sent on the identity's tunnels, oldest first.
  std::vector<nlohmann::ordered_json> tunnelMessages(const TunnelIdentity& identity) const;
  // The tunnels themselves: state, faults (drop, replace, close, refuse, stall, slow, raw).
  TunnelHost& tunnelHost();
  // "http://127.0.0.1:<port>/": the identity's gateway for browsers.
  std::string gatewayUrl(const TunnelIdentity& identity);
  // The agent token of a seeded workspace ("" for none), and of a registered computer (its
  // latest registration's).
  std::string workspaceAgentToken(const std::string& workspaceId) const;
  std::string computerAgentToken(const std::string& computerId) const;
  // The configuration /workspace-agent/<id>/config serves, as it is (the seed's otherwise, with
  // the gateway's address unless it names its own).
  void setWorkspaceConfig(const std::string& workspaceId, nlohmann::json configuration);

  // --- The git host's repositories (git_repository_host.h) ---
  // The folder of the bare repositories the git host serves.
  std::filesystem::path gitRoot() const;
  // The address git fetches the repository at `path` on the git host from:
  // <base>/git/<path>.git ("nordlicht/kompass/backend").
  std::string gitRepositoryUrl(const std::string& path) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orvanta::sandbox
