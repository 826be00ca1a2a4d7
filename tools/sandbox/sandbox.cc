#include "tools/sandbox/sandbox.h"

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <initializer_list>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "platform/async/future.h"
#include "platform/http/encoding.h"
#include "platform/http/server/server.h"
#include "platform/json/bounded_json.h"
#include "platform/util/base64.h"
#include "platform/util/secure_random.h"
#include "platform/util/sha256.h"
#include "platform/util/text.h"
#include "tools/sandbox/media_pictures.h"
#include "tools/sandbox/sandbox_faults.h"

namespace orvanta::sandbox {

namespace http = platform::http;
using nlohmann::json;
using platform::Future;
using platform::Promise;
using platform::escapeHtml;

namespace {

constexpr char kScope[] = "openid profile email offline_access";
constexpr std::chrono::seconds kCodeLifetime{120};
// Sessions of the bootstrap exchange are never refreshed by the app; they last long.
constexpr std::chrono::hours kWorkspaceSessionLifetime{24 * 30};

std::string randomToken(size_t length) { return platform::secureRandomUrlSafeString(length); }

std::string hmacSha256(const std::string& key, const std::string& data) {
  GHmac* hmac =
      g_hmac_new(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(key.data()), key.size());
  g_hmac_update(hmac, reinterpret_cast<const guchar*>(data.data()),
                static_cast<gssize>(data.size()));
  guint8 digest[32];
  gsize length = sizeof digest;
  g_hmac_get_digest(hmac, digest, &length);
  g_hmac_unref(hmac);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string base64Url(const std::string& bytes) {
  return platform::base64UrlEncode(bytes, platform::Base64Padding::kWithout);
}

int64_t epochSeconds(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

http::Response jsonAnswer(int status, const json& value) {
  return http::Response::json(status, value);
}

http::Response message(int status, const std::string& text) {
  return jsonAnswer(status, {{"message", text}});
}

http::Response oauthError(const std::string& error, const std::string& description) {
  return jsonAnswer(400, {{"error", error}, {"error_description", description}});
}

http::Response page(int status, const std::string& title, const std::string& text) {
  return http::Response::text(
      status,
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title +
          "</title></head><body style=\"font-family:sans-serif;padding:24px;\"><h2>" + title +
          "</h2><p>" + text + "</p></body></html>",
      "text/html; charset=utf-8");
}

// The path's segments, decoded; throws std::invalid_argument for a malformed escape.
std::vector<std::string> segmentsOf(const std::string& path) {
  std::vector<std::string> segments;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    segments.push_back(http::percentDecode(std::string_view(path).substr(start, end - start)));
    start = end + 1;
  }
  if (!segments.empty() && segments.back().empty()) segments.pop_back();
  return segments;
}

// Whether the path's segments are `expected`, without making strings of them.
bool segmentsAre(const std::vector<std::string>& segments,
                 std::initializer_list<std::string_view> expected) {
  return std::equal(segments.begin(), segments.end(), expected.begin(), expected.end());
}

const json* findById(const json& list, const std::string& id) {
  if (!list.is_array()) return nullptr;
  for (const auto& entry : list) {
    if (entry.is_object() && entry.value("id", "") == id) return &entry;
  }
  return nullptr;
}

std::optional<std::string> stringAt(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// `text` without leading and trailing blanks.
std::string trimmed(std::string text) { return g_strstrip(text.data()); }

// The path of a seeded repository on the git host, read as the client reads the clone list: its
// own "gitlabPath", else the project's group path and its name.
std::string repositoryPathOf(const json& project, const json& repository) {
  std::string own = trimmed(stringAt(repository, "gitlabPath").value_or(""));
  if (!own.empty()) return own;
  std::string group = trimmed(project.value("gitlabGroupPath", ""));
  std::string name = trimmed(repository.value("name", ""));
  return group.empty() ? name : group + "/" + name;
}

// The repositories of the seed's projects, each with the users that have access to its project.
std::vector<SeededRepository> seededRepositories(const json& projects) {
  std::vector<SeededRepository> result;
  if (!projects.is_array()) return result;
  for (const json& project : projects) {
    if (!project.is_object()) continue;
    std::set<std::string> members;
    auto access = project.find("access");
    if (access != project.end() && access->is_object()) {
      for (const auto& [userId, level] : access->items()) members.insert(userId);
    }
    for (const json& repository : project.value("repositories", json::array())) {
      if (!repository.is_object()) continue;
      SeededRepository seeded;
      seeded.path = repositoryPathOf(project, repository);
      seeded.members = members;
      auto files = repository.find("files");
      if (files != repository.end() && files->is_object()) {
        for (const auto& [path, content] : files->items()) {
          if (content.is_string()) seeded.files[path] = content.get<std::string>();
        }
      }
      result.push_back(std::move(seeded));
    }
  }
  return result;
}

}  // namespace

struct Sandbox::State {
  struct PendingCode {
    std::string challenge;
    std::string redirectUri;
    std::string userId;
    std::chrono::system_clock::time_point expires;
  };
  struct Computer {
    std::string id;
    std::string organizationId;
    std::string userId;
    std::string deviceId;
    std::string displayName;
    std::string appVersion;
    std::string randomHostname;
    // The agent token of the latest registration (the tunnel's and the heartbeat's credential).
    std::string agentToken;
    bool remoteDevEnabled = false;
  };
  struct Wait {
    explicit Wait(Promise<void> released) : released(std::move(released)) {}
    platform::Timer timer;
    Promise<void> released;
    // The path a held fault holds the request at (empty for a delay or a hang).
    std::string heldAt;
  };

  json seed;
  std::string clientId;
  std::chrono::seconds tokenLifetime;
  platform::Clock* clock;
  std::string authorizeUrlQuery;
  std::string signingKey = platform::secureRandomBytes(32);

  // Stopping drops the requests in flight too, as a backend that goes away does.
  http::Server server{[] {
    http::ServerOptions options;
    options.stopTimeout = std::chrono::milliseconds(0);
    return options;
  }()};
  std::map<std::string, Fault> faults;
  std::map<std::string, int> counts;
  std::map<std::string, std::vector<RecordedRequest>> recorded;
  std::map<std::string, PendingCode> codes;
  std::map<std::string, std::string> refreshTokens;    // current refresh token → user id
  std::map<std::string, std::string> bootstrapTokens;  // unused bootstrap token → user id
  std::vector<Computer> computers;
  ReleaseHost releases;
  GitHost gitHost;
  std::unique_ptr<GitRepositoryHost> repositories;
  ThirdPartyHost thirdParties;
  std::unique_ptr<TunnelHost> tunnels;
  // Workspace configurations set in-process, served as they are.
  std::map<std::string, json> workspaceConfigs;
  std::map<uint64_t, Wait> waits;
  uint64_t lastWait = 0;
  std::weak_ptr<State> self;
  mutable std::unordered_map<std::string, size_t> projectIndex;
  // The clone-repositories answers by project id, made on the first request for each.
  std::unordered_map<std::string, std::string> cloneRepositoryAnswers;
  mutable std::optional<std::pair<std::string, json>> lastVerified;

  std::chrono::system_clock::time_point now() const { return clock->now(); }
  // A list of the seed ("users", "organizations", …); empty when the seed has none.
  const json& list(const char* key) const {
    static const json kEmpty = json::array();
    auto it = seed.find(key);
    return it != seed.end() && it->is_array() ? *it : kEmpty;
  }
  // The project of that id (the first when several have it), through an index of the projects,
  // so that a seed of thousands of projects answers each request at once.
  const json* project(const std::string& id) const {
    const json& projects = list("projects");
    if (projectIndex.empty() && !projects.empty()) {
      for (size_t i = 0; i < projects.size(); ++i) {
        auto found = projects[i].is_object() ? projects[i].find("id") : projects[i].end();
        if (found != projects[i].end() && found->is_string()) {
          projectIndex.try_emplace(found->get<std::string>(), i);
        }
      }
    }
    auto it = projectIndex.find(id);
    return it == projectIndex.end() ? nullptr : &projects[it->second];
  }
  // To be called after any change of the seed's projects.
  void projectsChanged() {
    projectIndex.clear();
    cloneRepositoryAnswers.clear();
  }
  std::string base() const { return server.localUrl(); }

  // --- Tokens ----------------------------------------------------------------------------------

  std::string sign(const json& payload) const {
    std::string input =
        base64Url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64Url(payload.dump());
    return input + "." + base64Url(hmacSha256(signingKey, input));
  }

  // The payload of a token this sandbox signed and that has not expired. The signature and the
  // payload of the token seen last are kept: every request of a session brings the same one.
  std::optional<json> verify(const std::string& token) const {
    if (!lastVerified || lastVerified->first != token) {
      std::optional<json> signedPayload = signedPayloadOf(token);
      if (!signedPayload) return std::nullopt;
      lastVerified.emplace(token, std::move(*signedPayload));
    }
    const json& payload = lastVerified->second;
    auto exp = payload.find("exp");
    if (exp != payload.end() &&
        (!exp->is_number_integer() || exp->get<int64_t>() <= epochSeconds(now()))) {
      return std::nullopt;
    }
    return payload;
  }

  // The payload of a token whose signature is this sandbox's; none for any other text.
  std::optional<json> signedPayloadOf(const std::string& token) const {
    size_t first = token.find('.');
    size_t second = first == std::string::npos ? first : token.find('.', first + 1);
    if (second == std::string::npos) return std::nullopt;
    std::string input = token.substr(0, second);
    if (base64Url(hmacSha256(signingKey, input)) != token.substr(second + 1)) return std::nullopt;
    auto bytes =
        platform::base64UrlDecode(std::string_view(token).substr(first + 1, second - first - 1));
    if (!bytes) return std::nullopt;
    json payload = platform::readJsonOrDiscarded(*bytes);
    if (!payload.is_object()) return std::nullopt;
    return payload;
  }

  json claims(const std::string& userId, const std::string& type,
              std::optional<std::chrono::system_clock::time_point> expires) const {
    json payload{{"iss", base()},   {"sub", userId},
                 {"aud", clientId}, {"iat", epochSeconds(now())},
                 {"typ", type},     {"jti", randomToken(16)}};
    if (expires) payload["exp"] = epochSeconds(*expires);
    return payload;
  }

  std::string newRefreshToken(const std::string& userId) {
    std::string token = randomToken(43);
    refreshTokens[token] = userId;
    return token;
  }

  json tokenAnswer(const std::string& userId) {
    const json* user = findById(list("users"), userId);
    auto expires = now() + tokenLifetime;
    json id = claims(userId, "id", expires);
    if (user) {
      id["email"] = user->value("email", "");
      id["name"] = user->value("name", "");
    }
    return {{"access_token", sign(claims(userId, "access", expires))},
            {"id_token", sign(id)},
            {"refresh_token", newRefreshToken(userId)},
            {"token_type", "Bearer"},
            {"expires_in", tokenLifetime.count()},
            {"scope", kScope}};
  }

  // The user of the request's bearer token.
  std::optional<std::string> authenticate(const http::Request& request) const {
    std::string header = request.headers.get("Authorization").value_or("");
    if (!startsWith(header, "Bearer ")) return std::nullopt;
    std::optional<json> payload = verify(header.substr(7));
    if (!payload) return std::nullopt;
    std::optional<std::string> userId = stringAt(*payload, "sub");
    if (!userId || !findById(list("users"), *userId)) return std::nullopt;
    return userId;
  }

  // --- Data ------------------------------------------------------------------------------------

  std::optional<std::string> roleIn(const json& organization, const std::string& userId) const {
    auto members = organization.find("members");
    if (members == organization.end() || !members->is_object()) return std::nullopt;
    auto role = members->find(userId);
    if (role == members->end() || !role->is_string()) return std::nullopt;
    return role->get<std::string>();
  }

  const json* organizationOf(const std::string& id, const std::string& userId) const {
    const json* organization = findById(list("organizations"), id);
    if (!organization || !roleIn(*organization, userId)) return nullptr;
    return organization;
  }

  std::vector<const json*> projectsOf(const std::string& organizationId) const {
    std::vector<const json*> result;
    for (const auto& project : list("projects")) {
      if (project.value("organizationId", "") == organizationId) result.push_back(&project);
    }
    return result;
  }

  json projectJson(const json& project, const std::string& userId) const {
    json out{{"id", project.value("id", "")},
             {"name", project.value("name", "")},
             {"slug", project.value("slug", "")},
             {"description", project.value("description", "")},
             {"gitlabGroupPath", project.value("gitlabGroupPath", "")},
             {"createdAt", project.value("createdAt", "")},
             {"repositories", json::array()}};
    if (auto icon = stringAt(project, "iconUrl")) out["iconUrl"] = *icon;
    auto access = project.find("access");
    if (access != project.end() && access->is_object() && access->contains(userId)) {
      out["accessLevel"] = (*access)[userId];
    }
    for (const auto& repository : project.value("repositories", json::array())) {
      out["repositories"].push_back({{"type", repository.value("componentType", "")},
                                     {"name", repository.value("name", "")}});
    }
    return out;
  }

  // Reached through its gateway on this machine.
  json computerJson(const Computer& computer) const {
    const std::string gateway = tunnels->gatewayHost(TunnelIdentity::computer(computer.id));
    return {{"id", computer.id},
            {"deviceId", computer.deviceId},
            {"displayName", computer.displayName},
            {"orvantaAppVersion", computer.appVersion},
            {"randomHostname", computer.randomHostname},
            {"publicHostname", gateway},
            {"overviewUrl", "http://" + gateway + "/"},
            {"remoteDevEnabled", computer.remoteDevEnabled}};
  }

  const Computer* computerById(const std::string& id) const {
    for (const Computer& computer : computers) {
      if (computer.id == id) return &computer;
    }
    return nullptr;
  }

  const json* workspaceById(const std::string& id) const { return findById(list("workspaces"), id); }

  // Whether `token` is the agent token of the identity's computer or workspace.
  bool isAgentToken(const TunnelIdentity& identity, const std::string& token) const {
    if (token.empty()) return false;
    if (identity.kind == TunnelIdentity::Kind::computer) {
      const Computer* computer = computerById(identity.id);
      return computer && computer->agentToken == token;
    }
    const json* workspace = workspaceById(identity.id);
    return workspace && stringAt(*workspace, "agentToken") == token;
  }

  // A workspace's configuration: one set in-process as it is, else the seed's with the gateway's
  // address (on "localhost", which the app's gateway sync reads as synced) where it names none.
  json workspaceConfig(const std::string& id) const {
    if (auto set = workspaceConfigs.find(id); set != workspaceConfigs.end()) return set->second;
    const json* workspace = workspaceById(id);
    json configuration = json::object();
    if (auto seeded = workspace->find("config"); seeded != workspace->end() && seeded->is_object()) {
      configuration = *seeded;
    }
    const std::string gateway = tunnels->gatewayHost(TunnelIdentity::workspace(id));
    const std::string port = gateway.substr(gateway.find(':') + 1);
    if (!configuration.contains("workspaceStartUrl")) {
      configuration["workspaceStartUrl"] = "http://localhost:" + port + "/";
    }
    if (!configuration.contains("publicHostname")) {
      configuration["publicHostname"] = "localhost:" + port;
    }
    return configuration;
  }

  // --- Waits -----------------------------------------------------------------------------------

  Future<void> wait(std::optional<std::chrono::milliseconds> duration, std::string heldAt = {}) {
    uint64_t id = ++lastWait;
    // The entry takes this promise: one made for it and then replaced would be dropped unresolved.
    Promise<void> released;
    Wait& entry = waits.emplace(id, Wait(released)).first->second;
    entry.heldAt = std::move(heldAt);
    if (duration) {
      std::weak_ptr<State> weak = self;
      entry.timer = platform::Timer(*duration, [weak, id] {
        std::shared_ptr<State> state = weak.lock();
        if (!state) return;
        auto it = state->waits.find(id);
        if (it == state->waits.end()) return;
        Promise<void> promise = it->second.released;
        state->waits.erase(it);
        promise.resolve();
      });
    }
    return released.future();
  }

  void release(const std::string& path) {
    if (auto fault = faults.find(path); fault != faults.end() && fault->second.holds) {
      faults.erase(fault);
    }
    std::vector<Promise<void>> held;
    for (auto it = waits.begin(); it != waits.end();) {
      if (it->second.heldAt == path) {
        held.push_back(it->second.released);
        it = waits.erase(it);
      } else {
        ++it;
      }
    }
    for (Promise<void>& promise : held) promise.resolve();
  }

  void releaseWaits() {
    std::map<uint64_t, Wait> pending = std::move(waits);
    waits.clear();
    for (auto& [id, entry] : pending) entry.released.resolve();
  }
};

namespace {

using State = Sandbox::State;

http::Response configAnswer(State& state, const http::Request& request) {
  if (http::formValue(request.queryParameters(), "native") != "1") {
    return message(400, "Only the desktop client's configuration is served here (native=1).");
  }
  std::string authorize = state.base() + "/oidc/authorize";
  if (!state.authorizeUrlQuery.empty()) authorize += "?" + state.authorizeUrlQuery;
  return jsonAnswer(200, {{"authorizeUrl", authorize},
                          {"tokenUrl", state.base() + "/oidc/token"},
                          {"logoutUrl", state.base() + "/oidc/end-session"},
                          {"clientId", state.clientId},
                          {"scope", kScope}});
}

// RFC 8252: a loopback redirect on any port.
bool isLoopbackRedirect(const std::string& uri) {
  return startsWith(uri, "http://127.0.0.1:") || startsWith(uri, "http://localhost:");
}

http::Response authorizeAnswer(State& state, const http::Request& request) {
  http::FormFields query = request.queryParameters();
  auto field = [&](const char* name) { return http::formValue(query, name).value_or(""); };
  std::string problem;
  if (field("client_id") != state.clientId)
    problem = "unknown client_id";
  else if (field("response_type") != "code")
    problem = "response_type must be code";
  else if (field("code_challenge_method") != "S256")
    problem = "code_challenge_method must be S256";
  else if (field("code_challenge").empty())
    problem = "code_challenge is missing";
  else if (!isLoopbackRedirect(field("redirect_uri")))
    problem = "redirect_uri must be a loopback URL";
  else if (!state.list("users").is_array() || state.list("users").empty())
    problem = "no user to sign in";
  if (!problem.empty()) {
    return page(400, "Anmeldung abgelehnt", "Ungültige Anfrage: " + escapeHtml(problem));
  }
  std::string userId = state.list("users")[0].value("id", "");
  std::string code = randomToken(32);
  state.codes[code] = {field("code_challenge"), field("redirect_uri"), userId,
                       state.now() + kCodeLifetime};
  std::string redirect = field("redirect_uri");
  redirect += redirect.find('?') == std::string::npos ? "?" : "&";
  redirect += http::formEncode({{"code", code}, {"state", field("state")}});
  http::Response response = http::Response::text(302, "");
  response.headers.set("Location", redirect);
  return response;
}

http::Response tokenAnswer(State& state, const http::Request& request) {
  std::string contentType = request.headers.get("Content-Type").value_or("");
  if (!startsWith(contentType, "application/x-www-form-urlencoded")) {
    return oauthError("invalid_request", "the body must be form-encoded");
  }
  http::FormFields form = http::formDecode(request.body);
  auto field = [&](const char* name) { return http::formValue(form, name).value_or(""); };
  if (field("client_id") != state.clientId)
    return oauthError("invalid_client", "unknown client_id");
  std::string grant = field("grant_type");
  if (grant == "authorization_code") {
    auto it = state.codes.find(field("code"));
    if (it == state.codes.end()) return oauthError("invalid_grant", "unknown or used code");
    State::PendingCode pending = it->second;
    state.codes.erase(it);  // a code is good for one try
    if (state.now() > pending.expires) return oauthError("invalid_grant", "the code has expired");
    if (field("redirect_uri") != pending.redirectUri) {
      return oauthError("invalid_grant", "redirect_uri differs from the authorization request");
    }
    std::string verifier = field("code_verifier");
    if (verifier.size() < 43 || verifier.size() > 128 ||
        base64Url(platform::sha256(verifier)) != pending.challenge) {
      return oauthError("invalid_grant", "code_verifier does not match the code_challenge");
    }
    return jsonAnswer(200, state.tokenAnswer(pending.userId));
  }
  if (grant == "refresh_token") {
    auto it = state.refreshTokens.find(field("refresh_token"));
    if (it == state.refreshTokens.end())
      return oauthError("invalid_grant", "unknown or used refresh token");
    std::string userId = it->second;
    state.refreshTokens.erase(it);  // rotation: the old one is spent
    return jsonAnswer(200, state.tokenAnswer(userId));
  }
  return oauthError("unsupported_grant_type", "grant_type " + grant + " is not supported");
}

http::Response bootstrapAnswer(State& state, const http::Request& request) {
  json body = platform::readJsonOrDiscarded(request.body, platform::JsonSource::network);
  std::string token = body.is_object() ? body.value("bootstrapToken", "") : "";
  auto it = state.bootstrapTokens.find(token);
  if (token.empty() || it == state.bootstrapTokens.end()) {
    return message(401, "Bootstrap-Token ist ungültig oder wurde bereits verwendet.");
  }
  std::string userId = it->second;
  state.bootstrapTokens.erase(it);
  json claims = state.claims(userId, "access", state.now() + kWorkspaceSessionLifetime);
  claims["orvantaSession"] = true;
  return jsonAnswer(200, {{"accessToken", state.sign(claims)}, {"tokenType", "Bearer"}});
}

http::Response registerAnswer(State& state, const std::string& userId,
                              const std::string& organizationId, const http::Request& request) {
  if (!state.organizationOf(organizationId, userId))
    return message(404, "Organisation nicht gefunden.");
  json body = platform::readJsonOrDiscarded(request.body, platform::JsonSource::network);
  if (!body.is_object() || !body.contains("deviceId") || !body["deviceId"].is_string() ||
      body["deviceId"].get<std::string>().empty()) {
    return message(400, "deviceId fehlt.");
  }
  std::string deviceId = body["deviceId"];
  auto existing = std::find_if(state.computers.begin(), state.computers.end(), [&](const auto& c) {
    return c.deviceId == deviceId && c.userId == userId && c.organizationId == organizationId;
  });
  if (existing == state.computers.end()) {
    State::Computer computer;
    computer.id = "computer-" + std::to_string(state.computers.size() + 1);
    computer.organizationId = organizationId;
    computer.userId = userId;
    computer.deviceId = deviceId;
    computer.randomHostname = "dev-" + platform::hexEncode(platform::secureRandomBytes(4));
    state.computers.push_back(computer);
    existing = std::prev(state.computers.end());
  }
  existing->displayName = stringAt(body, "displayName").value_or("");
  existing->appVersion = stringAt(body, "orvantaAppVersion").value_or("");
  existing->agentToken = randomToken(40);
  return jsonAnswer(200, {{"computer", state.computerJson(*existing)},
                          {"agentToken", existing->agentToken}});
}

http::Response updateComputerAnswer(State& state, const std::string& userId,
                                    const std::string& computerId, const http::Request& request) {
  auto computer = std::find_if(state.computers.begin(), state.computers.end(), [&](const auto& c) {
    return c.id == computerId && c.userId == userId;
  });
  if (computer == state.computers.end()) return message(404, "Computer nicht gefunden.");
  json body = platform::readJsonOrDiscarded(request.body, platform::JsonSource::network);
  if (!body.is_object() || !body.contains("remoteDevEnabled") ||
      !body["remoteDevEnabled"].is_boolean()) {
    return message(400, "remoteDevEnabled muss ein Wahrheitswert sein.");
  }
  computer->remoteDevEnabled = body["remoteDevEnabled"];
  return jsonAnswer(200, {{"computer", state.computerJson(*computer)}});
}

// The clone repositories of `project`, as GET /my/local-app/projects/<id>/clone-repositories
// answers them.
json cloneRepositoriesJson(const json& project, const std::string& projectId) {
  json repositories = json::array();
  for (const auto& repository : project.value("repositories", json::array())) {
    json entry = repository;
    entry.erase("files");  // the content of the git host's repositories, not the backend's
    if (!entry.contains("gitlabPath")) entry["gitlabPath"] = repositoryPathOf(project, repository);
    repositories.push_back(entry);
  }
  return {{"projectId", projectId},
          {"organizationId", project.value("organizationId", "")},
          {"gitlabGroupPath", project.value("gitlabGroupPath", "")},
          {"repositories", repositories}};
}

// The routes that need a signed-in user.
http::Response accountAnswer(State& state, const std::string& userId, const http::Request& request,
                             const std::vector<std::string>& s) {
  const std::string& method = request.method;
  const json& seed = state.seed;
  if (segmentsAre(s, {"auth", "me"}) && method == "GET") {
    const json& user = *findById(state.list("users"), userId);
    json out{{"id", userId},
             {"username", user.value("username", "")},
             {"email", user.value("email", "")},
             {"name", user.value("name", "")}};
    if (auto avatar = stringAt(user, "avatarUrl")) out["avatarUrl"] = *avatar;
    return jsonAnswer(200, out);
  }
  if (segmentsAre(s, {"my", "organizations"}) && method == "GET") {
    json list = json::array();
    for (const auto& organization : state.list("organizations")) {
      std::optional<std::string> role = state.roleIn(organization, userId);
      if (!role) continue;
      json entry{{"id", organization.value("id", "")},
                 {"name", organization.value("name", "")},
                 {"slug", organization.value("slug", "")},
                 {"role", *role},
                 {"projectCount", state.projectsOf(organization.value("id", "")).size()}};
      if (auto logo = stringAt(organization, "logoUrl")) entry["logoUrl"] = *logo;
      if (auto description = stringAt(organization, "description"))
        entry["description"] = *description;
      list.push_back(entry);
    }
    return jsonAnswer(200, list);
  }
  if (s.size() == 4 && s[0] == "my" && s[1] == "organizations" && s[3] == "projects" &&
      method == "GET") {
    if (!state.organizationOf(s[2], userId)) return message(404, "Organisation nicht gefunden.");
    json list = json::array();
    for (const json* project : state.projectsOf(s[2]))
      list.push_back(state.projectJson(*project, userId));
    return jsonAnswer(200, list);
  }
  if (segmentsAre(s, {"my", "workspaces"}) && method == "GET") {
    json list = json::array();
    for (const auto& workspace : seed.value("workspaces", json::array())) {
      if (!state.organizationOf(workspace.value("organizationId", ""), userId)) continue;
      // The workspace's own credential and configuration are not the user's to see.
      json entry = workspace;
      entry.erase("agentToken");
      entry.erase("config");
      list.push_back(entry);
    }
    return jsonAnswer(200, list);
  }
  if (s.size() == 5 && s[0] == "my" && s[1] == "local-app" && s[2] == "projects" &&
      s[4] == "clone-repositories" && method == "GET") {
    const json* project = state.project(s[3]);
    if (!project || !state.organizationOf(project->value("organizationId", ""), userId)) {
      return message(404, "Projekt nicht gefunden.");
    }
    auto [answer, made] = state.cloneRepositoryAnswers.try_emplace(s[3]);
    if (made) answer->second = platform::dumpJson(cloneRepositoriesJson(*project, s[3]));
    return http::Response::text(200, answer->second, "application/json; charset=utf-8");
  }
  if (s.size() == 5 && s[0] == "my" && s[1] == "organizations" && s[3] == "computers" &&
      s[4] == "register" && method == "POST") {
    return registerAnswer(state, userId, s[2], request);
  }
  if (s.size() == 4 && s[0] == "my" && s[1] == "computers" && s[3] == "update-computer" &&
      method == "PATCH") {
    return updateComputerAnswer(state, userId, s[2], request);
  }
  if (segmentsAre(s, {"auth", "remote-development", "session"}) && method == "POST") {
    json body = platform::readJsonOrDiscarded(request.body, platform::JsonSource::network);
    std::optional<std::string> returnUrl =
        body.is_object() ? stringAt(body, "returnUrl") : std::nullopt;
    if (!returnUrl) return message(400, "returnUrl fehlt.");
    return jsonAnswer(200, {{"establishUrl", state.base() + "/remote-development/establish?" +
                                                 http::formEncode({{"returnUrl", *returnUrl}})}});
  }
  return message(404, "Not found");
}

bool isAccountRoute(const std::vector<std::string>& s) {
  if (s.empty()) return false;
  if (s[0] == "my") return true;
  return segmentsAre(s, {"auth", "me"}) ||
         segmentsAre(s, {"auth", "remote-development", "session"});
}

http::Response pageAnswer(const State& state, const http::Request& request) {
  const std::string& path = request.path;
  if (path == "/") {
    return page(
        200, "Orvanta Sandbox",
        "Backend und Anmeldedienst für die lokale Entwicklung unter " + escapeHtml(state.base()) +
            ". Seiten: <a href=\"/homepage/\">Homepage</a>, <a href=\"/frontend/\">Web-App</a>, "
            "<a href=\"/git/\">Git-Host</a>.");
  }
  if (startsWith(path, "/homepage"))
    return page(200, "Orvanta (Sandbox)", "Homepage: " + escapeHtml(path));
  if (startsWith(path, "/frontend"))
    return page(200, "Orvanta Web-App (Sandbox)", "Seite " + escapeHtml(path));
  if (startsWith(path, "/git")) return page(200, "Git-Host (Sandbox)", "Seite " + escapeHtml(path));
  if (path == "/oidc/end-session") {
    return page(200, "Abgemeldet", "Sie wurden bei der Orvanta Sandbox abgemeldet.");
  }
  if (path == "/remote-development/establish") {
    // On to the page it was asked for when that is behind one of the gateways.
    std::optional<std::string> returnUrl =
        http::formValue(request.queryParameters(), "returnUrl");
    if (returnUrl && state.tunnels->isGatewayAddress(*returnUrl)) {
      http::Response redirect;
      redirect.status = 302;
      redirect.headers.add("Location", *returnUrl);
      return redirect;
    }
    return page(200, "Remote-Entwicklung (Sandbox)", "Die Browser-Session wurde eingerichtet.");
  }
  return message(404, "Not found");
}

// The calls a computer or a workspace makes with its own agent token, not a user's.
std::optional<http::Response> agentAnswer(State& state, const http::Request& request,
                                          const std::vector<std::string>& s) {
  const std::string& method = request.method;
  if (s.size() == 3 && s[0] == "computer-agent" && s[2] == "heartbeat" && method == "POST") {
    if (!state.computerById(s[1])) return message(404, "Computer nicht gefunden.");
    json body = platform::readJsonOrDiscarded(request.body, platform::JsonSource::network);
    std::string token = body.is_object() ? stringAt(body, "agentToken").value_or("") : "";
    if (!state.isAgentToken(TunnelIdentity::computer(s[1]), token)) {
      return message(401, "Unauthorized");
    }
    return jsonAnswer(200, json::object());
  }
  if (s.size() != 3 || s[0] != "workspace-agent") return std::nullopt;
  if (!state.workspaceById(s[1])) return message(404, "Workspace nicht gefunden.");
  const TunnelIdentity workspace = TunnelIdentity::workspace(s[1]);
  const std::string headerToken = request.headers.get("X-Workspace-Agent-Token").value_or("");
  if (s[2] == "config" && method == "GET") {
    if (!state.isAgentToken(workspace, headerToken)) return message(401, "Unauthorized");
    return jsonAnswer(200, state.workspaceConfig(s[1]));
  }
  if (s[2] == "heartbeat" && method == "POST") {
    json body = platform::readJsonOrDiscarded(request.body, platform::JsonSource::network);
    std::string token = body.is_object() ? stringAt(body, "agentToken").value_or("") : "";
    if (!state.isAgentToken(workspace, token)) return message(401, "Unauthorized");
    return jsonAnswer(200, json::object());
  }
  if (s[2] == "code-server-status" && method == "POST") {
    if (!state.isAgentToken(workspace, headerToken)) return message(401, "Unauthorized");
    return jsonAnswer(200, json::object());
  }
  return std::nullopt;
}

http::Response route(State& state, const http::Request& request) {
  std::vector<std::string> s;
  try {
    s = segmentsOf(request.path);
  } catch (const std::invalid_argument&) {
    return message(400, "Malformed path");
  }
  const std::string& method = request.method;
  if (request.path == "/auth/oidc/config" && method == "GET") return configAnswer(state, request);
  if (request.path == "/oidc/authorize" && method == "GET") return authorizeAnswer(state, request);
  if (request.path == "/oidc/token" && method == "POST") return tokenAnswer(state, request);
  if (request.path == "/auth/workspace-bootstrap/exchange" && method == "POST") {
    return bootstrapAnswer(state, request);
  }
  // The git host's routes (one of them under /my, with its own answer to a missing bearer).
  const std::optional<std::string> userId = state.authenticate(request);
  if (std::optional<http::Response> git =
          state.gitHost.answer(request, state.base(), userId, state.now())) {
    return *git;
  }
  if (std::optional<http::Response> agent = agentAnswer(state, request, s)) return *agent;
  if (isAccountRoute(s)) {
    if (!userId) return message(401, "Unauthorized");
    return accountAnswer(state, *userId, request, s);
  }
  if (method == "GET") {
    if (std::optional<http::Response> release = state.releases.answer(request.path, state.base())) {
      return *release;
    }
    // The stand-ins of the tool installers' third parties.
    if (std::optional<http::Response> download =
            state.thirdParties.answer(request.path, state.base())) {
      return *download;
    }
    if (std::optional<http::Response> media = mediaAnswer(request.path)) return *media;
    return pageAnswer(state, request);
  }
  return message(404, "Not found");
}

http::Response controlAnswer(State& state, const http::Request& request) {
  const std::string& method = request.method;
  json body = platform::readJsonOrDiscarded(request.body.empty() ? "{}" : request.body,
                                            platform::JsonSource::network);
  if (!body.is_object()) return message(400, "The body must be a JSON object.");
  if (request.path == "/__sandbox/faults" && method == "POST") {
    std::optional<std::string> path = stringAt(body, "path");
    if (!path) return message(400, "path is missing");
    std::variant<Fault, std::string> fault = faultFromControlBody(body);
    if (const std::string* error = std::get_if<std::string>(&fault)) return message(400, *error);
    state.faults[*path] = std::get<Fault>(fault);
    return http::Response::text(204, "");
  }
  if (request.path == "/__sandbox/faults" && method == "DELETE") {
    state.faults.clear();
    return http::Response::text(204, "");
  }
  if (request.path == "/__sandbox/tunnel" && (method == "GET" || method == "POST")) {
    return state.tunnels->control(request);
  }
  if (request.path == "/__sandbox/requests" && method == "GET") {
    return jsonAnswer(200, {{"counts", state.counts}});
  }
  if (request.path == "/__sandbox/requests" && method == "DELETE") {
    state.counts.clear();
    state.recorded.clear();
    return http::Response::text(204, "");
  }
  if (request.path == "/__sandbox/config" && method == "POST") {
    if (body.contains("tokenLifetimeSeconds") && body["tokenLifetimeSeconds"].is_number_integer()) {
      state.tokenLifetime = std::chrono::seconds(body["tokenLifetimeSeconds"].get<int64_t>());
    }
    if (body.contains("gitTokenLifetimeDays")) {
      // Days a computer token lives; null: no expiry.
      const json& days = body["gitTokenLifetimeDays"];
      if (days.is_number_integer()) {
        state.gitHost.setTokenLifetime(std::chrono::hours(24 * days.get<int64_t>()));
      } else if (days.is_null()) {
        state.gitHost.setTokenLifetime(std::nullopt);
      }
    }
    if (std::optional<std::string> version = stringAt(body, "vscodeExtensionVersion")) {
      state.releases.setVscodeExtensionVersion(*version);
    }
    if (std::optional<std::string> folder = stringAt(body, "releasesDirectory")) {
      state.releases.setReleasesDirectory(*folder);
    }
    return http::Response::text(204, "");
  }
  if (request.path == "/__sandbox/manifests" && method == "POST") {
    // {"file": "vscode-plugin-version.json", "body": <JSON, or a text served as it is, or null
    // for the default payload>}
    std::optional<std::string> file = stringAt(body, "file");
    if (!file || file->empty() || file->find('/') != std::string::npos) {
      return message(400, "file is missing or not a plain file name");
    }
    auto raw = body.find("body");
    if (raw == body.end() || raw->is_null()) {
      state.releases.setRawManifest(*file, std::nullopt);
    } else {
      state.releases.setRawManifest(*file, raw->is_string() ? raw->get<std::string>() : raw->dump());
    }
    return http::Response::text(204, "");
  }
  return message(404, "Unknown control route");
}

// The answer of the route; the git host's repositories answer from a child process.
Future<http::Response> routeAnswer(std::shared_ptr<State> state, http::Request request) {
  if (request.path == "/remote-development-tunnel" && request.method == "GET") {
    co_return co_await state->tunnels->handshake(std::move(request));
  }
  if (!GitRepositoryHost::serves(request.path)) co_return route(*state, request);
  std::weak_ptr<State> weak = state;
  // A named function object: g++ 12 destroys a temporary of a co_await expression twice.
  GitRepositoryHost::TokenCheck userOfToken =
      [weak](const std::string& token) -> std::optional<std::string> {
    std::shared_ptr<State> locked = weak.lock();
    if (!locked) return std::nullopt;
    return locked->gitHost.userOfToken(token, locked->now());
  };
  co_return co_await state->repositories->answer(std::move(request), std::move(userOfToken));
}

// The fault for `path`, counting down its uses.
std::optional<Fault> takeFault(State& state, const std::string& path) {
  auto it = state.faults.find(path);
  if (it == state.faults.end()) return std::nullopt;
  Fault fault = it->second;
  if (it->second.times) {
    if (--*it->second.times <= 0) state.faults.erase(it);
  }
  return fault;
}

Future<http::Response> handle(std::shared_ptr<State> state, http::Request request) {
  if (startsWith(request.path, "/__sandbox/")) co_return controlAnswer(*state, request);
  state->counts[request.path]++;
  state->recorded[request.path].push_back(
      {request.method, request.path, request.query.value_or(""), request.headers, request.body});
  std::optional<Fault> fault = takeFault(*state, request.path);
  if (fault && fault->holds) co_await state->wait(std::nullopt, request.path);
  if (fault && (fault->hangs || fault->delay.count() > 0)) {
    co_await state->wait(fault->hangs ? std::nullopt : std::optional(fault->delay));
  }
  if (fault && fault->garbage) {
    co_return http::Response::text(200, "<html>Das ist kein JSON", "text/html; charset=utf-8");
  }
  if (fault && fault->outsized == OutsizedBody::huge) {
    http::Response response = co_await routeAnswer(state, request);
    if (response.body.size() < kHugeBodySize) {
      response.body.insert(0, kHugeBodySize - response.body.size(), ' ');
    }
    co_return response;
  }
  if (fault && fault->outsized != OutsizedBody::none) {
    co_return http::Response::text(fault->status.value_or(200), deepBody(fault->outsized),
                                   fault->contentType);
  }
  if (fault && fault->redirectTo) {
    http::Response redirect = http::Response::text(302, "");
    redirect.headers.set("Location", *fault->redirectTo);
    co_return redirect;
  }
  http::Response response;
  if (fault && fault->status) {
    response = http::Response::text(*fault->status, fault->body, fault->contentType);
  } else {
    response = co_await routeAnswer(state, request);
  }
  if (fault && fault->hasBodyFault()) {
    std::weak_ptr<State> weak = state;
    co_return withBodyFault(
        std::move(response), *fault,
        [weak](std::optional<std::chrono::milliseconds> duration) -> std::optional<Future<void>> {
          std::shared_ptr<State> locked = weak.lock();
          if (!locked) return std::nullopt;
          return locked->wait(duration);
        });
  }
  co_return response;
}

}  // namespace

Sandbox::Sandbox(SandboxOptions options) : state_(std::make_shared<State>()) {
  State& state = *state_;
  state.self = state_;
  state.seed = options.seed.is_null() ? defaultSeed() : std::move(options.seed);
  if (!state.seed.is_object())
    throw std::invalid_argument("The sandbox seed must be a JSON object");
  state.clientId = state.seed.value("clientId", "orvanta-desktop");
  state.tokenLifetime = options.tokenLifetime;
  state.clock = options.clock ? options.clock : &platform::systemClock();
  state.authorizeUrlQuery = std::move(options.authorizeUrlQuery);
  state.releases.setVscodeExtensionVersion(std::move(options.vscodeExtensionVersion));
  state.releases.setReleasesDirectory(std::move(options.releasesDirectory));
  state.repositories = std::make_unique<GitRepositoryHost>(options.gitRoot);
  state.thirdParties.fakeCodeServer = options.fakeCodeServer;
  state.repositories->setRepositories(seededRepositories(state.list("projects")));
  std::weak_ptr<State> tokenOwner = state_;
  state.tunnels = std::make_unique<TunnelHost>(
      [tokenOwner](const TunnelIdentity& identity, const std::string& token) {
        std::shared_ptr<State> locked = tokenOwner.lock();
        return locked && locked->isAgentToken(identity, token);
      });
  for (const auto& entry : state.seed.value("bootstrapTokens", json::array())) {
    if (auto token = stringAt(entry, "token"))
      state.bootstrapTokens[*token] = entry.value("userId", "");
  }
  std::weak_ptr<State> weak = state_;
  // Bodies of the backend's calls and of git's fetch negotiation.
  http::RouteOptions bodies;
  bodies.bodyLimit = 64 * 1024 * 1024;
  state.server.route(
      "/",
      [weak](http::Request request) -> Future<http::Response> {
        std::shared_ptr<State> locked = weak.lock();
        if (!locked) return Future<http::Response>::ready(http::Response::text(503, ""));
        return handle(std::move(locked), std::move(request));
      },
      bodies);
}

Sandbox::~Sandbox() { stop(); }

uint16_t Sandbox::start(uint16_t port) {
  return state_->server.listen(http::BindAddress::loopback, port);
}

void Sandbox::stop() {
  state_->server.stop();
  state_->tunnels->stop();
  state_->releaseWaits();
  state_->repositories->stop();
}

bool Sandbox::isRunning() const { return state_->server.isListening(); }

std::string Sandbox::baseUrl() const { return state_->base(); }

std::string Sandbox::clientId() const { return state_->clientId; }

void Sandbox::setFault(std::string path, Fault fault) {
  state_->faults[std::move(path)] = std::move(fault);
}

void Sandbox::clearFaults() { state_->faults.clear(); }

int Sandbox::heldRequests(std::string_view path) const {
  return static_cast<int>(
      std::count_if(state_->waits.begin(), state_->waits.end(),
                    [path](const auto& wait) { return wait.second.heldAt == path; }));
}

void Sandbox::release(const std::string& path) { state_->release(path); }

int Sandbox::requestCount(std::string_view path) const {
  auto it = state_->counts.find(std::string(path));
  return it == state_->counts.end() ? 0 : it->second;
}

std::map<std::string, int> Sandbox::requestCounts() const { return state_->counts; }

void Sandbox::resetCounts() {
  state_->counts.clear();
  state_->recorded.clear();
}

std::vector<RecordedRequest> Sandbox::requests(std::string_view path) const {
  auto it = state_->recorded.find(std::string(path));
  return it == state_->recorded.end() ? std::vector<RecordedRequest>() : it->second;
}

void Sandbox::setTokenLifetime(std::chrono::seconds lifetime) { state_->tokenLifetime = lifetime; }

void Sandbox::setAuthorizeUrlQuery(std::string query) {
  state_->authorizeUrlQuery = std::move(query);
}

std::string Sandbox::issueAccessToken(
    const std::string& userId, std::optional<std::chrono::system_clock::time_point> expiresAt,
    bool orvantaSession) {
  json claims = state_->claims(userId, "access", expiresAt);
  if (orvantaSession) claims["orvantaSession"] = true;
  return state_->sign(claims);
}

std::string Sandbox::issueRefreshToken(const std::string& userId) {
  return state_->newRefreshToken(userId);
}

ReleaseHost& Sandbox::releaseHost() { return state_->releases; }

GitHost& Sandbox::gitHost() { return state_->gitHost; }

Future<http::Response> Sandbox::tunnelRequest(TunnelIdentity identity, std::string method,
                                              std::string path, http::Headers headers,
                                              std::string body) {
  return state_->tunnels->request(std::move(identity), std::move(method), std::move(path),
                                  std::move(headers), std::move(body));
}

Future<std::shared_ptr<TunnelStream>> Sandbox::tunnelWebSocket(TunnelIdentity identity,
                                                               std::string path,
                                                               http::Headers headers) {
  return state_->tunnels->webSocket(std::move(identity), std::move(path), std::move(headers));
}

std::vector<nlohmann::ordered_json> Sandbox::tunnelMessages(const TunnelIdentity& identity) const {
  return state_->tunnels->messages(identity);
}

TunnelHost& Sandbox::tunnelHost() { return *state_->tunnels; }

std::string Sandbox::gatewayUrl(const TunnelIdentity& identity) {
  return "http://" + state_->tunnels->gatewayHost(identity) + "/";
}

std::string Sandbox::workspaceAgentToken(const std::string& workspaceId) const {
  const json* workspace = state_->workspaceById(workspaceId);
  return workspace ? stringAt(*workspace, "agentToken").value_or("") : "";
}

std::string Sandbox::computerAgentToken(const std::string& computerId) const {
  const State::Computer* computer = state_->computerById(computerId);
  return computer ? computer->agentToken : "";
}

void Sandbox::setWorkspaceConfig(const std::string& workspaceId, json configuration) {
  state_->workspaceConfigs[workspaceId] = std::move(configuration);
}

std::filesystem::path Sandbox::gitRoot() const { return state_->repositories->root(); }

std::string Sandbox::gitRepositoryUrl(const std::string& path) const {
  return state_->base() + "/git/" + path + ".git";
}

void Sandbox::addBootstrapToken(const std::string& token, const std::string& userId) {
  state_->bootstrapTokens[token] = userId;
}

void Sandbox::addProject(json project) { addProjects({std::move(project)}); }

void Sandbox::addProjects(std::vector<json> projects) {
  json& list = state_->seed["projects"];
  if (!list.is_array()) list = json::array();
  for (json& project : projects) list.push_back(std::move(project));
  state_->projectsChanged();
  // Their repositories are served like the seed's.
  state_->repositories->setRepositories(seededRepositories(state_->list("projects")));
}

std::vector<json> generatedProjects(const std::string& organizationId, const std::string& group,
                                    int count, const std::string& userId,
                                    const json& repositories) {
  std::vector<json> projects;
  projects.reserve(static_cast<size_t>(std::max(count, 0)));
  for (int i = 1; i <= count; ++i) {
    char number[16];
    std::snprintf(number, sizeof number, "%04d", i);
    const std::string slug = std::string("projekt-") + number;
    projects.push_back({{"id", std::string("proj-gen-") + number},
                        {"organizationId", organizationId},
                        {"name", std::string("Projekt ") + number},
                        {"slug", slug},
                        {"description", std::string("Erzeugtes Projekt Nummer ") + number},
                        {"gitlabGroupPath", group + "/" + slug},
                        {"createdAt", "2025-01-01T08:00:00Z"},
                        {"iconUrl", std::string("/media/projects/generated/") + number + ".png"},
                        {"access", {{userId, "developer"}}},
                        {"repositories", repositories}});
  }
  return projects;
}

void Sandbox::addGeneratedProjects(const std::string& organizationId, const std::string& group,
                                   int count, const std::string& userId, const json& repositories) {
  addProjects(generatedProjects(organizationId, group, count, userId, repositories));
}

bool Sandbox::updateProject(const std::string& projectId, const json& fields) {
  json& projects = state_->seed["projects"];
  if (!projects.is_array()) return false;
  for (json& project : projects) {
    if (project.value("id", "") == projectId) {
      project.merge_patch(fields);
      state_->projectsChanged();
      return true;
    }
  }
  return false;
}

}  // namespace orvanta::sandbox
