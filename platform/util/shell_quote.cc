#include "platform/util/shell_quote.h"

namespace platform {

std::string shellSingleQuote(std::string_view value) {
  std::string quoted;
  quoted.reserve(value.size() + 2);
  quoted += '\'';
  for (char c : value) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string shellSingleQuoteBashFunction(std::string_view name) {
  // The replacement is quoted, so that bash takes it literally (no "&" for the match).
  return std::string(name) + R"BASH(() {
  local quote="'\\''"
  printf "'%s'" "${1//\'/"$quote"}"
}
)BASH";
}

}  // namespace platform
