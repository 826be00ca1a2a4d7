#pragma once

// The head of the server's answer as it goes on the wire: the status line, the handler's headers,
// the framing of the body (RFC 9112 section 6) and the connection's end. Pure: the connection
// (server_connection.cc) decides when it is sent and whether the connection stays open.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/headers.h"
#include "platform/http/http1_codec.h"

namespace platform::http::detail {

// "OK" for 200; "Status" for a code without a name of its own.
const char* reasonPhrase(int status);
// "HTTP/1.1 200 OK\r\n".
std::string statusLine(int status);
// "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n" for `time` (English names whatever the locale).
std::string dateLine(std::time_t time);
// The line of this second, made once a second.
const std::string& currentDateLine();
// A chunk's size line: "1a\r\n".
std::string chunkSizeLine(std::size_t size);

// What the head is made of.
struct AnswerHeadInput {
  AnswerHeadInput() = default;

  int status = 200;
  // The handler's headers; Transfer-Encoding, Content-Length and Connection are the server's.
  const Headers* headers = nullptr;
  // The body's length; none for a streamed body of unknown length.
  std::optional<std::uint64_t> bodyLength;
  // The request's method was HEAD, and its HTTP/1 minor version.
  bool headRequest = false;
  int minorVersion = 1;
  // The Date line to send unless the handler gave one.
  std::string_view dateLine;
};

struct AnswerHead {
  AnswerHead() = default;

  // The status line, the header lines, the framing's header and Date: everything but the
  // connection's line and the empty line (endOfHead).
  std::string text;
  BodyFraming framing = BodyFraming::none;
  // The answer ends the connection whatever the client asked: the handler said "close", or the
  // body ends with the close.
  bool closes = false;
};

// Throws std::invalid_argument for a status outside 200-999 or a header that cannot be sent.
AnswerHead answerHead(const AnswerHeadInput& input);

// The head's end: the connection's line as the connection decided (`close`; "keep-alive" for an
// HTTP/1.0 client that stays) and the empty line.
std::string endOfHead(bool close, int minorVersion);

// The whole head of an answer that has no body and ends the connection (a request that cannot
// be read).
std::string refusalHead(int status, std::string_view dateLine);

// The header lines of the handler's `headers` for a 101 answer, less those of the upgrade itself.
// Throws std::invalid_argument for a header that cannot be sent.
std::string upgradeHeadLines(const Headers& headers);

}  // namespace platform::http::detail
