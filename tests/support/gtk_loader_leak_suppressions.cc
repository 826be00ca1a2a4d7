#include <string>

#include "tests/support/gtk_leak_suppressions.h"

// Read by LeakSanitizer at start-up.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  static const std::string suppressions =
      std::string(testsupport::kGtkLeakSuppressions) + testsupport::kLoaderLeakSuppressions;
  return suppressions.c_str();
}

// Full allocation stacks, so that the suppression sees the loader's frame.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}
