#include "platform/http/peer_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace platform::http {

namespace {

// What the socket diagnostics said: whether they could be asked, and the owner they named.
struct DiagnosticsAnswer {
  bool asked = false;
  std::optional<uid_t> owner;
};

DiagnosticsAnswer askSocketDiagnostics(const sockaddr_in& peer, const sockaddr_in& local) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return {};
  // The kernel answers within the send; the limit only bounds one that would not.
  timeval limit{0, 100'000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.request.sdiag_family = AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = ~0u;
  // The socket whose own end is the peer's and whose other end is ours (also an IPv6 socket
  // connected to the IPv4-mapped address: the kernel finds it by its IPv4 ends).
  query.request.id.idiag_src[0] = peer.sin_addr.s_addr;
  query.request.id.idiag_sport = peer.sin_port;
  query.request.id.idiag_dst[0] = local.sin_addr.s_addr;
  query.request.id.idiag_dport = local.sin_port;
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  DiagnosticsAnswer answer;
  if (::sendto(fd, &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof query)) {
    alignas(nlmsghdr) char buffer[4096];
    ssize_t got;
    do {
      got = ::recv(fd, buffer, sizeof buffer, 0);
    } while (got < 0 && errno == EINTR);
    int left = got > 0 ? static_cast<int>(got) : 0;
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, left);
         message = NLMSG_NEXT(message, left)) {
      if (message->nlmsg_type == NLMSG_ERROR &&
          message->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
        // No such socket is an answer; any other error means the kernel could not be asked.
        answer.asked = static_cast<const nlmsgerr*>(NLMSG_DATA(message))->error == -ENOENT;
        break;
      }
      if (message->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
          message->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
        answer.asked = true;
        // A socket without an inode has no program any more (closed, or in TIME_WAIT); the uid
        // the kernel names for it is root's, not its owner's.
        if (found->idiag_inode != 0) answer.owner = found->idiag_uid;
        break;
      }
    }
  }
  ::close(fd);
  return answer;
}

// An end as the tables print it: the address's four bytes as they lie in memory, read as one
// number in hexadecimal (each of an IPv6 address's four words likewise), and the port.
std::string tableEnd(in_addr_t address, in_port_t port, bool mapped) {
  char text[48];
  if (mapped) {
    std::snprintf(text, sizeof text, "0000000000000000%08X%08X:%04X",
                  static_cast<unsigned>(htonl(0xFFFF)), static_cast<unsigned>(address),
                  static_cast<unsigned>(ntohs(port)));
  } else {
    std::snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(address),
                  static_cast<unsigned>(ntohs(port)));
  }
  return text;
}

// The owner in the row of `table` whose local end is `own` and whose remote end is `other`; none
// without such a row, or when it has no owner any more.
std::optional<uid_t> ownerInTable(const char* table, const std::string& own,
                                  const std::string& other) {
  std::ifstream file(table);
  std::string line;
  std::getline(file, line);  // the column names
  while (std::getline(file, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    std::istringstream columns(line);
    std::string slot, localEnd, remoteEnd;
    if (!(columns >> slot >> localEnd >> remoteEnd) || localEnd != own || remoteEnd != other) {
      continue;
    }
    std::string state, queues, timer, retransmits, uid, timeout, inode;
    if (!(columns >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode) ||
        inode == "0") {
      return std::nullopt;
    }
    uid_t owner = 0;
    auto [end, error] = std::from_chars(uid.data(), uid.data() + uid.size(), owner);
    if (error != std::errc() || end != uid.data() + uid.size()) return std::nullopt;
    return owner;
  }
  return std::nullopt;
}

// An IPv4 socket is in the first table, an IPv6 one connected to the IPv4-mapped address in the
// second.
std::optional<uid_t> ownerInTables(const sockaddr_in& peer, const sockaddr_in& local) {
  for (bool mapped : {false, true}) {
    std::optional<uid_t> owner =
        ownerInTable(mapped ? "/proc/net/tcp6" : "/proc/net/tcp",
                     tableEnd(peer.sin_addr.s_addr, peer.sin_port, mapped),
                     tableEnd(local.sin_addr.s_addr, local.sin_port, mapped));
    if (owner) return owner;
  }
  return std::nullopt;
}

}  // namespace

std::optional<uid_t> tcpPeerOwner(const sockaddr_in& peer, const sockaddr_in& local,
                                  PeerOwnerLookup lookup) {
  if (lookup != PeerOwnerLookup::procTables) {
    DiagnosticsAnswer answer = askSocketDiagnostics(peer, local);
    if (answer.asked || lookup == PeerOwnerLookup::socketDiagnostics) return answer.owner;
  }
  return ownerInTables(peer, local);
}

}  // namespace platform::http
