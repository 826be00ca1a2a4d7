#include "platform/http/server/server_parser.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "platform/util/text.h"

namespace platform::http::detail {

namespace {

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

// Whether `start`, the beginning of a request line (without its line end), can still become one:
// a method, a blank, a target, a blank and "HTTP/" with a version, and nothing after but the CR
// of the line end.
bool mayBeginRequestLine(std::string_view start) {
  // (A lone CR, before the LF of an empty line, is passed over with it.)
  if (start.empty() || start == "\r") return true;
  std::size_t blank = start.find(' ');
  if (!isValidHeaderName(start.substr(0, blank))) return false;
  if (blank == std::string_view::npos) return true;
  std::string_view rest = start.substr(blank + 1);
  std::size_t targetEnd = 0;
  while (targetEnd < rest.size() && isTargetCharacter(rest[targetEnd])) ++targetEnd;
  if (targetEnd == rest.size()) return true;
  if (targetEnd == 0 || rest[targetEnd] != ' ') return false;
  std::string_view version = rest.substr(targetEnd + 1);
  constexpr std::string_view kShape = "HTTP/9.9";
  for (std::size_t i = 0; i < version.size(); ++i) {
    if (i == kShape.size()) return i + 1 == version.size() && version[i] == '\r';
    if (kShape[i] == '9' ? !isDigit(version[i]) : version[i] != kShape[i]) return false;
  }
  return true;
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
  // The request line: method, target and version, one blank between.
  std::string_view line;
  if (!takeHeadLine(text, line)) return 400;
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
  // A line of the wrong shape is malformed whatever its version (and so refused as soon as its
  // first bytes show it: mayBeginRequestLine).
  if (target.empty() || !std::all_of(target.begin(), target.end(), isTargetCharacter)) return 400;
  if (version[5] != '1') return 505;
  head.minorVersion = version[7] == '0' ? 0 : 1;
  head.method = std::string(method);
  std::optional<std::string> authority;
  if (int status = parseTarget(target, head.method, head, authority); status != 0) return status;

  // The header lines up to the empty one (room for them made at once, within the limit).
  head.headers.reserve(std::min<std::size_t>(
      static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), limits.maxHeaderLines));
  std::size_t lines = 0;
  std::size_t hosts = 0;
  bool close = false;
  bool keepAliveAsked = false;
  for (;;) {
    if (!takeHeadLine(text, line)) return 400;
    if (line.empty()) break;
    if (++lines > limits.maxHeaderLines) return 431;
    std::optional<FieldLine> field = parseFieldLine(line);
    if (!field) return 400;
    if (equalsIgnoringCase(field->name, "Host")) {
      if (++hosts > 1 || !isHostValue(field->value)) return 400;
    } else if (equalsIgnoringCase(field->name, "Connection")) {
      close = close || listsToken(field->value, "close");
      keepAliveAsked = keepAliveAsked || listsToken(field->value, "keep-alive");
    } else if (equalsIgnoringCase(field->name, "Expect")) {
      if (!equalsIgnoringCase(field->value, "100-continue")) return 417;
      head.expectContinue = head.minorVersion == 1;
    }
    head.headers.add(std::string(field->name), std::string(field->value));
  }
  if (head.minorVersion == 1 && hosts == 0) return 400;
  if (authority) head.headers.set("Host", *authority);

  MessageFraming framing;
  if (int status = requestFraming(head.headers, head.minorVersion, framing); status != 0) {
    return status;
  }
  head.framing = framing.framing;
  head.contentLength = framing.length;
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

void RequestReader::append(std::string_view bytes) {
  if (begin_ == end_) {
    buffer_.assign(bytes);
    begin_ = scanned_ = 0;
    end_ = bytes.size();
    return;
  }
  std::span<char> room = space(bytes.size());
  if (room.size() < bytes.size()) throw std::logic_error("RequestReader::append past the space");
  std::memcpy(room.data(), bytes.data(), bytes.size());
  end_ += bytes.size();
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
  std::size_t headEnd = findHeadEnd(data, scanned_);
  if (headEnd == std::string_view::npos) {
    scanned_ = data.size() > 2 ? data.size() - 2 : 0;
    // Bytes that no request line begins with (another protocol, say) are refused at once rather
    // than once the head's limit or time-out is reached.
    if (!mayBeginRequestLine(data.substr(0, data.find('\n')))) return failWith(400);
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
  chunked_ = ChunkedDecoder({limits_.maxChunkLine, limits_.maxTrailers});
  return Status::done;
}

RequestReader::Status RequestReader::readBody(std::string& out, std::size_t max) {
  if (fault_ != 0) return Status::fault;
  if (!inBody_) return Status::done;
  std::string_view data = buffered();
  std::size_t added = 0;
  bool ended = false;
  if (framing_ == BodyFraming::length) {
    added = static_cast<std::size_t>(
        std::min<std::uint64_t>(std::min(data.size(), max), remaining_));
    out.append(data.substr(0, added));
    begin_ += added;
    remaining_ -= added;
    ended = remaining_ == 0;
  } else {
    std::size_t before = out.size();
    std::size_t consumed = 0;
    ChunkedDecoder::Status status = chunked_.decode(data, out, max, consumed);
    begin_ += consumed;
    added = out.size() - before;
    if (status == ChunkedDecoder::Status::malformed) return failWith(400);
    ended = status == ChunkedDecoder::Status::ended;
  }
  if (ended) inBody_ = false;
  if (begin_ == end_) begin_ = end_ = 0;
  if (!inBody_) return Status::done;
  return added > 0 ? Status::done : Status::incomplete;
}

}  // namespace platform::http::detail
