// A writer in a process of its own for the settings store's tests:
//   settings_writer <file> <first version> <count>
// opens the store kept in <file> and sets "big" to bigValue(first version), bigValue(first
// version + 1), ... — <count> times, or until it is killed when <count> is 0 — each change written
// before the next is made.
//   settings_writer <file> keys <prefix> <count>
// sets "<prefix><i>" to "value <i>" for i = 0, 1, ... (<count> keys, or until it is killed when
// <count> is 0), as fast as the main loop takes them, so that the changes made while one write
// runs go together into the next; then ends with exit() while its store is still open, as the app
// does.
// Exits with 1 when a change fails, 2 for wrong arguments.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "platform/async/run_loop.h"
#include "platform/store/settings_store.h"
#include "tests/platform/store/versioned_value.h"

int main(int argc, char** argv) {
  if (argc != 4 && !(argc == 5 && std::string(argv[2]) == "keys")) {
    std::fprintf(stderr, "usage: %s <file> <first version> <count> | <file> keys <prefix> <count>\n",
                 argv[0]);
    return 2;
  }
  try {
    if (argc == 5) {
      const std::string prefix = argv[3];
      const long count = std::stol(argv[4]);
      // Never destroyed: written at exit.
      auto* store = new platform::store::SettingsStore(argv[1]);
      for (long i = 0; count == 0 || i < count; ++i) {
        store->setString(prefix + std::to_string(i), "value " + std::to_string(i));
        platform::pumpPending();
      }
      std::exit(0);
    }
    const long first = std::stol(argv[2]);
    const long count = std::stol(argv[3]);
    platform::store::SettingsStore store(argv[1]);
    for (long i = 0; count == 0 || i < count; ++i) {
      store.setString("big", settingstest::bigValue(first + i));
      platform::runUntilComplete(store.flush());
    }
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    return 1;
  }
  return 0;
}
