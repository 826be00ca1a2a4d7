#pragma once

// Which account of this computer owns the other end of a TCP connection: a server on a loopback
// address can be reached by every account of the computer, and one that serves a single user
// tells them apart by the owner of the client's socket.

#include <netinet/in.h>
#include <sys/types.h>

#include <optional>

namespace platform::http {

// Where the owner is asked: the kernel's socket diagnostics (sock_diag(7): one exact query for the
// connection's addresses and ports), the tables /proc/net/tcp and /proc/net/tcp6, or the first
// and, where it cannot be asked at all, the second.
enum class PeerOwnerLookup { automatic, socketDiagnostics, procTables };

// The account (uid) that owns the socket at `peer` whose connection reaches this computer at
// `local` (an accepted connection's two ends), when that socket is on this computer. None when no
// such socket is found (a peer elsewhere), when it has no owner any more (its program has closed
// it; a connection in TIME_WAIT), or when neither source can be read. Takes microseconds: the
// kernel answers at once (the tables are read when it cannot be asked, one line per socket).
std::optional<uid_t> tcpPeerOwner(const sockaddr_in& peer, const sockaddr_in& local,
                                  PeerOwnerLookup lookup = PeerOwnerLookup::automatic);

}  // namespace platform::http
