#pragma once

#include <string>
#include <string_view>

namespace platform {

// Quotes `value` as one word for POSIX shells: wrapped in single quotes, with every single quote
// written as '\''. The result never expands variables, globs or command substitutions.
std::string shellSingleQuote(std::string_view value);

// The same quoting as a bash function named `name`, for values a script only knows when it runs:
// `name "$value"` prints the quoted word (no line break after it), as shellSingleQuote gives it.
std::string shellSingleQuoteBashFunction(std::string_view name);

}  // namespace platform
