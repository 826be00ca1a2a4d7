#pragma once

#include <optional>
#include <string>

namespace platform::process {

// Looks `name` up the way a shell does, in this process (no `which` child): a name containing "/"
// is taken as a path as it is; any other name is searched in the ':'-separated folders of
// `searchPath` (the PATH environment variable when not given, the system's default path when that
// is unset), in order; an empty entry stands for the current folder. Only a regular file (after
// following symbolic links) that this process may execute counts; folders and files without
// execute permission are skipped. The result is the path as found (folder, "/", name), or none.
std::optional<std::string> which(const std::string& name,
                                 const std::optional<std::string>& searchPath = std::nullopt);

// The system's default search path, for a child whose PATH is unset.
std::string defaultSearchPath();

// True when `path` names a regular file (after following symbolic links) that this process may
// execute.
bool isExecutableFile(const std::string& path);

}  // namespace platform::process
