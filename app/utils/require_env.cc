/*
 * Looks up build values by key and turns them into trimmed strings, URLs or a number. Each public
 * reader goes through readCompileTimeEnv and then isMissing, so they agree on what counts as
 * missing. A process-wide pointer can swap the compiled values for a test's map, and it is
 * consulted on every read.
 */
#include "app/utils/require_env.h"

#include <charconv>

#include "app/core/state_error.h"
#include "app/models/json_fields.h"
#include "build_values.h"

namespace orvanta {
namespace {

constexpr std::string_view kNotConfigured = "not-configured";
constexpr std::string_view kPortKey = "REMOTE_DEVELOPMENT_GATEWAY_LOCAL_PORT";
constexpr std::string_view kVsixUrlKey = "ORVANTA_VSCODE_VSIX_URL";

// Not owned: points into the newest living ScopedBuildValuesForTesting, or is null when the
// compiled values apply.
const std::map<std::string, std::string, std::less<>>* gTestValues = nullptr;

std::string_view compiledValue(std::string_view key) {
  // A test map replaces the compiled values completely; a key it lacks does not fall back to them.
  if (gTestValues != nullptr) {
    auto it = gTestValues->find(key);
    return it == gTestValues->end() ? std::string_view() : std::string_view(it->second);
  }
  if (key == "HOMEPAGE_BASE_URL") return build_values::kHomepageBaseUrl;
  if (key == "FRONTEND_URL") return build_values::kFrontendUrl;
  if (key == "GIT_API_BASE_URL") return build_values::kGitApiBaseUrl;
  if (key == "REMOTE_DEVELOPMENT_GATEWAY_BASE_DOMAIN") {
    return build_values::kRemoteDevelopmentGatewayBaseDomain;
  }
  if (key == kPortKey) return build_values::kRemoteDevelopmentGatewayLocalPort;
  if (key == "REMOTE_DEVELOPMENT_GATEWAY_LOCAL_HOST") {
    return build_values::kRemoteDevelopmentGatewayLocalHost;
  }
  if (key == kVsixUrlKey) return build_values::kOrvantaVscodeVsixUrl;
  return {};
}

// The compiled value of `key`: "" for a blank value and for any other key, else the value as it
// stands (untrimmed).
std::string readCompileTimeEnv(std::string_view key) {
  std::string value(compiledValue(key));
  if (json_fields::trimmed(value).empty()) return {};
  return value;
}

// Expects trimmed input and compares the marker exactly, including case.
bool isMissing(const std::string& trimmed) { return trimmed.empty() || trimmed == kNotConfigured; }

}  // namespace

std::string requireEnvString(std::string_view key) {
  std::string value = json_fields::trimmed(readCompileTimeEnv(key));
  if (isMissing(value)) {
    throw StateError("Required env " + std::string(key) + " is not configured.");
  }
  return value;
}

std::string requireEnvUrl(std::string_view key) {
  std::string value = requireEnvString(key);
  if (value.ends_with('/')) value.pop_back();
  return value;
}

int requireEnvInt() {
  std::string value = requireEnvString(kPortKey);
  // A whole decimal number with an optional sign.
  std::string_view digits = value;
  // from_chars accepts a leading minus but no plus, so one plus is taken off by hand.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int number = 0;
  auto [stop, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // The stop check rejects trailing text such as "80a". The last test looks at the untouched
  // value, because "+-5" has become "-5" by now and would parse.
  if (digits.empty() || error != std::errc() || stop != digits.data() + digits.size() ||
      (value.starts_with('+') && digits.starts_with('-'))) {
    throw StateError("Required env " + std::string(kPortKey) + " must be an integer.");
  }
  return number;
}

std::optional<std::string> optionalEnvString() {
  std::string value = json_fields::trimmed(readCompileTimeEnv(kVsixUrlKey));
  if (isMissing(value)) return std::nullopt;
  return value;
}

// previous_ keeps the map that was active before, so instances can nest. They must be destroyed in
// reverse order of creation, or the pointer is left on the wrong map.
ScopedBuildValuesForTesting::ScopedBuildValuesForTesting(
    std::initializer_list<std::pair<const std::string, std::string>> values)
    : values_(values), previous_(gTestValues) {
  gTestValues = &values_;
}

ScopedBuildValuesForTesting::~ScopedBuildValuesForTesting() { gTestValues = previous_; }

}  // namespace orvanta
