#pragma once

// The head of every bash script that uses asdf: asdf's data folder and its folders on PATH,
// Homebrew's environment, and `_orv_with_asdf_install_lock`, which runs its arguments as a command
// while holding the asdf install lock (without a lock when flock is missing). It ends with the
// closing brace and two line feeds; a script that follows starts with a line feed of its own.

#include <string>

#include "app/services/developer_workspace/homebrew_environment.h"

namespace orvanta {

inline std::string asdfPreamble() {
  static constexpr char kPath[] = R"PREAMBLE(export ASDF_DATA_DIR="${ASDF_DATA_DIR:-$HOME/.asdf}"
export PATH="$ASDF_DATA_DIR/bin:$ASDF_DATA_DIR/shims:/usr/local/bin:/usr/bin:$PATH"
if ! command -v asdf >/dev/null 2>&1 && [ -x /usr/local/bin/asdf ]; then
  export PATH="/usr/local/bin:$PATH"
fi
)PREAMBLE";
  static constexpr char kLock[] = R"PREAMBLE(

_orv_with_asdf_install_lock() {
  local lock_dir="${XDG_CACHE_HOME:-$HOME/.cache}/orvanta"
  mkdir -p "$lock_dir"
  if command -v flock >/dev/null 2>&1; then
    flock "$lock_dir/asdf-install.lock" "$@"
  else
    "$@"
  fi
}

)PREAMBLE";
  return std::string(kPath) + kLinuxbrewEnvironmentLine + kLock;
}

}  // namespace orvanta
