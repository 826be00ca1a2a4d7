#pragma once

// An orv update check that answers without a release manifest: every installed version has the
// given published version as its update (none when no version is given).

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/services/orv_cli_version_check_service.h"

namespace testsupport {

class FixedOrvCliVersionCheck : public orvanta::OrvCliVersionCheckService {
 public:
  explicit FixedOrvCliVersionCheck(std::optional<std::string> remoteVersion)
      : remoteVersion_(std::move(remoteVersion)) {}

  platform::Future<std::optional<orvanta::OrvCliVersionCheckResult>> checkForUpdate(
      std::optional<std::string> localVersion) override {
    asked.push_back(localVersion);
    std::optional<orvanta::OrvCliVersionCheckResult> result;
    if (remoteVersion_ && localVersion && !localVersion->empty()) {
      result = orvanta::OrvCliVersionCheckResult{*localVersion, *remoteVersion_};
    }
    return platform::Future<std::optional<orvanta::OrvCliVersionCheckResult>>::ready(
        std::move(result));
  }

  // The versions asked about, in order.
  std::vector<std::optional<std::string>> asked;

 private:
  std::optional<std::string> remoteVersion_;
};

}  // namespace testsupport
