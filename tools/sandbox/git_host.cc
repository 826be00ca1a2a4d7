/*
 * Answers the token and configuration routes of a fake git host, with its state held in memory.
 * newToken puts each token into `tokens_`, whether ensureNativeApp or issueGitToken asked for it,
 * and liveToken is the one lookup behind the API routes and userOfToken, so a single expiry test
 * decides for both. ensureNativeApp also keeps `byHost_`, from which it tells a first request from
 * a repeated one. Time comes in as `now` and no clock is read here, so the caller decides when a
 * token expires.
 */
#include "tools/sandbox/git_host.h"

#include <glib.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "platform/json/bounded_json.h"
#include "platform/util/secure_random.h"

namespace orvanta::sandbox {
namespace {

namespace http = platform::http;
using json = nlohmann::json;

http::Response messageAnswer(int status, const std::string& text) {
  return http::Response::json(status, json{{"message", text}});
}

// The UTC day of `time`, "YYYY-MM-DD".
std::string dayOf(std::chrono::system_clock::time_point time) {
  GDateTime* date = g_date_time_new_from_unix_utc(
      std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count());
  // GLib hands over both `date` and `text`; the text is copied into `day` before the two are
  // released.
  gchar* text = g_date_time_format(date, "%Y-%m-%d");
  std::string day(text);
  g_free(text);
  g_date_time_unref(date);
  return day;
}

}  // namespace

std::string GitHost::newToken(const std::string& userId, const std::string& name,
                              std::optional<std::string> expiresAt) {
  std::string token = "glpat-" + platform::secureRandomUrlSafeString(20);
  tokens_[token] = Token{userId, name, std::move(expiresAt)};
  return token;
}

// Leaves `byHost_` and `lifetime_` alone: ensure-native-app never rotates a token made here, and
// its expiry is just what the caller passes.
std::string GitHost::issueGitToken(const std::string& userId, std::optional<std::string> expiresAt) {
  return newToken(userId, "orvanta-test", std::move(expiresAt));
}

const GitHost::Token* GitHost::liveToken(const http::Request& request,
                                         std::chrono::system_clock::time_point now) const {
  std::optional<std::string> header = request.headers.get("PRIVATE-TOKEN");
  return header ? liveToken(*header, now) : nullptr;
}

// Days compare correctly as text because "YYYY-MM-DD" is zero-padded with the year first. With
// `expiresAt` "2025-03-10" the token lives while dayOf(now) is "2025-03-09" and is dead once it is
// "2025-03-10". The pointer leads into `tokens_` and holds until that entry is erased, as a
// rotation does.
const GitHost::Token* GitHost::liveToken(const std::string& token,
                                         std::chrono::system_clock::time_point now) const {
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return nullptr;
  // GitLab's tokens expire at the end of their expiry day's eve: the day itself is dead.
  if (it->second.expiresAt && *it->second.expiresAt <= dayOf(now)) return nullptr;
  return &it->second;
}

std::optional<std::string> GitHost::userOfToken(const std::string& token,
                                               std::chrono::system_clock::time_point now) const {
  const Token* live = liveToken(token, now);
  return live ? std::optional(live->userId) : std::nullopt;
}

http::Response GitHost::ensureNativeApp(const http::Request& request,
                                        const std::optional<std::string>& userId,
                                        std::chrono::system_clock::time_point now) {
  if (!userId) return messageAnswer(401, "Unauthorized");
  json body = platform::readJsonOrDiscarded(request.body, platform::JsonSource::network);
  // is_object() has to come first, since a body that is no object, a discarded one included, must
  // end in 400 before any key is looked up.
  if (!body.is_object() || !body.contains("hostname") || !body["hostname"].is_string() ||
      body["hostname"].get<std::string>().empty() || !body.contains("hasLocalToken") ||
      !body["hasLocalToken"].is_boolean()) {
    return messageAnswer(400, "hostname and hasLocalToken are required");
  }
  const std::string hostname = body["hostname"].get<std::string>();
  const bool hasLocalToken = body["hasLocalToken"].get<bool>();
  const std::string name = "orvanta-native-app-" + hostname;
  std::optional<std::string> expiresAt;
  // With 720 hours and a `now` on 2025-01-01 this gives "2025-01-31", so 2025-01-30 is the last
  // day the token works.
  if (lifetime_) expiresAt = dayOf(now + *lifetime_);

  auto key = std::make_pair(*userId, hostname);
  auto existing = byHost_.find(key);
  // A first request gets a token even when it claims a local one, because hasLocalToken is read
  // only once an entry exists.
  if (existing == byHost_.end()) {
    byHost_[key] = newToken(*userId, name, expiresAt);
    return http::Response::json(
        200, json{{"patName", name}, {"action", "created"}, {"patExists", false}, {"token", byHost_[key]}});
  }
  if (hasLocalToken) {
    return http::Response::json(200,
                                json{{"patName", name}, {"action", "unchanged"}, {"patExists", true}});
  }
  // The old token must go before the next line overwrites `existing->second`, the only record here
  // of which token the host had; otherwise it would stay live in `tokens_`.
  tokens_.erase(existing->second);
  existing->second = newToken(*userId, name, expiresAt);
  return http::Response::json(
      200, json{{"patName", name}, {"action", "rotated"}, {"patExists", true}, {"token", existing->second}});
}

// Path and method must both match exactly; a known path with another method also yields none, not
// a 405.
std::optional<http::Response> GitHost::answer(const http::Request& request, const std::string& base,
                                              const std::optional<std::string>& userId,
                                              std::chrono::system_clock::time_point now) {
  const std::string& path = request.path;
  const std::string& method = request.method;
  if (path == "/auth/gitlab/config" && method == "GET") {
    return http::Response::json(
        200, json{{"webOrigin", base + "/git"}, {"apiBaseUrl", base + "/git/api/v4"}});
  }
  if (path == "/my/gitlab-tokens/ensure-native-app" && method == "POST") {
    return ensureNativeApp(request, userId, now);
  }
  if (path == "/git/api/v4/personal_access_tokens/self" && method == "GET") {
    const Token* token = liveToken(request, now);
    if (!token) return messageAnswer(401, "401 Unauthorized");
    // "active" can be a constant because liveToken has already turned away expired tokens.
    return http::Response::json(200, json{{"name", token->name},
                                          {"active", true},
                                          {"expires_at", token->expiresAt ? json(*token->expiresAt)
                                                                          : json(nullptr)}});
  }
  if (path == "/git/api/v4/user" && method == "GET") {
    const Token* token = liveToken(request, now);
    if (!token) return messageAnswer(401, "401 Unauthorized");
    return http::Response::json(200, json{{"id", 1}, {"username", token->userId}});
  }
  return std::nullopt;
}

}  // namespace orvanta::sandbox
