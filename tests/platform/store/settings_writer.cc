// A writer in a process of its own for the settings store's tests:
//   settings_writer <file> <first version> <count>
// opens the store kept in <file> and sets "big" to bigValue(first version), bigValue(first
// version + 1), ... — <count> times, or until it is killed when <count> is 0. Exits with 1 when a
// change fails, 2 for wrong arguments.
#include <cstdio>
#include <exception>
#include <string>

#include "platform/store/settings_store.h"
#include "tests/platform/store/versioned_value.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <file> <first version> <count>\n", argv[0]);
    return 2;
  }
  try {
    const long first = std::stol(argv[2]);
    const long count = std::stol(argv[3]);
    platform::store::SettingsStore store(argv[1]);
    for (long i = 0; count == 0 || i < count; ++i) {
      store.setString("big", settingstest::bigValue(first + i));
    }
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    return 1;
  }
  return 0;
}
