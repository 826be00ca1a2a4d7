#pragma once

// The login shell of the developer and the start-up files it reads, and whether one of them puts
// asdf's shims on PATH.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta {

enum class AsdfManagedShell { bash, zsh, fish, powershell, posix };

// The shell kind of a SHELL value (none or blank: bash).
AsdfManagedShell detectAsdfManagedShell(std::optional<std::string_view> shellPath);
// The lower-cased last path segment of a trimmed shell path ("\" counts as "/"); "" for none or
// blank.
std::string shellBasename(std::optional<std::string_view> shellPath);
// The start-up files of `shell` below `home`, in the order the shell reads them.
std::vector<std::string> asdfShellRcAbsolutePaths(std::string_view home, AsdfManagedShell shell);
// home (one trailing "/" removed), "/", relativePath.
std::string joinHome(std::string_view home, std::string_view relativePath);
// A start-up file holding one of these texts puts asdf's shims on PATH: the asdf PATH function
// leaves it as it is, and the asdf inspector counts it as set up.
inline constexpr std::array<std::string_view, 4> kAsdfShimsSetUpTexts = {
    "# asdf shims (Orvanta)", ".asdf}/shims", ".asdf/shims", "$ASDF_DATA_DIR/shims"};

// Whether a start-up file's text holds one of those texts.
bool asdfShimsPathIsConfigured(std::string_view text);

// Whether `text` holds any of `texts`, as fixed text.
template <size_t N>
bool holdsAnyOf(std::string_view text, const std::array<std::string_view, N>& texts) {
  for (std::string_view wanted : texts) {
    if (text.find(wanted) != std::string_view::npos) return true;
  }
  return false;
}

// A bash function that puts a folder on PATH in the start-up files of the user's default shell
// (SHELL, else getent's passwd entry, else /etc/passwd): it appends the shell's block to each
// file that is not yet set up and prints what it did. bash: the login file (~/.bash_profile,
// else ~/.bash_login when it exists, else ~/.profile, so that a login bash still reads what it
// read before) and ~/.bashrc; zsh: ~/.zshrc; fish: config.fish; PowerShell: profile.ps1; any
// other: ~/.profile.
struct StartupFilePathFunction {
  std::string name;           // the function, e.g. "_orv_asdf_ensure_shell_path"
  std::string subject;        // in the printed lines: "asdf shims"
  std::vector<std::string> setUpTexts;  // a file holding one of them is left as it is
  std::string posixBlock;     // each block without a final line break
  std::string fishBlock;
  std::string powershellBlock;
};
std::string startupFilePathFunctionScript(const StartupFilePathFunction& function);

// `_orv_asdf_ensure_shell_path`: asdf's shims on PATH.
std::string asdfEnsureShellPathFunction();

}  // namespace orvanta
