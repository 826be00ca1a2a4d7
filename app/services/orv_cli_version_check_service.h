#pragma once

// Compares the installed orv command-line tool with its published release. This form knows no
// release manifest yet and never reports an update; the orv inspector asks it for every installed
// orv.

#include <optional>
#include <string>

#include "platform/async/future.h"

namespace orvanta {

// A published orv newer than the installed one.
struct OrvCliVersionCheckResult {
  std::string localVersion;   // the version the caller gave
  std::string remoteVersion;  // the published version label

  bool operator==(const OrvCliVersionCheckResult&) const = default;
};

class OrvCliVersionCheckService {
 public:
  OrvCliVersionCheckService() = default;
  virtual ~OrvCliVersionCheckService() = default;
  OrvCliVersionCheckService(const OrvCliVersionCheckService&) = delete;
  OrvCliVersionCheckService& operator=(const OrvCliVersionCheckService&) = delete;

  // The update for `localVersion`, or none (also for an absent or empty version). Never fails.
  virtual platform::Future<std::optional<OrvCliVersionCheckResult>> checkForUpdate(
      std::optional<std::string> localVersion);
};

}  // namespace orvanta
