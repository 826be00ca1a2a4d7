#pragma once

// The entries of a project's "local-configuration" repository, linked into the project folder by
// relative symbolic links ("<project folder>/<name>" -> "local-configuration/<name>"), so that
// every tool opened on the project folder finds them while they stay under version control.
// Every type test looks at the path itself: a link to a folder counts as a link.
//
// Only links into the project's own local-configuration are ever replaced or removed; any other
// link, file or folder where a link should go stops the linking.

#include <string>

#include "app/services/shell_script_process.h"
#include "platform/async/future.h"

namespace orvanta {

// What stands where an entry's link should go.
enum class ConfigurationLinkSlot {
  // Nothing, or a link into local-configuration that has just been deleted.
  free,
  // A file or folder that is not a link.
  occupiedByEntry,
  // A link that points anywhere but into the project's local-configuration.
  occupiedByForeignLink,
};

// Links every entry of <project folder>/local-configuration (all direct children but ".git",
// "scripts" and an empty name, sorted by their lower-case names) into the project folder,
// reporting each step through `onLine` (German lines). 0 when nothing failed, else 1. Errors
// other than file-system errors on single links, and any error while listing the folder, reach
// the caller.
platform::Future<int> linkLocalConfigurationEntries(ScriptLineCallback onLine,
                                                    std::string projectFolder);

// Removes the project folder's links of names that are no longer linked ("scripts") when they
// point into local-configuration; files, folders and other links of those names stay.
platform::Future<void> removeObsoleteProjectConfigurationLinks(ScriptLineCallback onLine,
                                                               std::string projectFolder);

// Makes the link of the entry `name`: frees its path (removeExistingConfigurationLink), then
// creates the link. Yields free when the link was made, else what is in the way. A file-system
// error reaches the caller as std::filesystem::filesystem_error.
platform::Future<ConfigurationLinkSlot> createProjectConfigurationSymlink(
    std::string name, std::string projectFolder);

// Frees `linkPath`, an entry's link path directly in the project folder: nothing there, or a link
// into that folder's local-configuration that is then deleted, gives free; anything else stays
// and is named by the result. A file-system error reaches the caller.
platform::Future<ConfigurationLinkSlot> removeExistingConfigurationLink(std::string linkPath);

}  // namespace orvanta
