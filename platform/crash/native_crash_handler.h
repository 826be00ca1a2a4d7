#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/crash/event.h"

namespace platform::crash {

// Records fatal signals (SIGSEGV, SIGABRT, SIGBUS, SIGILL, SIGFPE) of this process in a small text
// file in `folder`, then hands the signal on to the handler that was installed before, or to the
// default action, so the process still dies as it would have. The record is written with
// async-signal-safe calls only (open, write, rename and backtrace_symbols_fd on a path computed
// here); readCrashRecords turns it into an event at the next start.
//
// The folder must exist. Installing again replaces the folder and texts; the handlers that were
// there before the first install stay the ones the signal is handed on to.
void installNativeCrashHandler(const std::filesystem::path& folder, const std::string& release,
                               const std::string& environment);

// Restores the handlers that were installed before. Nothing when none was installed.
void uninstallNativeCrashHandler();

// Marks the coming SIGABRT as reported already (an uncaught error whose event was stored just
// before the process aborts), so the handler writes no second record for it.
void markAbortReported();

// A crash record left by an earlier run.
struct CrashRecord {
  std::filesystem::path file;
  Event event;
};

// The crash records in `folder`, oldest first, each as a fatal event (exception type the signal's
// name, the stack trace from the record, release and environment of the crashed run). Files that
// are not crash records are left alone; a record that cannot be read gives an event without frames.
std::vector<CrashRecord> readCrashRecords(const std::filesystem::path& folder);

}  // namespace platform::crash
