#include "app/utils/gitlab_public_config_env.h"

#include "app/utils/require_env.h"

namespace orvanta {

// Derives both endpoints from one build value: a value ending in "/api/v4" loses those seven
// characters for webOrigin, and without that ending both fields are equal.
GitlabPublicConfig gitlabPublicConfigFromEnv() {
  constexpr std::string_view kApiSuffix = "/api/v4";
  std::string apiBaseUrl = requireEnvUrl("GIT_API_BASE_URL");
  std::string webOrigin = apiBaseUrl;
  if (webOrigin.ends_with(kApiSuffix)) webOrigin.resize(webOrigin.size() - kApiSuffix.size());
  return GitlabPublicConfig{std::move(webOrigin), std::move(apiBaseUrl)};
}

}  // namespace orvanta
