// LocalClient's reading of an answer: a server on loopback answers one request with the input's
// bytes, written in random pieces while the client reads its head and body, then closes the
// connection. What the client yields (status, headers and body, or a failure) must be what a
// reader that takes the whole answer at once finds in it by RFC 9112's rules as LocalClient
// applies them: 1xx answers before the final one skipped (101 is final), a head within 64 KiB
// whose lines end in CRLF or LF (no other CR) and whose values hold no control character but a
// tab, the body framed by the chunked coding (its size lines within 4 KiB, its trailers within
// 16 KiB), Content-Length (every element of every value the same) or the connection's end, none
// for HEAD, 1xx, 204 and 304.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async/run_loop.h"
#include "platform/http/error.h"
#include "platform/http/headers.h"
#include "platform/http/client/local_client.h"
#include "tests/fuzz/split_random.h"

namespace {

namespace http = platform::http;

struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool operator==(const Answer&) const = default;
};

// --- The whole-buffer reader ---

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Visible characters, obs-text, blanks and tabs: no other control character (nor a CR).
bool isFieldText(std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

// The next line of `text` from `at` without its "\n" (and a "\r" before it); none when no line
// end follows within `most` bytes. (A CR left inside it ends no line: the callers refuse it.)
std::optional<std::string_view> line(std::string_view text, std::size_t& at,
                                     std::size_t most = std::string_view::npos) {
  std::size_t end = text.find('\n', at);
  if (end == std::string_view::npos || end - at > most) return std::nullopt;
  std::string_view found = text.substr(at, end - at);
  at = end + 1;
  if (!found.empty() && found.back() == '\r') found.remove_suffix(1);
  return found;
}

std::optional<Answer> readWhole(std::string_view text, const std::string& method) {
  constexpr std::size_t kMostHead = 64 * 1024;
  constexpr std::size_t kMostLine = 4096;
  std::size_t at = 0;
  Answer answer;
  for (;;) {
    // The head ends at the first empty line; it must lie within 64 KiB of its start.
    std::size_t end = std::string_view::npos;
    for (std::size_t i = text.find('\n', at); i != std::string_view::npos; i = text.find('\n', i + 1)) {
      if (i + 1 < text.size() && text[i + 1] == '\n') {
        end = i + 2;
        break;
      }
      if (i + 2 < text.size() && text[i + 1] == '\r' && text[i + 2] == '\n') {
        end = i + 3;
        break;
      }
    }
    if (end == std::string_view::npos || end - at > kMostHead) return std::nullopt;
    std::string_view head = text.substr(at, end - at);
    at = end;
    std::size_t in = 0;
    std::string_view status = *line(head, in);
    if (status.size() < 12 || status.substr(0, 7) != "HTTP/1." || !isDigit(status[7]) ||
        status[8] != ' ' || !isDigit(status[9]) || !isDigit(status[10]) || !isDigit(status[11]) ||
        (status.size() > 12 && status[12] != ' ') || !isFieldText(status.substr(12))) {
      return std::nullopt;
    }
    answer = Answer();
    answer.status = (status[9] - '0') * 100 + (status[10] - '0') * 10 + (status[11] - '0');
    if (answer.status < 100) return std::nullopt;
    for (;;) {
      std::string_view field = *line(head, in);
      if (field.empty()) break;
      if (field.front() == ' ' || field.front() == '\t') return std::nullopt;
      std::size_t colon = field.find(':');
      if (colon == std::string_view::npos || colon == 0) return std::nullopt;
      std::string_view name = field.substr(0, colon);
      std::string_view value = trimmed(field.substr(colon + 1));
      for (char c : name) {
        if (!isTokenChar(c)) return std::nullopt;
      }
      if (name.find('\r') != std::string_view::npos || !isFieldText(value)) return std::nullopt;
      answer.headers.emplace_back(name, value);
    }
    if (answer.status >= 200 || answer.status == 101) break;
  }
  auto all = [&](std::string_view name) {
    std::vector<std::string> values;
    for (const auto& [n, v] : answer.headers) {
      if (sameIgnoringCase(n, name)) values.push_back(v);
    }
    return values;
  };
  std::string_view rest = text.substr(at);
  if (method == "HEAD" || answer.status < 200 || answer.status == 204 || answer.status == 304) {
    return answer;
  }
  // Every element of every value, split at commas; the last one that is not empty decides.
  auto elements = [](const std::vector<std::string>& values) {
    std::vector<std::string_view> all;
    for (const std::string& value : values) {
      std::string_view rest = value;
      for (;;) {
        std::size_t comma = rest.find(',');
        all.push_back(trimmed(rest.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    return all;
  };
  std::vector<std::string> codings = all("Transfer-Encoding");
  if (!codings.empty()) {
    std::string_view last;
    for (std::string_view coding : elements(codings)) {
      if (!coding.empty()) last = coding;
    }
    if (!sameIgnoringCase(last, "chunked")) {
      answer.body = std::string(rest);
      return answer;
    }
    std::size_t in = 0;
    for (;;) {
      // (A longer line fails once that much of it has come without its end.)
      std::optional<std::string_view> size = line(rest, in, kMostLine);
      if (!size || size->find('\r') != std::string_view::npos) return std::nullopt;
      // Hexadecimal digits, then blanks and extensions after a ";".
      std::size_t digits = 0;
      while (digits < size->size() && isHexDigit((*size)[digits])) ++digits;
      std::string_view extensions = trimmed(size->substr(digits));
      if (digits == 0 || (!extensions.empty() && extensions.front() != ';') ||
          !isFieldText(extensions)) {
        return std::nullopt;
      }
      std::uint64_t length = 0;
      auto [end, error] = std::from_chars(size->data(), size->data() + digits, length, 16);
      if (error != std::errc()) return std::nullopt;
      if (length == 0) break;
      if (rest.size() - in < length) return std::nullopt;
      answer.body += rest.substr(in, static_cast<std::size_t>(length));
      in += static_cast<std::size_t>(length);
      std::optional<std::string_view> after = line(rest, in, kMostLine);
      if (!after || !after->empty()) return std::nullopt;
    }
    // Trailers up to an empty line, 16 KiB of them at most.
    constexpr std::size_t kMostTrailers = 16 * 1024;
    std::size_t trailerBytes = 0;
    for (;;) {
      std::optional<std::string_view> trailer = line(rest, in, kMostTrailers - trailerBytes);
      if (!trailer || trailer->find('\r') != std::string_view::npos) return std::nullopt;
      if (trailer->empty()) return answer;
      trailerBytes += trailer->size() + 2;
      if (trailerBytes > kMostTrailers || !isFieldText(*trailer)) return std::nullopt;
    }
  }
  std::vector<std::string> lengths = all("Content-Length");
  if (lengths.empty()) {
    answer.body = std::string(rest);
    return answer;
  }
  // Every element a plain decimal, all of them the same.
  std::optional<std::uint64_t> length;
  for (std::string_view number : elements(lengths)) {
    std::uint64_t parsed = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), parsed);
    if (number.empty() || number.front() == '+' || number.front() == '-' ||
        error != std::errc() || end != number.data() + number.size() ||
        (length && *length != parsed)) {
      return std::nullopt;
    }
    length = parsed;
  }
  if (rest.size() < *length) return std::nullopt;
  answer.body = std::string(rest.substr(0, static_cast<std::size_t>(*length)));
  return answer;
}

// --- LocalClient against a loopback server that writes the answer in pieces ---

using Random = fuzzsupport::SplitRandom;

int listener(std::uint16_t& port) {
  static int fd = -1;
  static std::uint16_t bound = 0;
  if (fd < 0) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 16) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::perror("listen");
      std::abort();
    }
    bound = ntohs(address.sin_port);
  }
  port = bound;
  return fd;
}

