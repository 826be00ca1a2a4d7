#pragma once

// TokenStorage: where the app keeps its secrets (session tokens, the computer's agent token): the
// user's secret store, else, where none is reachable, the per-user settings file (mode 0600). The
// fallback is logged once per storage, the secret never. A value under its key in the settings
// file is the newest: it is only there when the secret store could not take it (or an earlier
// version of the app wrote it), and every write the secret store takes removes it; moving copies
// over takes such values into the secret store.
//
// Built on the registered secret store, which keeps its verdict (reachable or not) for the
// process, so the person is asked to unlock the keyring at most once whoever asks.

#include <optional>
#include <string>
#include <vector>

#include "platform/async/future.h"
#include "platform/store/secret_store.h"
#include "platform/store/settings_store.h"

namespace orvanta {

class TokenStorage {
 public:
  // `secrets` may be null: no secret store, everything goes to the settings file. `fallbackWarning`
  // is the log line of the fallback ("[Area] No secret store reachable; … kept in the settings
  // file."). Both stores must outlive the storage.
  TokenStorage(platform::store::SettingsStore& settings, platform::store::SecretStore* secrets,
               std::string fallbackWarning);

  platform::store::SettingsStore& settings() const { return settings_; }
  bool hasSecretStore() const { return secrets_ != nullptr; }

  // The value under `key`: the settings file's copy, else (when `useSecretStore`) the secret
  // store's; none when neither holds one or the secret store is unreachable.
  platform::Future<std::optional<std::string>> read(std::string key, bool useSecretStore = true);
  // Stores `value` in the secret store and removes a settings copy; where the secret store is
  // unreachable, in the settings file.
  platform::Future<void> write(std::string key, std::string value);
  // The secret store's part of a write: true when it took the value; false (logged) when it is
  // unreachable. The settings file is not touched.
  platform::Future<bool> writeToSecretStore(std::string key, std::string value);
  // The settings file's part: the fallback copy (logged), or its removal.
  void keepInSettings(const std::string& key, const std::string& value);
  void removeSettingsCopy(const std::string& key);
  // Moves the settings copies of `keys` into the secret store, each removed from the settings
  // file once the store took it; stops at the first the store does not take.
  platform::Future<void> moveToSecretStore(std::vector<std::string> keys);
  // Removes `keys` from the secret store; false when it did not take every removal.
  platform::Future<bool> removeFromSecretStore(std::vector<std::string> keys);

  // Logs the fallback, the first time only.
  void noteSecretStoreUnavailable();

 private:
  platform::store::SettingsStore& settings_;
  platform::store::SecretStore* secrets_;
  std::string fallbackWarning_;
  bool fallbackLogged_ = false;
};

}  // namespace orvanta
