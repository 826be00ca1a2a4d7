#include "platform/crash/native_crash_handler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/crash/stack_trace.h"

namespace platform::crash {
namespace {

constexpr std::array<int, 5> kSignals = {SIGSEGV, SIGABRT, SIGBUS, SIGILL, SIGFPE};
constexpr int kMaxFrames = 64;
constexpr std::string_view kRecordSuffix = ".crash";
constexpr std::string_view kRecordMagic = "crash-record 1";

// Everything the handler needs, prepared before any signal arrives.
struct HandlerState {
  char recordPath[PATH_MAX] = {};
  char temporaryPath[PATH_MAX] = {};
  char header[1024] = {};  // release and environment lines
  size_t headerLength = 0;
  struct sigaction previous[NSIG] = {};
  bool installed = false;
};

HandlerState gState;
volatile sig_atomic_t gAbortReported = 0;
volatile sig_atomic_t gWriting = 0;
std::array<char, 64 * 1024> gAlternateStack;

// Async-signal-safe number formatting.
size_t formatUnsigned(char* out, unsigned long long value, int base) {
  char digits[24];
  size_t count = 0;
  do {
    digits[count++] = "0123456789abcdef"[value % static_cast<unsigned>(base)];
    value /= static_cast<unsigned>(base);
  } while (value != 0);
  for (size_t i = 0; i < count; ++i) out[i] = digits[count - 1 - i];
  return count;
}

void writeAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t written = ::write(fd, data, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    length -= static_cast<size_t>(written);
  }
}

void writeText(int fd, const char* text) { writeAll(fd, text, std::strlen(text)); }

void writeField(int fd, const char* name, unsigned long long value, int base) {
  char line[64];
  size_t length = std::strlen(name);
  std::memcpy(line, name, length);
  line[length++] = ' ';
  if (base == 16) {
    line[length++] = '0';
    line[length++] = 'x';
  }
  length += formatUnsigned(line + length, value, base);
  line[length++] = '\n';
  writeAll(fd, line, length);
}

std::uintptr_t programCounter(void* context) {
  if (context == nullptr) return 0;
  auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

void writeRecord(int signal, siginfo_t* info, void* context) {
  int fd = ::open(gState.temporaryPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  writeText(fd, kRecordMagic.data());
  writeText(fd, "\n");
  writeField(fd, "signal", static_cast<unsigned long long>(signal), 10);
  if (info != nullptr) {
    writeField(fd, "code", static_cast<unsigned long long>(static_cast<unsigned>(info->si_code)),
               10);
    writeField(fd, "address", reinterpret_cast<std::uintptr_t>(info->si_addr), 16);
  }
  writeField(fd, "pc", programCounter(context), 16);
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  writeField(fd, "time", static_cast<unsigned long long>(now.tv_sec), 10);
  writeAll(fd, gState.header, gState.headerLength);
  writeText(fd, "frames\n");
  void* frames[kMaxFrames];
  int count = backtrace(frames, kMaxFrames);
  backtrace_symbols_fd(frames, count, fd);
  ::close(fd);
  ::rename(gState.temporaryPath, gState.recordPath);
}

void onFatalSignal(int signal, siginfo_t* info, void* context) {
  bool reported = signal == SIGABRT && gAbortReported != 0;
  // A second fault while writing the record goes straight to the earlier handler.
  if (!reported && gWriting == 0) {
    gWriting = 1;
    writeRecord(signal, info, context);
  }
  struct sigaction previous = gState.previous[signal];
  if (previous.sa_handler == SIG_IGN) previous.sa_handler = SIG_DFL;
  ::sigaction(signal, &previous, nullptr);
  // A fault raised by the hardware happens again when the handler returns, now reaching the
  // earlier handler; a signal that was sent has to be sent again.
  if (info == nullptr || info->si_code <= 0) ::raise(signal);
}

// Sanitises a text for one line of the record.
std::string oneLine(const std::string& text) {
  std::string line = text;
  std::replace_if(
      line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return line;
}

void copyPath(char* target, const std::filesystem::path& path) {
  std::string text = path.string();
  size_t length = std::min(text.size(), static_cast<size_t>(PATH_MAX - 1));
  std::memcpy(target, text.data(), length);
  target[length] = '\0';
}

const char* signalName(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGABRT:
      return "SIGABRT";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
  }
  return "SIGNAL";
}

const char* signalDescription(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "Segmentation fault";
    case SIGABRT:
      return "Aborted";
    case SIGBUS:
      return "Bus error";
    case SIGILL:
      return "Illegal instruction";
    case SIGFPE:
      return "Floating-point exception";
  }
  return "Fatal signal";
}

std::uintptr_t parseNumber(const std::string& text) {
  return static_cast<std::uintptr_t>(std::strtoull(text.c_str(), nullptr, 0));
}

Event eventFromRecord(const std::string& content) {
  Event event;
  event.level = Level::fatal;
  ExceptionInfo exception;
  exception.mechanism = "signalhandler";
  exception.handled = false;
  int signal = 0;
  std::uintptr_t address = 0;
  std::uintptr_t pc = 0;
  bool hasAddress = false;
  bool inFrames = false;
  StackTrace frames;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(start, end - start);
    start = end + 1;
    if (inFrames) {
      if (!line.empty()) frames.push_back(parseBacktraceSymbolLine(line));
      continue;
    }
    if (line == "frames") {
      inFrames = true;
      continue;
    }
    size_t blank = line.find(' ');
    std::string key = line.substr(0, blank);
    std::string value = blank == std::string::npos ? "" : line.substr(blank + 1);
    if (key == "signal") {
      signal = static_cast<int>(parseNumber(value));
    } else if (key == "address") {
      address = parseNumber(value);
      hasAddress = true;
    } else if (key == "pc") {
      pc = parseNumber(value);
    } else if (key == "time") {
      event.timestamp = std::chrono::system_clock::time_point(
          std::chrono::seconds(static_cast<long long>(parseNumber(value))));
    } else if (key == "release") {
      event.release = value;
    } else if (key == "environment") {
      event.environment = value;
    }
  }
  // The first frames are the handler's own; the crashed code begins at the interrupted address.
  auto crashed = std::find_if(frames.begin(), frames.end(), [pc](const StackFrame& f) {
    return pc != 0 && f.instructionAddress == pc;
  });
  if (crashed != frames.end()) frames.erase(frames.begin(), crashed);

  exception.type = signalName(signal);
  exception.value = signalDescription(signal);
  if (hasAddress && (signal == SIGSEGV || signal == SIGBUS)) {
    char text[40];
    std::snprintf(text, sizeof text, " at 0x%llx", static_cast<unsigned long long>(address));
    exception.value += text;
  }
  exception.stackTrace = std::move(frames);
  event.exception = std::move(exception);
  event.tags["signal"] = std::to_string(signal);
  return event;
}

}  // namespace

