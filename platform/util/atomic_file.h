#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace platform {

// Replaces the content of `path` with `content` in one step: readers see either the old or the new
// file, never a partial one, also when the process dies half-way.
//
// The content goes to a temporary file in the same folder, is flushed to disk (fsync) and then
// renamed over the target; the folder is flushed afterwards so the rename itself survives a crash.
// - A symbolic link is kept: the file it points to (following a chain of links, also a dangling
//   one) is written, and the link stays as it was.
// - An existing file keeps its permission bits (and, where allowed, its owner and group); a new
// file
//   gets `newFileMode` exactly (not reduced by the umask).
// - The folder must exist. Throws std::system_error (naming the path) on failure; the target is
// then
//   untouched and no temporary file is left behind.
void writeFileAtomically(const std::filesystem::path& path, std::string_view content,
                         mode_t newFileMode = 0644);

}  // namespace platform
