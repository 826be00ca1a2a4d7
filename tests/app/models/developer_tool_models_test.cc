/*
 * Checks the JSON form of DeveloperToolStatus in both directions, and the update flag derived from
 * its metadata. fullStatus supplies a record with every optional part filled, which the writing
 * and round-trip tests share, while the reading tests start from literal JSON. Key order matters
 * here: both the fields and the metadata entries must come out in the order they were set or
 * declared.
 */
#include "app/models/developer_tool_models.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/models/json_fields.h"

namespace orvanta {
namespace {

// Returns the keys in iteration order. The parameter has to stay an ordered_json, since a plain
// nlohmann json object sorts its keys and would hide a change of order.
std::vector<std::string> keysOf(const nlohmann::ordered_json& json) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  return keys;
}

DeveloperToolStatus fullStatus() {
  DeveloperToolStatus status;
  status.name = "orv CLI";
  status.executable = "orv";
  status.category = DeveloperToolCategory::aiTerminal;
  status.installLabel = "orv CLI aktualisieren";
  status.installed = false;
  status.versionLabel = "Update verfügbar (1.0 → 1.1)";
  status.installHint = "Hinweis";
  status.required = true;
  status.installEnabled = false;
  status.executablePath = "/home/u/.local/bin/orv";
  status.infoText = "Info";
  status.needsAttention = true;
  // The metadata keys are deliberately out of alphabetical order: orv_update is set first but
  // sorts last. This lets the tests tell insertion order from sorted order.
  status.metadata["orv_update"] = "true";
  status.metadata["orv_local_version"] = "1.0";
  status.metadata["orv_remote_version"] = "1.1";
  return status;
}

TEST(DeveloperToolStatus, JsonKeysInFieldOrder) {
  nlohmann::ordered_json json = fullStatus().toJson();
  EXPECT_EQ(keysOf(json),
            (std::vector<std::string>{"name", "executable", "category", "installLabel", "installed",
                                      "versionLabel", "installHint", "required", "installEnabled",
                                      "executablePath", "infoText", "needsAttention", "metadata"}));
  EXPECT_EQ(json["category"], "aiTerminal");
  EXPECT_EQ(keysOf(json["metadata"]),
            (std::vector<std::string>{"orv_update", "orv_local_version", "orv_remote_version"}));

  DeveloperToolStatus bare;
  bare.executable = "git";
  // With nothing set, executablePath, infoText and metadata are left out entirely instead of being
  // written as null or empty, while the other fields are written even at their defaults.
  EXPECT_EQ(keysOf(bare.toJson()),
            (std::vector<std::string>{"name", "executable", "category", "installLabel", "installed",
                                      "versionLabel", "installHint", "required", "installEnabled",
                                      "needsAttention"}));
}

TEST(DeveloperToolStatus, RoundTripKeepsTheMetadataOrder) {
  DeveloperToolStatus status = fullStatus();
  // Goes through text and parses into an ordered_json, so the comparison covers what would survive
  // being stored and read again.
  EXPECT_EQ(DeveloperToolStatus::fromJson(nlohmann::ordered_json::parse(status.toJson().dump())),
            status);
  // An unordered reader gets the same facts in key order.
  DeveloperToolStatus sorted =
      DeveloperToolStatus::fromJson(nlohmann::json::parse(status.toJson().dump()));
  EXPECT_EQ(sorted.metadata.begin()->first, "orv_local_version");
  EXPECT_TRUE(sorted.hasUpdateAvailable());
  EXPECT_EQ(sorted.executablePath, status.executablePath);
}

TEST(DeveloperToolStatus, DefaultsForMissingAndNullFields) {
  // Null is handled like a missing key: name and installed are null here, and required is absent,
  // yet all fall back to their defaults. Note that installEnabled defaults to true, unlike the
  // other flags.
  DeveloperToolStatus status = DeveloperToolStatus::fromJson(nlohmann::json::parse(
      R"({"executable": "git", "name": null, "installed": null, "executablePath": null})"));
  EXPECT_EQ(status.name, "");
  EXPECT_EQ(status.executable, "git");
  EXPECT_EQ(status.category, DeveloperToolCategory::system);
  EXPECT_FALSE(status.installed);
  EXPECT_FALSE(status.required);
  EXPECT_TRUE(status.installEnabled);
  EXPECT_FALSE(status.needsAttention);
  EXPECT_EQ(status.executablePath, std::nullopt);
  EXPECT_EQ(status.infoText, std::nullopt);
  EXPECT_TRUE(status.metadata.empty());
}

TEST(DeveloperToolStatus, CategoriesByValueName) {
  // Names are matched exactly, including case, so IDE does not mean ide. An unknown or empty name
  // falls back to system without an error, which keeps a record readable when its category is not
  // known.
  const std::vector<std::pair<std::string, DeveloperToolCategory>> rows = {
      {"system", DeveloperToolCategory::system},
      {"remoteDevelopment", DeveloperToolCategory::remoteDevelopment},
      {"asdfPlugin", DeveloperToolCategory::asdfPlugin},
      {"versionManager", DeveloperToolCategory::versionManager},
      {"mobile", DeveloperToolCategory::mobile},
      {"aiApp", DeveloperToolCategory::aiApp},
      {"aiTerminal", DeveloperToolCategory::aiTerminal},
      {"ide", DeveloperToolCategory::ide},
      {"IDE", DeveloperToolCategory::system},
      {"", DeveloperToolCategory::system},
  };
  for (const auto& [name, category] : rows) {
    nlohmann::json json = {{"executable", "x"}, {"category", name}};
    EXPECT_EQ(DeveloperToolStatus::fromJson(json).category, category) << name;
  }
}

TEST(DeveloperToolStatus, WrongTypesAreErrors) {
  // The tolerance for missing and null values does not extend to other types: the text "true" and
  // the number 0 are not taken as booleans. A numeric category throws too, although an unknown
  // category name does not.
  const std::vector<std::string> rows = {
      R"({"executable": "git", "installed": "true"})",
      R"({"executable": "git", "name": 3})",
      R"({"executable": "git", "category": 1})",
      R"({"executable": "git", "installEnabled": 0})",
      R"({"executable": "git", "infoText": false})",
      R"(["not", "an", "object"])",
  };
  for (const std::string& text : rows) {
    EXPECT_THROW(DeveloperToolStatus::fromJson(nlohmann::json::parse(text)), JsonFieldError)
        << text;
  }
}

TEST(DeveloperToolStatus, MetadataValuesAsText) {
  // Metadata is looser than the fields: values that are not strings are stored as their JSON text,
  // so 2 becomes "2" and null becomes the four letters "null", not an empty or dropped entry.
  DeveloperToolStatus status = DeveloperToolStatus::fromJson(nlohmann::json::parse(
      R"({"executable": "x", "metadata": {"a": "t", "b": 2, "c": true, "d": null}})"));
  EXPECT_EQ(status.metadata["a"], "t");
  EXPECT_EQ(status.metadata["b"], "2");
  EXPECT_EQ(status.metadata["c"], "true");
  EXPECT_EQ(status.metadata["d"], "null");
  // Metadata that is not an object is ignored, giving an empty map where a wrongly typed field
  // would throw.
  EXPECT_TRUE(DeveloperToolStatus::fromJson(
                  nlohmann::json::parse(R"({"executable": "x", "metadata": ["a"]})"))
                  .metadata.empty());
}

TEST(DeveloperToolStatus, UpdateAvailableOnlyForExactlyTrue) {
  // Either key alone is enough, so a false orv_update does not cancel a true extension_update. The
  // value must be the exact lower-case text true.
  const std::vector<std::pair<std::vector<std::pair<std::string, std::string>>, bool>> rows = {
      {{}, false},
      {{{"orv_update", "true"}}, true},
      {{{"orv_update", "yes"}}, false},
      {{{"extension_update", "true"}}, true},
      {{{"extension_update", "TRUE"}}, false},
      {{{"orv_update", "false"}, {"extension_update", "true"}}, true},
  };
  for (const auto& [metadata, expected] : rows) {
    DeveloperToolStatus status;
    for (const auto& [key, value] : metadata) status.metadata[key] = value;
    EXPECT_EQ(status.hasUpdateAvailable(), expected);
  }
}

}  // namespace
}  // namespace orvanta
