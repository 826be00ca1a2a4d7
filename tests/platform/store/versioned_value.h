#pragma once

// Values that a writer of the settings store's tests stores as `version`: long enough that writing
// one takes a while, and built so that any mix of two versions is detected.

#include <string>

namespace settingstest {

inline std::string bigValue(long version) {
  std::string value = "v" + std::to_string(version) + ":";
  value += std::string(1 << 16, char('a' + version % 26));
  return value + ":" + std::to_string(version);
}

// The version of a whole value, or -1 for anything else.
inline long valueVersion(const std::string& value) {
  size_t colon = value.find(':');
  if (value.empty() || value[0] != 'v' || colon == std::string::npos) return -1;
  long version = std::stol(value.substr(1, colon - 1));
  return value == bigValue(version) ? version : -1;
}

inline bool isWholeVersion(const std::string& value) { return valueVersion(value) >= 0; }

}  // namespace settingstest
