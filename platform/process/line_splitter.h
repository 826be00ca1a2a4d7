#pragma once

#include <string>
#include <string_view>

namespace platform::process {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF). NUL bytes are valid.
bool isValidUtf8(std::string_view bytes);

// `bytes` as UTF-8 text: unchanged when they are valid UTF-8, otherwise read as Latin-1 (every
// byte one character) and re-encoded. Never fails.
std::string decodeLine(std::string_view bytes);

// Splits a byte stream, fed in chunks of any size, into decoded lines. "\n", "\r\n" and a lone
// "\r" each end a line and are not part of it, also when a chunk ends between "\r" and "\n".
// A line ended by "\r" is delivered at once (progress output redraws with it). finish() delivers
// a last line that has no line break.
class LineSplitter {
 public:
  template <typename OnLine>
  void feed(std::string_view chunk, OnLine&& onLine) {
    size_t begin = 0;
    if (afterCr_ && !chunk.empty()) {
      afterCr_ = false;
      if (chunk.front() == '\n') begin = 1;
    }
    for (size_t i = begin; i < chunk.size(); ++i) {
      char c = chunk[i];
      if (c != '\n' && c != '\r') continue;
      emit(chunk.substr(begin, i - begin), onLine);
      if (c == '\r') {
        if (i + 1 == chunk.size()) {
          afterCr_ = true;
        } else if (chunk[i + 1] == '\n') {
          ++i;
        }
      }
      begin = i + 1;
    }
    partial_.append(chunk.substr(begin));
  }

  template <typename OnLine>
  void finish(OnLine&& onLine) {
    afterCr_ = false;
    if (!partial_.empty()) emit({}, onLine);
  }

 private:
  template <typename OnLine>
  void emit(std::string_view tail, OnLine& onLine) {
    if (partial_.empty()) {
      onLine(decodeLine(tail));
      return;
    }
    partial_.append(tail);
    std::string line = decodeLine(partial_);
    partial_.clear();
    onLine(std::move(line));
  }

  std::string partial_;
  bool afterCr_ = false;
};

}  // namespace platform::process
