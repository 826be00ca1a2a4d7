/*
 * Keeps secrets under the same key in one of two stores, with opposite orders for reading and
 * writing: a read asks the settings file first, a write tries the secret store first. That works
 * because a successful write clears the settings copy, which would otherwise hide the new value.
 * Only SecretStoreUnavailable leads to the fallback; other exceptions reach whoever awaits the
 * call.
 */
#include "app/services/token_storage.h"

#include <utility>

#include "app/core/logger.h"

namespace orvanta {

using platform::Future;
using platform::store::SecretStoreUnavailable;

TokenStorage::TokenStorage(platform::store::SettingsStore& settings,
                           platform::store::SecretStore* secrets, std::string fallbackWarning)
    : settings_(settings), secrets_(secrets), fallbackWarning_(std::move(fallbackWarning)) {}

void TokenStorage::noteSecretStoreUnavailable() {
  if (fallbackLogged_) return;
  fallbackLogged_ = true;
  // Said as a warning once per process, whichever storage falls back first.
  QnLogger::warningOnce("secret-store-fallback", fallbackWarning_);
}

Future<std::optional<std::string>> TokenStorage::read(std::string key, bool useSecretStore) {
  // A settings copy is returned even when `useSecretStore` is false, as that flag only governs the
  // lookup after it.
  if (std::optional<std::string> value = settings_.getString(key)) co_return value;
  if (!secrets_ || !useSecretStore) co_return std::nullopt;
  std::optional<std::string> value;
  try {
    value = co_await secrets_->read(key);
  } catch (const SecretStoreUnavailable&) {
    noteSecretStoreUnavailable();
  }
  co_return value;
}

Future<bool> TokenStorage::writeToSecretStore(std::string key, std::string value) {
  if (!secrets_) {
    noteSecretStoreUnavailable();
    co_return false;
  }
  try {
    co_await secrets_->write(key, value);
    co_return true;
  } catch (const SecretStoreUnavailable&) {
    noteSecretStoreUnavailable();
  }
  co_return false;
}

void TokenStorage::keepInSettings(const std::string& key, const std::string& value) {
  settings_.setString(key, value);
}

void TokenStorage::removeSettingsCopy(const std::string& key) {
  if (settings_.containsKey(key)) settings_.remove(key);
}

Future<void> TokenStorage::write(std::string key, std::string value) {
  const bool stored = co_await writeToSecretStore(key, value);
  if (stored) {
    // The copy goes only after the store took the value, so a refused write still has a place to
    // land.
    removeSettingsCopy(key);
  } else {
    keepInSettings(key, value);
  }
  // A settings file that cannot be written fails the write.
  co_await settings_.flush();
}

Future<void> TokenStorage::moveToSecretStore(std::vector<std::string> keys) {
  if (!secrets_) co_return;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::string key = keys[i];
    std::optional<std::string> value = settings_.getString(key);
    if (!value) continue;
    std::string moved = *value;
    const bool stored = co_await writeToSecretStore(key, moved);
    // The keys not yet moved stay in the settings file, where read() still finds them.
    if (!stored) co_return;
    settings_.remove(key);
    co_await settings_.flush();
  }
}

Future<bool> TokenStorage::removeFromSecretStore(std::vector<std::string> keys) {
  // Without a secret store there is nothing to remove, which counts as success.
  if (!secrets_) co_return true;
  bool removedAll = true;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::string key = keys[i];
    try {
      co_await secrets_->remove(key);
    } catch (const SecretStoreUnavailable&) {
      noteSecretStoreUnavailable();
      // The loop goes on, so one refused key does not keep the others from being tried.
      removedAll = false;
    }
  }
  co_return removedAll;
}

}  // namespace orvanta
