/*
 * Turns an install task into two German texts, a report file and a mail draft, and can open the
 * report's folder on the desktop. Both texts read the task's name, tool, version data and log at
 * the moment of the call, and each log message is scrubbed on its way in. The report carries the
 * whole log with times and states, while the mail quotes only its end and is cut to a length limit
 * before encoding. Values given in the options win over what the process and system report. File
 * system errors reach the caller through the returned future, whereas a failed folder launch is
 * merely false.
 */
#include "app/services/support_debug_service.h"

#include <sys/utsname.h>

#include <cstdlib>
#include <exception>

#include "app/core/app_secret_names.h"
#include "app/core/app_version_info.h"
#include "build_values.h"
#include "platform/crash/scrubber.h"
#include "platform/http/encoding.h"
#include "platform/process/process.h"
#include "platform/util/atomic_file.h"
#include "platform/util/home_directory.h"
#include "platform/util/local_time.h"

namespace orvanta {
namespace {

constexpr char kPlatformName[] = "linux";

// The switch has no default, so the return after it is what covers a value outside the four
// enumerators.
std::string_view installStateName(DeveloperToolInstallState state) {
  switch (state) {
    case DeveloperToolInstallState::running:
      return "running";
    case DeveloperToolInstallState::success:
      return "success";
    case DeveloperToolInstallState::failure:
      return "failure";
    case DeveloperToolInstallState::cancelled:
      return "cancelled";
  }
  return "failure";
}

// A time that was never set prints as "-". A task cancelled while still queued, for example, has a
// finish time but no start time.
std::string timeStamp(const std::optional<std::chrono::system_clock::time_point>& time) {
  return time ? platform::formatLocalIsoDateTime(*time) : std::string("-");
}

// The part of a time stamp after the "T": the time of day.
std::string timeOfDay(std::chrono::system_clock::time_point time) {
  std::string stamp = platform::formatLocalIsoDateTime(time);
  size_t t = stamp.find('T');
  // "2025-03-14T09:26:53.589" gives "09:26:53.589"; a stamp without a "T" is passed through whole.
  return t == std::string::npos ? stamp : stamp.substr(t + 1);
}

// The mask keeps the top two bits, which are 10 in each UTF-8 byte after the first of a character.
// "ü" is C3 BC: C3 masks to C0 and is a lead byte, BC masks to 80 and is a continuation.
bool isUtf8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The byte length of the first `count` code points of `text` (all of it when it has fewer).
size_t utf8PrefixLength(std::string_view text, size_t count) {
  size_t codePoints = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (isUtf8Continuation(text[i])) continue;
    // The return happens on a lead byte, so a cut at the result does not split a character. For
    // "aüb" and a count of 2, "a" and the lead byte of "ü" are counted, its second byte is
    // skipped, and "b" at index 3 ends the search with 3.
    if (codePoints == count) return i;
    ++codePoints;
  }
  return text.size();
}

std::string envOrEmpty(const char* name) {
  // getenv gives null for an unset variable, and building a std::string from null is undefined.
  // Unset and empty look the same to the caller.
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

}  // namespace

// The clock and the support address are settled here once. The home folder, system version, locale
// and search path stay optional and are resolved each time they are needed.
SupportDebugService::SupportDebugService(SupportDebugOptions options)
    : clock_(options.clock ? *options.clock : platform::systemClock()),
      homeDirectory_(std::move(options.homeDirectory)),
      osVersion_(std::move(options.osVersion)),
      localeName_(std::move(options.localeName)),
      supportEmail_(options.supportEmail ? std::move(*options.supportEmail)
                                         : std::string(build_values::kSupportEmail)),
      searchPath_(std::move(options.searchPath)) {}

std::filesystem::path SupportDebugService::supportDirectoryPath() const {
  std::filesystem::path home = homeDirectory_ ? *homeDirectory_ : platform::homeDirectory();
  return home / ".config" / "orvanta" / "support";
}

std::string SupportDebugService::osVersion() const {
  if (osVersion_) return *osVersion_;
  struct utsname name {};
  // A failing uname leaves the version blank instead of stopping the report.
  if (uname(&name) != 0) return "";
  return std::string(name.sysname) + " " + name.release + " " + name.version;
}

std::string SupportDebugService::localeName() const {
  if (localeName_) return *localeName_;
  // LC_ALL comes first because it overrides LANG in the POSIX locale rules. An empty variable
  // counts as unset, and "C" is the POSIX default when neither says anything.
  for (const char* variable : {"LC_ALL", "LANG"}) {
    std::string value = envOrEmpty(variable);
    if (!value.empty()) return value;
  }
  return "C";
}

std::string SupportDebugService::reportFileName(std::string_view toolId, TimePoint time) {
  std::string tool;
  for (size_t i = 0; i < toolId.size(); ++i) {
    char c = toolId[i];
    if (isUtf8Continuation(c)) continue;  // one "_" stands for a whole character
    // Path separators and dots are replaced too, so the id cannot lead out of the support folder:
    // "a/b.c" becomes "a_b_c".
    bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '-';
    tool += kept ? c : '_';
  }
  // "2025-03-14T09:26:53.589(012)" → "2025-03-14T09-26-53-589": milliseconds kept, so a second
  // report within the same second does not replace the first.
  std::string stamp = platform::formatLocalIsoDateTime(time);
  // Adding 4 keeps the dot and three digits. In the example above the dot is at index 19, so 23
  // characters stay and "(012)" is dropped.
  stamp = stamp.substr(0, stamp.find('.') + 4);
  for (char& c : stamp) {
    if (c == ':' || c == '.') c = '-';
  }
  return "debug-" + tool + "-" + stamp + ".txt";
}

// Runs to its end before returning, so `task` is needed only during the call. Anything thrown on
// the way becomes a failed future, which leaves callers a single place to handle errors.
platform::Future<std::filesystem::path> SupportDebugService::writeDebugReport(
    const ToolInstallTask& task) const {
  try {
    // Read once, so the time in the file name and the creation time in the text are the same
    // moment.
    TimePoint now = clock_.now();
    std::filesystem::path folder = supportDirectoryPath();
    // An existing folder is no error here; a missing one, parents included, has to be made before
    // the file can be written.
    std::filesystem::create_directories(folder);
    std::filesystem::path file = folder / reportFileName(task.tool().executable, now);
    platform::writeFileAtomically(file, buildDebugReport(task, now));
    return platform::Future<std::filesystem::path>::ready(file);
  } catch (...) {
    return platform::Future<std::filesystem::path>::failed(std::current_exception());
  }
}

std::string SupportDebugService::buildDebugReport(const ToolInstallTask& task) const {
  return buildDebugReport(task, clock_.now());
}

std::string SupportDebugService::buildDebugReport(const ToolInstallTask& task,
                                                  TimePoint now) const {
  std::string report;
  auto line = [&report](std::string_view text) {
    report += text;
    report += '\n';
  };
  line("Orvanta \u2013 Orvanta App Debug-Report");
  line(std::string(50, '='));
  line("Erstellt am: " + platform::formatLocalIsoDateTime(now));
  line("App-Version: " + AppVersionInfo::versionLabel());
  line(std::string("Betriebssystem: ") + kPlatformName);
  line("OS-Version: " + osVersion());
  line("Locale: " + localeName());
  line("");
  line("Tool: " + task.displayName() + " (" + task.tool().executable + ")");
  line("Status: " + std::string(toolInstallTaskStatusName(task.status())));
  line("Gestartet: " + timeStamp(task.startedAt()));
  line("Beendet: " + timeStamp(task.finishedAt()));
  line("");
  line("Installationsprotokoll:");
  line(std::string(50, '-'));
  for (const ToolInstallLogEntry& entry : task.log()) {
    // One entry reads like "[09:26:53.589] [running] message". Only the message is scrubbed, as it
    // is the part that comes from outside the app.
    line("[" + timeOfDay(entry.timestamp) + "] [" + std::string(installStateName(entry.state)) +
         "] " + platform::crash::scrubText(entry.message, appSecretNames()));
  }
  return report;
}

std::string SupportDebugService::buildMailtoUri(std::string_view debugFilePath,
                                                const ToolInstallTask& task) const {
  const std::string& name = task.displayName();
  const std::string& toolId = task.tool().executable;
  std::string body;
  auto line = [&body](std::string_view text) {
    body += text;
    body += '\n';
  };
  line("Hallo Support-Team,");
  line("");
  line("bei der Installation von \"" + name + "\" in der Orvanta App ist ein Fehler aufgetreten.");
  line("");
  line("App-Version: " + AppVersionInfo::versionLabel());
  line(std::string("System: ") + kPlatformName + " (" + osVersion() + ")");
  line("Tool: " + name + " (" + toolId + ")");
  line("");
  line("Debug-Datei (bitte als Anhang beifügen):");
  line(debugFilePath);
  line("");
  line("Letzte Log-Zeilen:");
  const std::vector<ToolInstallLogEntry>& log = task.log();
  // The comparison guards the unsigned subtraction, which would wrap for a short log. With 25
  // entries the quote starts at index 5, with 7 at index 0.
  size_t first = log.size() > kMailLogEntries ? log.size() - kMailLogEntries : 0;
  for (size_t i = first; i < log.size(); ++i) {
    line("- " + platform::crash::scrubText(log[i].message, appSecretNames()));
  }
  // The limit counts characters before URI encoding, so the finished link can be much longer. The
  // log lines stand last in the body and are therefore the first to be cut; the line break and
  // ellipsis come on top of the limit.
  size_t cut = utf8PrefixLength(body, kMailBodyLimit);
  if (cut < body.size()) {
    body.resize(cut);
    body += "\n\u2026";
  }
  QueryFields fields = {
      {"subject", "Orvanta App: Installation fehlgeschlagen \u2013 " + name},
      {"body", body},
  };
  return "mailto:" + supportEmail_ + "?" + encodeMailtoQuery(fields);
}

std::string SupportDebugService::encodeMailtoQuery(const QueryFields& fields) {
  std::string query;
  for (const auto& [name, value] : fields) {
    // The separator goes in front of each field but the first: {"a", "1"} and {"b", "2"} give
    // "a=1&b=2". Names and values are encoded separately, so the joining "=" and "&" stay plain.
    if (!query.empty()) query += '&';
    query += platform::http::encodeUriComponent(name);
    query += '=';
    query += platform::http::encodeUriComponent(value);
  }
  return query;
}

// The path is taken by value because a coroutine's reference parameter could dangle once it
// suspends. The try block spans the wait as well, so a launch error and a failed run both end as
// false.
platform::Future<bool> SupportDebugService::revealInFileManager(std::string filePath) const {
  bool opened = false;
  try {
    std::string folder = std::filesystem::path(filePath).parent_path().string();
    // A bare file name such as "report.txt" has an empty parent path; "." makes xdg-open show the
    // current folder.
    if (folder.empty()) folder = ".";
    platform::process::Command command = platform::process::Command::program({"xdg-open", folder});
    if (searchPath_) command.environment["PATH"] = *searchPath_;
    platform::process::RunResult result = co_await platform::process::run(command);
    opened = result.status.success();
  } catch (...) {
    opened = false;
  }
  co_return opened;
}

}  // namespace orvanta
