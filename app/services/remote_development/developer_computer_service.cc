/*
 * Registers the computer with the backend, stores the answer, and reports the computer as alive
 * while remote development is on. A caller gets a registration from ensureRegistered or
 * loadRegistration and hands it to markRemoteDevEnabled, which sets the flag and then drives the
 * heartbeat. Registrations travel by value: the lasting copy sits in the settings and the token
 * storage, and the running timer holds one of its own. Because the coroutines can suspend between
 * steps, the order of their checks, writes and heartbeat changes decides what a failure leaves
 * behind.
 */
#include "app/services/remote_development/developer_computer_service.h"

#include <glib.h>

#include <utility>

#include "app/core/app_version_info.h"
#include "app/core/di.h"
#include "app/core/logger.h"
#include "app/core/state_error.h"
#include "app/models/json_fields.h"
#include "app/services/auth_session_service.h"
#include "platform/http/encoding.h"
#include "platform/json/bounded_json.h"
#include "platform/util/secure_random.h"
#include "platform/util/sha256.h"

namespace orvanta {

namespace http = platform::http;
using json_fields::trimmed;
using platform::Future;

namespace {

constexpr std::chrono::seconds kHeartbeatInterval{30};

// "https://<public host name>/" for a registration without an overview URL of its own.
std::string overviewUrlOr(std::string overviewUrl, const std::string& publicHostname) {
  // With neither a URL nor a host name the result stays empty, so callers must still expect a
  // registration without an address.
  if (overviewUrl.empty() && !publicHostname.empty()) return "https://" + publicHostname + "/";
  return overviewUrl;
}

}  // namespace

DeveloperComputerService::DeveloperComputerService(platform::store::SettingsStore& settings,
                                                   platform::store::SecretStore* secrets,
                                                   DeveloperComputerOptions options)
    : settings_(settings),
      tokens_(settings, secrets,
              "[DeveloperComputer] No secret store reachable; the computer's agent token is kept "
              "in the settings file."),
      options_(std::move(options)) {}

AuthSessionService& DeveloperComputerService::session() const {
  // Looked up at each call and not in the constructor, so the service can be built before a
  // session is available.
  return options_.session ? options_.session() : di.get<AuthSessionService>();
}

std::string DeveloperComputerService::hostName() const {
  return options_.hostName ? options_.hostName() : std::string(g_get_host_name());
}

// --- Device id -------------------------------------------------------------------------------

std::string DeveloperComputerService::createStableDeviceId() {
  // Sixteen random bytes give 32 hex digits. Byte 6 becomes digits 12 and 13, the start of the
  // third group, and its upper half is set to the version: 0xAB turns into 0x4B. Byte 8 starts the
  // fourth group and gets the variant bits 10 on top: 0xFF turns into 0xBF.
  std::string bytes = platform::secureRandomBytes(16);
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);
  const std::string hex = platform::hexEncode(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12) + "-local-client";
}

std::string DeveloperComputerService::deviceId() {
  // A stored value of blanks only counts as missing and is replaced by a new id.
  std::string stored = trimmed(settings_.getString(kDeviceIdKey).value_or(""));
  if (!stored.empty()) return stored;
  std::string created = createStableDeviceId();
  settings_.setString(kDeviceIdKey, created);
  return created;
}

// --- Registration ----------------------------------------------------------------------------

std::string DeveloperComputerService::resolveOrganizationId(
    const std::string& organizationId) const {
  // A blank id counts as none given. The result is empty when the session has no selection either;
  // ensureRegistered turns that into an error, while markRemoteDevEnabled only gives up
  // registering again.
  std::string given = trimmed(organizationId);
  if (!given.empty()) return given;
  return trimmed(session().selectedOrganizationId().value_or(""));
}

Future<DeveloperComputerRegistration> DeveloperComputerService::ensureRegistered(
    std::string displayName, std::string organizationId) {
  // The organization: the one given, else the session's; none is an error.
  const std::string organization = resolveOrganizationId(organizationId);
  // Checked before deviceId() is called, so an attempt without an organization does not create and
  // store a device id.
  if (organization.empty()) throw StateError(kNoOrganizationText);
  // The computer's name (this computer's host name when none is given) and its device id.
  std::string name = trimmed(displayName);
  if (name.empty()) name = hostName();
  std::string device = deviceId();
  // The registration at the backend.
  DeveloperComputerRegistration registration = co_await session().registerDeveloperComputer(
      std::move(device), std::move(name), organization, AppVersionInfo::versionLabel());
  // An answer without the computer's id or its token would replace a good registration with one
  // that opens no tunnel.
  if (trimmed(registration.computerId).empty() || trimmed(registration.agentToken).empty()) {
    throw BackendRequestException("Unexpected backend response.");
  }
  // Kept: the id and the other addresses in the settings, the token in the secret store.
  settings_.setString(kIdKey, registration.computerId);
  co_await tokens_.write(kAgentTokenKey, registration.agentToken);
  settings_.setString(kRandomHostnameKey, registration.randomHostname);
  settings_.setString(kPublicHostnameKey, registration.publicHostname);
  // Stored as received, even when empty; loadRegistration derives a missing overview URL from the
  // public host name when it reads the values back.
  settings_.setString(kOverviewUrlKey, registration.overviewUrl);
  co_return registration;
}

