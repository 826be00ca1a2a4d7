// The orv command-line tool: its install and update steps (from the product's release manifest
// into "$HOME/.local/bin"), the step that puts that folder on PATH, and the install without asking
// at start-up and before a clone.

#include <algorithm>
#include <exception>
#include <utility>

#include "app/core/logger.h"
#include "app/models/json_fields.h"
#include "app/services/developer_workspace/developer_workspace_service.h"
#include "app/services/orv_cli_shell_configuration.h"
#include "app/utils/orvanta_homepage.h"
#include "app/utils/url_transport.h"
#include "platform/util/shell_quote.h"

namespace orvanta {
namespace {

// Builds the shell steps that install the orv tool and drives an install from C++ when the tool is
// missing. The script is a template: its placeholders become shell-quoted words, and the shell
// path library is put in front of the function. When it runs, the manifest yields an address, that
// address must pass the fetch rule before and after the download, and only then is the file
// renamed into place. ensureOrvCliInstalled probes first and then follows the events of
// installTool; autoInstallOrvCliIfNeeded builds on it to refresh one entry of a status list.
constexpr char kManifestPlaceholder[] = "__ORV_CLI_MANIFEST_URL__";

// With "--fetchable URL": exits 0 when the app may fetch URL (https, or plain http to this
// computer; fetchable_url comes in front). Otherwise, given the manifest and the platform key:
// prints the download address and, on a second line, the entry's "sha256" when the entry is an
// object that has one.
constexpr char kAddressProgram[] = R"PY(
import json
import sys

if sys.argv[1] == "--fetchable":
    sys.exit(0 if fetchable_url(sys.argv[2]) else 1)

with open(sys.argv[1], encoding="utf-8") as manifest_file:
    manifest = json.load(manifest_file)
if not isinstance(manifest, dict):
    manifest = {}
downloads = manifest.get("downloads")
entry = downloads.get(sys.argv[2]) if isinstance(downloads, dict) else None
url = ""
sha256 = ""
if isinstance(entry, str):
    url = entry
elif isinstance(entry, dict):
    value = entry.get("url")
    url = value if isinstance(value, str) else ""
    digest = entry.get("sha256")
    sha256 = digest.strip() if isinstance(digest, str) else ""


def text(value):
    return "" if value is None else str(value).strip()


label = text(manifest.get("version_label"))
if not label:
    version = text(manifest.get("version"))
    build = text(manifest.get("build"))
    label = version + "-" + build if version and build and build != "0" else version
if url and label and "/latest/" in url:
    url = url.replace("/latest/", "/" + label + "/", 1)
print(url)
print(sha256)
)PY";

// orv_cli_tmp_dir and orv_cli_staged are deliberately not `local`: the EXIT trap reads them when
// the shell ends, after the function has returned. orv_cli_staged is emptied after the rename, so
// the trap has nothing left to delete there. The address program prints two lines, but command
// substitution strips trailing newlines: an entry without a digest arrives as the bare address, so
// the script tests for a newline before it reads expected_sha256. Without that test the address
// itself would be taken for the digest.
constexpr char kInstallFunction[] = R"SCRIPT(_unix_install_orv_cli() {
  set -e
  ORV_CLI_DIR="${HOME}/.local/bin"
  mkdir -p "$ORV_CLI_DIR"
  orv_cli_tmp_dir="$(mktemp -d)"
  orv_cli_staged=""
  trap 'rm -rf "$orv_cli_tmp_dir"; [ -z "$orv_cli_staged" ] || rm -f "$orv_cli_staged"' EXIT
  local manifest_url=__ORV_CLI_MANIFEST_URL__
  curl -fsSL "$manifest_url" -o "$orv_cli_tmp_dir/manifest.json"
  local os arch platform_key
  os="$(uname -s)"
  arch="$(uname -m)"
  case "${os}/${arch}" in
    Linux/x86_64|Linux/amd64) platform_key="linux_amd64" ;;
    Linux/aarch64|Linux/arm64) platform_key="linux_arm64" ;;
    *)
      echo "Nicht unterstütztes System für die orv CLI: ${os}/${arch}"
      exit 1
      ;;
  esac
  local address_info download_url expected_sha256 fetched_from
  address_info="$(python3 -c __ADDRESS_PROGRAM__ "$orv_cli_tmp_dir/manifest.json" "$platform_key")"
  download_url="${address_info%%$'\n'*}"
  expected_sha256=""
  if [[ "$address_info" == *$'\n'* ]]; then
    expected_sha256="${address_info#*$'\n'}"
  fi
  if [ -z "$download_url" ]; then
    echo "Download-URL für ${platform_key} nicht gefunden."
    exit 1
  fi
  # The app's rule for downloads: https, plain http only to this computer; after redirects too.
  if ! python3 -c __ADDRESS_PROGRAM__ --fetchable "$download_url"; then
    echo "Download der orv CLI nur über HTTPS: ${download_url}"
    exit 1
  fi
  echo "Lade orv CLI von ${download_url} ..."
  fetched_from="$(curl -fsSL -w '%{url_effective}' "$download_url" -o "$orv_cli_tmp_dir/orv")"
  if ! python3 -c __ADDRESS_PROGRAM__ --fetchable "$fetched_from"; then
    echo "Download der orv CLI nur über HTTPS: ${fetched_from}"
    exit 1
  fi
  if [ -n "$expected_sha256" ]; then
    local actual_sha256
    actual_sha256="$(sha256sum "$orv_cli_tmp_dir/orv")"
    actual_sha256="${actual_sha256%% *}"
    if [ "${actual_sha256,,}" != "${expected_sha256,,}" ]; then
      echo "SHA-256 stimmt nicht: erwartet ${expected_sha256,,}, berechnet ${actual_sha256,,}"
      exit 1
    fi
  fi
  chmod +x "$orv_cli_tmp_dir/orv"
  # The checked file is copied next to the tool and renamed over it: the tool is never missing
  # or half written, whatever file system the temporary folder lies on.
  orv_cli_staged="$(mktemp "$ORV_CLI_DIR/.orv.XXXXXX")"
  cp "$orv_cli_tmp_dir/orv" "$orv_cli_staged"
  chmod 0755 "$orv_cli_staged"
  mv -f "$orv_cli_staged" "$ORV_CLI_DIR/orv"
  orv_cli_staged=""
  _unix_ensure_local_bin_in_path
  export PATH="$ORV_CLI_DIR:$PATH"
  orv --version
}
)SCRIPT";

