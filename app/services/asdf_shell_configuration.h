#pragma once

// The login shell of the developer and the start-up files it reads, and whether one of them puts
// asdf's shims on PATH.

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
// Whether a start-up file's text holds one of the markers that put asdf's shims on PATH.
bool asdfShimsPathIsConfigured(std::string_view text);

}  // namespace orvanta
