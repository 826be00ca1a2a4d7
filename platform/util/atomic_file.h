#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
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
//   file gets `newFileMode` exactly (not reduced by the umask).
// - The folder must exist. Throws std::system_error (naming the path) on failure; the target is
//   then untouched and no temporary file is left behind.
// - The temporary file is ".<name>.tmp-XXXXXX" (six letters or digits) beside the target. A
//   process killed between creating and renaming it leaves it there: each write first removes the
//   temporary files of its own target that were last changed more than kStaleTemporaryFileAge
//   ago. A live writer changes its file all along and renames it within moments, so only what a
//   killed write left goes; younger ones stay for the next write (or removeInterruptedWrites).
void writeFileAtomically(const std::filesystem::path& path, std::string_view content,
                         mode_t newFileMode = 0644);

// How long a temporary file of writeFileAtomically must have been left unchanged before a later
// write of its target removes it.
inline constexpr std::chrono::seconds kStaleTemporaryFileAge{60};

// The name of the file that a temporary file of writeFileAtomically was for: "name" for
// ".name.tmp-a1B2c3"; nullopt for any other name.
std::optional<std::string> interruptedWriteTarget(std::string_view fileName);

// Removes the temporary files that interrupted writes of `path` left behind, beside the file that
// `path` resolves to (links followed as writeFileAtomically follows them). Returns how many were
// removed; never throws (what cannot be removed stays).
//
// Only for a caller that knows that no live process is writing `path` right now, typically because
// it holds the lock that every writer of `path` holds while it writes: a temporary file removed
// from under a live writer fails that writer's rename.
size_t removeInterruptedWrites(const std::filesystem::path& path);

// The same for every file in `folder` whose name `owned` accepts, for files whose names are not
// known in advance (the entries of a queue); the same condition holds for each of them.
size_t removeInterruptedWrites(const std::filesystem::path& folder,
                               const std::function<bool(std::string_view name)>& owned);

}  // namespace platform
