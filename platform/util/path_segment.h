#pragma once

#include <filesystem>
#include <string_view>

namespace platform {

// Whether `value`, taken from outside, may stand as one segment of a path: not empty, not "." or
// "..", and without "/", "\" or control characters.
bool isPlainPathSegment(std::string_view value);

// Whether `path` lies strictly inside `folder`, compared lexically after normalisation (no
// symbolic link is followed).
bool isLexicallyInside(const std::filesystem::path& folder, const std::filesystem::path& path);

}  // namespace platform
