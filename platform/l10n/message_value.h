#pragma once

// A value inserted into a message by its text form.

#include <concepts>
#include <string>
#include <string_view>

namespace platform::l10n {

class MessageValue {
 public:
  MessageValue(std::string text) : text_(std::move(text)) {}
  MessageValue(std::string_view text) : text_(text) {}
  MessageValue(const char* text) : text_(text) {}
  // Integers in plain decimal digits.
  template <std::integral Integer>
  requires(!std::same_as<Integer, bool> && !std::same_as<Integer, char>) MessageValue(Integer value)
      : text_(std::to_string(value)) {}

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace platform::l10n
