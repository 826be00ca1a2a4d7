#include "platform/util/home_directory.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {
namespace {

// A field of this user's passwd entry ("" when there is none).
std::string passwdField(char* passwd::*field) {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 4096);
  while (true) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    int error = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr || found->*field == nullptr) return {};
    return found->*field;
  }
}

std::string passwdHome() { return passwdField(&passwd::pw_dir); }

}  // namespace

std::string passwdLoginShell() { return passwdField(&passwd::pw_shell); }

std::filesystem::path homeDirectory() { return homeDirectory(std::getenv("HOME")); }

std::filesystem::path homeDirectory(const char* home) {
  if (home != nullptr && home[0] == '/') return home;
  std::string fromPasswd = passwdHome();
  if (!fromPasswd.empty() && fromPasswd[0] == '/') return fromPasswd;
  throw std::runtime_error(
      "the home folder is unknown: HOME is not an absolute path and the "
      "user has no home folder in the passwd database");
}

}  // namespace platform
