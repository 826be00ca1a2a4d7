#pragma once

#include <string>
#include <string_view>

namespace platform {

// Quotes `value` as one word for POSIX shells: wrapped in single quotes, with every single quote
// written as '\''. The result never expands variables, globs or command substitutions.
std::string shellSingleQuote(std::string_view value);

}  // namespace platform
