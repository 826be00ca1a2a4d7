#include "platform/crash/event.h"

#include <cxxabi.h>

#include <cstdio>
#include <typeinfo>

#include "platform/crash/stack_trace.h"
#include "platform/util/secure_random.h"

namespace platform::crash {
namespace {

double unixSeconds(std::chrono::system_clock::time_point time) {
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  return static_cast<double>(micros) / 1e6;
}

std::string hexAddress(std::uintptr_t address) {
  char buffer[2 + 2 * sizeof(address) + 1];
  std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(address));
  return buffer;
}

nlohmann::json stackTraceJson(const StackTrace& trace) {
  nlohmann::json frames = nlohmann::json::array();
  // The service lists frames from the outermost call to the innermost.
  for (auto it = trace.rbegin(); it != trace.rend(); ++it) {
    nlohmann::json frame = {{"instruction_addr", hexAddress(it->instructionAddress)}};
    if (!it->function.empty()) frame["function"] = it->function;
    if (!it->module.empty()) frame["package"] = it->module;
    if (it->symbolAddress != 0) frame["symbol_addr"] = hexAddress(it->symbolAddress);
    if (it->moduleAddress != 0) frame["image_addr"] = hexAddress(it->moduleAddress);
    frames.push_back(std::move(frame));
  }
  return {{"frames", std::move(frames)}};
}

}  // namespace

const char* levelName(Level level) {
  switch (level) {
    case Level::debug:
      return "debug";
    case Level::info:
      return "info";
    case Level::warning:
      return "warning";
    case Level::error:
      return "error";
    case Level::fatal:
      return "fatal";
  }
  return "error";
}

std::string newEventId() {
  std::string bytes = platform::secureRandomBytes(16);
  // A version 4 UUID, written without dashes as the service expects.
  bytes[6] = static_cast<char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<char>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (unsigned char byte : bytes) {
    id += kHex[byte >> 4];
    id += kHex[byte & 0x0f];
  }
  return id;
}

nlohmann::json toJson(const Event& event) {
  nlohmann::json json = {
      {"event_id", event.eventId},
      {"timestamp", unixSeconds(event.timestamp)},
      {"level", levelName(event.level)},
      {"platform", event.platform},
  };
  if (!event.logger.empty()) json["logger"] = event.logger;
  if (!event.message.empty()) json["message"] = {{"formatted", event.message}};
  if (event.exception) {
    nlohmann::json value = {{"type", event.exception->type}, {"value", event.exception->value}};
    if (!event.exception->stackTrace.empty()) {
      value["stacktrace"] = stackTraceJson(event.exception->stackTrace);
    }
    if (!event.exception->mechanism.empty() || event.exception->handled) {
      nlohmann::json mechanism = {
          {"type", event.exception->mechanism.empty() ? "generic" : event.exception->mechanism}};
      if (event.exception->handled) mechanism["handled"] = *event.exception->handled;
      value["mechanism"] = std::move(mechanism);
    }
    json["exception"] = {{"values", nlohmann::json::array({std::move(value)})}};
  }
  if (!event.stackTrace.empty()) json["stacktrace"] = stackTraceJson(event.stackTrace);
  if (!event.tags.empty()) json["tags"] = event.tags;
  if (!event.extra.empty()) json["extra"] = event.extra;
  if (!event.breadcrumbs.empty()) {
    nlohmann::json values = nlohmann::json::array();
    for (const Breadcrumb& crumb : event.breadcrumbs) {
      nlohmann::json entry = {{"timestamp", unixSeconds(crumb.timestamp)},
                              {"level", levelName(crumb.level)}};
      if (!crumb.category.empty()) entry["category"] = crumb.category;
      if (!crumb.message.empty()) entry["message"] = crumb.message;
      if (!crumb.data.empty()) entry["data"] = crumb.data;
      values.push_back(std::move(entry));
    }
    json["breadcrumbs"] = {{"values", std::move(values)}};
  }
  if (!event.release.empty()) json["release"] = event.release;
  if (!event.environment.empty()) json["environment"] = event.environment;
  return json;
}

ExceptionInfo describeException(std::exception_ptr error) {
  ExceptionInfo info;
  if (!error) {
    info.type = "unknown";
    return info;
  }
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    info.type = demangleSymbol(typeid(e).name());
    info.value = e.what();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    info.type = type != nullptr ? demangleSymbol(type->name()) : "unknown";
  }
  return info;
}

}  // namespace platform::crash
