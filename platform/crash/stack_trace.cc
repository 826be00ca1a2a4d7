#include "platform/crash/stack_trace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace platform::crash {
namespace {

constexpr int kMaxFrames = 128;

std::uintptr_t toAddress(const void* pointer) { return reinterpret_cast<std::uintptr_t>(pointer); }

std::uintptr_t parseHex(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  std::uintptr_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return 0;
    }
    value = value * 16 + static_cast<std::uintptr_t>(digit);
  }
  return value;
}

}  // namespace

std::string demangleSymbol(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(name);
}

StackTrace symbolize(void* const* addresses, size_t count) {
  StackTrace trace;
  trace.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    StackFrame frame;
    frame.instructionAddress = toAddress(addresses[i]);
    Dl_info info{};
    if (dladdr(addresses[i], &info) != 0) {
      if (info.dli_fname != nullptr) frame.module = info.dli_fname;
      frame.moduleAddress = toAddress(info.dli_fbase);
      if (info.dli_sname != nullptr) {
        frame.function = demangleSymbol(info.dli_sname);
        frame.symbolAddress = toAddress(info.dli_saddr);
      }
    }
    trace.push_back(std::move(frame));
  }
  return trace;
}

StackTrace captureStackTrace(int skip) {
  void* addresses[kMaxFrames];
  int count = backtrace(addresses, kMaxFrames);
  int first = 1 + (skip > 0 ? skip : 0);  // this function's own frame, then the skipped ones
  if (count <= first) return {};
  return symbolize(addresses + first, static_cast<size_t>(count - first));
}

StackFrame parseBacktraceSymbolLine(std::string_view line) {
  StackFrame frame;
  size_t open = line.rfind('[');
  size_t close = line.rfind(']');
  if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
    frame.instructionAddress = parseHex(line.substr(open + 1, close - open - 1));
    line = line.substr(0, open);
  }
  size_t paren = line.find('(');
  size_t parenClose = line.rfind(')');
  std::string_view module = line.substr(0, paren);
  while (!module.empty() && module.back() == ' ') module.remove_suffix(1);
  frame.module = module;
  if (paren != std::string_view::npos && parenClose != std::string_view::npos &&
      parenClose > paren) {
    std::string_view inside = line.substr(paren + 1, parenClose - paren - 1);
    size_t plus = inside.rfind('+');
    std::string symbol(inside.substr(0, plus));
    std::uintptr_t offset = plus == std::string_view::npos ? 0 : parseHex(inside.substr(plus + 1));
    // The offset counts from the symbol, or from the module's start when no symbol is known.
    std::uintptr_t base =
        frame.instructionAddress >= offset ? frame.instructionAddress - offset : 0;
    if (!symbol.empty()) {
      frame.function = demangleSymbol(symbol.c_str());
      frame.symbolAddress = base;
    } else if (plus != std::string_view::npos) {
      frame.moduleAddress = base;
    }
  }
  return frame;
}

}  // namespace platform::crash
