#include "app/services/asdf_shell_configuration.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "app/models/json_fields.h"

namespace orvanta {

std::string shellBasename(std::optional<std::string_view> shellPath) {
  if (!shellPath) return {};
  std::string path = json_fields::trimmed(*shellPath);
  std::replace(path.begin(), path.end(), '\\', '/');
  if (std::size_t slash = path.rfind('/'); slash != std::string::npos) path.erase(0, slash + 1);
  for (char& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return path;
}

AsdfManagedShell detectAsdfManagedShell(std::optional<std::string_view> shellPath) {
  const std::string name = shellBasename(shellPath);
  auto has = [&name](std::string_view part) { return name.find(part) != std::string::npos; };
  if (has("zsh")) return AsdfManagedShell::zsh;
  if (has("fish")) return AsdfManagedShell::fish;
  if (has("pwsh") || has("powershell")) return AsdfManagedShell::powershell;
  if (has("bash") || name.empty()) return AsdfManagedShell::bash;
  return AsdfManagedShell::posix;
}

std::string joinHome(std::string_view home, std::string_view relativePath) {
  if (!home.empty() && home.back() == '/') home.remove_suffix(1);
  std::string path(home);
  path += '/';
  path += relativePath;
  return path;
}

std::vector<std::string> asdfShellRcAbsolutePaths(std::string_view home, AsdfManagedShell shell) {
  std::vector<std::string_view> files;
  switch (shell) {
    case AsdfManagedShell::bash: files = {".bash_profile", ".bashrc"}; break;
    case AsdfManagedShell::zsh: files = {".zshrc"}; break;
    case AsdfManagedShell::fish: files = {".config/fish/config.fish"}; break;
    case AsdfManagedShell::powershell: files = {".config/powershell/profile.ps1"}; break;
    case AsdfManagedShell::posix: files = {".profile"}; break;
  }
  std::vector<std::string> paths;
  for (std::string_view file : files) paths.push_back(joinHome(home, file));
  return paths;
}

bool asdfShimsPathIsConfigured(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kMarkers = {
      "# asdf shims (Orvanta)", "${ASDF_DATA_DIR:-$HOME/.asdf}/shims", ".asdf/shims",
      "$ASDF_DATA_DIR/shims",   "$HOME/.asdf/shims",                 "${env:HOME}/.asdf/shims",
  };
  return std::any_of(kMarkers.begin(), kMarkers.end(), [text](std::string_view marker) {
    return text.find(marker) != std::string_view::npos;
  });
}

}  // namespace orvanta
