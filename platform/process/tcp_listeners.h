#pragma once

// The processes that listen on a local TCP port, found through /proc without a helper program:
// the listening sockets of /proc/net/tcp and /proc/net/tcp6 on that port, then the processes that
// hold one of them among their descriptors (/proc/<pid>/fd/*, "socket:[<inode>]"). Only processes
// whose descriptors this process may read are seen: its own user's (every one for root).
//
//   for (pid_t pid : platform::process::processesListeningOnTcpPort(9001)) …

#include <sys/types.h>

#include <vector>

namespace platform::process {

// The pids in ascending order, each once. Throws std::runtime_error when /proc/net/tcp cannot be
// read (no /proc); a missing /proc/net/tcp6 (no IPv6) counts as no IPv6 listener.
std::vector<pid_t> processesListeningOnTcpPort(int port);

}  // namespace platform::process
