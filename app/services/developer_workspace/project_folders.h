#pragma once

// The folders a clone makes, so that a clone that fails takes away those it left empty: an empty
// project folder would read as a project on disk (the editor opens it, code-server starts on it).

#include <string>
#include <vector>

namespace orvanta {

// `path` and each of its parents that does not exist yet (none when `path` exists).
std::vector<std::string> missingFolders(const std::string& path);

// Removes each of `folders` that is an empty folder, the deepest first; a folder that holds
// anything (a file, a link, a folder that stays) is left, and so is whatever is no folder.
// Errors are ignored.
void removeEmptyFolders(std::vector<std::string> folders);

}  // namespace orvanta
