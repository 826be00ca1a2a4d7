// The owner of a TCP peer on this computer, asked both ways (the kernel's socket diagnostics and
// the /proc tables): for the user's own sockets, IPv4 and IPv6 to the IPv4-mapped address, for
// another account's (a child that took it before it connected), and for peers without an owner.

#include "platform/http/peer_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/platform/http/http_test_util.h"
#include "tests/platform/http/raw_clients.h"

namespace {

using platform::http::PeerOwnerLookup;
using platform::http::tcpPeerOwner;

// An accepted connection's two ends, and its descriptor.
struct Ends {
  sockaddr_in peer{};
  sockaddr_in local{};
  int fd = -1;
};

Ends accepted(int listener) {
  Ends ends;
  socklen_t size = sizeof ends.peer;
  ends.fd = accept(listener, reinterpret_cast<sockaddr*>(&ends.peer), &size);
  size = sizeof ends.local;
  getsockname(ends.fd, reinterpret_cast<sockaddr*>(&ends.local), &size);
  return ends;
}

TEST(TcpPeerOwner, NamesTheAccountThatOwnsThePeersSocket) {
  uint16_t port = 0;
  int listener = httptest::listenLoopback(port);
  struct Case {
    std::string name;
    Ends ends;
    std::optional<uid_t> owner;
  };
  std::vector<Case> cases;

  int own = httptest::connectLoopback(port);
  cases.push_back({"the user's own", accepted(listener), geteuid()});

  int mapped = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(port);
  inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr);
  ASSERT_EQ(connect(mapped, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  cases.push_back({"an IPv6 socket of the user's", accepted(listener), geteuid()});

  constexpr uid_t kNobody = 65534;
  std::optional<rawhttp::HeldCrowd> another;
  if (geteuid() == 0) {
    rawhttp::CrowdOrigin asNobody;
    asNobody.prepare = rawhttp::asAccount(kNobody);
    another.emplace(port, 1, "", asNobody);
    ASSERT_EQ(another->count(), 1);
    cases.push_back({"another account's", accepted(listener), kNobody});
  }

  int closed = httptest::connectLoopback(port);
  cases.push_back({"one its program has closed", accepted(listener), std::nullopt});
  close(closed);

  Ends nowhere = cases.front().ends;
  nowhere.peer.sin_port = htons(1);
  nowhere.fd = -1;
  cases.push_back({"none", nowhere, std::nullopt});

  for (PeerOwnerLookup lookup : {PeerOwnerLookup::automatic, PeerOwnerLookup::socketDiagnostics,
                                 PeerOwnerLookup::procTables}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + ", asked " + std::to_string(static_cast<int>(lookup)));
      EXPECT_EQ(tcpPeerOwner(c.ends.peer, c.ends.local, lookup), c.owner);
    }
  }
  for (const Case& c : cases) {
    if (c.ends.fd >= 0) close(c.ends.fd);
  }
  for (int fd : {own, mapped, listener}) close(fd);
  if (geteuid() != 0) GTEST_SKIP() << "another account's socket needs root to make";
}

}  // namespace
