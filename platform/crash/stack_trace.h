#pragma once

#include <cstddef>
#include <string_view>

#include "platform/crash/event.h"

namespace platform::crash {

// The calling thread's stack, innermost frame first, without this function's own frame and the
// `skip` frames above it. Frames are symbolised where the dynamic symbol table knows the address.
StackTrace captureStackTrace(int skip = 0);

// Symbolises raw return addresses (as backtrace(3) gives them).
StackTrace symbolize(void* const* addresses, size_t count);

// One line of backtrace_symbols(3) / backtrace_symbols_fd(3) output, such as
// "/usr/lib/libfoo.so(_ZN3foo3barEv+0x1a)[0x7f00deadbeef]": module, demangled function and address.
// A line that is not of that form gives a frame with what could be read (possibly nothing).
StackFrame parseBacktraceSymbolLine(std::string_view line);

// The demangled form of a C++ symbol name; other names unchanged.
std::string demangleSymbol(const char* name);

}  // namespace platform::crash
