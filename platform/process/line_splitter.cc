/*
 * Checks bytes for well-formed UTF-8 and turns a line into text, with Latin-1 as the fallback for
 * the line as a whole: one bad byte makes valid sequences beside it read byte by byte too.
 */
#include "platform/process/line_splitter.h"

namespace platform::process {

bool isValidUtf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    int length;
    unsigned char min = 0x80, max = 0xBF;  // bounds of the second byte
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) min = 0xA0;  // overlong
      if (lead == 0xED) max = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) min = 0x90;  // overlong
      if (lead == 0xF4) max = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    // Must come before p[1] is read; a sequence cut off by the end is invalid.
    if (end - p < length) return false;
    if (p[1] < min || p[1] > max) return false;
    for (int i = 2; i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += length;
  }
  return true;
}

std::string decodeLine(std::string_view bytes) {
  if (isValidUtf8(bytes)) return std::string(bytes);
  std::string text;
  text.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      text += c;
    } else {
      // Latin-1 0xE9 becomes 0xC3 0xA9, the UTF-8 form of U+00E9.
      text += static_cast<char>(0xC0 | (byte >> 6));
      text += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return text;
}

}  // namespace platform::process
