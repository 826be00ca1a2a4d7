#include "tests/support/gtk_leak_suppressions.h"

// Read by LeakSanitizer at start-up.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return testsupport::kGtkLeakSuppressions;
}
