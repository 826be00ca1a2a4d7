#pragma once

#include "app/models/workspace_models.h"

namespace orvanta {

// The git host's endpoints from the build value GIT_API_BASE_URL: apiBaseUrl is the value (one
// trailing "/" removed), webOrigin the same without a final "/api/v4". Throws StateError when the
// value is not configured.
GitlabPublicConfig gitlabPublicConfigFromEnv();

}  // namespace orvanta
