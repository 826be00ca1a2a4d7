#pragma once

// AppVersionInfo: the version and build number of the installed app, read once at start-up from
// the file the build writes into the bundle (data/version.json: {"version": …, "buildNumber": …}).

#include <filesystem>
#include <string>

namespace orvanta {

class AppVersionInfo {
 public:
  static constexpr char kFileName[] = "version.json";
  static constexpr char kUnknownVersion[] = "0.0.0";
  static constexpr char kUnknownBuildNumber[] = "0";

  AppVersionInfo() = delete;

  // On the first call reads `dataDirectory`/version.json and keeps the values for the process;
  // later calls do nothing. A blank version becomes "0.0.0", a blank build number "0"; a file that
  // is missing or unreadable counts as blank (and is logged).
  static void initialize(const std::filesystem::path& dataDirectory = bundleDataDirectory());

  // "0.0.0" and "0" until initialize() has run.
  static const std::string& version();
  static const std::string& buildNumber();
  // The version alone when the build number is "0", else "<version>-<build number>".
  static std::string versionLabel();

  // The bundle's data folder: "data" beside the running program.
  static std::filesystem::path bundleDataDirectory();

  // Forgets the values, so the next initialize() reads again. Tests only.
  static void resetForTests();
};

}  // namespace orvanta
