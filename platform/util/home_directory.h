#pragma once

#include <filesystem>
#include <string>

namespace platform {

// The user's home folder: $HOME when it is an absolute path, else the home folder of the user's
// passwd entry. Never "." or a relative path: throws std::runtime_error when neither source gives
// an absolute path.
std::filesystem::path homeDirectory();

// The same for a given value of HOME (null: unset), for code that reads an environment other than
// this process's own.
std::filesystem::path homeDirectory(const char* home);

// The login shell of the user's passwd entry, as getent would give it; "" when there is none.
std::string passwdLoginShell();

}  // namespace platform
