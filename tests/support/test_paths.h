#pragma once

// Paths of the build that tests need (test programs, the bundle, fixture folders), by key, as
// cmake/TestPaths.cmake writes them to <build dir>/test_paths.txt. They are read at run time, not
// compiled in, so that compiled objects do not depend on the checkout's folder.

#include <string_view>

namespace testsupport {

// The value of `key`; ends the program with a message when the file or the key is missing. The
// text lives as long as the program.
const char* testPath(std::string_view key);

}  // namespace testsupport
