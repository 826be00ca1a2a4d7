#pragma once

// The head of every bash script that uses asdf: asdf's data folder and its folders on PATH,
// Homebrew's environment, and `_orv_with_asdf_install_lock`, which runs its arguments as a command
// while holding the asdf install lock (without a lock when flock is missing). It ends with the
// closing brace and two line feeds; a script that follows starts with a line feed of its own.

namespace orvanta {

inline constexpr char kAsdfPreamble[] =
    R"PREAMBLE(export ASDF_DATA_DIR="${ASDF_DATA_DIR:-$HOME/.asdf}"
export PATH="$ASDF_DATA_DIR/bin:$ASDF_DATA_DIR/shims:/usr/local/bin:/usr/bin:$PATH"
if ! command -v asdf >/dev/null 2>&1 && [ -x /usr/local/bin/asdf ]; then
  export PATH="/usr/local/bin:$PATH"
fi
eval "$(/home/linuxbrew/.linuxbrew/bin/brew shellenv 2>/dev/null || $HOME/.linuxbrew/bin/brew shellenv 2>/dev/null)"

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

}  // namespace orvanta
