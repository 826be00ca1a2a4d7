#include "tests/app/services/auth_session_fixture.h"

#include "tests/support/temp_dir.h"

namespace orvanta::testing_support {

Future<void> browse(Browser* browser, std::string url) {
  http::RequestOptions options;
  options.followRedirects = false;
  options.timeout = std::chrono::seconds(10);
  try {
    if (browser->mode == BrowserMode::strayFirst) {
      std::string redirect = http::formValue(queryOf(url), "redirect_uri").value_or("");
      std::string origin = redirect.substr(0, redirect.find('/', std::string("http://").size()));
      co_await browser->client.get(origin + "/favicon.ico", {}, options);
    }
    browser->authorizeAnswer = co_await browser->client.get(url, {}, options);
    std::optional<std::string> location = browser->authorizeAnswer->headers.get("Location");
    if (!location) co_return;
    std::string target = *location;
    if (browser->mode == BrowserMode::tamperState) {
      http::FormFields query = queryOf(target);
      for (auto& [name, value] : query) {
        if (name == "state") value += "x";
      }
      target = target.substr(0, target.find('?')) + "?" + http::formEncode(query);
    }
    browser->callbackAnswer = co_await browser->client.get(target, {}, options);
  } catch (const std::exception& error) {
    browser->error = error.what();
  }
}

AuthSessionFixture::AuthSessionFixture()
    : sandbox(sandboxOptions(&clock)),
      settings(std::make_unique<platform::store::SettingsStore>(dir / "settings.json")) {
  sandbox.start();
  // The process's first request loads the network modules; tests with short time-outs should
  // not pay for that.
  run(http::Client().get(sandbox.baseUrl() + "/"));
  sandbox.resetCounts();
  // Each case starts as its own process would: warnings said once are said again.
  QnLogger::forgetWarnedTopicsForTests();
  logSubscription = QnLogger::records().listen([this](const LogRecord& record) {
    logs.push_back(record.message);
    records.push_back(record);
  });
}

AuthSessionFixture::~AuthSessionFixture() {
  finishBrowser();
  notificationSubscription.cancel();
  service.reset();
}

sandbox::SandboxOptions AuthSessionFixture::sandboxOptions(platform::Clock* clock) {
  sandbox::SandboxOptions options;
  options.clock = clock;
  return options;
}

UrlOpener AuthSessionFixture::opener() {
  return [this](std::string url) {
    browser.opened.push_back(url);
    if (browser.mode == BrowserMode::refuse) return Future<bool>::ready(false);
    if (browser.mode != BrowserMode::ignore) browser.done = browse(&browser, url);
    return Future<bool>::ready(true);
  };
}

AuthSessionService& AuthSessionFixture::makeServiceWithSecrets(
    platform::store::SecretStore* secretStore, AuthSessionOptions options) {
  notificationSubscription.cancel();
  service.reset();
  if (!options.compiledBackendUrl) options.compiledBackendUrl = sandbox.baseUrl();
  if (!options.clock) options.clock = &clock;
  service =
      std::make_unique<AuthSessionService>(*settings, secretStore, opener(), std::move(options));
  notifications = 0;
  notificationSubscription = service->addListener([this] { ++notifications; });
  return *service;
}

AuthSessionService& AuthSessionFixture::makeService(AuthSessionOptions options) {
  return makeServiceWithSecrets(&secrets, std::move(options));
}

bool AuthSessionFixture::signIn() {
  bool signedIn = run(service->startSignIn());
  finishBrowser();
  return signedIn;
}

void AuthSessionFixture::finishBrowser() {
  Future<void> done = browser.done;
  run(done);
}

std::string AuthSessionFixture::settingsFileText() const {
  platform::runUntilComplete(settings->flush());
  return testsupport::readFile(settings->file());
}

std::optional<std::string> AuthSessionFixture::secret(const std::string& key) {
  return run(secrets.read(key));
}

void AuthSessionFixture::storeSession(const std::string& accessToken,
                                      std::optional<std::string> refreshToken,
                                      std::optional<std::string> sessionType) {
  run(secrets.write(AuthSessionService::kAccessTokenKey, accessToken));
  if (refreshToken) run(secrets.write(AuthSessionService::kRefreshTokenKey, *refreshToken));
  if (sessionType) settings->setString(AuthSessionService::kSessionTypeKey, *sessionType);
}

}  // namespace orvanta::testing_support
