#include "platform/http/http1_codec.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "platform/util/text.h"

namespace platform::http::detail {

// --- Heads ---

std::size_t findHeadEnd(std::string_view text, std::size_t from) {
  for (std::size_t at = text.find('\n', from); at != std::string_view::npos;
       at = text.find('\n', at + 1)) {
    if (at + 1 < text.size() && text[at + 1] == '\n') return at + 2;
    if (at + 2 < text.size() && text[at + 1] == '\r' && text[at + 2] == '\n') return at + 3;
  }
  return std::string_view::npos;
}

bool takeHeadLine(std::string_view& text, std::string_view& line) {
  std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return false;
  line = text.substr(0, end);
  text.remove_prefix(end + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  // A CR anywhere else ends no line and is no part of one.
  return line.find('\r') == std::string_view::npos;
}

bool isFieldValue(std::string_view value) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

std::optional<FieldLine> parseFieldLine(std::string_view line) {
  // Folded lines are obsolete and refused, as a blank before the colon is.
  if (line.empty() || line.front() == ' ' || line.front() == '\t') return std::nullopt;
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  FieldLine field{line.substr(0, colon), trimmedView(line.substr(colon + 1))};
  if (!isValidHeaderName(field.name) || !isFieldValue(field.value)) return std::nullopt;
  return field;
}

std::optional<ResponseHead> parseResponseHead(std::string_view text, const char*& why) {
  ResponseHead head;
  std::string_view status;
  // "HTTP/1.1 200 OK": the version, three digits, a reason that may be empty.
  if (!takeHeadLine(text, status) || status.size() < 12 || !status.starts_with("HTTP/1.") ||
      !isDigit(status[7]) || status[8] != ' ' || !isDigit(status[9]) || !isDigit(status[10]) ||
      !isDigit(status[11]) || (status.size() > 12 && status[12] != ' ') ||
      !isFieldValue(status.substr(12))) {
    why = "status line";
    return std::nullopt;
  }
  head.minorVersion = status[7] - '0';
  head.status = (status[9] - '0') * 100 + (status[10] - '0') * 10 + (status[11] - '0');
  if (head.status < 100) {
    why = "status";
    return std::nullopt;
  }
  // (A line each, less the empty one.)
  head.headers.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
  for (;;) {
    std::string_view line;
    if (!takeHeadLine(text, line)) {
      why = "header line";
      return std::nullopt;
    }
    if (line.empty()) break;
    std::optional<FieldLine> field = parseFieldLine(line);
    if (!field) {
      why = "header";
      return std::nullopt;
    }
    head.headers.add(std::string(field->name), std::string(field->value));
  }
  return head;
}

// --- Lists of tokens ---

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

bool listsToken(std::string_view value, std::string_view token) {
  for (;;) {
    std::size_t comma = value.find(',');
    if (equalsIgnoringCase(trimmedView(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

bool listsToken(const Headers& headers, std::string_view name, std::string_view token) {
  for (const auto& [field, value] : headers) {
    if (equalsIgnoringCase(field, name) && listsToken(value, token)) return true;
  }
  return false;
}

// --- Framing ---

namespace {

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

// What a message's header lines say of its framing.
struct FramingFields {
  bool lengthSeen = false;
  // The one length all Content-Length values name ("5, 5" is 5); none when they differ or one is
  // no number.
  std::optional<std::uint64_t> length;
  bool lengthValid = true;
  // The transfer codings in order, empty elements among them.
  std::vector<std::string_view> codings;
};

FramingFields framingFields(const Headers& headers) {
  FramingFields fields;
  for (const auto& [name, value] : headers) {
    if (equalsIgnoringCase(name, "Content-Length")) {
      fields.lengthSeen = true;
      for (std::string_view element : listElements(value)) {
        std::optional<std::uint64_t> number = decimal(element);
        if (!number || (fields.length && *fields.length != *number)) fields.lengthValid = false;
        if (number) fields.length = number;
      }
    } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
      for (std::string_view element : listElements(value)) fields.codings.push_back(element);
    }
  }
  return fields;
}

void frameByLength(std::uint64_t length, MessageFraming& framing) {
  framing.framing = length > 0 ? BodyFraming::length : BodyFraming::none;
  framing.length = length;
}

}  // namespace

int requestFraming(const Headers& headers, int minorVersion, MessageFraming& framing) {
  framing = MessageFraming();
  FramingFields fields = framingFields(headers);
  if (!fields.lengthValid) return 400;
  // A transfer coding, else a length, else no body (RFC 9112 6.3).
  if (!fields.codings.empty()) {
    if (fields.lengthSeen || minorVersion == 0) return 400;
    for (std::string_view coding : fields.codings) {
      if (coding.empty()) return 400;
    }
    if (!equalsIgnoringCase(fields.codings.back(), "chunked")) return 400;
    for (std::size_t i = 0; i + 1 < fields.codings.size(); ++i) {
      // Chunked twice is malformed; any other coding is one this server does not know.
      if (equalsIgnoringCase(fields.codings[i], "chunked")) return 400;
      return 501;
    }
    framing.framing = BodyFraming::chunked;
  } else if (fields.length) {
    frameByLength(*fields.length, framing);
  }
  return 0;
}

std::optional<MessageFraming> responseFraming(std::string_view method, int status,
                                              const Headers& headers, const char*& why) {
  MessageFraming framing;
  if (method == "HEAD" || status < 200 || status == 204 || status == 304) return framing;
  FramingFields fields = framingFields(headers);
  std::string_view last;
  for (std::string_view coding : fields.codings) {
    if (!coding.empty()) last = coding;
  }
  if (!fields.codings.empty()) {
    // The coding decides; a length beside it is passed over, and the connection not trusted
    // with another message. A last coding other than chunked runs to the close.
    framing.framing =
        equalsIgnoringCase(last, "chunked") ? BodyFraming::chunked : BodyFraming::untilClose;
    framing.reusable = !fields.lengthSeen;
  } else if (fields.lengthSeen) {
    if (!fields.lengthValid || !fields.length) {
      why = "bad Content-Length";
      return std::nullopt;
    }
    frameByLength(*fields.length, framing);
  } else {
    framing.framing = BodyFraming::untilClose;
  }
  return framing;
}

// --- The chunked coding ---

ChunkedDecoder::Status ChunkedDecoder::fail(const char* why) {
  state_ = State::failed;
  why_ = why;
  return Status::malformed;
}

ChunkedDecoder::Status ChunkedDecoder::decode(std::string_view data, std::string& out,
                                              std::size_t max, std::size_t& consumed) {
  consumed = 0;
  std::size_t added = 0;
  for (;;) {
    if (state_ == State::ended) return Status::ended;
    if (state_ == State::failed) return Status::malformed;
    std::string_view rest = data.substr(consumed);
    if (state_ == State::data) {
      std::size_t take = static_cast<std::size_t>(
          std::min<std::uint64_t>(std::min(rest.size(), max - added), remaining_));
      out.append(rest.substr(0, take));
      consumed += take;
      added += take;
      remaining_ -= take;
      if (remaining_ > 0) return Status::more;
      state_ = State::dataEnd;
      continue;
    }
    // A line: a chunk's size, the line end after its data, or a trailer.
    const std::size_t lineLimit =
        state_ == State::trailers ? limits_.maxTrailers - trailerBytes_ : limits_.maxLine;
    std::size_t newline = rest.find('\n');
    if (newline == std::string_view::npos) {
      if (rest.size() > lineLimit) return fail("a chunk line is too long");
      return Status::more;
    }
    std::string_view line = rest.substr(0, newline);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find('\r') != std::string_view::npos) return fail("a CR inside a chunk line");
    // (The bound counts the line with its CR, as it does while the line is still arriving.)
    if (newline > lineLimit) return fail("a chunk line is too long");
    consumed += newline + 1;
    if (state_ == State::dataEnd) {
      if (!line.empty()) return fail("no line end after a chunk");
      state_ = State::size;
    } else if (state_ == State::size) {
      // 1*HEXDIG, then blanks and extensions after a ";" (which are passed over).
      std::size_t digits = 0;
      while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits]))) {
        ++digits;
      }
      std::string_view extensions = trimmedView(line.substr(digits));
      if (digits == 0 || (!extensions.empty() && extensions.front() != ';') ||
          !isFieldValue(extensions)) {
        return fail("bad chunk size");
      }
      std::uint64_t size = 0;
      auto [end, error] = std::from_chars(line.data(), line.data() + digits, size, 16);
      if (error != std::errc() || end != line.data() + digits) return fail("bad chunk size");
      if (size == 0) {
        state_ = State::trailers;
      } else {
        remaining_ = size;
        state_ = State::data;
      }
    } else {
      if (line.empty()) {
        state_ = State::ended;
        return Status::ended;
      }
      trailerBytes_ += line.size() + 2;
      if (trailerBytes_ > limits_.maxTrailers) return fail("the trailers are too long");
      if (!isFieldValue(line)) return fail("bad trailer");
    }
    if (added >= max) return Status::more;
  }
}

}  // namespace platform::http::detail
