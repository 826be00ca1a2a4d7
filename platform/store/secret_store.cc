/*
 * Serves secrets from a map: each operation checks the availability flag before it touches the map
 * and returns a future that is already settled, so a failed operation leaves the values as they
 * were.
 */
#include "platform/store/secret_store.h"

#include <utility>

namespace platform::store {
namespace {

std::exception_ptr unavailable() {
  return std::make_exception_ptr(SecretStoreUnavailable("the secret store is not available"));
}

}  // namespace

Future<std::optional<std::string>> InMemorySecretStore::read(std::string key) {
  if (!available_) return Future<std::optional<std::string>>::failed(unavailable());
  auto it = values_.find(key);
  // A key stored with an empty value yields an optional that holds "", not nullopt.
  return Future<std::optional<std::string>>::ready(
      it == values_.end() ? std::nullopt : std::optional<std::string>(it->second));
}

Future<void> InMemorySecretStore::write(std::string key, std::string value) {
  if (!available_) return Future<void>::failed(unavailable());
  values_[std::move(key)] = std::move(value);
  return Future<void>::ready();
}

Future<void> InMemorySecretStore::remove(std::string key) {
  if (!available_) return Future<void>::failed(unavailable());
  values_.erase(key);
  return Future<void>::ready();
}

}  // namespace platform::store
