#pragma once

// DeveloperComputerService: this computer as a developer computer of an organization, for the
// cloud access mode of local mode. It keeps a stable device id, registers the computer through
// the account session (the backend answers with the computer's id, its agent token and the host
// name and overview URL it is reached under), keeps that registration (the agent token in the
// secret store), switches the computer's remote-development flag on the backend (registering
// again once when the backend no longer knows the computer), and sends its heartbeat while remote
// development is on. It also words the backend's errors of these calls for the panel.
//
// Everything runs on the main loop; the registry keeps the service for the life of the process.

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "app/models/developer_computer_models.h"
#include "app/services/token_storage.h"
#include "platform/async/future.h"
#include "platform/async/periodic_task.h"
#include "platform/async/timer.h"
#include "platform/http/client/client.h"
#include "platform/store/secret_store.h"
#include "platform/store/settings_store.h"

namespace orvanta {

class AuthSessionService;
class BackendRequestException;

// What the service is built on besides its stores. The defaults are the real ones. Declares a
// constructor: it is no aggregate (platform/async/async.h).
struct DeveloperComputerOptions {
  DeveloperComputerOptions() = default;

  // The periodic heartbeat's timer; the system clock when null. Must outlive the service.
  platform::Clock* clock = nullptr;
  // The account session; the registry's when empty.
  std::function<AuthSessionService&()> session;
  // This computer's host name (the registration's display name); the system's when empty.
  std::function<std::string()> hostName;
  // The limit of one heartbeat request.
  std::chrono::milliseconds heartbeatTimeout{10'000};
  platform::http::Client http;
};

class DeveloperComputerService {
 public:
  // Settings keys (the agent token's is its secret store key too).
  static constexpr char kDeviceIdKey[] = "developer_computer_stable_device_id";
  static constexpr char kIdKey[] = "developer_computer_id";
  static constexpr char kAgentTokenKey[] = "developer_computer_agent_token";
  static constexpr char kRandomHostnameKey[] = "developer_computer_random_hostname";
  static constexpr char kPublicHostnameKey[] = "developer_computer_public_hostname";
  static constexpr char kOverviewUrlKey[] = "developer_computer_overview_url";

  static constexpr char kNoOrganizationText[] = "Keine Organisation ausgewählt.";
  static constexpr char kStaleRegistrationText[] =
      "Die lokale Computer-Registrierung ist veraltet. Bitte Remote-Entwicklung erneut einrichten.";

  // `secrets` may be null (the agent token then goes to the settings file). Both stores must
  // outlive the service.
  DeveloperComputerService(platform::store::SettingsStore& settings,
                           platform::store::SecretStore* secrets,
                           DeveloperComputerOptions options = {});
  DeveloperComputerService(const DeveloperComputerService&) = delete;
  DeveloperComputerService& operator=(const DeveloperComputerService&) = delete;

  // The stored device id (trimmed); the first call makes and stores one: a random (version 4)
  // UUID followed by "-local-client".
  std::string deviceId();

  // Registers this computer in the organization (the given id, else the session's selected one)
  // and stores the registration. Fails with StateError "Keine Organisation ausgewählt." before any
  // request when there is no organization, with the session's BackendRequestException when the
  // backend refuses, and with "Unexpected backend response." when the answer names no id or no
  // agent token (nothing is stored then).
  platform::Future<DeveloperComputerRegistration> ensureRegistered(std::string displayName,
                                                                   std::string organizationId);
  // The stored registration; none unless both its id and its agent token are stored.
  platform::Future<std::optional<DeveloperComputerRegistration>> loadRegistration();
  // The same, with the settings file read again first: what another app window of this user
  // stored since (a registration renewed there) is taken in.
  platform::Future<std::optional<DeveloperComputerRegistration>> reloadRegistration();

  // Tells the backend the flag (registering again once when the backend no longer knows the
  // computer), starts or stops the periodic heartbeat, then sends one heartbeat and waits for it.
  // A failed update reaches the caller; then neither the timer nor the heartbeat changes.
  platform::Future<void> markRemoteDevEnabled(bool enabled, std::string organizationId,
                                              DeveloperComputerRegistration registration);
  // One heartbeat; a failure is logged, never raised.
  platform::Future<void> reportHeartbeat(DeveloperComputerRegistration registration, bool enabled);
  // A heartbeat every 30 s (the first 30 s from now), replacing any earlier timer; a tick is
  // skipped while the last heartbeat still runs.
  void startPeriodicHeartbeat(DeveloperComputerRegistration registration);
  void stopPeriodicHeartbeat();

  // The text the panel shows for a failure of these calls: the fixed text of a stale
  // registration when the backend does not know the computer, else the error's own text.
  static std::string formatRemoteDevBackendError(std::exception_ptr error);

 private:
  static std::string createStableDeviceId();
  static bool isComputerNotFound(const BackendRequestException& error);
  std::string resolveOrganizationId(const std::string& organizationId) const;
  AuthSessionService& session() const;
  std::string hostName() const;

  platform::store::SettingsStore& settings_;
  TokenStorage tokens_;
  DeveloperComputerOptions options_;
  platform::PeriodicTask heartbeat_;
};

}  // namespace orvanta
