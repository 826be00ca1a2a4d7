#include "app/services/developer_workspace/project_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace orvanta {

namespace fs = std::filesystem;

std::vector<std::string> missingFolders(const std::string& path) {
  std::vector<std::string> missing;
  if (path.empty()) return missing;
  fs::path folder = fs::path(path).lexically_normal();
  if (!folder.has_filename()) folder = folder.parent_path();  // "…/b/" is "…/b"
  while (!folder.empty()) {
    struct stat info {};
    if (lstat(folder.c_str(), &info) == 0) break;
    missing.push_back(folder.string());
    if (!folder.has_parent_path() || folder.parent_path() == folder) break;
    folder = folder.parent_path();
  }
  return missing;
}

void removeEmptyFolders(std::vector<std::string> folders) {
  // A folder's path is longer than its parent's: the longest first takes children first.
  std::sort(folders.begin(), folders.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  for (const std::string& folder : folders) {
    struct stat info {};
    // rmdir removes only an empty folder, and never follows a link.
    if (lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) ::rmdir(folder.c_str());
  }
}

}  // namespace orvanta
