/*
 * Works out which startup files a user's shell reads and generates bash functions that put a
 * folder on the PATH through those files. The shell is determined in two separate ways: the C++
 * functions classify a given shell path, while the generated script looks up the shell itself on
 * the machine where it runs. A change to the supported shells or their files therefore has to be
 * made in both. The script text only defines functions; nothing is written until the caller's
 * script calls the main one, which uses the append function, which in turn asks the set-up test.
 */
#include "app/services/asdf_shell_configuration.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "app/models/json_fields.h"
#include "platform/util/shell_quote.h"

namespace orvanta {

// Backslashes become slashes first, so Windows paths are cut the same way: "C:\Tools\PWSH.exe"
// gives "pwsh.exe", with the extension kept. A path that ends in a slash gives "".
std::string shellBasename(std::optional<std::string_view> shellPath) {
  if (!shellPath) return {};
  std::string path = json_fields::trimmed(*shellPath);
  std::replace(path.begin(), path.end(), '\\', '/');
  if (std::size_t slash = path.rfind('/'); slash != std::string::npos) path.erase(0, slash + 1);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes above 127 can be in a plain char.
  for (char& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return path;
}

// Looks for parts of the name rather than equality, so "zsh-5.9" and "pwsh.exe" are recognised. A
// missing or empty path counts as bash; a named shell that matches nothing, such as "dash" or
// "ksh", counts as posix.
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
  // Drops a single trailing slash: "/home/u/" and "/home/u" both give "/home/u/.zshrc". The home
  // "/" becomes empty and gives "/.zshrc".
  if (!home.empty() && home.back() == '/') home.remove_suffix(1);
  std::string path(home);
  path += '/';
  path += relativePath;
  return path;
}

std::vector<std::string> asdfShellRcAbsolutePaths(std::string_view home, AsdfManagedShell shell) {
  std::vector<std::string_view> files;
  switch (shell) {
    // Two files, because a bash login shell reads .bash_profile and an interactive shell without
    // login reads .bashrc.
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
  // The same list goes into the script of asdfEnsureShellPathFunction(), so the app and the script
  // look for the same texts.
  return holdsAnyOf(text, kAsdfShimsSetUpTexts);
}

// The name and the subject go into the script as they are, so the name must be a valid bash
// function name and the subject must be plain inside double quotes. The texts and blocks are
// quoted and may hold any quotes or dollar signs. Each block should contain one of setUpTexts, or
// a second run would append it again.
std::string startupFilePathFunctionScript(const StartupFilePathFunction& f) {
  using platform::shellSingleQuote;
  const std::string append = f.name + "_append";
  std::string setUp;
  for (const std::string& text : f.setUpTexts) {
    // The text is quoted and only the outer asterisks act as wildcards, so special characters in
    // it match literally. With no texts the test reports "not set up" for every file.
    setUp += "  [[ \"$text\" == *" + shellSingleQuote(text) + "* ]] && return 0\n";
  }
  std::string script;
  // Whether the file holds one of the texts that count as set up.
  script += f.name + "_is_set_up() {\n"
            "  [ -f \"$1\" ] || return 1\n"
            "  local text\n"
            "  text=\"$(<\"$1\")\" || return 1\n" +
            setUp + "  return 1\n}\n\n";
  // Appends the block of the kind to the file unless it is set up.
  script += append + "() {\n"
            "  local file=\"$1\" kind=\"$2\" block_file\n"
            "  mkdir -p \"${file%/*}\"\n"
            "  [ -e \"$file\" ] || : > \"$file\"\n"
            "  if " + f.name + "_is_set_up \"$file\"; then\n"
            "    echo \"" + f.subject + " PATH bereits in $file\"\n"
            "    return 0\n"
            "  fi\n"
            "  block_file=\"$(mktemp)\" || return 1\n"
            "  case \"$kind\" in\n"
            "    fish) printf '%s' " + shellSingleQuote(f.fishBlock) + " > \"$block_file\" ;;\n"
            "    powershell) printf '%s' " + shellSingleQuote(f.powershellBlock) +
            " > \"$block_file\" ;;\n"
            "    *) printf '%s' " + shellSingleQuote(f.posixBlock) + " > \"$block_file\" ;;\n"
            "  esac\n"
            "  printf '\\n%s\\n' \"$(<\"$block_file\")\" >> \"$file\"\n"
            "  local status=$?\n"
            "  rm -f \"$block_file\"\n"
            "  [ \"$status\" -eq 0 ] || return \"$status\"\n"
            "  echo \"" + f.subject + " PATH in $file eingetragen\"\n"
            "}\n\n";
  // Takes the shell from $SHELL, else from getent, else from /etc/passwd, where it is the last
  // field: "u:x:1000:1000::/home/u:/usr/bin/fish" leads to "fish". If none of them names one, bash
  // is assumed. A bash login shell reads only the first it finds of .bash_profile, .bash_login and
  // .profile; the script picks the existing one in that order, since a new .bash_profile would
  // hide the user's .profile. The ${shell_name,,} form needs bash 4 or later.
  script += f.name + "() {\n"
            "  local shell_path=\"${SHELL:-}\" user_name passwd_entry passwd_line\n"
            "  user_name=\"$(id -un 2>/dev/null || true)\"\n"
            "  if [ -z \"$shell_path\" ] && command -v getent >/dev/null 2>&1; then\n"
            "    passwd_entry=\"$(getent passwd \"$user_name\" 2>/dev/null || true)\"\n"
            "    passwd_entry=\"${passwd_entry%%$'\\n'*}\"\n"
            "    [ -n \"$passwd_entry\" ] && shell_path=\"${passwd_entry##*:}\"\n"
            "  fi\n"
            "  if [ -z \"$shell_path\" ] && [ -r /etc/passwd ]; then\n"
            "    while IFS= read -r passwd_line; do\n"
            "      if [ \"${passwd_line%%:*}\" = \"$user_name\" ]; then\n"
            "        shell_path=\"${passwd_line##*:}\"\n"
            "        break\n"
            "      fi\n"
            "    done < /etc/passwd\n"
            "  fi\n"
            "  local shell_name=\"${shell_path##*/}\"\n"
            "  shell_name=\"${shell_name%.exe}\"\n"
            "  shell_name=\"${shell_name,,}\"\n"
            "  [ -n \"$shell_path\" ] || shell_name=bash\n"
            "  case \"$shell_name\" in\n"
            "    zsh)\n"
            "      echo \"Standard-Shell: zsh — trage " + f.subject + " in ~/.zshrc ein\"\n"
            "      " + append + " \"${HOME}/.zshrc\" posix ;;\n"
            "    fish)\n"
            "      echo \"Standard-Shell: fish — trage " + f.subject + " in config.fish ein\"\n"
            "      " + append + " \"${HOME}/.config/fish/config.fish\" fish ;;\n"
            "    pwsh|powershell)\n"
            "      echo \"Standard-Shell: PowerShell — trage " + f.subject + " in profile.ps1 ein\"\n"
            "      " + append + " \"${HOME}/.config/powershell/profile.ps1\" powershell ;;\n"
            "    bash)\n"
            "      local login_file=\"${HOME}/.bash_profile\" login_name=\"~/.bash_profile\"\n"
            "      if [ ! -e \"$login_file\" ]; then\n"
            "        if [ -e \"${HOME}/.bash_login\" ]; then\n"
            "          login_file=\"${HOME}/.bash_login\" login_name=\"~/.bash_login\"\n"
            "        else\n"
            "          login_file=\"${HOME}/.profile\" login_name=\"~/.profile\"\n"
            "        fi\n"
            "      fi\n"
            "      echo \"Standard-Shell: bash — trage " + f.subject +
            " in $login_name und ~/.bashrc ein\"\n"
            "      " + append + " \"$login_file\" posix\n"
            "      " + append + " \"${HOME}/.bashrc\" posix ;;\n"
            "    *)\n"
            "      echo \"Standard-Shell: ${shell_name:-posix} — trage " + f.subject +
            " in ~/.profile ein\"\n"
            "      " + append + " \"${HOME}/.profile\" posix ;;\n"
            "  esac\n"
            "}\n";
  return script;
}

std::string asdfEnsureShellPathFunction() {
  // The blocks are written out unexpanded, so ASDF_DATA_DIR is read at each shell start: with
  // "/srv/asdf" the folder is "/srv/asdf/shims", without it the one under ~/.asdf. It goes to the
  // front of PATH because the first match wins and the shims must come before system tools. The
  // fish block checks PATH first, so a nested shell does not add the folder twice.
  return startupFilePathFunctionScript(StartupFilePathFunction{
      .name = "_orv_asdf_ensure_shell_path",
      .subject = "asdf shims",
      .setUpTexts = {kAsdfShimsSetUpTexts.begin(), kAsdfShimsSetUpTexts.end()},
      .posixBlock = "# asdf shims (Orvanta)\n"
                    "export PATH=\"${ASDF_DATA_DIR:-$HOME/.asdf}/shims:$PATH\"",
      .fishBlock = "# asdf shims (Orvanta)\n"
                   "if test -z $ASDF_DATA_DIR\n"
                   "    set _asdf_shims \"$HOME/.asdf/shims\"\n"
                   "else\n"
                   "    set _asdf_shims \"$ASDF_DATA_DIR/shims\"\n"
                   "end\n"
                   "if not contains $_asdf_shims $PATH\n"
                   "    set -gx --prepend PATH $_asdf_shims\n"
                   "end\n"
                   "set --erase _asdf_shims",
      .powershellBlock =
          "# asdf shims (Orvanta)\n"
          "if ($env:ASDF_DATA_DIR) { $_asdfShims = Join-Path $env:ASDF_DATA_DIR 'shims' }\n"
          "elseif ($env:HOME) { $_asdfShims = Join-Path $env:HOME '.asdf/shims' }\n"
          "else { $_asdfShims = Join-Path $env:USERPROFILE '.asdf\\shims' }\n"
          "$env:PATH = $_asdfShims + [IO.Path]::PathSeparator + $env:PATH",
  });
}

}  // namespace orvanta
