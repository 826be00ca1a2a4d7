#pragma once

// The check result of one developer tool, as the tool engine produces it and the tool-status cache
// stores it.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta {

// Group of a tool; stored by value name.
enum class DeveloperToolCategory {
  system,
  remoteDevelopment,
  asdfPlugin,
  versionManager,
  mobile,
  aiApp,
  aiTerminal,
  ide,
};

std::string_view developerToolCategoryName(DeveloperToolCategory category);
// The category of that value name; any other text gives system.
DeveloperToolCategory developerToolCategoryFromName(std::string_view name);

// Extra facts of a status, text to text, in the order they were set.
using DeveloperToolMetadata = nlohmann::ordered_map<std::string, std::string>;

// Keys of DeveloperToolStatus::metadata.
namespace developer_tool_metadata {
inline constexpr const char* kOrvUpdate = "orv_update";
inline constexpr const char* kOrvLocalVersion = "orv_local_version";
inline constexpr const char* kOrvRemoteVersion = "orv_remote_version";
inline constexpr const char* kExtensionUpdate = "extension_update";
inline constexpr const char* kExtensionLocalVersion = "extension_local_version";
inline constexpr const char* kExtensionRemoteVersion = "extension_remote_version";
inline constexpr const char* kExtensionEditors = "extension_editors";
inline constexpr const char* kManager = "manager";
inline constexpr const char* kPluginName = "pluginName";
}  // namespace developer_tool_metadata

struct DeveloperToolStatus {
  std::string name;        // display name
  std::string executable;  // tool id
  DeveloperToolCategory category = DeveloperToolCategory::system;
  std::string installLabel;  // German action label
  bool installed = false;
  std::string versionLabel;  // German state or version text
  std::string installHint;   // German one-line description
  bool required = false;
  bool installEnabled = true;
  std::optional<std::string> executablePath;
  std::optional<std::string> infoText;  // German longer explanation
  bool needsAttention = false;
  DeveloperToolMetadata metadata;

  // The value under `key`, or nullptr when there is none.
  const std::string* metadataValue(std::string_view key) const;
  // Whether the value under `key` is exactly "true".
  bool metadataFlag(std::string_view key) const;
  // An update of orv or of the editor extension is published.
  bool hasUpdateAvailable() const;

  // The keys in field order; executablePath and infoText only when set, metadata only when not
  // empty.
  nlohmann::ordered_json toJson() const;
  // Missing or null texts read as "", booleans as false (installEnabled as true), an unknown
  // category as system; metadata values of any type become their text form. A value of another
  // type than the field's throws JsonFieldError. Metadata keeps the order of `json`'s object
  // (sorted for nlohmann::json, as written for nlohmann::ordered_json).
  static DeveloperToolStatus fromJson(const nlohmann::json& json);
  static DeveloperToolStatus fromJson(const nlohmann::ordered_json& json);

  // Metadata compares in order.
  bool operator==(const DeveloperToolStatus&) const = default;
};

}  // namespace orvanta
