#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/store/secret_store.h"

namespace platform::store {

// The desktop keyring through libsecret (the Secret Service D-Bus API on the session bus).
//
// Items are kept in the default collection under the schema named `applicationId`, with one
// string attribute "key" (so other applications' items with the same key are never seen), and
// the label "<applicationId>: <key>". Values are stored as bytes ("text/plain").
//
// Every call has a time-out (`timeout`): a Secret Service that is missing, does not answer or
// waits on a prompt that nobody answers ends the call with SecretStoreUnavailable by then; the
// call to libsecret is cancelled. Any failure reported by libsecret counts as unavailable; only an
// answer without a matching item is "not found". Runs on the default main context.
class LibsecretSecretStore final : public SecretStore {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{5000};

  explicit LibsecretSecretStore(std::string applicationId,
                                std::chrono::milliseconds timeout = kDefaultTimeout);
  ~LibsecretSecretStore() override;
  LibsecretSecretStore(const LibsecretSecretStore&) = delete;
  LibsecretSecretStore& operator=(const LibsecretSecretStore&) = delete;

  Future<std::optional<std::string>> read(std::string key) override;
  Future<void> write(std::string key, std::string value) override;
  Future<void> remove(std::string key) override;

 private:
  std::string applicationId_;
  std::chrono::milliseconds timeout_;
  void* schema_;  // the SecretSchema (libsecret's header is kept out of this one)
};

}  // namespace platform::store
