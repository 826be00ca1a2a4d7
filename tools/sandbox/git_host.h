#pragma once

// The sandbox's git host: the git host's public configuration and the personal access tokens that
// the backend prepares for a computer, with the part of the GitLab API that checks them.
//
//   GET  /auth/gitlab/config                       {"webOrigin": <base>/git,
//                                                   "apiBaseUrl": <base>/git/api/v4} (no bearer)
//   POST /my/gitlab-tokens/ensure-native-app       (bearer) {"hostname": text, "hasLocalToken":
//        bool}; one token per user and host name: "created" with the token, then "rotated" with a
//        new one (the old one dies) when hasLocalToken is false, "unchanged" without one when true
//   GET  /git/api/v4/personal_access_tokens/self   {"name", "active", "expires_at": "YYYY-MM-DD"
//                                                   or null} for a live token in PRIVATE-TOKEN
//   GET  /git/api/v4/user                          {"id", "username"} for a live token
// A token that is unknown, replaced or past its expiry day gets 401.

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "platform/http/response.h"
#include "platform/http/server/server.h"

namespace orvanta::sandbox {

class GitHost {
 public:
  // How long a token that ensure-native-app hands out lives (its expiry day is that far from the
  // day it is issued); none: no expiry.
  void setTokenLifetime(std::optional<std::chrono::hours> lifetime) { lifetime_ = lifetime; }

  // A live token of `userId`, for tests that start with one; `expiresAt` "YYYY-MM-DD" or none.
  std::string issueGitToken(const std::string& userId, std::optional<std::string> expiresAt);

  // The user of `token` while it lives (the git host's repositories take it as a password).
  std::optional<std::string> userOfToken(const std::string& token,
                                         std::chrono::system_clock::time_point now) const;

  // The answer to `request` when it is one of the routes above, else none. `userId` is the user
  // of the request's bearer token, when it has a valid one; `base` the sandbox's own address.
  std::optional<platform::http::Response> answer(const platform::http::Request& request,
                                                 const std::string& base,
                                                 const std::optional<std::string>& userId,
                                                 std::chrono::system_clock::time_point now);

 private:
  struct Token {
    std::string userId;
    std::string name;
    std::optional<std::string> expiresAt;
  };

  platform::http::Response ensureNativeApp(const platform::http::Request& request,
                                           const std::optional<std::string>& userId,
                                           std::chrono::system_clock::time_point now);
  // The live token of the request's PRIVATE-TOKEN header.
  const Token* liveToken(const platform::http::Request& request,
                         std::chrono::system_clock::time_point now) const;
  const Token* liveToken(const std::string& token, std::chrono::system_clock::time_point now) const;
  std::string newToken(const std::string& userId, const std::string& name,
                       std::optional<std::string> expiresAt);

  std::optional<std::chrono::hours> lifetime_ = std::chrono::hours(24 * 30);
  std::map<std::string, Token> tokens_;                             // live token → its data
  std::map<std::pair<std::string, std::string>, std::string> byHost_;  // (user, host) → token
};

}  // namespace orvanta::sandbox
