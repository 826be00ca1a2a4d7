#pragma once

// The settings file of a user who is signed in against the in-process sandbox and has used the
// app before: the session's tokens, a tool-status cache of this build's version and last-opened
// times spread over every recency group. For the benchmarks that start the real bundle.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/util/local_time.h"
#include "tools/sandbox/sandbox.h"

namespace bench {

// Where the app keeps its settings under `dataHome` (its XDG_DATA_HOME, or HOME/.local/share).
inline std::filesystem::path settingsFileUnder(const std::filesystem::path& dataHome) {
  return dataHome / "de.quendel.orvanta_app/shared_preferences.json";
}

// The settings of "user-ada" against `sandbox`, for the bundle in `bundleDir` (whose version the
// tool-status cache names, so the app takes it as valid). `generatedProjects` last-opened times
// are written for the generated projects "proj-gen-0001" on (every fifth left without one), today,
// 3, 20 and 90 days ago.
inline nlohmann::json signedInSettings(orvanta::sandbox::Sandbox& sandbox,
                                       const std::filesystem::path& bundleDir,
                                       int generatedProjects) {
  std::ifstream versionFile(bundleDir / "data/version.json");
  std::stringstream versionText;
  versionText << versionFile.rdbuf();
  const nlohmann::json version = nlohmann::json::parse(versionText.str());
  const nlohmann::json cache = {
      {"appVersion", version.value("version", "")},
      {"platform", "linux"},
      {"savedAt", "2026-01-01T00:00:00.000"},
      {"tools",
       {{{"name", "Git"}, {"executable", "git"}, {"installed", true}},
        {{"name", "VS Code"}, {"executable", "code"}, {"installed", true}}}}};
  nlohmann::json settings = {
      {"orvanta_access_token",
       sandbox.issueAccessToken("user-ada", std::chrono::system_clock::now() + std::chrono::hours(2))},
      {"orvanta_refresh_token", sandbox.issueRefreshToken("user-ada")},
      {"orvanta_session_type", "oidc"},
      {"orvanta_tool_status_cache", cache.dump()}};
  const int daysAgo[] = {0, 3, 20, 90};
  for (int i = 1; i <= generatedProjects; ++i) {
    if (i % 5 == 4) continue;
    char id[24];
    std::snprintf(id, sizeof id, "proj-gen-%04d", i);
    settings[std::string("orvanta_project_last_opened_") + id] = platform::formatLocalIsoDateTime(
        std::chrono::system_clock::now() - std::chrono::hours(24 * daysAgo[i % 5]));
  }
  return settings;
}

}  // namespace bench
