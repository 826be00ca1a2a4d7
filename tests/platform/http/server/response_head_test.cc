// The server's answer heads: the status line, which of the handler's headers go out, the framing
// chosen for each kind of request and answer, and the connection's line.

#include "platform/http/server/response_head.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace {

using platform::http::Headers;
using namespace platform::http::detail;

// The fixed date line given to the heads below. It carries its own CRLF, so an expected text can
// simply append it, and the last test checks that dateLine writes exactly this string for
// 784111777.
constexpr const char* kDate = "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n";

// Each row runs once through answerHead and is checked for three results: the text, the body's
// framing and whether the connection closes. The text stops before any Connection line and the
// empty line, because endOfHead adds those; a row that closes therefore shows it only in its flag.
TEST(ResponseHead, FramingAndHeadersFollowTheRequestAndTheAnswer) {
  const Headers none;
  const Headers typed{{"Content-Type", "text/plain"}};
  // Only X-Kept may survive from these. The row that uses them gives a body length of 0, so the
  // expected Content-Length is 0 and not the 99 written here.
  const Headers framingOfItsOwn{{"Transfer-Encoding", "gzip"},
                                {"Content-Length", "99"},
                                {"Connection", "keep-alive"},
                                {"X-Kept", "1"}};
  const Headers asksClose{{"Connection", "close"}};
  const Headers closeInAList{{"Connection", "keep-alive, Close"}};
  // Both list members contain the letters "close" but neither equals it, so a plain substring
  // search would close this connection wrongly.
  const Headers closeInAWord{{"Connection", "xclose, closed"}};
  const Headers dated{{"Date", "Mon, 07 Nov 1994 00:00:00 GMT"}};
  // Used by two rows with opposite results: a HEAD answer of 200 keeps 1234 although bodyLength is
  // 0, while a 304 drops it and does not name the given 7 either.
  const Headers headLength{{"Content-Length", "1234"}};
  const struct {
    const char* name;
    int status;
    const Headers& headers;
    // Empty means the length is not known beforehand, which is different from 0: a plain 200 with
    // 0 names Content-Length: 0, and one with no value is chunked, or runs until the close for
    // HTTP/1.0.
    std::optional<std::uint64_t> bodyLength;
    bool headRequest;
    int minorVersion;
    std::string text;
    BodyFraming framing;
    bool closes;
  } cases[] = {
      {"a body of known length", 200, typed, 2, false, 1,
       std::string("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n") + kDate,
       BodyFraming::length, false},
      {"a stream of unknown length", 200, none, std::nullopt, false, 1,
       std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n") + kDate,
       BodyFraming::chunked, false},
      {"a stream of unknown length to HTTP/1.0", 200, none, std::nullopt, false, 0,
       std::string("HTTP/1.1 200 OK\r\n") + kDate, BodyFraming::untilClose, true},
      {"the handler's framing is the server's", 201, framingOfItsOwn, 0, false, 1,
       std::string("HTTP/1.1 201 Created\r\nX-Kept: 1\r\nContent-Length: 0\r\n") + kDate,
       BodyFraming::length, false},
      {"the handler asks to close", 200, asksClose, 0, false, 1,
       std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n") + kDate, BodyFraming::length,
       true},
      {"the handler lists close among others", 200, closeInAList, 0, false, 1,
       std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n") + kDate, BodyFraming::length,
       true},
      {"close only inside other tokens", 200, closeInAWord, 0, false, 1,
       std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n") + kDate, BodyFraming::length,
       false},
      {"the handler's own Date", 200, dated, 0, false, 1,
       "HTTP/1.1 200 OK\r\nDate: Mon, 07 Nov 1994 00:00:00 GMT\r\nContent-Length: 0\r\n",
       BodyFraming::length, false},
      {"HEAD names the body's length", 200, none, 5, true, 1,
       std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n") + kDate, BodyFraming::none,
       false},
      {"HEAD keeps the handler's length", 200, headLength, 0, true, 1,
       std::string("HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n") + kDate, BodyFraming::none,
       false},
      {"HEAD of a stream of unknown length", 200, none, std::nullopt, true, 1,
       std::string("HTTP/1.1 200 OK\r\n") + kDate, BodyFraming::none, false},
      {"204 has no body", 204, none, 0, false, 1,
       std::string("HTTP/1.1 204 No Content\r\n") + kDate, BodyFraming::none, false},
      {"304 names no length, HEAD or not", 304, headLength, 7, true, 1,
       std::string("HTTP/1.1 304 Not Modified\r\n") + kDate, BodyFraming::none, false},
      {"a status without a name", 299, none, 0, false, 1,
       std::string("HTTP/1.1 299 Status\r\nContent-Length: 0\r\n") + kDate, BodyFraming::length,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerHeadInput input;
    input.status = c.status;
    input.headers = &c.headers;
    input.bodyLength = c.bodyLength;
    input.headRequest = c.headRequest;
    input.minorVersion = c.minorVersion;
    // Given for every row, but used only when the handler set no Date: the row with its own Date
    // expects that one and no second line.
    input.dateLine = kDate;
    AnswerHead head = answerHead(input);
    // The whole text is compared, so the order counts too: status line, the handler's headers, the
    // framing line, then the date.
    EXPECT_EQ(head.text, c.text);
    EXPECT_EQ(head.framing, c.framing);
    EXPECT_EQ(head.closes, c.closes);
  }
}

// One bad part makes answerHead throw instead of leaving that header out. For the status, 150
// shows that three digits are not enough: informational answers are no final answer and are
// refused as well.
TEST(ResponseHead, WhatCannotBeSentIsRefusedWhole) {
  const Headers none;
  // Written out as it is, this value would end its own line and put "Injected: 1" on the wire as a
  // separate header.
  const Headers lineBreak{{"X-Bad", "a\r\nInjected: 1"}};
  // The explicit length of 3 keeps the NUL and the "b". Built from the literal alone, the string
  // would stop at "a" and the row would test a valid value.
  const Headers nul{{"X-Bad", std::string("a\0b", 3)}};
  const Headers badName{{"Bad Name", "1"}};
  const Headers emptyName{{"", "1"}};
  const struct {
    const char* name;
    int status;
    const Headers& headers;
  } cases[] = {
      {"an informational status", 150, none}, {"a status below 100", 99, none},
      {"a status of four digits", 1000, none}, {"a line break in a value", 200, lineBreak},
      {"a NUL in a value", 200, nul},          {"a space in a name", 200, badName},
      {"an empty name", 200, emptyName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerHeadInput input;
    input.status = c.status;
    input.headers = &c.headers;
    input.bodyLength = 0;
    input.dateLine = kDate;
    EXPECT_THROW(answerHead(input), std::invalid_argument);
  }
}

// A close is announced to both versions. Keeping the connection is announced only to HTTP/1.0,
// where it is not the default, so for HTTP/1.1 just the empty line remains.
TEST(ResponseHead, TheHeadEndsAsTheConnectionDecided) {
  EXPECT_EQ(endOfHead(true, 1), "Connection: close\r\n\r\n");
  EXPECT_EQ(endOfHead(true, 0), "Connection: close\r\n\r\n");
  EXPECT_EQ(endOfHead(false, 0), "Connection: keep-alive\r\n\r\n");
  EXPECT_EQ(endOfHead(false, 1), "\r\n");
  // Unlike the text from answerHead, a refusal is a complete head: it has its own Connection line
  // and ends with the empty line.
  EXPECT_EQ(refusalHead(400, kDate),
            std::string("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n") +
                kDate + "\r\n");
  // The handler's handshake and Connection headers are dropped and only its others are returned,
  // as bare lines without the empty line that ends a head.
  EXPECT_EQ(upgradeHeadLines({{"Upgrade", "websocket"},
                              {"Sec-WebSocket-Accept", "x"},
                              {"Sec-WebSocket-Extensions", "y"},
                              {"Connection", "close"},
                              {"X-Kept", "1"}}),
            "X-Kept: 1\r\n");
  // A lone LF is refused just like a CRLF.
  EXPECT_THROW(upgradeHeadLines({{"X-Bad", "a\nb"}}), std::invalid_argument);
}

TEST(ResponseHead, DatesAndChunkSizesAreWrittenAsHttpWantsThem) {
  EXPECT_EQ(dateLine(784111777), kDate);
  // Midnight on a leap day in a century year, which exists only because 2000 is divisible by 400.
  EXPECT_EQ(dateLine(951782400), "Date: Tue, 29 Feb 2000 00:00:00 GMT\r\n");
  // Sizes are lowercase hexadecimal without leading zeros: 26 is 1 * 16 + 10, hence "1a".
  EXPECT_EQ(chunkSizeLine(26), "1a\r\n");
  EXPECT_EQ(chunkSizeLine(0), "0\r\n");
  EXPECT_EQ(chunkSizeLine(0x100000), "100000\r\n");
}

}  // namespace
