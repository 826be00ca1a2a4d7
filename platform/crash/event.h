#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace platform::crash {

enum class Level { debug, info, warning, error, fatal };

// "debug", "info", "warning", "error" or "fatal".
const char* levelName(Level level);

// One frame of a native stack trace.
struct StackFrame {
  std::uintptr_t instructionAddress = 0;
  std::string function;  // demangled where the symbol is known, else empty
  std::string module;    // the shared object or executable the address lies in, else empty
  std::uintptr_t symbolAddress = 0;
  std::uintptr_t moduleAddress = 0;

  bool operator==(const StackFrame&) const = default;
};

// Frames from the innermost (the one that captured or crashed) outwards.
using StackTrace = std::vector<StackFrame>;

struct Breadcrumb {
  std::chrono::system_clock::time_point timestamp = std::chrono::system_clock::now();
  std::string category;
  std::string message;
  Level level = Level::info;
  std::map<std::string, std::string> data;
};

struct ExceptionInfo {
  std::string type;
  std::string value;
  StackTrace stackTrace;
  // How the error was caught ("generic", "signalhandler", ...) and whether the app handled it;
  // both are left out of the payload when unset.
  std::string mechanism;
  std::optional<bool> handled;
};

struct Event {
  std::string eventId;  // 32 lower-case hex digits; filled in by the client when empty
  std::chrono::system_clock::time_point timestamp = std::chrono::system_clock::now();
  Level level = Level::error;
  std::string platform = "native";
  std::string logger;
  std::string message;
  std::optional<ExceptionInfo> exception;
  // A stack trace of its own for events without an exception (or without frames in it).
  StackTrace stackTrace;
  std::map<std::string, std::string> tags;
  nlohmann::json extra = nlohmann::json::object();
  std::vector<Breadcrumb> breadcrumbs;
  std::string release;
  std::string environment;
};

// A fresh random event id.
std::string newEventId();

// The event in the service's event payload format.
nlohmann::json toJson(const Event& event);

// The type name and message of an error object: the demangled dynamic type and what() for a
// std::exception, the demangled type and an empty value for anything else.
ExceptionInfo describeException(std::exception_ptr error);

}  // namespace platform::crash
