#pragma once

// HTTP/1.1 on the wire as both sides read it (RFC 9112): where a head ends and how its lines
// split, a field line, a list of tokens, the framing of a body (section 6) and the chunked coding
// with its bounds. The server's request reader (server/server_parser.*), LocalClient and the
// WebSocket handshake read with it, at one strictness: a line ends in CRLF or a lone LF, and a CR
// anywhere else is refused. Pure code without I/O, so that it can be fed at any split of the
// bytes. Not part of platform/http's interface.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/headers.h"

namespace platform::http::detail {

// --- Heads ---

// Where the head at the start of `text` ends, just past its empty line; npos while it has not
// arrived whole. `from` says how far an earlier search came (the search goes on there).
std::size_t findHeadEnd(std::string_view text, std::size_t from = 0);

// Takes the next line of a head off `text` into `line` (without its line end). False when no
// line end follows, or the line holds a CR that ends no line.
bool takeHeadLine(std::string_view& text, std::string_view& line);

// A field line, "Name: value" with the value trimmed; none for a line that is no field line: a
// folded one (obsolete), one without a colon or with a blank before it, a name that is no token,
// a value with a control character other than a tab.
struct FieldLine {
  std::string_view name;
  std::string_view value;
};
std::optional<FieldLine> parseFieldLine(std::string_view line);

// Whether a field value holds only visible characters, obs-text, blanks and tabs.
bool isFieldValue(std::string_view value);

// An answer's head: the status line and its header lines.
struct ResponseHead {
  ResponseHead() = default;

  int status = 0;
  int minorVersion = 1;
  Headers headers;
};

// Parses a whole answer head (up to and with its empty line, as findHeadEnd found it); none when
// it is malformed, with what was wrong in `why`.
std::optional<ResponseHead> parseResponseHead(std::string_view text, const char*& why);

// --- Lists of tokens ---

// The elements of a comma-separated list, trimmed; empty elements are kept (a caller may refuse
// them).
std::vector<std::string_view> listElements(std::string_view value);

// Whether any of the values of `name` lists `token` (ASCII case-insensitive), as "Connection:
// keep-alive, close" lists "close" and "xclose" does not.
bool listsToken(const Headers& headers, std::string_view name, std::string_view token);
bool listsToken(std::string_view value, std::string_view token);

// --- Framing (RFC 9112 section 6) ---

// How a message's body is delimited.
enum class BodyFraming {
  none,
  length,      // Content-Length
  chunked,     // the chunked coding
  untilClose,  // an answer's body that ends with the connection
};

struct MessageFraming {
  MessageFraming() = default;

  BodyFraming framing = BodyFraming::none;
  // With framing length: the body's size (never 0: a zero length is framing none).
  std::uint64_t length = 0;
  // Whether the message leaves the connection fit for another one: not after a Content-Length
  // beside a transfer coding, which may be an attempt to smuggle a message.
  bool reusable = true;
};

// The framing of a request's body from its header lines: 0, or the status to refuse it with:
// 400 for a bad or conflicting Content-Length, a Transfer-Encoding that comes with a length or
// from HTTP/1.0, one whose last coding is not chunked or that names chunked twice; 501 for a
// transfer coding other than chunked.
int requestFraming(const Headers& headers, int minorVersion, MessageFraming& framing);

// The framing of an answer with `status` to a `method` request; none with `why` set for a bad or
// conflicting Content-Length (which leaves the answer unreadable).
std::optional<MessageFraming> responseFraming(std::string_view method, int status,
                                              const Headers& headers, const char*& why);

// --- The chunked coding ---

// Decodes a chunked body from the bytes as they arrive: the sizes, the data, the trailers (read
// and dropped). Bounds: a size line (with its extensions) and all trailers together; past either,
// or on a malformed line, decoding fails for good.
class ChunkedDecoder {
 public:
  struct Limits {
    std::size_t maxLine = 4096;
    std::size_t maxTrailers = 16 * 1024;
  };

  enum class Status {
    more,       // the body goes on: more bytes must arrive
    ended,      // the body and its trailers are complete
    malformed,  // the coding is broken (why())
  };

  ChunkedDecoder() = default;
  explicit ChunkedDecoder(Limits limits) : limits_(limits) {}

  // Decodes from the start of `data`: appends up to `max` bytes of the body to `out` and says
  // in `consumed` how many bytes of `data` it took. A line not yet whole is left in `data` for
  // the next call (which gets it again with what came since).
  Status decode(std::string_view data, std::string& out, std::size_t max, std::size_t& consumed);

  bool ended() const { return state_ == State::ended; }
  // What was wrong, after `malformed`.
  const char* why() const { return why_; }

 private:
  Status fail(const char* why);

  enum class State { size, data, dataEnd, trailers, ended, failed };
  Limits limits_;
  State state_ = State::size;
  std::uint64_t remaining_ = 0;
  std::size_t trailerBytes_ = 0;
  const char* why_ = "";
};

}  // namespace platform::http::detail
