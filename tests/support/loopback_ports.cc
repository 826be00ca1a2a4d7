#include "tests/support/loopback_ports.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

namespace testsupport {
namespace {

// Below the sandboxes' ports (28080, 28180 and their neighbours) and far from 9001 and 9400.
constexpr int kLowest = 12000;
constexpr int kHighest = 27000;

sockaddr_in loopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Whether 127.0.0.1:`port` can be bound as a listener would bind it (with SO_REUSEADDR).
bool bindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = loopbackAddress(port);
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

}  // namespace

int freeLoopbackPorts(int count) {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> start(kLowest, kHighest - count);
  for (int attempt = 0; attempt < 200; ++attempt) {
    int first = start(random);
    bool free = true;
    for (int port = first; port < first + count && free; ++port) free = bindable(port);
    if (free) return first;
  }
  ADD_FAILURE() << "no block of " << count << " free loopback ports";
  return 0;
}

bool loopbackPortListening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address = loopbackAddress(port);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

}  // namespace testsupport
