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

bool isLexicallyInside(const std::filesystem::path& folder, const std::filesystem::path& path) {
  std::filesystem::path base = folder.lexically_normal();
  std::filesystem::path inner = path.lexically_normal();
  std::filesystem::path relative = inner.lexically_relative(base);
  if (relative.empty() || relative == ".") return false;
  return *relative.begin() != "..";
}

}  // namespace platform
