// The bench's WebSocket ends on raw sockets (no libsoup, so that only the relay is measured): an
// upstream that sinks, streams and echoes frames as its path asks, and the clients that drive it.
#include <glib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/relay/relay_bench.h"
#include "platform/http/websocket/websocket_handshake.h"

namespace relaybench {

constexpr std::size_t kFrameSize = 64 * 1024;

// The header of a final frame of `opcode` carrying `size` bytes, masked with a zero key when
// `masked` (a client's frames must be masked; the key does not change what the relay does).
std::string frameHeader(std::uint8_t opcode, std::size_t size, bool masked) {
  std::string header(1, static_cast<char>(0x80 | opcode));
  std::uint8_t maskBit = masked ? 0x80 : 0;
  if (size < 126) {
    header += static_cast<char>(maskBit | size);
  } else if (size < 65536) {
    header += static_cast<char>(maskBit | 126);
    for (int shift = 8; shift >= 0; shift -= 8) header += static_cast<char>(size >> shift);
  } else {
    header += static_cast<char>(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) header += static_cast<char>(size >> shift);
  }
  if (masked) header.append(4, '\0');
  return header;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t sent = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool sendFrame(int fd, std::uint8_t opcode, std::string_view payload, bool masked) {
  return sendAll(fd, frameHeader(opcode, payload.size(), masked) + std::string(payload));
}

// Buffered reads of one socket: lines of a handshake, then frames.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd), buffer_(256 * 1024) {}

  // The handshake's head, up to and with its empty line; empty when the connection ended first.
  std::string head() {
    for (;;) {
      std::string_view seen(buffer_.data() + start_, end_ - start_);
      if (std::size_t at = seen.find("\r\n\r\n"); at != std::string_view::npos) {
        start_ += at + 4;
        return std::string(seen.substr(0, at + 4));
      }
      if (!fill()) return {};
    }
  }

  // The next frame: its opcode and payload (unmasked when `keep`; else only its size counts).
  // False when the connection ended.
  bool frame(std::uint8_t& opcode, std::string& payload, std::size_t& size, bool keep) {
    if (!need(2)) return false;
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(buffer_[start_ + i]); };
    opcode = byte(0) & 0x0F;
    bool masked = byte(1) & 0x80;
    std::uint64_t length = byte(1) & 0x7F;
    std::size_t headerSize = 2;
    if (length >= 126) {
      std::size_t extra = length == 126 ? 2 : 8;
      if (!need(2 + extra)) return false;
      length = 0;
      for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | byte(2 + i);
      headerSize += extra;
    }
    std::array<std::uint8_t, 4> mask{};
    if (masked) {
      if (!need(headerSize + 4)) return false;
      for (std::size_t i = 0; i < 4; ++i) mask[i] = byte(headerSize + i);
      headerSize += 4;
    }
    start_ += headerSize;
    size = length;
    payload.clear();
    while (length > 0) {
      if (start_ == end_ && !fill()) return false;
      std::size_t take = std::min<std::uint64_t>(length, end_ - start_);
      if (keep) {
        std::size_t offset = payload.size();
        payload.append(buffer_.data() + start_, take);
        if (masked) {
          for (std::size_t i = 0; i < take; ++i) payload[offset + i] ^= mask[(offset + i) % 4];
        }
      }
      start_ += take;
      length -= take;
    }
    return true;
  }

 private:
  bool need(std::size_t count) {
    while (end_ - start_ < count) {
      if (!fill()) return false;
    }
    return true;
  }