void installNativeCrashHandler(const std::filesystem::path& folder, const std::string& release,
                               const std::string& environment) {
  // backtrace() loads the unwinder on its first call; do that now rather than in the handler.
  void* warmUp[2];
  backtrace(warmUp, 2);

  std::string name = std::to_string(std::time(nullptr)) + "-" + std::to_string(::getpid());
  copyPath(gState.recordPath, folder / (name + std::string(kRecordSuffix)));
  copyPath(gState.temporaryPath, folder / (name + std::string(kRecordSuffix) + ".partial"));
  std::string header;
  if (!release.empty()) header += "release " + oneLine(release) + "\n";
  if (!environment.empty()) header += "environment " + oneLine(environment) + "\n";
  header.resize(std::min(header.size(), sizeof gState.header - 1));
  std::memcpy(gState.header, header.data(), header.size());
  gState.headerLength = header.size();
  gAbortReported = 0;
  gWriting = 0;

  // A stack of its own, so a stack overflow can still be recorded; one already set (by a
  // sanitizer runtime, say) is kept.
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
    stack_t alternate{};
    alternate.ss_sp = gAlternateStack.data();
    alternate.ss_size = gAlternateStack.size();
    sigaltstack(&alternate, nullptr);
  }

  if (gState.installed) return;
  struct sigaction action {};
  action.sa_sigaction = &onFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int signal : kSignals) ::sigaction(signal, &action, &gState.previous[signal]);
  gState.installed = true;
}

void uninstallNativeCrashHandler() {
  if (!gState.installed) return;
  for (int signal : kSignals) ::sigaction(signal, &gState.previous[signal], nullptr);
  gState.installed = false;
}

void markAbortReported() { gAbortReported = 1; }

std::vector<CrashRecord> readCrashRecords(const std::filesystem::path& folder) {
  std::vector<CrashRecord> records;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(kRecordSuffix) || !entry.is_regular_file(error)) continue;
    std::string content;
    if (FILE* file = std::fopen(entry.path().c_str(), "rb")) {
      char buffer[4096];
      size_t read;
      while ((read = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, read);
      std::fclose(file);
    }
    if (!content.starts_with(kRecordMagic)) continue;
    records.push_back({entry.path(), eventFromRecord(content)});
  }
  std::sort(records.begin(), records.end(),
            [](const CrashRecord& a, const CrashRecord& b) { return a.file < b.file; });
  return records;
}

}  // namespace platform::crash
