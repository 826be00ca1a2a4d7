#include "platform/http/server/server_parser.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace platform::http::detail {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view trimmedView(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The elements of a comma-separated list, trimmed; empty elements are kept (a caller may refuse
// them).
std::vector<std::string_view> listElements(std::string_view value) {
  std::vector<std::string_view> elements;
  for (;;) {
    std::size_t comma = value.find(',');
    elements.push_back(trimmedView(value.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return elements;
}

// A field value may hold visible characters, obs-text, blanks and tabs: no other control character.
bool isFieldValue(std::string_view value) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

// The characters of a Host value: a registered name, an IPv4 or a bracketed IPv6 address, an
// optional port.
bool isHostValue(std::string_view value) {
  for (char c : value) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c);
    if (!plain && std::strchr("-._~!$&'()*+,;=%:[]", c) == nullptr) return false;
  }
  return true;
}

// The characters a request target may hold (visible ASCII; no fragment).
bool isTargetCharacter(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && c != '#';
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

// A plain decimal that fits 64 bits.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (!isDigit(c)) return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Splits the target into path and query; 0 or the status for a target that cannot be taken.
int parseTarget(std::string_view target, const std::string& method, RequestHead& head,
                std::optional<std::string>& authority) {
  if (target.empty()) return 400;
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (!isTargetCharacter(target[i])) return 400;
    // An escape is "%" and two hexadecimal digits.
    if (target[i] == '%' && (i + 2 >= target.size() ||
                             !std::isxdigit(static_cast<unsigned char>(target[i + 1])) ||
                             !std::isxdigit(static_cast<unsigned char>(target[i + 2])))) {
      return 400;
    }
  }
  if (target == "*") {
    if (method != "OPTIONS") return 400;
    head.path = "*";
    return 0;
  }
  if (target.front() != '/') {
    // The absolute form: "http://authority/path?query".
    std::size_t schemeEnd = 0;
    if (startsWithIgnoringCase(target, "http://")) {
      schemeEnd = 7;
    } else if (startsWithIgnoringCase(target, "https://")) {
      schemeEnd = 8;
    } else {
      return 400;
    }
    std::string_view rest = target.substr(schemeEnd);
    std::size_t authorityEnd = rest.find_first_of("/?");
    std::string_view host = rest.substr(0, authorityEnd);
    if (host.empty() || host.find('@') != std::string_view::npos || !isHostValue(host)) return 400;
    authority = std::string(host);
    target = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  }
  std::size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  if (question != std::string_view::npos) head.query = std::string(target.substr(question + 1));
  head.path = path.empty() ? std::string("/") : removeDotSegments(path);
  if (head.path.empty()) head.path = "/";
  return 0;
}

}  // namespace

std::string removeDotSegments(std::string_view input) {
  std::string output;
  output.reserve(input.size());
  auto dropLastSegment = [&output] {
    std::size_t slash = output.rfind('/');
    output.resize(slash == std::string::npos ? 0 : slash);
  };
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./")) {
      input.remove_prefix(2);
    } else if (input.starts_with("/./")) {
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../")) {
      input.remove_prefix(3);
      dropLastSegment();
    } else if (input == "/..") {
      input = "/";
      dropLastSegment();
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      std::size_t next = input.find('/', 1);
      std::string_view segment = input.substr(0, next);
      output.append(segment);
      input.remove_prefix(segment.size());
    }
  }
  return output;
}

