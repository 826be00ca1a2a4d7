/*
 * Mirrors the entries of a project's local-configuration folder as relative symbolic links beside
 * it and reports each step as a German line. linkLocalConfigurationEntries drives the run: it
 * clears obsolete links first, then collects and sorts the entry names, then has
 * createProjectConfigurationSymlink make one link per name, which in turn lets
 * removeExistingConfigurationLink free the path. These two answer with a slot value or let a
 * filesystem_error pass, and the driver turns both into lines and a result of 0 or 1. Nothing is
 * remembered between calls, since each decision is read from the disk anew.
 */
#include "app/services/developer_workspace/configuration_links.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/util/text_case.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;

constexpr char kConfigurationFolderName[] = "local-configuration";
// Names that earlier versions linked and that are no longer linked.
const std::vector<std::string> kObsoleteLinkNames = {"scripts"};

std::string linkTarget(const std::string& name) {
  return std::string(kConfigurationFolderName) + "/" + name;
}

// The path's own status (a link is not followed); "not found" is no error.
fs::file_status pathStatus(const fs::path& path) {
  std::error_code error;
  fs::file_status status = fs::symlink_status(path, error);
  // A missing path can come back with an error code as well, so the type decides. Other failures
  // are thrown, because otherwise an unreadable path could be taken for a free one.
  if (error && status.type() != fs::file_type::not_found) {
    throw fs::filesystem_error("cannot read the status", path, error);
  }
  return status;
}

// Whether the link at `linkPath` points into the local-configuration folder beside it.
bool pointsIntoConfigurationFolder(const fs::path& linkPath) {
  const fs::path folder = linkPath.parent_path();
  fs::path target = fs::read_symlink(linkPath);
  if (target.is_relative()) target = folder / target;
  // The comparison works on path text alone, so a link whose entry has been deleted is still
  // recognized. For /p/a -> local-configuration/a the relative path is "a" and the link is ours; a
  // target ../x gives "../../x" and is foreign, and the folder itself gives ".".
  const fs::path configuration = (folder / kConfigurationFolderName).lexically_normal();
  const fs::path relative = target.lexically_normal().lexically_relative(configuration);
  // The relative path is empty when only one side is absolute, as with an absolute link target
  // under a relative project folder. Such a link counts as foreign.
  if (relative.empty()) return false;
  const std::string first = relative.begin()->string();
  return first != ".." && first != ".";
}

// The message of a file-system error, without the paths it names.
std::string fileSystemMessage(const fs::filesystem_error& error) { return error.code().message(); }

}  // namespace

platform::Future<ConfigurationLinkSlot> removeExistingConfigurationLink(std::string linkPath) {
  const fs::path path(linkPath);
  const fs::file_status status = pathStatus(path);
  if (status.type() == fs::file_type::not_found) co_return ConfigurationLinkSlot::free;
  if (status.type() != fs::file_type::symlink) co_return ConfigurationLinkSlot::occupiedByEntry;
  if (!pointsIntoConfigurationFolder(path)) co_return ConfigurationLinkSlot::occupiedByForeignLink;
  // Deletes the link itself; the entry it points to stays.
  fs::remove(path);
  co_return ConfigurationLinkSlot::free;
}

platform::Future<ConfigurationLinkSlot> createProjectConfigurationSymlink(
    std::string name, std::string projectFolder) {
  const fs::path linkPath = fs::path(projectFolder) / name;
  const ConfigurationLinkSlot slot = co_await removeExistingConfigurationLink(linkPath.string());
  if (slot != ConfigurationLinkSlot::free) co_return slot;
  fs::create_symlink(linkTarget(name), linkPath);
  co_return ConfigurationLinkSlot::free;
}

platform::Future<void> removeObsoleteProjectConfigurationLinks(ScriptLineCallback onLine,
                                                               std::string projectFolder) {
  for (const std::string& name : kObsoleteLinkNames) {
    const fs::path path = fs::path(projectFolder) / name;
    // Each name has its own try block, and a failure costs one reported line: it does not change
    // the result of linkLocalConfigurationEntries.
    try {
      if (pathStatus(path).type() != fs::file_type::symlink) continue;
      if (!pointsIntoConfigurationFolder(path)) continue;
      fs::remove(path);
      onLine("Entfernt: veralteter Link " + name);
    } catch (const fs::filesystem_error& error) {
      onLine("Veralteter Link " + name + " konnte nicht entfernt werden: " +
             fileSystemMessage(error));
    }
  }
  co_return;
}

platform::Future<int> linkLocalConfigurationEntries(ScriptLineCallback onLine,
                                                    std::string projectFolder) {
  const fs::path configuration = fs::path(projectFolder) / kConfigurationFolderName;
  if (pathStatus(configuration).type() == fs::file_type::not_found) {
    onLine("local-configuration nicht gefunden – Links werden übersprungen.");
    co_return 0;
  }
  co_await removeObsoleteProjectConfigurationLinks(onLine, projectFolder);

  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(configuration)) {
    std::string name = entry.path().filename().string();
    if (name.empty() || name == ".git" || name == "scripts") continue;
    names.push_back(std::move(name));
  }
  // By their lower-case names, as the snapshot sorts projects.
  std::vector<std::pair<std::string, std::string>> keyed;
  for (std::string& name : names) {
    // std::move is only a cast here. The name is moved out when the pair is built, after its
    // lower-case key has been computed.
    keyed.emplace_back(platform::unicodeLowerCase(name), std::move(name));
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  names.clear();
  for (auto& [key, name] : keyed) names.push_back(std::move(name));
  if (names.empty()) {
    onLine("Keine Einträge in local-configuration gefunden.");
    co_return 0;
  }

  bool failed = false;
  for (const std::string& name : names) {
    ConfigurationLinkSlot slot;
    try {
      slot = co_await createProjectConfigurationSymlink(name, projectFolder);
    } catch (const fs::filesystem_error& error) {
      onLine("Link fehlgeschlagen für " + name + ": " + fileSystemMessage(error));
      failed = true;
      continue;
    } catch (const std::exception& error) {
      onLine("Link fehlgeschlagen für " + name + ": " + error.what());
      failed = true;
      continue;
    }
    // An occupied path ends the loop, while an exception above skips just one entry. Links made
    // before the break stay, and later names are not tried.
    if (slot == ConfigurationLinkSlot::occupiedByEntry) {
      onLine("Abbruch: " + projectFolder + "/" + name + " existiert bereits und ist kein Link.");
      failed = true;
      break;
    }
    if (slot == ConfigurationLinkSlot::occupiedByForeignLink) {
      onLine("Abbruch: " + projectFolder + "/" + name +
             " existiert bereits und zeigt nicht auf local-configuration.");
      failed = true;
      break;
    }
    onLine("OK " + name + " -> " + linkTarget(name));
  }
  co_return failed ? 1 : 0;
}

}  // namespace orvanta