// The search goes on behind the inserted value, so a value that contains the placeholder is not
// expanded again and cannot loop. With X replaced by 'u' in "a=X;b=X", the first hit is at 2, the
// search resumes at 5 and finds the second at 8. The placeholder must not be empty, since an empty
// one matches everywhere.
void replaceAll(std::string& text, const std::string& placeholder, const std::string& value) {
  for (size_t at = 0; (at = text.find(placeholder, at)) != std::string::npos; at += value.size()) {
    text.replace(at, placeholder.size(), value);
  }
}

}  // namespace

InstallStep DeveloperWorkspaceService::unixOrvCliInstallStep(std::string label) {
  std::string function = kInstallFunction;
  // The address enters as one quoted word, so nothing in it can change what the script does.
  replaceAll(function, kManifestPlaceholder,
             platform::shellSingleQuote(orvantaOrvCliVersionManifestUri()));
  // The program stands in the script three times: once to read the manifest and twice with
  // --fetchable. The Python function goes in front because the program calls fetchable_url.
  replaceAll(function, "__ADDRESS_PROGRAM__",
             platform::shellSingleQuote(fetchableUrlPythonFunction() + kAddressProgram));
  // The library precedes the function, so its definitions exist by the time the last line makes
  // the call. The function text ends with a newline, which keeps that call on a line of its own.
  std::string script = orvCliShellPathLibrary() + "\n" + function + "_unix_install_orv_cli\n";
  return InstallStep{.label = std::move(label), .script = json_fields::trimmed(script)};
}

