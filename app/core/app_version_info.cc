#include "app/core/app_version_info.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "app/core/logger.h"
#include "app/models/json_fields.h"
#include "platform/json/bounded_json.h"

namespace orvanta {
namespace {

struct Values {
  bool initialized = false;
  std::string version = AppVersionInfo::kUnknownVersion;
  std::string buildNumber = AppVersionInfo::kUnknownBuildNumber;
};

Values& values() {
  static auto* stored = new Values();
  return *stored;
}

// The text under `key`, trimmed; "" when it is absent or no text. A number counts as its text,
// since a build number may be written without quotes.
std::string field(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return {};
  if (it->is_string()) return json_fields::trimmed(it->get<std::string>());
  if (it->is_number_integer()) return std::to_string(it->get<long long>());
  return {};
}

}  // namespace

void AppVersionInfo::initialize(const std::filesystem::path& dataDirectory) {
  Values& stored = values();
  if (stored.initialized) return;
  stored.initialized = true;

  const std::filesystem::path file = dataDirectory / kFileName;
  std::ifstream in(file, std::ios::binary);
  nlohmann::json info;
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    info = platform::readJsonOrDiscarded(text.str());
  }
  if (!info.is_object()) {
    QnLogger::error("[AppVersionInfo] No version information in " + file.string());
    info = nlohmann::json::object();
  }
  std::string version = field(info, "version");
  std::string buildNumber = field(info, "buildNumber");
  stored.version = version.empty() ? kUnknownVersion : version;
  stored.buildNumber = buildNumber.empty() ? kUnknownBuildNumber : buildNumber;
}

const std::string& AppVersionInfo::version() { return values().version; }

const std::string& AppVersionInfo::buildNumber() { return values().buildNumber; }

std::string AppVersionInfo::versionLabel() {
  const Values& stored = values();
  if (stored.buildNumber == kUnknownBuildNumber) return stored.version;
  return stored.version + "-" + stored.buildNumber;
}

std::filesystem::path AppVersionInfo::bundleDataDirectory() {
  std::error_code error;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "data";
  return program.parent_path() / "data";
}

void AppVersionInfo::resetForTests() { values() = Values(); }

}  // namespace orvanta
