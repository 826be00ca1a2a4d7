#pragma once

// A fixture for AuthSessionService against the sandbox on loopback, with a browser stand-in that
// the service's URL opener drives: it GETs the authorization URL without following redirects and
// then requests the Location it got, which is the service's own loopback listener.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/logger.h"
#include "app/services/auth_session_service.h"
#include "platform/async/run_loop.h"
#include "platform/async/test_clock.h"
#include "platform/http/client/client.h"
#include "platform/http/encoding.h"
#include "platform/store/secret_store.h"
#include "platform/store/settings_store.h"
#include "tests/support/temp_dir.h"
#include "tools/sandbox/sandbox.h"

namespace orvanta {

// Reaches the private parts of the service that the tests look at directly.
class AuthSessionServiceTestPeer {
 public:
  static nlohmann::json decodeResponse(const platform::http::Response& response) {
    return AuthSessionService::decodeResponse(response);
  }
  static nlohmann::json decodeObjectResponse(const platform::http::Response& response) {
    return AuthSessionService::decodeObjectResponse(response);
  }
  static bool shouldRefreshJwt(std::string_view token, std::chrono::system_clock::time_point now) {
    return AuthSessionService::shouldRefreshJwt(token, now);
  }
  static std::optional<std::chrono::system_clock::time_point> jwtExp(std::string_view token) {
    return AuthSessionService::jwtExp(token);
  }
  static bool jwtHasOrvantaSession(std::string_view token) {
    return AuthSessionService::jwtHasOrvantaSession(token);
  }
  static std::string generateRandomString(std::size_t length) {
    return AuthSessionService::generateRandomString(length);
  }
  static std::string codeChallenge(std::string_view verifier) {
    return AuthSessionService::codeChallenge(verifier);
  }
  static platform::Future<void> storeTokens(AuthSessionService& service, nlohmann::json answer,
                                            std::optional<std::string> type = std::nullopt) {
    return service.storeTokens(std::move(answer), std::move(type));
  }
  static const std::optional<std::string>& refreshToken(const AuthSessionService& service) {
    return service.refreshToken_;
  }
};

namespace testing_support {

namespace http = platform::http;
using platform::Future;

enum class BrowserMode {
  follow,       // authorization page, then its redirect
  tamperState,  // as follow, with another state in the redirect
  strayFirst,   // a request on another path of the listener first
  ignore,       // reports the URL opened but never loads it
  refuse,       // reports that it could not open the URL
};

struct Browser {
  BrowserMode mode = BrowserMode::follow;
  std::vector<std::string> opened;
  std::optional<http::Response> authorizeAnswer;
  std::optional<http::Response> callbackAnswer;
  std::optional<std::string> error;
  Future<void> done = Future<void>::ready();
  http::Client client;
};

// The query parameters of `url`, in order.
inline http::FormFields queryOf(const std::string& url) {
  size_t mark = url.find('?');
  return mark == std::string::npos ? http::FormFields() : http::formDecode(url.substr(mark + 1));
}

Future<void> browse(Browser* browser, std::string url);

class AuthSessionFixture : public ::testing::Test {
 protected:
  AuthSessionFixture();
  ~AuthSessionFixture() override;

  static sandbox::SandboxOptions sandboxOptions(platform::Clock* clock);

  // A new service on the fixture's stores (the old one, if any, is dropped first).
  AuthSessionService& makeService(AuthSessionOptions options = {});
  AuthSessionService& makeServiceWithSecrets(platform::store::SecretStore* secrets,
                                             AuthSessionOptions options = {});
  UrlOpener opener();

  template <class T>
  T run(Future<T> future) {
    return platform::runUntilComplete(std::move(future));
  }

  // Signs in through the browser stand-in; the browser has finished when it returns.
  bool signIn();
  void finishBrowser();

  // The settings file's text.
  std::string settingsFileText() const;
  std::optional<std::string> secret(const std::string& key);

  // A stored session as an earlier run would have left it.
  void storeSession(const std::string& accessToken, std::optional<std::string> refreshToken,
                    std::optional<std::string> sessionType = std::nullopt);

  int tokenRequests() const { return sandbox.requestCount("/oidc/token"); }
  // The warnings since the start whose message contains `text`.
  int warnings(const std::string& text) const {
    int count = 0;
    for (const LogRecord& record : records) {
      count += record.level == QnLogger::kWarning && record.message.find(text) != std::string::npos;
    }
    return count;
  }

  platform::TestClock clock;
  testsupport::TempDir dir;
  sandbox::Sandbox sandbox;
  std::unique_ptr<platform::store::SettingsStore> settings;
  platform::store::InMemorySecretStore secrets;
  Browser browser;
  std::vector<std::string> logs;
  // Every record since the start, with its level.
  std::vector<LogRecord> records;
  platform::Subscription logSubscription;
  std::unique_ptr<AuthSessionService> service;
  int notifications = 0;
  platform::Subscription notificationSubscription;
};

}  // namespace testing_support
}  // namespace orvanta
