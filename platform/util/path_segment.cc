#include "platform/util/path_segment.h"

namespace platform {

bool isPlainPathSegment(std::string_view value) {
  if (value.empty() || value == "." || value == "..") return false;
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

}  // namespace platform
