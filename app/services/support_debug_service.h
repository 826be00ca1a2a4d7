#pragma once

// The support report of a failed installation: a plain-text debug report of a queue task in
// "~/.config/orvanta/support", a mail draft to the product's support that names the report and
// quotes the end of the log, and the report's folder shown in the desktop's file manager. The
// report and the draft are fixed German texts. Log messages (raw installer output) pass through
// the crash reports' secret filter in both. The service keeps no state.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/services/tool_install_queue_service.h"
#include "platform/async/future.h"
#include "platform/async/timer.h"

namespace orvanta {

// What the service reads of the computer. The defaults are the real ones; tests pin them.
struct SupportDebugOptions {
  // The time of writing; the system clock when null. Must outlive the service.
  platform::Clock* clock = nullptr;
  // The user's home folder; platform::homeDirectory() at each use when none.
  std::optional<std::filesystem::path> homeDirectory;
  // The operating system's version text; uname's kernel name, release and version when none.
  std::optional<std::string> osVersion;
  // The locale's name; LC_ALL, else LANG, of this process when none.
  std::optional<std::string> localeName;
  // The support address; the build's when none.
  std::optional<std::string> supportEmail;
  // The PATH "xdg-open" is looked up on and runs with; this process's when none.
  std::optional<std::string> searchPath;
};

class SupportDebugService {
 public:
  // The mail body's length limit, in characters (code points).
  static constexpr size_t kMailBodyLimit = 1800;
  // How many of the last log entries the mail quotes.
  static constexpr size_t kMailLogEntries = 20;

  explicit SupportDebugService(SupportDebugOptions options = {});

  // Creates the support folder and writes the report of `task` into it, replacing a file of the
  // same name; yields the file. Fails with the file system's error.
  platform::Future<std::filesystem::path> writeDebugReport(const ToolInstallTask& task) const;
  // The report text, made now.
  std::string buildDebugReport(const ToolInstallTask& task) const;
  // "mailto:<support>?subject=…&body=…" for the report at `debugFilePath`.
  std::string buildMailtoUri(std::string_view debugFilePath, const ToolInstallTask& task) const;
  // Runs "xdg-open" on the folder that holds `filePath` and waits: true when it exits with 0,
  // false when it exits otherwise or cannot be started. Never fails.
  platform::Future<bool> revealInFileManager(std::string filePath) const;

  const std::string& supportEmail() const { return supportEmail_; }

 private:
  friend class SupportDebugServiceTestPeer;

  using TimePoint = std::chrono::system_clock::time_point;
  using QueryFields = std::vector<std::pair<std::string, std::string>>;

  // Each name and value encoded as a URI component, "name=value" joined with "&".
  static std::string encodeMailtoQuery(const QueryFields& fields);
  // "<home>/.config/orvanta/support".
  std::filesystem::path supportDirectoryPath() const;
  // "debug-<tool>-<date>T<hh>-<mm>-<ss>-<milliseconds>.txt"; characters of the tool id other than
  // letters, digits, "_" and "-" become "_".
  static std::string reportFileName(std::string_view toolId, TimePoint time);
  std::string buildDebugReport(const ToolInstallTask& task, TimePoint now) const;
  std::string osVersion() const;
  std::string localeName() const;

  platform::Clock& clock_;
  std::optional<std::filesystem::path> homeDirectory_;
  std::optional<std::string> osVersion_;
  std::optional<std::string> localeName_;
  std::string supportEmail_;
  std::optional<std::string> searchPath_;
};

}  // namespace orvanta
