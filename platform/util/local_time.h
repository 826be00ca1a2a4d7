#pragma once

#include <chrono>
#include <string>

namespace platform {

// `time` as a local date and time in ISO 8601 form without a zone designator, with milliseconds,
// and microseconds after them when those are not zero: "2025-03-14T09:26:53.589",
// "2025-03-14T09:26:53.589012". The local time zone is the process's (TZ).
std::string formatLocalIsoDateTime(std::chrono::system_clock::time_point time);

}  // namespace platform
