/*
 * Builds the text of one bash script that sets up an Android SDK; nothing is run here. The script
 * is put together from a strict-mode header, the repository address, a quoting function, the
 * definitions in kFunctions and the calls in kMain, and then the @...@ placeholders are filled in.
 * Inside the script the functions hand results on through shell variables (ANDROID_ABI, SDK_HOME,
 * RESOLVED_JAVA_HOME), so the order of the calls in kMain matters.
 */
#include "app/services/developer_mobile_setup_scripts.h"

#include "build_values.h"
#include "platform/util/shell_quote.h"

namespace orvanta {
namespace {

// Each name lands between double quotes in the script, which keep the ";" from ending the command,
// so a name must hold no double quote, "$", backquote or backslash. The system image is not in
// this list because its name depends on ANDROID_ABI, known only when the script runs; kMain adds
// it.
constexpr const char* kPackages[] = {
    "platform-tools",      "tools",           "build-tools;33.0.2", "build-tools;34.0.0",
    "build-tools;35.0.0",  "build-tools;36.0.0", "platforms;android-33", "platforms;android-34",
    "platforms;android-35", "platforms;android-36", "ndk;27.0.12077973", "cmake;3.22.1",
    "emulator",
};

// The download is skipped when sdkmanager is found in any of the searched folders.
// DEV_ANDROID_TMP_DIR is not local because the EXIT trap reads it after the function has returned.
// The archive may unpack into a cmdline-tools folder or straight into the temporary one, and both
// end up in `latest`. The start-up file gets its block once: the BEGIN marker stops a second one,
// so a later run with another SDK folder leaves the first block as it was. A missing avdmanager or
// emulator, or a failed AVD creation, does not stop the script.
constexpr char kFunctions[] = R"SCRIPT(
dev_android_cli_tool() {
  local sdk="$1" tool="$2" dir candidate
  for dir in "$sdk/cmdline-tools/latest/bin" "$sdk/tools/bin"; do
    for candidate in "$dir/$tool.bat" "$dir/$tool"; do
      if [ -f "$candidate" ]; then
        printf '%s\n' "$candidate"
        return 0
      fi
    done
  done
  if [ -d "$sdk/cmdline-tools" ]; then
    for dir in "$sdk/cmdline-tools"/*/; do
      [ -d "$dir" ] || continue
      dir="${dir%/}/bin"
      for candidate in "$dir/$tool.bat" "$dir/$tool"; do
        if [ -f "$candidate" ]; then
          printf '%s\n' "$candidate"
          return 0
        fi
      done
    done
  fi
  return 1
}

dev_android_has_cli_tool() {
  dev_android_cli_tool "$1" "$2" >/dev/null 2>&1
}

dev_android_run_cli_tool() {
  local sdk="$1" tool="$2" path
  shift 2
  path="$(dev_android_cli_tool "$sdk" "$tool")" || return 1
  "$path" "$@"
}

dev_android_detect_abi() {
  case "$(uname -m)" in
    x86_64|amd64) ANDROID_ABI="x86_64" ;;
    arm64|aarch64) ANDROID_ABI="arm64-v8a" ;;
    *)
      echo "Unbekannte Architektur, verwende x86_64"
      ANDROID_ABI="x86_64"
      ;;
  esac
  export ANDROID_ABI
}

dev_android_resolve_sdk_home() {
  if [ -n "${ANDROID_HOME:-}" ] && [ -d "$ANDROID_HOME" ]; then
    SDK_HOME="$ANDROID_HOME"
  elif [ -n "${ANDROID_SDK_ROOT:-}" ] && [ -d "$ANDROID_SDK_ROOT" ]; then
    SDK_HOME="$ANDROID_SDK_ROOT"
  else
    SDK_HOME="${HOME}/Android/Sdk"
  fi
}

dev_android_resolve_java_home() {
  RESOLVED_JAVA_HOME=""
  if [ -n "${JAVA_HOME:-}" ] && [ -d "$JAVA_HOME" ]; then
    RESOLVED_JAVA_HOME="$JAVA_HOME"
    return 0
  fi
  if command -v asdf >/dev/null 2>&1; then
    local asdf_java
    asdf_java="$(asdf where java 2>/dev/null || true)"
    if [ -n "$asdf_java" ] && [ -d "$asdf_java" ]; then
      RESOLVED_JAVA_HOME="$asdf_java"
      return 0
    fi
  fi
  local candidate
  for candidate in "/Applications/Android Studio.app/Contents/jbr/Contents/Home" \
      "/usr/lib/jvm/java-17-openjdk" "/usr/lib/jvm/java-17"; do
    if [ -d "$candidate" ]; then
      RESOLVED_JAVA_HOME="$candidate"
      return 0
    fi
  done
}

dev_android_ensure_cmdline_tools() {
  local sdk="$1"
  if dev_android_has_cli_tool "$sdk" sdkmanager; then
    return 0
  fi
  echo "Lade Android Command Line Tools..."
  mkdir -p "$sdk/cmdline-tools"
  DEV_ANDROID_TMP_DIR="$(mktemp -d)"
  trap 'rm -rf "$DEV_ANDROID_TMP_DIR"' EXIT
  curl -fsSL "$DEV_ANDROID_REPOSITORY/@ARCHIVE@" -o "$DEV_ANDROID_TMP_DIR/cmdline-tools.zip"
  unzip -qo "$DEV_ANDROID_TMP_DIR/cmdline-tools.zip" -d "$DEV_ANDROID_TMP_DIR"
  rm -f "$DEV_ANDROID_TMP_DIR/cmdline-tools.zip"
  rm -rf "$sdk/cmdline-tools/latest"
  mkdir -p "$sdk/cmdline-tools/latest"
  if [ -d "$DEV_ANDROID_TMP_DIR/cmdline-tools" ]; then
    mv "$DEV_ANDROID_TMP_DIR/cmdline-tools"/* "$sdk/cmdline-tools/latest/"
  else
    mv "$DEV_ANDROID_TMP_DIR"/* "$sdk/cmdline-tools/latest/"
  fi
  if ! dev_android_has_cli_tool "$sdk" sdkmanager; then
    echo "sdkmanager wurde nicht installiert"
    ls -la "$sdk/cmdline-tools/latest" "$sdk/cmdline-tools/latest/bin" >&2 || true
    exit 1
  fi
}

dev_android_configure_env() {
  local sdk="$1" rc_file
  export ANDROID_HOME="$sdk"
  export ANDROID_SDK_ROOT="$sdk"
  export PATH="$sdk/emulator:$sdk/platform-tools:$sdk/cmdline-tools/latest/bin:$PATH"
  if [ -f "$HOME/.zshrc" ]; then
    rc_file="$HOME/.zshrc"
  elif [ -f "$HOME/.bashrc" ]; then
    rc_file="$HOME/.bashrc"
  else
    rc_file="$HOME/.zshrc"
    : > "$rc_file"
  fi
  if ! grep -q "# BEGIN orvanta android-sdk" "$rc_file"; then
    # The folder goes in single-quoted: whatever its name holds, the file stays valid and runs
    # nothing of it at the next shell start.
    local quoted_sdk
    quoted_sdk="$(dev_android_shell_quote "$sdk")"
    {
      printf '\n%s\n' "# BEGIN orvanta android-sdk"
      printf 'export ANDROID_HOME=%s\n' "$quoted_sdk"
      printf 'export ANDROID_SDK_ROOT=%s\n' "$quoted_sdk"
      printf 'export PATH=%s:%s:%s:"$PATH"\n' "$(dev_android_shell_quote "$sdk/emulator")" \
        "$(dev_android_shell_quote "$sdk/platform-tools")" \
        "$(dev_android_shell_quote "$sdk/cmdline-tools/latest/bin")"
      printf '%s\n' "# END orvanta android-sdk"
    } >> "$rc_file"
  fi
}

dev_android_create_default_avd() {
  local sdk="$1" avd_name="@AVD@" emulator_bin
  if ! dev_android_has_cli_tool "$sdk" avdmanager; then
    echo "avdmanager nicht gefunden, überspringe AVD-Erstellung"
    return 0
  fi
  if [ -f "$sdk/emulator/emulator" ]; then
    emulator_bin="$sdk/emulator/emulator"
  else
    echo "Emulator-Binary nicht gefunden, überspringe AVD-Erstellung"
    return 0
  fi
  if "$emulator_bin" -list-avds 2>/dev/null | grep -x "$avd_name" >/dev/null; then
    echo "AVD $avd_name existiert bereits"
    return 0
  fi
  echo "Erstelle Android-Emulator $avd_name..."
  echo "no" | dev_android_run_cli_tool "$sdk" avdmanager create avd -n "$avd_name" \
    -k "system-images;android-35;google_apis;${ANDROID_ABI}" -d pixel || true
}
)SCRIPT";

// The processor type comes first because the system image and the AVD need it, and Java goes on
// PATH before sdkmanager is run. Under pipefail the licence pipeline can fail just because `yes`
// is cut off when sdkmanager ends, hence its "|| true"; a failed package installation does end the
// script. @PACKAGES@ stands on a line of its own inside the --install command, which goes on to
// the system image.
constexpr char kMain[] = R"SCRIPT(
dev_android_detect_abi
dev_android_resolve_sdk_home
mkdir -p "$SDK_HOME"
dev_android_resolve_java_home
if [ -n "$RESOLVED_JAVA_HOME" ]; then
  export JAVA_HOME="$RESOLVED_JAVA_HOME"
  export PATH="$JAVA_HOME/bin:$PATH"
fi
dev_android_ensure_cmdline_tools "$SDK_HOME"
dev_android_configure_env "$SDK_HOME"
echo "Akzeptiere Android SDK Lizenzen..."
yes 2>/dev/null | dev_android_run_cli_tool "$SDK_HOME" sdkmanager --licenses >/dev/null 2>&1 || true
echo "Installiere Android SDK Pakete..."
dev_android_run_cli_tool "$SDK_HOME" sdkmanager --install \
@PACKAGES@
  "system-images;android-35;google_apis;${ANDROID_ABI}"
dev_android_create_default_avd "$SDK_HOME"
echo "Android SDK bereit unter $SDK_HOME"
"$SDK_HOME/platform-tools/adb" version
)SCRIPT";

// The search goes on behind the inserted value, so a value that contains its own placeholder is
// not expanded again: after "@AVD@" (5 characters) gives way to the 20 of kAvdName, `at` moves on
// by 20. The placeholder must not be empty, as find would then match without end.
void replaceAll(std::string& text, const std::string& placeholder, const std::string& value) {
  for (size_t at = 0; (at = text.find(placeholder, at)) != std::string::npos; at += value.size()) {
    text.replace(at, placeholder.size(), value);
  }
}

}  // namespace

std::string DeveloperMobileSetupScripts::androidSdkPackagesScript() {
  std::string script;
  for (const char* package : kPackages) {
    // The break goes between entries only. After the last backslash kMain supplies the line break
    // itself; a second one would end the install command there and leave the system image line to
    // run as a command.
    if (!script.empty()) script += '\n';
    script += std::string("  \"") + package + "\" \\";
  }
  return script;
}

std::string DeveloperMobileSetupScripts::androidSdkBootstrapScript() {
  return androidSdkBootstrapScript(build_values::kAndroidSdkRepositoryUrl);
}

std::string DeveloperMobileSetupScripts::androidSdkBootstrapScript(
    const std::string& repositoryUrl) {
  // The script puts its own "/" before the archive name, so "repo//" becomes "repo" here.
  std::string repository = repositoryUrl;
  while (!repository.empty() && repository.back() == '/') repository.pop_back();
  std::string script =
      "set -euo pipefail\nDEV_ANDROID_REPOSITORY=" + platform::shellSingleQuote(repository) +
      "\n\n" + platform::shellSingleQuoteBashFunction("dev_android_shell_quote") + kFunctions +
      kMain;
  // The values go in unquoted, and the archive and AVD names land inside double quotes in
  // kFunctions, so they must hold nothing that bash expands there.
  replaceAll(script, "@ARCHIVE@", kCommandLineToolsArchive);
  replaceAll(script, "@AVD@", kAvdName);
  replaceAll(script, "@PACKAGES@", androidSdkPackagesScript());
  return script;
}

}  // namespace orvanta