  bool fill() {
    if (start_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    ssize_t got = recv(fd_, buffer_.data() + end_, buffer_.size() - end_, 0);
    if (got <= 0) return false;
    end_ += static_cast<std::size_t>(got);
    return true;
  }

  int fd_;
  std::vector<char> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// The value of `name` in a handshake's head (case-insensitive), or empty.
std::string headerValue(const std::string& head, std::string_view name) {
  std::size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    if (head.size() - at > name.size() &&
        g_ascii_strncasecmp(head.c_str() + at, name.data(), name.size()) == 0 &&
        head[at + name.size()] == ':') {
      std::size_t begin = head.find_first_not_of(' ', at + name.size() + 1);
      return head.substr(begin, head.find("\r\n", begin) - begin);
    }
  }
  return {};
}

// The number in `bytes=N` of a request line, else 0.
std::uint64_t bytesParameter(const std::string& head) {
  std::size_t at = head.find("bytes=");
  return at == std::string::npos ? 0 : std::stoull(head.substr(at + 6));
}

// The number in `<name>=N` of a request line, else `otherwise`.
std::uint64_t numberParameter(const std::string& head, const std::string& name,
                              std::uint64_t otherwise) {
  std::size_t line = head.find("\r\n");
  std::size_t at = head.find(name + "=");
  return at == std::string::npos || at > line ? otherwise : std::stoull(head.substr(at + name.size() + 1));
}

// One upstream connection: the handshake, then by the path
//   /sink?bytes=N    read N bytes of frames, then answer "ok"
//   /source?bytes=N  send N bytes in 64 KiB binary frames (frame=F: of F bytes), then close (1000)
//   /echo            send every message back
// and the close handshake.
void serveWebSocket(int fd) {
  FrameReader reader(fd);
  std::string head = reader.head();
  std::string key = headerValue(head, "Sec-WebSocket-Key");
  if (key.empty() ||
      !sendAll(fd,
               "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
               "Upgrade\r\nSec-WebSocket-Accept: " +
                   platform::http::detail::webSocketAccept(key) + "\r\n\r\n")) {
    close(fd);
    return;
  }
  std::string path = head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1));
  std::uint8_t opcode = 0;
  std::string payload;
  std::size_t size = 0;
  if (path.starts_with("/source")) {
    const std::size_t frameSize = numberParameter(head, "frame", kFrameSize);
    // Frames sent a batch a call.
    std::string frame = frameHeader(kBinary, frameSize, false) + std::string(frameSize, 's');
    std::string batch;
    while (batch.size() < kFrameSize) batch += frame;
    const std::size_t perBatch = batch.size() / frame.size();
    std::uint64_t left = bytesParameter(head);
    for (; left >= perBatch * frameSize; left -= perBatch * frameSize) {
      if (!sendAll(fd, batch)) break;
    }
    for (; left >= frameSize; left -= frameSize) {
      if (!sendAll(fd, frame)) break;
    }
    sendFrame(fd, kClose, std::string("\x03\xe8", 2), false);
    while (reader.frame(opcode, payload, size, false) && opcode != kClose) {
    }
  } else {
    bool echo = path.starts_with("/echo");
    std::uint64_t expected = bytesParameter(head);
    std::uint64_t received = 0;
    while (reader.frame(opcode, payload, size, echo)) {
      if (opcode == kClose) {
        sendFrame(fd, kClose, std::string("\x03\xe8", 2), false);
        break;
      }
      if (opcode == kPing) {
        sendFrame(fd, kPong, payload, false);
      } else if (echo) {
        sendFrame(fd, opcode, payload, false);
      } else if ((received += size) == expected) {
        sendFrame(fd, kText, "ok", false);
      }
    }
  }
  close(fd);
}

// The upstream WebSocket server in a child process on cores 3-4: a thread per connection.
pid_t startWebSocketServer(int* port) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 64) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(listener);
    return -1;
  }
  *port = ntohs(address.sin_port);
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    pinTo(cores.upstreams);
    for (;;) {
      int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      std::thread(serveWebSocket, fd).detach();
    }
  }
  close(listener);
  return pid;
}

int sendUpgrade(int port, const std::string& path, const std::string& extensions) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  if (!extensions.empty()) request += "Sec-WebSocket-Extensions: " + extensions + "\r\n";
  request += "\r\n";
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      !sendAll(fd, request)) {
    close(fd);
    return -1;
  }
  return fd;
}

