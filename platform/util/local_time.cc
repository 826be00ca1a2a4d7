#include "platform/util/local_time.h"

#include <cstdio>
#include <ctime>

namespace platform {

std::string formatLocalIsoDateTime(std::chrono::system_clock::time_point time) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch());
  auto seconds = std::chrono::floor<std::chrono::seconds>(micros);
  int fraction = static_cast<int>((micros - seconds).count());
  std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm local{};
  localtime_r(&whole, &local);
  char text[64];
  size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  std::string formatted(text, length);
  char digits[16];
  if (fraction % 1000 == 0) {
    std::snprintf(digits, sizeof digits, ".%03d", fraction / 1000);
  } else {
    std::snprintf(digits, sizeof digits, ".%06d", fraction);
  }
  return formatted + digits;
}

}  // namespace platform
