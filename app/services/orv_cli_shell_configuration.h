#pragma once

// The PATH library of the orv command-line tool: bash functions that put "$HOME/.local/bin" on
// PATH in the start-up files of the user's default shell. It begins the install and PATH scripts
// of orv and code-server's install script.

#include <array>
#include <string>
#include <string_view>

namespace orvanta {

// The marker line of the block the library writes.
inline constexpr char kOrvCliShellPathMarker[] = "# orv CLI (Orvanta)";

// A start-up file holding one of these texts puts orv's folder on PATH: the library leaves it as
// it is, and the orv inspector counts it as set up. ".local/bin" anywhere covers every form users
// write ("$HOME/.local/bin", "${HOME}/.local/bin", "~/.local/bin", first, last or between).
inline constexpr std::array<std::string_view, 3> kOrvCliShellPathSetUpTexts = {
    kOrvCliShellPathMarker, "# added by Orvanta local client", ".local/bin"};

// Whether a start-up file's text holds one of those texts.
bool orvCliShellPathIsConfigured(std::string_view text);

// Defines `_orv_cli_ensure_shell_path` and `_unix_ensure_local_bin_in_path` (which calls it); ends
// with a line break.
std::string orvCliShellPathLibrary();

}  // namespace orvanta
