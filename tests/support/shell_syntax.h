#pragma once

// Syntax checks of shell text with the real shells of this machine: `<shell> -n` reads the text
// without running any of it (bash, dash, zsh and fish all have the option).
//
//   if (auto error = testsupport::shellSyntaxError("dash", text)) ADD_FAILURE() << *error;
//   if (!testsupport::shellPath("zsh")) GTEST_SKIP() << "zsh is not installed here";

#include <optional>
#include <string>

namespace testsupport {

// The shell's path in /usr/bin or /bin; none when this machine has no such shell.
std::optional<std::string> shellPath(const std::string& shell);

// None when `shell -n` accepts `text`; else what the shell said (or why it could not be asked).
std::optional<std::string> shellSyntaxError(const std::string& shell, const std::string& text);

}  // namespace testsupport
