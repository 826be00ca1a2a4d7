#pragma once

namespace testsupport {

// LeakSanitizer suppressions for what the system's GTK stack keeps until exit by design
// (fontconfig's caches). Test programs that run GTK in-process add gtk_leak_suppressions.cc to
// their sources; programs a test starts get them through LSAN_OPTIONS=suppressions=<file>.
// Run GTK programs under test with NO_AT_BRIDGE=1: the accessibility bridge keeps memory too,
// and its allocations cannot be told apart from ours in a fast-unwound stack.
inline constexpr char kGtkLeakSuppressions[] = "leak:libfontconfig.so\n";

// What libraries allocate while they are loaded and drop by design: GLib's first quark block,
// made by its library constructor and left behind once a process has made more than 2048 quarks
// (GLib keeps its lookups lock-free that way), which the HTTP stack's types and screens with many
// widgets do. Its stack reads like any other of GLib's allocations (GLib's own frames stop the
// fast unwinder), so no suppression can name it: programs that get there add
// gtk_loader_leak_suppressions.cc to their sources instead of gtk_leak_suppressions.cc, which
// reads the list above and, before main, tells LeakSanitizer to leave out that one block.

}  // namespace testsupport