// A client connection after its handshake (status 101), or -1.
int openWebSocket(int port, const std::string& path, std::unique_ptr<FrameReader>& reader) {
  int fd = sendUpgrade(port, path);
  if (fd < 0) return -1;
  reader = std::make_unique<FrameReader>(fd);
  std::string head = reader->head();
  if (head.rfind("HTTP/1.1 101", 0) != 0) {
    std::fprintf(stderr, "relay_bench: the WebSocket handshake of %s failed: %s\n", path.c_str(),
                 head.substr(0, head.find('\r')).c_str());
    close(fd);
    return -1;
  }
  return fd;
}

// Ends a client connection with the close handshake.
void closeWebSocket(int fd, FrameReader& reader) {
  sendFrame(fd, kClose, std::string("\x03\xe8", 2), true);
  std::uint8_t opcode = 0;
  std::string payload;
  std::size_t size = 0;
  while (reader.frame(opcode, payload, size, false) && opcode != kClose) {
  }
  close(fd);
}

// `bytes` sent to /sink in 64 KiB frames until the upstream's "ok", in MiB/s.
double webSocketUpload(int port, const std::string& base, std::uint64_t bytes) {
  std::unique_ptr<FrameReader> reader;
  int fd = openWebSocket(port, base + "sink?bytes=" + std::to_string(bytes), reader);
  if (fd < 0) return 0;
  std::string frame = frameHeader(kBinary, kFrameSize, true) + std::string(kFrameSize, 'c');
  Clock::time_point start = Clock::now();
  for (std::uint64_t sent = 0; sent < bytes; sent += kFrameSize) {
    if (!sendAll(fd, frame)) return 0;
  }
  std::uint8_t opcode = 0;
  std::string payload;
  std::size_t size = 0;
  while (reader->frame(opcode, payload, size, true) && opcode != kText) {
  }
  double seconds = secondsSince(start);
  closeWebSocket(fd, *reader);
  return payload == "ok" ? bytes / seconds / (1024 * 1024) : 0;
}

// `bytes` from /source in 64 KiB frames, in MiB/s.
double webSocketDownload(int port, const std::string& base, std::uint64_t bytes) {
  std::unique_ptr<FrameReader> reader;
  int fd = openWebSocket(port, base + "source?bytes=" + std::to_string(bytes), reader);
  if (fd < 0) return 0;
  Clock::time_point start = Clock::now();
  std::uint64_t received = 0;
  std::uint8_t opcode = 0;
  std::string payload;
  std::size_t size = 0;
  while (received < bytes && reader->frame(opcode, payload, size, false) && opcode != kClose) {
    received += size;
  }
  double seconds = secondsSince(start);
  // The upstream closes once it has sent everything: answer its close.
  while (opcode != kClose && reader->frame(opcode, payload, size, false)) {
  }
  sendFrame(fd, kClose, std::string("\x03\xe8", 2), true);
  close(fd);
  return received == bytes ? bytes / seconds / (1024 * 1024) : 0;
}

// Round trips of 1 KiB binary messages through /echo, one at a time, after a warm-up.
EchoTimes webSocketEcho(int port, const std::string& base, int count) {
  std::unique_ptr<FrameReader> reader;
  int fd = openWebSocket(port, base + "echo", reader);
  if (fd < 0) return {};
  std::string message(1024, 'e');
  std::string frame = frameHeader(kBinary, message.size(), true) + message;
  std::vector<double> times;
  std::uint8_t opcode = 0;
  std::string payload;
  std::size_t size = 0;
  for (int i = -count / 10; i < count; ++i) {
    Clock::time_point start = Clock::now();
    if (!sendAll(fd, frame) || !reader->frame(opcode, payload, size, true) || payload != message) {
      close(fd);
      return {};
    }
    if (i >= 0) times.push_back(secondsSince(start) * 1e6);
  }
  closeWebSocket(fd, *reader);
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times[times.size() * 99 / 100]};
}

}  // namespace relaybench
