#pragma once

namespace testsupport {

// LeakSanitizer suppressions for what the system's GTK stack keeps until exit by design
// (fontconfig's caches). Test programs that run GTK in-process add gtk_leak_suppressions.cc to
// their sources; programs a test starts get them through LSAN_OPTIONS=suppressions=<file>.
// Run GTK programs under test with NO_AT_BRIDGE=1: the accessibility bridge keeps memory too,
// and its allocations cannot be told apart from ours in a fast-unwound stack.
inline constexpr char kGtkLeakSuppressions[] = "leak:libfontconfig.so\n";

}  // namespace testsupport