Future<std::optional<DeveloperComputerRegistration>> DeveloperComputerService::loadRegistration() {
  // A token an earlier version kept in the settings file moves into the secret store.
  std::vector<std::string> keys{kAgentTokenKey};
  // The move is awaited before the read below, so the two never work on the token at the same
  // time.
  co_await tokens_.moveToSecretStore(std::move(keys));
  std::optional<std::string> token = co_await tokens_.read(kAgentTokenKey);
  const std::string id = trimmed(settings_.getString(kIdKey).value_or(""));
  const std::string agentToken = trimmed(token.value_or(""));
  // Half a registration is of no use to the heartbeat, which needs the id for its path and the
  // token for its body.
  if (id.empty() || agentToken.empty()) co_return std::nullopt;
  DeveloperComputerRegistration registration;
  registration.computerId = id;
  registration.agentToken = agentToken;
  registration.randomHostname = settings_.getString(kRandomHostnameKey).value_or("");
  registration.publicHostname = settings_.getString(kPublicHostnameKey).value_or("");
  registration.overviewUrl =
      overviewUrlOr(settings_.getString(kOverviewUrlKey).value_or(""), registration.publicHostname);
  co_return registration;
}

Future<std::optional<DeveloperComputerRegistration>>
DeveloperComputerService::reloadRegistration() {
  // The reload comes first because loadRegistration takes the id and the addresses from the
  // settings object.
  settings_.reload();
  return loadRegistration();
}

// --- Remote development on the backend -------------------------------------------------------

Future<void> DeveloperComputerService::markRemoteDevEnabled(
    bool enabled, std::string organizationId, DeveloperComputerRegistration registration) {
  // The organization, for a registration anew.
  const std::string organization = resolveOrganizationId(organizationId);
  // The flag at the backend.
  std::exception_ptr failure;
  // C++ allows no co_await inside a catch handler, so the failure is carried out of the block as
  // an exception_ptr and dealt with below, where registering again can be awaited.
  try {
    co_await session().updateDeveloperComputer(registration.computerId, enabled);
  } catch (...) {
    failure = std::current_exception();
  }
  // Registered again once, when the backend no longer knows the computer.
  if (failure) {
    bool notFound = false;
    try {
      std::rethrow_exception(failure);
    } catch (const BackendRequestException& error) {
      notFound = isComputerNotFound(error);
    } catch (...) {
    }
    // Without an organization the caller gets the backend's original error, not the
    // missing-organization error ensureRegistered would raise.
    if (!notFound || organization.empty()) std::rethrow_exception(failure);
    // The answer replaces the caller's registration, so the second update and the heartbeat below
    // use the new id and token. The display name sent is the host name, whatever name was
    // registered before. A failure of either call here goes to the caller without another try.
    registration = co_await ensureRegistered(hostName(), organization);
    co_await session().updateDeveloperComputer(registration.computerId, enabled);
  }
  // The heartbeat beats while remote development is on,
  if (enabled) {
    // An earlier timer holds its own copy of an older registration, so it is replaced even if it
    // is already running.
    startPeriodicHeartbeat(registration);
  } else {
    stopPeriodicHeartbeat();
  }
  // and says the new state at once.
  co_await reportHeartbeat(registration, enabled);
}

Future<void> DeveloperComputerService::reportHeartbeat(DeveloperComputerRegistration registration,
                                                       bool enabled) {
  // The try also covers building the request, so an exception from session() or dumpJson is logged
  // too. The flag update in markRemoteDevEnabled therefore still counts as done when its closing
  // heartbeat does not get through.
  try {
    // The id is encoded as a single path segment, so a slash inside it cannot change the rest of
    // the path.
    std::string url = session().backendUrl() + "/computer-agent/" +
                      http::encodePathSegment(registration.computerId) + "/heartbeat";
    nlohmann::ordered_json body;
    body["agentToken"] = registration.agentToken;
    body["version"] = AppVersionInfo::versionLabel();
    body["remoteDevEnabled"] = enabled;
    body["operatingSystem"] = "linux";
    http::Body payload = http::Body::raw(platform::dumpJson(body), "application/json");
    http::Headers headers;
    http::RequestOptions requestOptions;
    // With the default limit a request is given up after 10 s, well before the next tick at 30 s.
    // A limit above the interval could cost ticks.
    requestOptions.timeout = options_.heartbeatTimeout;
    co_await options_.http.post(std::move(url), std::move(payload), std::move(headers),
                                std::move(requestOptions));
  } catch (...) {
    QnLogger::error("[DeveloperComputer] heartbeat failed", std::current_exception());
  }
}

void DeveloperComputerService::startPeriodicHeartbeat(DeveloperComputerRegistration registration) {
  stopPeriodicHeartbeat();
  // The lambda copies the registration, so a newer one takes effect only through another call of
  // this method. It also holds `this`; heartbeat_ is the last member declared and is therefore
  // destroyed before the options and stores that a tick uses.
  heartbeat_ = platform::PeriodicTask(
      kHeartbeatInterval, [this, registration] { return reportHeartbeat(registration, true); },
      options_.clock ? *options_.clock : platform::systemClock());
}

void DeveloperComputerService::stopPeriodicHeartbeat() { heartbeat_.cancel(); }

// --- Errors ----------------------------------------------------------------------------------

bool DeveloperComputerService::isComputerNotFound(const BackendRequestException& error) {
  // Either sign is enough: status 404, or the German phrase for "computer not found" anywhere in
  // the message, whatever the status. The phrase is matched with exact case, so it has to stay in
  // step with the backend's wording.
  return error.statusCode() == 404 ||
         error.message().find("Computer nicht gefunden") != std::string::npos;
}

std::string DeveloperComputerService::formatRemoteDevBackendError(std::exception_ptr error) {
  try {
    // Rethrown only to learn the error's type; the pointer must not be null.
    std::rethrow_exception(error);
  } catch (const BackendRequestException& failure) {
    return isComputerNotFound(failure) ? kStaleRegistrationText : failure.message();
  } catch (...) {
    return errorMessage(error);
  }
}

}  // namespace orvanta
