#pragma once

// LinuxPrivilegedShellService: running a script as root on Linux. Probes for passwordless sudo and
// for pkexec, and runs a script through pkexec from a temporary file that only the user can read
// and write. Static operations only; what differs between callers (the environment of the
// children, the HOME the script gets, the folder of the temporary file) comes in an
// ElevationEnvironment.
//
// The temporary script: "<temporary folder>/orvanta-app-elevated-linux-<ms since epoch>-<random>.sh",
// created new (O_EXCL, never following a link), mode 0600, deleted again from its creation on
// (also when writing it fails), whatever happens after. Its content:
//
//   #!/bin/bash
//   set -euo pipefail
//   export HOME='<home>'
//   export DEBIAN_FRONTEND=noninteractive
//   echo <start marker>
//   <the script>
//
// The start marker tells a script that ran from a pkexec that did not run it: pkexec ends with
// 126 (dialog dismissed) or 127 (not authorised) without it, while a script that got to run and
// ends with one of those codes has printed it. The runners swallow the marker line.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/services/shell_script_process.h"
#include "platform/async/future.h"

namespace orvanta {

// Where elevated children run. The default is this process's own: no environment changes, its
// home folder (empty when unknown), TMPDIR when it is an absolute path, else /tmp.
class ElevationEnvironment {
 public:
  ElevationEnvironment();

  // Changes to this process's environment for the children (a value sets, none removes). Its PATH
  // (else this process's) is where sudo and pkexec are looked up.
  std::map<std::string, std::optional<std::string>> environment;
  // Exported as HOME by the temporary script.
  std::string home;
  // The folder of the temporary script.
  std::string temporaryDirectory;

  // The folder for a TMPDIR value: the value when it is an absolute path, else /tmp.
  static std::string temporaryDirectoryFor(const std::optional<std::string>& tmpdir);
};

// How a script run through pkexec ended.
struct ElevatedScriptOutcome {
  int exitCode = 0;
  // Whether the script itself got to run (its start marker was seen).
  bool scriptStarted = false;
};

class LinuxPrivilegedShellService {
 public:
  LinuxPrivilegedShellService() = delete;

  // The line the temporary script prints before the caller's script.
  static constexpr char kStartMarker[] = "orvanta-elevated-script-started";
  // What the runners report before the password dialog, and when it was not confirmed.
  static constexpr char kConfirmPasswordLine[] =
      "Bitte bestätigen Sie das Administratorpasswort im Systemdialog.";
  static constexpr char kPasswordNotConfirmedLine[] =
      "Installation abgebrochen (Administratorpasswort nicht bestätigt).";
  // Whether pkexec itself refused (126: dialog dismissed, 127: not authorised) before the script
  // got to run, as opposed to a script ending with the same code.
  static bool isRefusal(const ElevatedScriptOutcome& outcome) {
    return (outcome.exitCode == 126 || outcome.exitCode == 127) && !outcome.scriptStarted;
  }
  // What a step that pkexec refused ends with, whichever way it refused.
  static constexpr int kRefusedExitCode = 127;

  // Whether "sudo -n -v" exits 0. False when sudo is not found.
  static platform::Future<bool> hasPasswordlessSudo(ElevationEnvironment environment = {});
  // Whether pkexec is found on the children's PATH.
  static platform::Future<bool> isPkexecAvailable(ElevationEnvironment environment = {});

  // Runs `script` as root: "pkexec" "/bin/bash" <temporary script>. Without pkexec: the line
  // "pkexec ist nicht verfügbar." and 1. Lines reach `onLine` trimmed, blank ones dropped, the
  // start marker swallowed. Standard input is a pipe closed once `onProcessStarted` returned. The
  // exit code as scriptExitCode gives it; raises when the file cannot be written or pkexec cannot
  // be started (the file is deleted then too).
  static platform::Future<int> runElevatedShellScript(std::string script, ScriptLineCallback onLine,
                                                      ScriptProcessStartedCallback onProcessStarted,
                                                      ElevationEnvironment environment = {});
  // The same, telling whether the script itself got to run.
  static platform::Future<ElevatedScriptOutcome> runElevatedShellScriptOutcome(
      std::string script, ScriptLineCallback onLine, ScriptProcessStartedCallback onProcessStarted,
      ElevationEnvironment environment = {});

  // The temporary script's content for `script` and `home`.
  static std::string elevatedScriptContent(const std::string& script, const std::string& home);

  // Writes `content` exactly as given to a new file "<folder>/<namePrefix><millis>-<random>.sh":
  // created new with a random part (O_EXCL, never following a link), mode 0600. Returns its
  // path; throws std::system_error (leaving no file) when it cannot be created or written.
  static std::string writeTemporaryScript(const std::string& folder, const std::string& namePrefix,
                                          std::int64_t millis, const std::string& content);

  // The temporary script on disk; deleted when the handle goes. Move-only.
  class ElevatedScriptFile {
   public:
    // Creates and writes the file; throws std::system_error (leaving no file) when it cannot.
    ElevatedScriptFile(const std::string& script, const ElevationEnvironment& environment);
    ElevatedScriptFile(ElevatedScriptFile&& other) noexcept;
    ElevatedScriptFile& operator=(ElevatedScriptFile&&) = delete;
    ElevatedScriptFile(const ElevatedScriptFile&) = delete;
    ElevatedScriptFile& operator=(const ElevatedScriptFile&) = delete;
    ~ElevatedScriptFile();

    const std::string& path() const { return path_; }

   private:
    std::string path_;
  };

  // A line callback that swallows the first line equal to the start marker (noting it in
  // `*started`) and hands every other line on.
  static ScriptLineCallback swallowingStartMarker(ScriptLineCallback onLine,
                                                  std::shared_ptr<bool> started);
};

}  // namespace orvanta