// Uses the same library as the install step but calls just its _orv_cli_ensure_shell_path, without
// the install function.
InstallStep DeveloperWorkspaceService::ensureOrvCliShellPathStep() {
  return InstallStep{
      .label = "orv CLI in der Standard-Shell einrichten",
      .script = json_fields::trimmed(orvCliShellPathLibrary() + "_orv_cli_ensure_shell_path")};
}

// An update is the install under another label: the script compares no versions, it fetches what
// the manifest names and renames it over the present file. The PATH step comes second.
std::vector<InstallStep> DeveloperWorkspaceService::orvCliUpdateSteps() {
  return {unixOrvCliInstallStep("orv CLI aktualisieren"), ensureOrvCliShellPathStep()};
}

// Output made up of blanks alone counts as not installed, just like no output.
platform::Future<bool> DeveloperWorkspaceService::orvCliIsInstalled() {
  std::optional<std::string> output = co_await readOrvCliVersionOutput();
  co_return output && !json_fields::trimmed(*output).empty();
}

platform::Future<bool> DeveloperWorkspaceService::ensureOrvCliInstalled(
    std::function<void(std::string)> onMessage, std::function<bool()> shouldCancel) {
  // Capturing by reference is sound here: onMessage is a by-value parameter, so it lives in the
  // coroutine frame across every suspension.
  auto message = [&onMessage](std::string text) {
    if (onMessage) onMessage(std::move(text));
  };
  try {
    bool installed = co_await orvCliIsInstalled();
    if (installed) co_return true;
    message("orv CLI wird installiert...");
    ToolInstallSession session = installTool("orv");
    bool succeeded = false;
    while (true) {
      std::optional<ToolInstallProgress> event = co_await session.stream.next();
      if (!event) break;
      // Cancellation is looked at when an event arrives, and that event's message is then no
      // longer passed on.
      if (shouldCancel && shouldCancel()) {
        if (session.requestCancel) session.requestCancel();
        co_return false;
      }
      std::string text = json_fields::trimmed(event->message);
      if (!text.empty()) message(std::move(text));
      // Success does not end the loop. The stream is read to its end, and a failure or cancelled
      // event after a success still makes the result false.
      if (event->state == DeveloperToolInstallState::success) succeeded = true;
      if (event->state == DeveloperToolInstallState::failure ||
          event->state == DeveloperToolInstallState::cancelled) {
        co_return false;
      }
    }
    if (succeeded) co_return true;
    // The stream ended without a success, failure or cancelled event, so a fresh probe of the tool
    // decides.
    bool nowInstalled = co_await orvCliIsInstalled();
    co_return nowInstalled;
  } catch (...) {
    // An exception ends here and becomes false, so callers need to handle only the two results.
    QnLogger::error("[DeveloperWorkspace] orv CLI install failed", std::current_exception());
  }
  co_return false;
}

platform::Future<std::vector<DeveloperToolStatus>> DeveloperWorkspaceService::autoInstallOrvCliIfNeeded(
    std::vector<DeveloperToolStatus> statuses) {
  auto orv = std::find_if(statuses.begin(), statuses.end(),
                          [](const DeveloperToolStatus& s) { return s.executable == "orv"; });
  // A list without an orv entry, or with one already installed, goes back unchanged and nothing is
  // started.
  if (orv == statuses.end() || orv->installed) co_return statuses;
  bool installed = co_await ensureOrvCliInstalled([](std::string) {});
  if (!installed) co_return statuses;
  // The entry in the list dates from before the install, so the tool is inspected again. `orv`
  // points into `statuses` and must not be used once the list has been moved from.
  DeveloperToolStatus fresh = co_await inspectOrvCli();
  co_return co_await persistWithReplacedTool(std::move(statuses), std::move(fresh));
}

}  // namespace orvanta
