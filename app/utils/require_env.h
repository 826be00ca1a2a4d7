#pragma once

// Values fixed when the app is built (CMake cache variables, see cmake/BuildValues.cmake). Nothing
// is cached: every call reads and checks again. A value that is empty, blank or "not-configured"
// counts as missing.

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta {

// The value of `key` trimmed. Throws StateError "Required env <key> is not configured." when it
// is missing; a key that is not a build value always is.
std::string requireEnvString(std::string_view key);

// requireEnvString(key) without one trailing "/" (only one).
std::string requireEnvUrl(std::string_view key);

// REMOTE_DEVELOPMENT_GATEWAY_LOCAL_PORT as a whole number. Throws StateError "Required env
// REMOTE_DEVELOPMENT_GATEWAY_LOCAL_PORT must be an integer." when it is not one, or the "is not
// configured." error when it is missing.
int requireEnvInt();

// ORVANTA_VSCODE_VSIX_URL trimmed, or nullopt when it is missing. Never throws.
std::optional<std::string> optionalEnvString();

// For tests: while an instance lives, the build values are read from `values` instead (a key that
// `values` does not name reads as empty).
class ScopedBuildValuesForTesting {
 public:
  explicit ScopedBuildValuesForTesting(
      std::initializer_list<std::pair<const std::string, std::string>> values);
  ~ScopedBuildValuesForTesting();
  ScopedBuildValuesForTesting(const ScopedBuildValuesForTesting&) = delete;
  ScopedBuildValuesForTesting& operator=(const ScopedBuildValuesForTesting&) = delete;

 private:
  std::map<std::string, std::string, std::less<>> values_;
  const std::map<std::string, std::string, std::less<>>* previous_;
};

}  // namespace orvanta
