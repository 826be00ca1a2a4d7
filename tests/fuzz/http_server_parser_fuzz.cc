// libFuzzer target: the server's reading of requests (platform/http/server/server_parser.h), fed at
// splits the input chooses, against a simple reader of the whole buffer at once. Both must find
// the same requests (heads, framing, bodies) and the same fault, the incremental one with its
// buffer never past a head's limit.
//
// Input: 4 bytes that seed the splits (and the size of each body read), then the bytes of the
// connection.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/server/server_parser.h"

namespace {

using platform::http::detail::BodyFraming;
using platform::http::detail::ParserLimits;
using platform::http::detail::parseRequestHead;
using platform::http::detail::RequestHead;
using platform::http::detail::RequestReader;

struct Read {
  RequestHead head;
  std::string body;
};

struct Outcome {
  std::vector<Read> requests;
  int fault = 0;
};

bool sameHead(const RequestHead& a, const RequestHead& b) {
  return a.method == b.method && a.path == b.path && a.query == b.query &&
         a.minorVersion == b.minorVersion && a.headers == b.headers && a.framing == b.framing &&
         a.contentLength == b.contentLength && a.keepAlive == b.keepAlive &&
         a.expectContinue == b.expectContinue;
}

void check(bool condition) {
  if (!condition) __builtin_trap();
}

// --- The whole buffer at once, the simple way ---

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool isFieldText(std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Whether `start`, the first line of a head so far (without its LF), is the beginning of some
// request line: a token, a blank, a target of visible characters (no "#"), a blank, "HTTP/",
// a digit, "." and a digit, then at most the CR of the line end.
bool beginsRequestLine(std::string_view start) {
  if (start == "\r") return true;  // (an empty line's CR, its LF still to come)
  constexpr std::string_view kVersion = "HTTP/#.#";
  int part = 0;
  std::size_t length = 0;
  for (std::size_t i = 0; i < start.size(); ++i) {
    char c = start[i];
    auto u = static_cast<unsigned char>(c);
    if (part < 2 && c == ' ' && length > 0) {
      ++part;
      length = 0;
      continue;
    }
    bool fits = part == 0   ? isTokenChar(c)
                : part == 1 ? u > 0x20 && u < 0x7f && c != '#'
                : length == kVersion.size()
                    ? c == '\r' && i + 1 == start.size()
                    : (kVersion[length] == '#' ? c >= '0' && c <= '9' : c == kVersion[length]);
    if (!fits) return false;
    ++length;
  }
  return true;
}

// One line at `at` (without its line end) or none when no LF follows; false in `ok` for a lone CR.
std::optional<std::string_view> lineAt(std::string_view data, std::size_t at, std::size_t& next,
                                       bool& ok) {
  std::size_t newline = data.find('\n', at);
  if (newline == std::string_view::npos) return std::nullopt;
  std::string_view line = data.substr(at, newline - at);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  ok = line.find('\r') == std::string_view::npos;
  next = newline + 1;
  return line;
}

Outcome readWhole(std::string_view data, const ParserLimits& limits) {
  Outcome outcome;
  std::size_t at = 0;
  for (;;) {
    // Empty lines before a request.
    for (;;) {
      if (at < data.size() && data[at] == '\n') {
        ++at;
      } else if (at + 1 < data.size() && data[at] == '\r') {
        if (data[at + 1] != '\n') {
          outcome.fault = 400;
          return outcome;
        }
        at += 2;
      } else {
        break;
      }
    }
    std::string_view rest = data.substr(at);
    std::size_t end = std::string_view::npos;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] != '\n') continue;
      if (i + 1 < rest.size() && rest[i + 1] == '\n') {
        end = i + 2;
      } else if (i + 2 < rest.size() && rest[i + 1] == '\r' && rest[i + 2] == '\n') {
        end = i + 3;
      }
      if (end != std::string_view::npos) break;
    }
    if (end == std::string_view::npos || end > limits.maxHead) {
      // What can arrive of the head: at most its limit. A first line that cannot become a
      // request line is refused as soon as it shows.
      std::string_view window = rest.substr(0, limits.maxHead);
      if (!beginsRequestLine(window.substr(0, window.find('\n')))) {
        outcome.fault = 400;
        return outcome;
      }
      if (rest.size() >= limits.maxHead) {
        outcome.fault = window.find('\n') == std::string_view::npos ? 414 : 431;
      }
      return outcome;
    }
    Read read;
    if (int status = parseRequestHead(rest.substr(0, end), read.head, limits); status != 0) {
      outcome.fault = status;
      return outcome;
    }
    at += end;
    if (read.head.framing == BodyFraming::length) {
      if (data.size() - at < read.head.contentLength) return outcome;
      read.body = std::string(data.substr(at, read.head.contentLength));
      at += read.head.contentLength;
    } else if (read.head.framing == BodyFraming::chunked) {
      std::size_t trailers = 0;
      for (bool inTrailers = false;;) {
        std::size_t next = 0;
        bool ok = true;
        std::optional<std::string_view> line = lineAt(data, at, next, ok);
        // A line's bound counts it with its CR: a size line's its own, the trailers' all of them.
        std::size_t limit = inTrailers ? limits.maxTrailers - trailers : limits.maxChunkLine;
        if (!line) {
          if (data.size() - at > limit) outcome.fault = 400;
          return outcome;
        }
        if (!ok || next - at - 1 > limit) {
          outcome.fault = 400;
          return outcome;
        }
        at = next;
        if (inTrailers) {
          if (line->empty()) break;
          trailers += line->size() + 2;
          if (trailers > limits.maxTrailers || !isFieldText(*line)) {
            outcome.fault = 400;
            return outcome;
          }
          continue;
        }
        std::size_t digits = 0;
        std::uint64_t size = 0;
        bool overflow = false;
        while (digits < line->size() && std::isxdigit(static_cast<unsigned char>((*line)[digits]))) {
          char c = (*line)[digits];
          int value = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
          if (size > (UINT64_MAX >> 4)) overflow = true;
          size = size * 16 + static_cast<std::uint64_t>(value);
          ++digits;
        }
        std::string_view after = line->substr(digits);
        while (!after.empty() && isBlank(after.front())) after.remove_prefix(1);
        while (!after.empty() && isBlank(after.back())) after.remove_suffix(1);
        if (digits == 0 || overflow || (!after.empty() && after.front() != ';') ||
            !isFieldText(after)) {
          outcome.fault = 400;
          return outcome;
        }
        if (size == 0) {
          inTrailers = true;
          continue;
        }
        if (data.size() - at < size) return outcome;
        read.body += std::string(data.substr(at, size));
        at += size;
        std::optional<std::string_view> close = lineAt(data, at, next, ok);
        if (!close) {
          if (data.size() - at > limits.maxChunkLine) outcome.fault = 400;
          return outcome;
        }
        if (!ok || !close->empty()) {
          outcome.fault = 400;
          return outcome;
        }
        at = next;
      }
    }
    outcome.requests.push_back(std::move(read));
  }
}

