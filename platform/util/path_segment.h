#pragma once

#include <string_view>

namespace platform {

// Whether `value`, taken from outside, may stand as one segment of a path: not empty, not "." or
// "..", and without "/", "\" or control characters.
bool isPlainPathSegment(std::string_view value);

}  // namespace platform
