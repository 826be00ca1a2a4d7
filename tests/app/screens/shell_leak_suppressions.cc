#include <string>

#include "tests/support/gtk_leak_suppressions.h"

// Read by LeakSanitizer at start-up: the GTK stack's suppressions, and GLib's first quark block,
// allocated by its library constructor and dropped on purpose once a process has made more than
// 2048 quarks (GLib keeps lookups lock-free that way), which screens with many widgets do.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  static const std::string suppressions =
      std::string(testsupport::kGtkLeakSuppressions) + "leak:_dl_init\n";
  return suppressions.c_str();
}

// Full allocation stacks, so that the suppression sees the loader's frame (GLib's own frames stop
// the fast unwinder).
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}
