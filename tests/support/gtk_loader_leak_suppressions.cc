#include "tests/support/gtk_leak_suppressions.h"

// Read by LeakSanitizer at start-up.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return testsupport::kGtkLeakSuppressions;
}

// The leak check comes with AddressSanitizer; without it there is nothing to tell.
#if defined(__SANITIZE_ADDRESS__)

#include <glib.h>
#include <link.h>
#include <sanitizer/lsan_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

// The sanitizer allocator's questions about a pointer (the compiler ships no header for them):
// whether it is the start of a live heap block, and that block's size.
extern "C" int __sanitizer_get_ownership(const volatile void* pointer);
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* pointer);

namespace {

// The size of GLib's first quark block: 2048 names.
constexpr size_t kFirstQuarkBlockBytes = 2048 * sizeof(char*);

// Finds GLib's first quark block and tells LeakSanitizer to leave it out: the word in GLib's
// writable data that points at a heap block of that size whose entry 1 is the first quark's name
// (GLib's table of names, which the library constructor made). Only that one block is left out;
// the stacks of every other allocation stay fast-unwound and are checked as before.
int leaveOutFirstQuarkBlock(dl_phdr_info* info, size_t, void*) {
  if (!info->dlpi_name || !std::strstr(info->dlpi_name, "/libglib-2.0.so")) return 0;
  const char* first = g_quark_to_string(1);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || !(segment.p_flags & PF_W)) continue;
    const uintptr_t begin = (info->dlpi_addr + segment.p_vaddr + sizeof(void*) - 1) &
                            ~uintptr_t(sizeof(void*) - 1);
    const uintptr_t end = info->dlpi_addr + segment.p_vaddr + segment.p_memsz;
    for (uintptr_t at = begin; at + sizeof(void*) <= end; at += sizeof(void*)) {
      void* block = *reinterpret_cast<void* const*>(at);
      if (!block || !__sanitizer_get_ownership(block) ||
          __sanitizer_get_allocated_size(block) != kFirstQuarkBlockBytes ||
          static_cast<const char* const*>(block)[1] != first) {
        continue;
      }
      __lsan_ignore_object(block);
      return 1;
    }
  }
  return 1;
}

// Before main, while the block is still GLib's current one (the process has made fewer than 2048
// quarks). Without it a leak check fails on the block, as it would for any other leak.
__attribute__((constructor)) void leaveOutFirstQuarkBlockAtStart() {
  if (!g_quark_to_string(1)) g_quark_from_static_string("test-support");
  dl_iterate_phdr(leaveOutFirstQuarkBlock, nullptr);
}

}  // namespace

#endif  // defined(__SANITIZE_ADDRESS__)
