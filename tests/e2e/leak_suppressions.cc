#include <string>

#include "tests/support/gtk_leak_suppressions.h"

// GTK's suppressions, plus what libraries allocate while they are loaded and keep by design (GLib's
// first quark table, dropped once the HTTP stack's types make the quarks outgrow it).
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  static const std::string suppressions =
      std::string(testsupport::kGtkLeakSuppressions) + "leak:_dl_init\n";
  return suppressions.c_str();
}

// Full allocation stacks, so the suppression sees the loader's frame.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}
