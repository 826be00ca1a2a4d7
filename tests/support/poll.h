#pragma once

// Waiting for a condition that no event of the main loop announces (a port that another process
// starts listening on, a file it writes): the loop runs, woken every `interval`, until `done()`
// holds or `timeout` has passed. platform::pumpUntil alone would sleep until the time-out when
// nothing else wakes the loop.
//
//   ASSERT_TRUE(testsupport::pollUntil([&] { return loopbackPortListening(port); }, 10s));

#include <glib.h>

#include <chrono>
#include <functional>

#include "platform/async/run_loop.h"

namespace testsupport {

inline bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                      std::chrono::milliseconds interval = std::chrono::milliseconds(20)) {
  guint wake = g_timeout_add(
      static_cast<guint>(interval.count()), [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; },
      nullptr);
  bool result = platform::pumpUntil(done, timeout);
  g_source_remove(wake);
  return result;
}

}  // namespace testsupport
