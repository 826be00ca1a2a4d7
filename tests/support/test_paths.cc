/*
 * Looks up build paths by key in a text file of key=value lines, found by walking up from the
 * running program's own folder. The first lookup reads the file and later ones use the map kept in
 * memory. A missing file or key aborts with a message on stderr.
 */
#include "tests/support/test_paths.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace testsupport {
namespace {

namespace fs = std::filesystem;

constexpr char kFileName[] = "test_paths.txt";

// The file in the nearest folder above this program that has one (the build directory).
std::map<std::string, std::string, std::less<>> readPaths() {
  std::error_code error;
  fs::path folder = fs::read_symlink("/proc/self/exe", error).parent_path();
  for (; !folder.empty(); folder = folder.parent_path()) {
    fs::path file = folder / kFileName;
    if (fs::exists(file, error)) {
      std::map<std::string, std::string, std::less<>> paths;
      std::ifstream in(file);
      for (std::string line; std::getline(in, line);) {
        std::size_t equals = line.find('=');
        // Splits at the first equals sign, so "a=b=c" gives key "a" and value "b=c".
        if (equals != std::string::npos) paths[line.substr(0, equals)] = line.substr(equals + 1);
      }
      return paths;
    }
    // The root's parent is the root itself, so without this break the loop would never end.
    if (folder == folder.root_path()) break;
  }
  std::fprintf(stderr, "test paths: no %s above this program\n", kFileName);
  std::abort();
}

}  // namespace

const char* testPath(std::string_view key) {
  static const std::map<std::string, std::string, std::less<>> paths = readPaths();
  auto found = paths.find(key);
  if (found == paths.end()) {
    std::fprintf(stderr, "test paths: no %.*s in %s\n", static_cast<int>(key.size()), key.data(),
                 kFileName);
    std::abort();
  }
  return found->second.c_str();
}

}  // namespace testsupport
