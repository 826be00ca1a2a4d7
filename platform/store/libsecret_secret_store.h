#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/store/secret_store.h"

namespace platform::store {

// The desktop keyring through libsecret (the Secret Service D-Bus API on the session bus).
//
// Items are kept in the service's default collection under the schema named `applicationId`,
// with one string attribute "key" (so other applications' items with the same key are never
// seen), and the label "<applicationId>: <key>". Values are stored as bytes ("text/plain").
//
// The first call finds the default collection; every later call shares that outcome for the life
// of the store (the app keeps one store for the whole process), so the person is asked at most
// once:
// - no Secret Service, a service that does not answer within `timeout`, or a service without a
//   default collection: unavailable. The store never creates a collection (that would ask the
//   person to choose a password for a new keyring);
// - a locked default collection: one unlock prompt. The store waits while it is open, up to
//   `promptTimeout` (then it stops waiting and leaves the prompt to the person). Unlocked:
//   available; dismissed or not answered in time: unavailable.
// Once unavailable, every call fails at once with SecretStoreUnavailable, without asking the
// service again. Each operation has its own `timeout`; one that gets no answer in time makes the
// store unavailable in the same way (a service that hangs costs that wait once). Other failures
// of the service (an error, or a matching item that is locked, which the store never unlocks)
// fail that call only. Only an answer without a matching item is "not found". Runs on the default
// main context.
class LibsecretSecretStore final : public SecretStore {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{5000};
  static constexpr std::chrono::milliseconds kDefaultPromptTimeout{120000};

  explicit LibsecretSecretStore(std::string applicationId,
                                std::chrono::milliseconds timeout = kDefaultTimeout,
                                std::chrono::milliseconds promptTimeout = kDefaultPromptTimeout);
  ~LibsecretSecretStore() override;
  LibsecretSecretStore(const LibsecretSecretStore&) = delete;
  LibsecretSecretStore& operator=(const LibsecretSecretStore&) = delete;

  Future<std::optional<std::string>> read(std::string key) override;
  Future<void> write(std::string key, std::string value) override;
  Future<void> remove(std::string key) override;

  // The connection to the service: its outcome and what calls in flight need (shared with them,
  // so a store dropped with calls in flight is safe).
  struct Connection;

 private:
  std::shared_ptr<Connection> connection_;
};

}  // namespace platform::store
