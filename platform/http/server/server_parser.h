#pragma once

// The server's reading of requests (RFC 9112): a buffer that the network fills, heads found and
// parsed in it, and bodies decoded from it (a Content-Length or the chunked coding). Pure code
// without I/O, so that it can be fed at any split of the bytes; Server (server.cc) runs it on a
// connection. Not part of platform/http's interface.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/http/headers.h"
#include "platform/http/http1_codec.h"

namespace platform::http::detail {

struct ParserLimits {
  ParserLimits() = default;

  // The longest head (request line, header lines, empty line) and the most header lines.
  std::size_t maxHead = 64 * 1024;
  std::size_t maxHeaderLines = 200;
  // The longest line of the chunked coding (a size with its extensions), and all trailers of a
  // body together.
  std::size_t maxChunkLine = 4096;
  std::size_t maxTrailers = 16 * 1024;
};

// One request's head as the server takes it.
struct RequestHead {
  RequestHead() = default;

  std::string method;
  // The target's path as it arrived (percent-encoded), its literal "." and ".." segments resolved;
  // "/" for none, "*" for the asterisk form.
  std::string path;
  // The text after the target's "?"; none without a "?".
  std::optional<std::string> query;
  int minorVersion = 1;
  // The header lines in order; with a target in absolute form its authority is the Host.
  Headers headers;
  BodyFraming framing = BodyFraming::none;
  // With framing length: the body's size (never 0: a zero length is framing none).
  std::uint64_t contentLength = 0;
  // Whether the client's version and Connection header let the connection serve another request.
  bool keepAlive = true;
  // "Expect: 100-continue" from an HTTP/1.1 client: it waits for "100 Continue" before the body.
  bool expectContinue = false;
};

// Parses one whole head: the request line, header lines and the empty line (http1_codec.h's
// lines). Returns 0, or the status of the answer for a request that cannot be taken: 400
// (malformed, a missing or repeated Host, a bad or conflicting Content-Length, a Transfer-Encoding
// whose last coding is not chunked or that comes with a length or from HTTP/1.0), 414 (the target
// too long), 417 (an expectation other than 100-continue), 431 (too many header lines), 501 (a
// transfer coding other than chunked), 505 (not HTTP/1).
int parseRequestHead(std::string_view text, RequestHead& head, const ParserLimits& limits = {});

// Resolves the literal "." and ".." segments of a path, as a URI reference's are (RFC 3986 5.2.4).
std::string removeDotSegments(std::string_view path);

// The requests of one connection, read from the bytes the network brings: heads, then bodies.
class RequestReader {
 public:
  explicit RequestReader(ParserLimits limits = {});

  // Where the next bytes from the network go (at least `atLeast` bytes when the buffer can grow to
  // hold them): a free part of the buffer, empty when it is full of a head still incomplete (one
  // too large) or of unread body bytes.
  std::span<char> space(std::size_t atLeast = 16 * 1024);
  // Counts `count` bytes written into space() as arrived.
  void commit(std::size_t count);
  // Takes `bytes` read elsewhere as arrived (a connection at rest reads into a scratch buffer, so
  // that its next head costs it only the bytes it holds).
  void append(std::string_view bytes);
  // What has arrived and not been taken yet.
  std::string_view buffered() const { return {buffer_.data() + begin_, end_ - begin_}; }
  // Takes everything that has arrived and not been read (for the hand-over of an upgraded
  // connection).
  std::string takeBuffered();
  // Frees the buffer while it holds nothing (a connection at rest).
  void release();
  std::size_t capacity() const { return buffer_.size(); }
  // Whether more bytes fit (the buffer is neither full nor at its largest).
  bool canTake() const {
    return buffer_.size() < limits_.maxHead || end_ < buffer_.size() || begin_ > 0;
  }

  enum class Status {
    incomplete,  // more bytes must arrive
    done,        // a head (readHead), body bytes or the body's end (readBody)
    fault,       // the request cannot be read: answer `fault()` and close
  };

  // The next request's head, once it has arrived whole. Empty lines before it are passed over.
  // After `done` the body (if any) is read with readBody before the next head.
  Status readHead(RequestHead& head);
  // Moves up to `max` bytes of the current body into `out` (appended): `done` with bytes added,
  // or with none once the body has ended (bodyEnded()); `incomplete` while the next bytes are
  // still to come.
  Status readBody(std::string& out, std::size_t max);
  // Whether the current request's body has been read to its end (true without a body).
  bool bodyEnded() const { return !inBody_; }
  // The bytes of a length-framed body still to come; none for a chunked one.
  std::optional<std::uint64_t> bodyRemaining() const;
  // The status to answer after `fault`.
  int fault() const { return fault_; }
  // Whether bytes of a head (not just empty lines) have arrived since the last request.
  bool headStarted() const;

 private:
  Status failWith(int status);
  // Compacts or grows the buffer so that `atLeast` bytes fit behind what it holds.
  void makeRoom(std::size_t atLeast);

  ParserLimits limits_;
  std::string buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  // How far the search for the head's end has come (relative to begin_).
  std::size_t scanned_ = 0;
  int fault_ = 0;

  bool inBody_ = false;
  BodyFraming framing_ = BodyFraming::none;
  // The length-framed body's bytes still to come.
  std::uint64_t remaining_ = 0;
  ChunkedDecoder chunked_;
};

}  // namespace platform::http::detail
