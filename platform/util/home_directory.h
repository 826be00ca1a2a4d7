#pragma once

#include <filesystem>

namespace platform {

// The user's home folder: $HOME when it is an absolute path, else the home folder of the user's
// passwd entry. Never "." or a relative path: throws std::runtime_error when neither source gives
// an absolute path.
std::filesystem::path homeDirectory();

}  // namespace platform