// Runs the main loop (and `step`) until `done`; a client that never gets there is a fault.
template <class Done>
void pumpUntil(Done done, const char* what) {
  auto start = std::chrono::steady_clock::now();
  while (!done()) {
    platform::pumpPending();
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(10)) {
      std::fprintf(stderr, "LocalClient hangs: %s\n", what);
      std::abort();
    }
  }
}

class Exchange {
 public:
  Exchange(std::string method, std::uint16_t port)
      : client_(), head_(client_.send(method, "http://127.0.0.1:" + std::to_string(port) + "/x")) {}

  // Takes what the client has read so far.
  void step() {
    platform::pumpPending();
    if (!haveHead_ && !failed_ && head_.isDone()) {
      try {
        response_ = platform::runUntilComplete(head_);
        haveHead_ = true;
        answer_.status = response_.head.status;
        for (const auto& [name, value] : response_.head.headers) answer_.headers.emplace_back(name, value);
      } catch (const http::HttpError&) {
        failed_ = true;
      }
    }
    if (!haveHead_ || failed_ || ended_) return;
    if (!piece_) piece_ = response_.body->next();
    platform::pumpPending();
    if (!piece_->isDone()) return;
    try {
      std::optional<std::string> piece = platform::runUntilComplete(*piece_);
      if (piece) {
        answer_.body += *piece;
      } else {
        ended_ = true;
      }
    } catch (const http::HttpError&) {
      failed_ = true;
    }
    piece_.reset();
  }

