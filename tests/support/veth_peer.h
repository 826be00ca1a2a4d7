#pragma once

// A peer at an address other than loopback, on this computer: a network namespace of its own,
// joined to this one by a veth pair, this side 198.18.x.1 and the other 198.18.x.2 (the range
// kept for tests of network devices, /30 by this process's id). Needs root (CAP_NET_ADMIN and
// CAP_SYS_ADMIN), `ip` and `nsenter`; works in the host's namespace and in a private one (such as
// netns-run's). The namespace has no name under /run/netns: a descriptor holds it, and the
// processes and sockets that joined it. The destructor deletes the links; were it never to run,
// they would go with the namespace when the process ends.

#include <stdexcept>
#include <string>

namespace testsupport {

class VethPeer {
 public:
  // Why a peer could not be made (not root, no namespaces, no `ip`): the reason to skip a test.
  struct Unavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

  // Throws Unavailable.
  VethPeer();
  ~VethPeer();
  VethPeer(const VethPeer&) = delete;
  VethPeer& operator=(const VethPeer&) = delete;

  // This namespace's end, where the peer reaches a server listening on all interfaces.
  const std::string& hostAddress() const { return hostAddress_; }
  // The peer's end: the address its connections come from.
  const std::string& peerAddress() const { return peerAddress_; }
  // Moves the calling thread into the peer's namespace: sockets it makes from then on are the
  // peer's (for a forked child, which then connects from there). Whether it could.
  bool enter() const;

 private:
  void release();

  int own_ = -1;
  int peer_ = -1;
  std::string hostLink_;
  std::string hostAddress_;
  std::string peerAddress_;
};

}  // namespace testsupport
