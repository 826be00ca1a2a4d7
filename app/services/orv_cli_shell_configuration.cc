#include "app/services/orv_cli_shell_configuration.h"

#include "app/services/asdf_shell_configuration.h"

namespace orvanta {

bool orvCliShellPathIsConfigured(std::string_view text) {
  return holdsAnyOf(text, kOrvCliShellPathSetUpTexts);
}

std::string orvCliShellPathLibrary() {
  std::string library = startupFilePathFunctionScript(StartupFilePathFunction{
      .name = "_orv_cli_ensure_shell_path",
      .subject = "orv CLI",
      .setUpTexts = {kOrvCliShellPathSetUpTexts.begin(), kOrvCliShellPathSetUpTexts.end()},
      .posixBlock =
          std::string(kOrvCliShellPathMarker) + "\nexport PATH=\"$HOME/.local/bin:$PATH\"",
      .fishBlock = std::string(kOrvCliShellPathMarker) +
                   "\nif not contains \"$HOME/.local/bin\" $PATH\n"
                   "    set -gx --prepend PATH \"$HOME/.local/bin\"\n"
                   "end",
      .powershellBlock = std::string(kOrvCliShellPathMarker) +
                         "\n$orvCliDir = Join-Path $HOME '.local/bin'\n"
                         "$env:PATH = \"$orvCliDir\" + [IO.Path]::PathSeparator + $env:PATH",
  });
  library += "\n_unix_ensure_local_bin_in_path() {\n  _orv_cli_ensure_shell_path\n}\n";
  return library;
}

}  // namespace orvanta
