#pragma once

// Homebrew's environment for a shell: one line that evaluates the `shellenv` output of the first
// Homebrew installation found and does nothing without one. Every path is quoted, so that a HOME
// holding a blank still finds ~/.linuxbrew. The lines are valid for bash, zsh and POSIX sh (the
// Linuxbrew line goes into ~/.profile, ~/.bashrc and ~/.zshrc).

namespace orvanta {

// Linuxbrew's two places: the shared /home/linuxbrew/.linuxbrew and ~/.linuxbrew.
inline constexpr char kLinuxbrewEnvironmentLine[] =
    "eval \"$(/home/linuxbrew/.linuxbrew/bin/brew shellenv 2>/dev/null || "
    "\"$HOME/.linuxbrew/bin/brew\" shellenv 2>/dev/null)\"";

// Every prefix Homebrew installs to, macOS's first; put in front of every script the runner runs.
inline constexpr char kHomebrewEnvironmentLine[] =
    "eval \"$(/opt/homebrew/bin/brew shellenv 2>/dev/null || /usr/local/bin/brew shellenv "
    "2>/dev/null || /home/linuxbrew/.linuxbrew/bin/brew shellenv 2>/dev/null || "
    "\"$HOME/.linuxbrew/bin/brew\" shellenv 2>/dev/null)\"";

}  // namespace orvanta
