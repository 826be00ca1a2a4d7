#pragma once

// The PATH library of the orv command-line tool: bash functions that put "$HOME/.local/bin" on
// PATH in the start-up files of the user's default shell. It begins the install and PATH scripts
// of orv and code-server's install script.

#include <string>

namespace orvanta {

// The marker line of the block the library writes.
inline constexpr char kOrvCliShellPathMarker[] = "# orv CLI (Orvanta)";

// Defines `_orv_cli_ensure_shell_path` and `_unix_ensure_local_bin_in_path` (which calls it); ends
// with a line break.
std::string orvCliShellPathLibrary();

}  // namespace orvanta
