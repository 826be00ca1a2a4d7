#include "app/services/orv_cli_version_check_service.h"

namespace orvanta {

platform::Future<std::optional<OrvCliVersionCheckResult>> OrvCliVersionCheckService::checkForUpdate(
    std::optional<std::string> localVersion) {
  (void)localVersion;
  return platform::Future<std::optional<OrvCliVersionCheckResult>>::ready(std::nullopt);
}

}  // namespace orvanta
