// The listeners of a TCP port through /proc: this process's IPv4 and IPv6 listeners, another
// process's, and sockets on the port that do not listen.
#include "platform/process/tcp_listeners.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "platform/async/run_loop.h"
#include "platform/process/process.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/poll.h"

namespace {

using platform::process::processesListeningOnTcpPort;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A socket bound to the loopback address of `family` on `port` (0: any), listening or not.
int boundSocket(int family, int port, bool listening) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto* address = reinterpret_cast<sockaddr_in*>(&storage);
    address->sin_family = AF_INET;
    address->sin_port = htons(static_cast<uint16_t>(port));
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *address;
  } else {
    auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
    address->sin6_family = AF_INET6;
    address->sin6_port = htons(static_cast<uint16_t>(port));
    address->sin6_addr = in6addr_loopback;
    length = sizeof *address;
  }
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&storage), length), 0);
  if (listening) {
    EXPECT_EQ(::listen(fd, 4), 0);
  }
  return fd;
}

int localPort(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
  return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

TEST(TcpListeners, FindsThisProcessOnIpv4AndIpv6AndNothingOnceItCloses) {
  int port = testsupport::freeLoopbackPorts(2);
  EXPECT_THAT(processesListeningOnTcpPort(port), IsEmpty());
  int v4 = boundSocket(AF_INET, port, true);
  EXPECT_THAT(processesListeningOnTcpPort(port), ElementsAre(getpid()));
  int v6 = boundSocket(AF_INET6, port + 1, true);
  EXPECT_THAT(processesListeningOnTcpPort(port + 1), ElementsAre(getpid()));
  ::close(v4);
  ::close(v6);
  EXPECT_THAT(processesListeningOnTcpPort(port), IsEmpty());
  EXPECT_THAT(processesListeningOnTcpPort(port + 1), IsEmpty());
}

TEST(TcpListeners, SocketsOnThePortThatDoNotListenAreNotListeners) {
  int port = testsupport::freeLoopbackPorts(1);
  int listener = boundSocket(AF_INET, port, true);
  // A connection's own end: its ephemeral port is held, but nothing listens there.
  int client = boundSocket(AF_INET, 0, false);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
  EXPECT_THAT(processesListeningOnTcpPort(localPort(client)), IsEmpty());
  // Bound, not listening.
  int bound = boundSocket(AF_INET, 0, false);
  EXPECT_THAT(processesListeningOnTcpPort(localPort(bound)), IsEmpty());
  for (int fd : {listener, client, bound}) ::close(fd);
}

TEST(TcpListeners, FindsAnotherProcess) {
  int port = testsupport::freeLoopbackPorts(1);
  platform::process::Command command = platform::process::Command::program(
      {"python3", "-c",
       "import socket,sys,time\n"
       "s=socket.socket(); s.bind(('127.0.0.1', int(sys.argv[1]))); s.listen(1)\n"
       "time.sleep(60)\n",
       std::to_string(port)});
  pid_t child = platform::process::startDetached(command);
  ASSERT_TRUE(testsupport::pollUntil([&] { return testsupport::loopbackPortListening(port); },
                                  std::chrono::seconds(10)));
  EXPECT_THAT(processesListeningOnTcpPort(port), ElementsAre(child));
  ::kill(child, SIGKILL);
}

}  // namespace
