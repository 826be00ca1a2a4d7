#include "app/models/developer_tool_models.h"

#include <array>
#include <utility>

#include "app/models/json_fields.h"

#include "platform/json/bounded_json.h"

namespace orvanta {
namespace {

constexpr std::array<std::pair<DeveloperToolCategory, std::string_view>, 8> kCategoryNames = {{
    {DeveloperToolCategory::system, "system"},
    {DeveloperToolCategory::remoteDevelopment, "remoteDevelopment"},
    {DeveloperToolCategory::asdfPlugin, "asdfPlugin"},
    {DeveloperToolCategory::versionManager, "versionManager"},
    {DeveloperToolCategory::mobile, "mobile"},
    {DeveloperToolCategory::aiApp, "aiApp"},
    {DeveloperToolCategory::aiTerminal, "aiTerminal"},
    {DeveloperToolCategory::ide, "ide"},
}};

template <typename Json>
std::string textForm(const Json& value) {
  return value.is_string() ? value.template get<std::string>() : platform::dumpJson(value);
}

}  // namespace

std::string_view developerToolCategoryName(DeveloperToolCategory category) {
  for (const auto& [value, name] : kCategoryNames) {
    if (value == category) return name;
  }
  return "system";
}

DeveloperToolCategory developerToolCategoryFromName(std::string_view name) {
  for (const auto& [value, valueName] : kCategoryNames) {
    if (valueName == name) return value;
  }
  return DeveloperToolCategory::system;
}

const std::string* DeveloperToolStatus::metadataValue(std::string_view key) const {
  for (const auto& [entryKey, value] : metadata) {
    if (entryKey == key) return &value;
  }
  return nullptr;
}

bool DeveloperToolStatus::metadataFlag(std::string_view key) const {
  const std::string* value = metadataValue(key);
  return value != nullptr && *value == "true";
}

bool DeveloperToolStatus::hasUpdateAvailable() const {
  return metadataFlag(developer_tool_metadata::kOrvUpdate) ||
         metadataFlag(developer_tool_metadata::kExtensionUpdate);
}

nlohmann::ordered_json DeveloperToolStatus::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["name"] = name;
  json["executable"] = executable;
  json["category"] = developerToolCategoryName(category);
  json["installLabel"] = installLabel;
  json["installed"] = installed;
  json["versionLabel"] = versionLabel;
  json["installHint"] = installHint;
  json["required"] = required;
  json["installEnabled"] = installEnabled;
  if (executablePath) json["executablePath"] = *executablePath;
  if (infoText) json["infoText"] = *infoText;
  json["needsAttention"] = needsAttention;
  if (!metadata.empty()) {
    nlohmann::ordered_json entries = nlohmann::ordered_json::object();
    for (const auto& [key, value] : metadata) entries[key] = value;
    json["metadata"] = std::move(entries);
  }
  return json;
}

DeveloperToolStatus DeveloperToolStatus::fromJson(const nlohmann::json& json) {
  using json_fields::optionalBoolean;
  using json_fields::optionalString;
  json_fields::object(json, "A tool status");
  DeveloperToolStatus status;
  status.name = optionalString(json, "name").value_or("");
  status.executable = optionalString(json, "executable").value_or("");
  status.category = developerToolCategoryFromName(optionalString(json, "category").value_or(""));
  status.installLabel = optionalString(json, "installLabel").value_or("");
  status.installed = optionalBoolean(json, "installed").value_or(false);
  status.versionLabel = optionalString(json, "versionLabel").value_or("");
  status.installHint = optionalString(json, "installHint").value_or("");
  status.required = optionalBoolean(json, "required").value_or(false);
  status.installEnabled = optionalBoolean(json, "installEnabled").value_or(true);
  status.executablePath = optionalString(json, "executablePath");
  status.infoText = optionalString(json, "infoText");
  status.needsAttention = optionalBoolean(json, "needsAttention").value_or(false);
  if (auto it = json.find("metadata"); it != json.end() && it->is_object()) {
    for (const auto& [key, value] : it->items()) status.metadata[key] = textForm(value);
  }
  return status;
}

DeveloperToolStatus DeveloperToolStatus::fromJson(const nlohmann::ordered_json& json) {
  DeveloperToolStatus status = fromJson(nlohmann::json(json));
  if (auto it = json.find("metadata"); it != json.end() && it->is_object()) {
    status.metadata.clear();
    for (const auto& [key, value] : it->items()) status.metadata[key] = textForm(value);
  }
  return status;
}

}  // namespace orvanta