  bool finished() const { return failed_ || ended_; }
  std::optional<Answer> result() const {
    if (failed_) return std::nullopt;
    return answer_;
  }

 private:
  http::LocalClient client_;
  platform::Future<http::StreamedResponse> head_;
  http::StreamedResponse response_;
  std::optional<platform::Future<std::optional<std::string>>> piece_;
  Answer answer_;
  bool haveHead_ = false;
  bool failed_ = false;
  bool ended_ = false;
};

void drain(int fd) {
  char buffer[4096];
  while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
  }
}

std::optional<Answer> readInPieces(std::string_view text, const std::string& method,
                                   Random& random) {
  std::uint16_t port = 0;
  int server = listener(port);
  Exchange exchange(method, port);
  int fd = -1;
  pumpUntil([&] { return (fd = accept4(server, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; }, "connect");
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t piece = std::min(text.size() - at, random.below(8) < 5 ? 1 + random.below(16)
                                                                       : 1 + random.below(9000));
    std::string_view bytes = text.substr(at, piece);
    while (!bytes.empty()) {
      ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(sent));
      } else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        break;  // the client closed the connection (it failed)
      } else {
        exchange.step();
      }
    }
    at += piece;
    exchange.step();
    exchange.step();
    if (exchange.finished()) break;
  }
  // The request is read first, so that the close is an orderly end rather than a reset.
  drain(fd);
  close(fd);
  pumpUntil(
      [&] {
        exchange.step();
        return exchange.finished();
      },
      "the body after the connection's end");
  return exchange.result();
}

std::string shown(const std::optional<Answer>& answer) {
  if (!answer) return "  a failure\n";
  std::string text = "  status " + std::to_string(answer->status) + ", " +
                     std::to_string(answer->headers.size()) + " headers, body of " +
                     std::to_string(answer->body.size()) + " bytes\n";
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  static const char* const kMethods[] = {"GET", "HEAD", "POST"};
  std::string method = kMethods[data[0] % 3];
  Random random(static_cast<std::uint32_t>(data[1]) | static_cast<std::uint32_t>(data[2]) << 8);
  std::string_view text(reinterpret_cast<const char*>(data + 3), size - 3);
  std::optional<Answer> expected = readWhole(text, method);
  std::optional<Answer> actual = readInPieces(text, method, random);
  if (actual != expected) {
    std::fprintf(stderr, "LocalClient yields\n%sthe whole-buffer reader\n%s", shown(actual).c_str(),
                 shown(expected).c_str());
    std::abort();
  }
  return 0;
}
