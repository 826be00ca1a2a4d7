#include <string>

#include "tests/support/gtk_leak_suppressions.h"

// Read by LeakSanitizer at start-up: GTK's, plus what libraries allocate while they are loaded
// and drop by design (GLib leaks its first quark table once the quarks outgrow it, which the
// HTTP stack's types make them do).
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  static const std::string suppressions =
      std::string(testsupport::kGtkLeakSuppressions) + "leak:_dl_init\n";
  return suppressions.c_str();
}

// Full stacks for allocations, so that the suppression above sees the loader's frame (GLib's own
// frames stop the fast unwinder).
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}
