#pragma once

// SecretStore: a per-user store of secrets (tokens) by key, and its in-memory implementation.
//
// Every operation is asynchronous. Results:
// - read(key) yields the value, or nullopt when the store holds no value under `key`;
// - write(key, value) stores `value` under `key`, replacing an earlier value;
// - remove(key) deletes the value under `key`; removing a key that is not there succeeds.
// When the store itself cannot be reached (no Secret Service on the session bus, no session bus, a
// service that does not answer in time, a locked keyring that stays locked) the future fails with
// SecretStoreUnavailable. "Not found" is never an error, and "unavailable" is never reported as
// "not found": a caller that falls back to another store does so only on SecretStoreUnavailable.
// Values are byte strings; they are never logged and never part of an error message.

#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/async/future.h"

namespace platform::store {

class SecretStoreUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  virtual Future<std::optional<std::string>> read(std::string key) = 0;
  virtual Future<void> write(std::string key, std::string value) = 0;
  virtual Future<void> remove(std::string key) = 0;
};

// Keeps the secrets in memory for the life of the object; every operation completes at once. For
// tests (also of callers' fallbacks: setAvailable(false) makes every operation fail with
// SecretStoreUnavailable until it is set back) and for runs that must not touch the keyring.
class InMemorySecretStore final : public SecretStore {
 public:
  Future<std::optional<std::string>> read(std::string key) override;
  Future<void> write(std::string key, std::string value) override;
  Future<void> remove(std::string key) override;

  void setAvailable(bool available) { available_ = available; }

 private:
  std::map<std::string, std::string> values_;
  bool available_ = true;
};

}  // namespace platform::store
