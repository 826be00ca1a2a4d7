#include "app/core/app_secret_names.h"

namespace orvanta {

const platform::crash::SecretNames& appSecretNames() {
  static const platform::crash::SecretNames names = {
      "X-Computer-Agent-Token", "X-Workspace-Agent-Token", "agentToken", "bootstrapToken"};
  return names;
}

}  // namespace orvanta