int parseRequestHead(std::string_view text, RequestHead& head, const ParserLimits& limits) {
  head = RequestHead();
  auto nextLine = [&text](std::string_view& line) {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return false;
    line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // A CR anywhere else ends no line and is no part of one.
    return line.find('\r') == std::string_view::npos;
  };

  // The request line: method, target and version, one blank between.
  std::string_view line;
  if (!nextLine(line)) return 400;
  std::size_t firstBlank = line.find(' ');
  std::size_t lastBlank = line.rfind(' ');
  if (firstBlank == std::string_view::npos || firstBlank == lastBlank) return 400;
  std::string_view method = line.substr(0, firstBlank);
  std::string_view target = line.substr(firstBlank + 1, lastBlank - firstBlank - 1);
  std::string_view version = line.substr(lastBlank + 1);
  if (method.empty() || !isValidHeaderName(method)) return 400;
  if (version.size() != 8 || !version.starts_with("HTTP/") || !isDigit(version[5]) ||
      version[6] != '.' || !isDigit(version[7])) {
    return 400;
  }
  if (version[5] != '1') return 505;
  head.minorVersion = version[7] == '0' ? 0 : 1;
  head.method = std::string(method);
  std::optional<std::string> authority;
  if (int status = parseTarget(target, head.method, head, authority); status != 0) return status;

  // The header lines up to the empty one.
  std::size_t lines = 0;
  std::size_t hosts = 0;
  std::vector<std::string_view> codings;
  std::optional<std::uint64_t> length;
  bool lengthSeen = false;
  bool close = false;
  bool keepAliveAsked = false;
  for (;;) {
    if (!nextLine(line)) return 400;
    if (line.empty()) break;
    if (++lines > limits.maxHeaderLines) return 431;
    // Folded lines are obsolete and refused, as a blank before the colon is.
    if (line.front() == ' ' || line.front() == '\t') return 400;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return 400;
    std::string_view name = line.substr(0, colon);
    std::string_view value = trimmedView(line.substr(colon + 1));
    if (!isValidHeaderName(name) || !isFieldValue(value)) return 400;
    if (equalsIgnoringCase(name, "Host")) {
      if (++hosts > 1 || !isHostValue(value)) return 400;
    } else if (equalsIgnoringCase(name, "Content-Length")) {
      lengthSeen = true;
      for (std::string_view element : listElements(value)) {
        std::optional<std::uint64_t> number = decimal(element);
        if (!number || (length && *length != *number)) return 400;
        length = number;
      }
    } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
      for (std::string_view element : listElements(value)) {
        if (element.empty()) return 400;
        codings.push_back(element);
      }
    } else if (equalsIgnoringCase(name, "Connection")) {
      for (std::string_view element : listElements(value)) {
        if (equalsIgnoringCase(element, "close")) close = true;
        if (equalsIgnoringCase(element, "keep-alive")) keepAliveAsked = true;
      }
    } else if (equalsIgnoringCase(name, "Expect")) {
      if (!equalsIgnoringCase(value, "100-continue")) return 417;
      head.expectContinue = head.minorVersion == 1;
    }
    head.headers.add(std::string(name), std::string(value));
  }
  if (head.minorVersion == 1 && hosts == 0) return 400;
  if (authority) head.headers.set("Host", *authority);

  // The body's framing (RFC 9112 6.3): a transfer coding, else a length, else none.
  if (!codings.empty()) {
    if (lengthSeen || head.minorVersion == 0) return 400;
    if (!equalsIgnoringCase(codings.back(), "chunked")) return 400;
    for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
      // Chunked twice is malformed; any other coding is one this server does not know.
      if (equalsIgnoringCase(codings[i], "chunked")) return 400;
      return 501;
    }
    head.framing = BodyFraming::chunked;
  } else if (length && *length > 0) {
    head.framing = BodyFraming::length;
    head.contentLength = *length;
  }
  head.keepAlive = !close && (head.minorVersion == 1 || keepAliveAsked);
  return 0;
}

// --- RequestReader ---

RequestReader::RequestReader(ParserLimits limits) : limits_(limits) {}

void RequestReader::makeRoom(std::size_t atLeast) {
  if (begin_ == end_) begin_ = end_ = 0;
  if (buffer_.size() - end_ >= atLeast) return;
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (buffer_.size() - end_ >= atLeast) return;
  // Grows, but never past what a head may take: more than that is only ever body bytes, which
  // wait until they are read.
  std::size_t wanted = std::min(std::max(end_ + atLeast, buffer_.size() * 2), limits_.maxHead);
  if (wanted > buffer_.size()) buffer_.resize(wanted);
}

std::span<char> RequestReader::space(std::size_t atLeast) {
  makeRoom(std::min(atLeast, limits_.maxHead));
  return {buffer_.data() + end_, buffer_.size() - end_};
}

void RequestReader::commit(std::size_t count) {
  if (count > buffer_.size() - end_) throw std::logic_error("RequestReader::commit past the space");
  end_ += count;
}

std::string RequestReader::takeBuffered() {
  std::string taken(buffered());
  begin_ = end_ = scanned_ = 0;
  return taken;
}

void RequestReader::release() {
  if (begin_ != end_) return;
  begin_ = end_ = scanned_ = 0;
  std::string().swap(buffer_);
}

bool RequestReader::headStarted() const {
  std::string_view data = buffered();
  return data.find_first_not_of("\r\n") != std::string_view::npos;
}

RequestReader::Status RequestReader::failWith(int status) {
  fault_ = status;
  return Status::fault;
}

std::optional<std::uint64_t> RequestReader::bodyRemaining() const {
  if (!inBody_ || framing_ != BodyFraming::length) return std::nullopt;
  return remaining_;
}