// --- The reader as the server runs it, fed at the splits a seed picks ---

struct Splits {
  std::uint32_t state;
  std::size_t next(std::size_t most) {
    state = state * 1664525u + 1013904223u;
    std::uint32_t pick = state >> 8;
    // Mostly small pieces, now and then a large one.
    std::size_t size = (pick & 7) == 0 ? 1 + pick % 70000 : 1 + pick % 64;
    return size < most ? size : most;
  }
};

Outcome readIncrementally(std::string_view data, std::uint32_t seed, const ParserLimits& limits) {
  Outcome outcome;
  RequestReader reader(limits);
  Splits splits{seed};
  std::size_t fed = 0;
  auto feed = [&]() {
    if (fed == data.size()) return false;
    std::span<char> space = reader.space(splits.next(data.size() - fed));
    check(reader.capacity() <= limits.maxHead);
    if (space.empty()) return false;
    std::size_t count = splits.next(std::min(space.size(), data.size() - fed));
    std::memcpy(space.data(), data.data() + fed, count);
    reader.commit(count);
    fed += count;
    return true;
  };
  std::optional<Read> current;
  for (;;) {
    if (!current) {
      RequestHead head;
      switch (reader.readHead(head)) {
        case RequestReader::Status::fault:
          outcome.fault = reader.fault();
          return outcome;
        case RequestReader::Status::incomplete:
          if (!feed()) return outcome;
          continue;
        case RequestReader::Status::done:
          current = Read{std::move(head), {}};
          break;
      }
    }
    while (!reader.bodyEnded()) {
      std::size_t before = current->body.size();
      switch (reader.readBody(current->body, splits.next(100000))) {
        case RequestReader::Status::fault:
          outcome.fault = reader.fault();
          return outcome;
        case RequestReader::Status::incomplete:
          check(current->body.size() == before);
          if (!feed()) return outcome;
          continue;
        case RequestReader::Status::done:
          break;
      }
    }
    outcome.requests.push_back(std::move(*current));
    current.reset();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 4) return 0;
  std::uint32_t seed;
  std::memcpy(&seed, bytes, 4);
  std::string_view data(reinterpret_cast<const char*>(bytes) + 4, size - 4);
  // Small limits, so that short inputs reach them too.
  ParserLimits limits;
  limits.maxHead = 512 + seed % 1024;
  limits.maxHeaderLines = 8;
  limits.maxChunkLine = 64;
  limits.maxTrailers = 128;
  Outcome whole = readWhole(data, limits);
  Outcome pieces = readIncrementally(data, seed, limits);
  check(whole.fault == pieces.fault);
  check(whole.requests.size() == pieces.requests.size());
  for (std::size_t i = 0; i < whole.requests.size(); ++i) {
    check(sameHead(whole.requests[i].head, pieces.requests[i].head));
    check(whole.requests[i].body == pieces.requests[i].body);
    const RequestHead& head = pieces.requests[i].head;
    // What a handler relies on: a path of the origin form (or "*"), header values that cannot
    // end a line, one framing.
    check(head.path == "*" || (!head.path.empty() && head.path.front() == '/'));
    for (const auto& [name, value] : head.headers) {
      check(!name.empty() && value.find_first_of("\r\n", 0) == std::string::npos &&
            value.find('\0') == std::string::npos);
    }
    check(head.framing != BodyFraming::chunked || !head.headers.contains("Content-Length"));
  }
  return 0;
}