RequestReader::Status RequestReader::readHead(RequestHead& head) {
  if (fault_ != 0) return Status::fault;
  if (inBody_) throw std::logic_error("RequestReader::readHead inside a body");
  // Empty lines before a request line are passed over.
  while (begin_ < end_) {
    char c = buffer_[begin_];
    if (c == '\n') {
      ++begin_;
    } else if (c == '\r' && begin_ + 1 < end_) {
      if (buffer_[begin_ + 1] != '\n') return failWith(400);
      begin_ += 2;
    } else {
      break;
    }
    scanned_ = 0;
  }
  std::string_view data = buffered();
  // The head ends at a line end followed by an empty line; the search goes on where it stopped.
  std::size_t headEnd = std::string_view::npos;
  for (std::size_t at = data.find('\n', scanned_); at != std::string_view::npos;
       at = data.find('\n', at + 1)) {
    if (at + 1 < data.size() && data[at + 1] == '\n') {
      headEnd = at + 2;
    } else if (at + 2 < data.size() && data[at + 1] == '\r' && data[at + 2] == '\n') {
      headEnd = at + 3;
    }
    if (headEnd != std::string_view::npos) break;
  }
  if (headEnd == std::string_view::npos) {
    scanned_ = data.size() > 2 ? data.size() - 2 : 0;
    if (data.size() >= limits_.maxHead) {
      return failWith(data.find('\n') == std::string_view::npos ? 414 : 431);
    }
    return Status::incomplete;
  }
  if (int status = parseRequestHead(data.substr(0, headEnd), head, limits_); status != 0) {
    return failWith(status);
  }
  begin_ += headEnd;
  scanned_ = 0;
  if (begin_ == end_) begin_ = end_ = 0;
  framing_ = head.framing;
  inBody_ = framing_ != BodyFraming::none;
  remaining_ = framing_ == BodyFraming::length ? head.contentLength : 0;
  chunk_ = Chunk::size;
  trailerBytes_ = 0;
  return Status::done;
}

RequestReader::Status RequestReader::readBody(std::string& out, std::size_t max) {
  if (fault_ != 0) return Status::fault;
  std::size_t added = 0;
  auto finish = [&]() {
    inBody_ = false;
    if (begin_ == end_) begin_ = end_ = 0;
    return Status::done;
  };
  while (inBody_) {
    std::string_view data = buffered();
    if (framing_ == BodyFraming::length || chunk_ == Chunk::data) {
      std::size_t take = static_cast<std::size_t>(
          std::min<std::uint64_t>(std::min(data.size(), max - added), remaining_));
      out.append(data.substr(0, take));
      begin_ += take;
      added += take;
      remaining_ -= take;
      if (remaining_ > 0) break;
      if (framing_ == BodyFraming::length) return finish();
      chunk_ = Chunk::dataEnd;
      continue;
    }
    // A line of the chunked coding: a size, the line end after a chunk's data, or a trailer.
    std::size_t newline = data.find('\n');
    std::size_t lineLimit = chunk_ == Chunk::trailers ? limits_.maxTrailers : limits_.maxChunkLine;
    if (newline == std::string_view::npos) {
      if (data.size() > lineLimit) return failWith(400);
      break;
    }
    std::string_view line = data.substr(0, newline);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find('\r') != std::string_view::npos) return failWith(400);
    begin_ += newline + 1;
    if (chunk_ == Chunk::dataEnd) {
      if (!line.empty()) return failWith(400);
      chunk_ = Chunk::size;
    } else if (chunk_ == Chunk::size) {
      if (line.size() > limits_.maxChunkLine) return failWith(400);
      // 1*HEXDIG, then blanks and extensions after a ";" (which are passed over).
      std::size_t digits = 0;
      while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits]))) {
        ++digits;
      }
      std::string_view rest = trimmedView(line.substr(digits));
      if (digits == 0 || (!rest.empty() && rest.front() != ';') || !isFieldValue(rest)) {
        return failWith(400);
      }
      std::uint64_t size = 0;
      auto [end, error] = std::from_chars(line.data(), line.data() + digits, size, 16);
      if (error != std::errc() || end != line.data() + digits) return failWith(400);
      if (size == 0) {
        chunk_ = Chunk::trailers;
      } else {
        remaining_ = size;
        chunk_ = Chunk::data;
      }
    } else {
      if (line.empty()) return finish();
      trailerBytes_ += line.size() + 2;
      if (trailerBytes_ > limits_.maxTrailers || !isFieldValue(line)) return failWith(400);
    }
    if (added >= max) break;
  }
  if (begin_ == end_) begin_ = end_ = 0;
  if (!inBody_) return Status::done;
  return added > 0 ? Status::done : Status::incomplete;
}

}  // namespace platform::http::detail
