// The server's reading of requests on its own: heads and their framing (RFC 9112), bodies of
// either framing, and a stream of pipelined requests fed at every split.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/http/server/server_parser.h"

namespace {

using platform::http::detail::BodyFraming;
using platform::http::detail::parseRequestHead;
using platform::http::detail::removeDotSegments;
using platform::http::detail::RequestHead;
using platform::http::detail::RequestReader;
using Status = RequestReader::Status;

// Gives whole heads straight to parseRequestHead, without a reader around it, so a row shows the
// parser's verdict alone and never an incomplete head.
TEST(ServerParser, HeadsAndTheirFraming) {
  struct Case {
    const char* name;
    std::string head;
    // 0 when the head is accepted, otherwise the HTTP status the request is to be refused with.
    int status;
    // The defaults describe a request without a body, so refused rows and plain accepted ones can
    // leave framing and length out.
    BodyFraming framing = BodyFraming::none;
    std::uint64_t length = 0;
  };
  const std::string host = "Host: a\r\n";
  // The framing rows turn on whether the body's end is certain. Lengths of 5 and "5, 5" agree and
  // count as one, while 5 and 6 are refused. A length beside chunked is refused in either order,
  // since two readers could then disagree on where the next request starts. 18446744073709551616
  // is 2^64, one more than 64 bits hold. A coding that is not known gives 501 when chunked is
  // last, but chunked in any other place gives 400.
  const std::vector<Case> cases = {
      {"plain GET", "GET / HTTP/1.1\r\n" + host + "\r\n", 0},
      {"bare LF line ends", "GET / HTTP/1.1\n" + std::string("Host: a\n\n"), 0},
      {"a length", "POST / HTTP/1.1\r\n" + host + "Content-Length: 12\r\n\r\n", 0,
       BodyFraming::length, 12},
      {"a zero length is no body", "POST / HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", 0},
      {"the same length twice", "POST / HTTP/1.1\r\n" + host +
                                    "Content-Length: 5\r\nContent-Length: 5, 5\r\n\r\n",
       0, BodyFraming::length, 5},
      {"two lengths", "POST / HTTP/1.1\r\n" + host + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n",
       400},
      {"a length list that differs", "POST / HTTP/1.1\r\n" + host + "Content-Length: 5, 6\r\n\r\n",
       400},
      {"a negative length", "POST / HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n", 400},
      {"a signed length", "POST / HTTP/1.1\r\n" + host + "Content-Length: +5\r\n\r\n", 400},
      {"a hexadecimal length", "POST / HTTP/1.1\r\n" + host + "Content-Length: 0x10\r\n\r\n", 400},
      {"an empty length", "POST / HTTP/1.1\r\n" + host + "Content-Length: \r\n\r\n", 400},
      {"a length that does not fit", "POST / HTTP/1.1\r\n" + host +
                                         "Content-Length: 18446744073709551616\r\n\r\n",
       400},
      {"chunked", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", 0,
       BodyFraming::chunked},
      {"chunked in any case", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: ChUnKeD\r\n\r\n",
       0, BodyFraming::chunked},
      {"chunked and a length", "POST / HTTP/1.1\r\n" + host +
                                   "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
       400},
      {"a length and chunked", "POST / HTTP/1.1\r\n" + host +
                                   "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"chunked not last", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked, gzip\r\n\r\n",
       400},
      {"an unknown coding", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n",
       501},
      {"chunked twice", "POST / HTTP/1.1\r\n" + host +
                            "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"a coding from HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"no Host from HTTP/1.1", "GET / HTTP/1.1\r\n\r\n", 400},
      {"no Host from HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", 0},
      {"two Hosts", "GET / HTTP/1.1\r\n" + host + host + "\r\n", 400},
      {"a Host with a blank", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"a folded line", "GET / HTTP/1.1\r\n" + host + "X-A: 1\r\n 2\r\n\r\n", 400},
      {"a blank before the colon", "GET / HTTP/1.1\r\n" + host + "X-A : 1\r\n\r\n", 400},
      {"a line without a colon", "GET / HTTP/1.1\r\n" + host + "X-A\r\n\r\n", 400},
      {"a control character", "GET / HTTP/1.1\r\n" + host + "X-A: a\x01" + "b\r\n\r\n", 400},
      {"a lone CR", "GET / HTTP/1.1\r\n" + host + "X-A: a\rb\r\n\r\n", 400},
      {"obs-text is a value", "GET / HTTP/1.1\r\n" + host + "X-A: \xc3\xbc\r\n\r\n", 0},
      {"not a request line", "hello\r\n" + host + "\r\n", 400},
      {"two blanks", "GET  / HTTP/1.1\r\n" + host + "\r\n", 400},
      {"a blank in the target", "GET /a b HTTP/1.1\r\n" + host + "\r\n", 400},
      {"a fragment", "GET /a#b HTTP/1.1\r\n" + host + "\r\n", 400},
      {"a broken escape", "GET /a%zz HTTP/1.1\r\n" + host + "\r\n", 400},
      {"an escape cut short", "GET /a?b=%4 HTTP/1.1\r\n" + host + "\r\n", 400},
      {"a bad method", "G(T / HTTP/1.1\r\n" + host + "\r\n", 400},
      {"HTTP/2", "GET / HTTP/2.0\r\n" + host + "\r\n", 505},
      {"HTTP/1.9 reads as 1.1", "GET / HTTP/1.9\r\n" + host + "\r\n", 0},
      {"not HTTP", "GET / FTP/1.1\r\n" + host + "\r\n", 400},
      {"a relative target", "GET a/b HTTP/1.1\r\n" + host + "\r\n", 400},
      {"the asterisk for OPTIONS", "OPTIONS * HTTP/1.1\r\n" + host + "\r\n", 0},
      {"the asterisk for GET", "GET * HTTP/1.1\r\n" + host + "\r\n", 400},
      {"user information", "GET http://u@a/ HTTP/1.1\r\n" + host + "\r\n", 400},
      {"100-continue", "POST / HTTP/1.1\r\n" + host + "Expect: 100-Continue\r\n\r\n", 0},
      {"another expectation", "POST / HTTP/1.1\r\n" + host + "Expect: magic\r\n\r\n", 417},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestHead head;
    EXPECT_EQ(parseRequestHead(c.head, head), c.status);
    // For a refused head only the status is promised; what the parser left in the fields is not
    // checked.
    if (c.status != 0) continue;
    EXPECT_EQ(head.framing, c.framing);
    EXPECT_EQ(head.contentLength, c.length);
  }
}

// One RequestHead is reused for all the parses, so each must replace what the last one left:
// keepAlive goes from true to false and back, and the query from "q" to empty.
TEST(ServerParser, TargetsVersionsAndConnections) {
  RequestHead head;
  // "." is dropped and ".." takes "b" with it, which leaves /a/c. The escaped dots stay as they
  // are, because the path is not decoded before its segments are removed, and the query's ".." is
  // not touched.
  ASSERT_EQ(parseRequestHead("GET /a/./b/../c/%2e%2e/d?x=/../y HTTP/1.1\r\nHost: h\r\n\r\n", head), 0);
  EXPECT_EQ(head.path, "/a/c/%2e%2e/d");
  EXPECT_EQ(head.query, "x=/../y");
  EXPECT_TRUE(head.keepAlive);

  // The absolute form names the host the request is for.
  ASSERT_EQ(parseRequestHead("GET http://Agent:9400?q HTTP/1.1\r\nHost: elsewhere\r\n\r\n", head), 0);
  // The target had no path at all between its authority and its "?", so the path becomes "/".
  EXPECT_EQ(head.path, "/");
  EXPECT_EQ(head.query, "q");
  // The target's authority takes the place of the Host line instead of joining it, and keeps its
  // capitals and port. A single value also shows that no Host from the previous parse remains.
  EXPECT_EQ(head.headers.getAll("host"), std::vector<std::string>{"Agent:9400"});

  // A "?" with nothing after it gives an empty query, and the Connection option is matched in any
  // case.
  ASSERT_EQ(parseRequestHead("GET /? HTTP/1.1\r\nHost: h\r\nConnection: Close\r\n\r\n", head), 0);
  EXPECT_EQ(head.query, "");
  EXPECT_FALSE(head.keepAlive);
  // HTTP/1.0 needs no Host and closes by default; only an explicit keep-alive, as in the next
  // parse, keeps the connection.
  ASSERT_EQ(parseRequestHead("GET / HTTP/1.0\r\n\r\n", head), 0);
  EXPECT_FALSE(head.keepAlive);
  ASSERT_EQ(parseRequestHead("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", head), 0);
  EXPECT_TRUE(head.keepAlive);
  EXPECT_EQ(head.minorVersion, 0);
  // HTTP/1.0 knows no "100 Continue".
  ASSERT_EQ(parseRequestHead("POST / HTTP/1.0\r\nExpect: 100-continue\r\n\r\n", head), 0);
  EXPECT_FALSE(head.expectContinue);
  ASSERT_EQ(parseRequestHead("POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n\r\n", head), 0);
  EXPECT_TRUE(head.expectContinue);

  // The first two ".." remove "b" and "a"; the third finds nothing left and stays at the root
  // instead of failing.
  EXPECT_EQ(removeDotSegments("/a/b/../../../c"), "/c");
  EXPECT_EQ(removeDotSegments("/a/.."), "/");
  // A final dot segment leaves its slash behind, so the result still names the directory.
  EXPECT_EQ(removeDotSegments("/a/."), "/a/");
  // Only segments that are exactly "." or ".." are special; names that merely begin or end with
  // dots are kept.
  EXPECT_EQ(removeDotSegments("/.a/..b/c.."), "/.a/..b/c..");
}

// What a reader yields for a stream: each request's method and path and its body, or the fault.
struct Read {
  std::string method;
  std::string path;
  std::string body;
  friend bool operator==(const Read&, const Read&) = default;
};

// Feeds the first split bytes, reads until the reader wants more, then feeds the rest. Returns the
// requests read whole; one whose body was cut short or faulted is left out. fault is 0 when the
// stream simply ran out, otherwise the status the reader reported.
std::vector<Read> readAll(const std::string& stream, std::size_t split, int& fault) {
  RequestReader reader;
  std::vector<Read> reads;
  std::size_t fed = 0;
  auto feed = [&](std::size_t upTo) {
    while (fed < upTo) {
      // The reader may offer less room than asked for, so the copy goes in rounds. An empty span
      // means it is full for now: feed returns with fed short of its goal, and the loops below
      // call it again once they have read something.
      std::span<char> space = reader.space(upTo - fed);
      if (space.empty()) return;
      std::size_t count = std::min(space.size(), upTo - fed);
      std::memcpy(space.data(), stream.data() + fed, count);
      reader.commit(count);
      fed += count;
    }
  };
  feed(std::min(split, stream.size()));
  fault = 0;
  for (;;) {
    RequestHead head;
    Status status = reader.readHead(head);
    if (status == Status::fault) {
      fault = reader.fault();
      return reads;
    }
    if (status == Status::incomplete) {
      // With every byte fed, incomplete is the normal end of the stream and not a fault.
      if (fed == stream.size()) return reads;
      // If the buffer is full this adds nothing, so the loop relies on the reader to report a head
      // that outgrows its room as a fault; an endless incomplete would spin here.
      feed(stream.size());
      continue;
    }
    Read read{head.method, head.path, ""};
    while (!reader.bodyEnded()) {
      // The limit of 7 is below the 11 bytes of "hello world", so a body has to be gathered over
      // several calls, each adding to read.body, whatever the split is.
      Status body = reader.readBody(read.body, 7);
      if (body == Status::fault) {
        fault = reader.fault();
        return reads;
      }
      if (body == Status::incomplete) {
        if (fed == stream.size()) return reads;
        feed(stream.size());
      }
    }
    reads.push_back(read);
  }
}

TEST(ServerParser, PipelinedRequestsReadTheSameAtEverySplit) {
  // Packs the lenient cases into one stream: an empty line before the first request, bare LF line
  // ends, chunk extensions and a size with leading zeros. The chunks are 5, 1 and 5 bytes, the
  // middle one a single blank, and join to "hello world". The trailer has to be consumed as well,
  // or DELETE would not be found at the start of a line.
  const std::string stream =
      "\r\nGET /one HTTP/1.1\r\nHost: a\r\n\r\n"
      "POST /two HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\n\r\nhello world"
      "PUT /three HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5;ext=\"x\"\r\nhello\r\n1\n \r\n00005 ; y\r\nworld\r\n0\r\nX-Trailer: t\r\n\r\n"
      "DELETE /four HTTP/1.1\nHost: a\n\n";
  const std::vector<Read> expected = {{"GET", "/one", ""},
                                      {"POST", "/two", "hello world"},
                                      {"PUT", "/three", "hello world"},
                                      {"DELETE", "/four", ""}};
  // Both ends are included: split 0 asks an empty reader first, and the full size hands over as
  // much as it will take at once.
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    int fault = -1;
    EXPECT_EQ(readAll(stream, split, fault), expected) << "split at " << split;
    EXPECT_EQ(fault, 0) << "split at " << split;
  }
}

// Every stream goes in without a split, and both the status and the number of requests read before
// it are checked, so a fault must not cost the good requests ahead of it.
TEST(ServerParser, MalformedBodiesAndOversizedHeadsFault) {
  struct Case {
    const char* name;
    std::string stream;
    int fault;
    std::size_t before;  // requests read before the fault
  };
  const std::string chunked = "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 10000000000000000 is 17 hexadecimal digits, 2^64, and does not fit. In "2\r\nabc" the "c"
  // stands where the chunk's line end belongs. The 5000 zeros before a 1 make a valid small
  // number, so it is the line's length that is refused. The 70000 bytes exceed a head's room: that
  // is 414 while the request line is still unfinished and 431 once it has ended.
  const std::vector<Case> cases = {
      {"a bad chunk size", chunked + "zz\r\nab\r\n0\r\n\r\n", 400, 0},
      {"a chunk size that does not fit", chunked + "10000000000000000\r\n", 400, 0},
      {"no line end after a chunk", chunked + "2\r\nabc\r\n0\r\n\r\n", 400, 0},
      {"a blank before the size", chunked + " 2\r\nab\r\n0\r\n\r\n", 400, 0},
      {"a chunk line too long", chunked + std::string(5000, '0') + "1\r\n", 400, 0},
      {"a head too large", "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(70000, 'x'), 431, 0},
      {"a request line too long", "GET /" + std::string(70000, 'x'), 414, 0},
      {"a fault after a good request",
       "GET / HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\nContent-Length: x\r\nHost: a\r\n\r\n", 400,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fault = 0;
    EXPECT_EQ(readAll(c.stream, c.stream.size(), fault).size(), c.before);
    EXPECT_EQ(fault, c.fault);
  }
}

// A first line that cannot become a request line is refused with its first bytes, without
// waiting for the rest of a head that will never come; one that can goes on waiting.
TEST(ServerParser, AFirstLineThatCannotBecomeARequestLineIsRefusedAtOnce) {
  // Each start is fed once and the reader asked once. The rows that go on waiting could still turn
  // out well formed: a CR may be followed by its LF, and HTTP/2.0 is a proper version that earns a
  // 505 only when the line is whole. The last row has a control character in a header, which is
  // not judged until the head is complete.
  const struct {
    const char* name;
    // The TLS row builds its string with an explicit length of 11, because its bytes include a NUL
    // that would otherwise cut it short.
    std::string start;
    bool refused;
  } cases[] = {
      {"a TLS hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), true},
      {"a blank first", " GET / HTTP/1.1", true},
      {"a tab after the method", "GET\t/ HTTP/1.1", true},
      {"a control character in the target", "GET /a\x01b HTTP/1.1", true},
      {"two blanks", "GET  / HTTP/1.1", true},
      {"another protocol's name", "GET / HTTPS/1.1", true},
      {"letters for a version", "GET / HTTP/x.1", true},
      {"text after the version", "GET / HTTP/1.1 extra", true},
      {"a CR inside the line", "GET /\r HTTP/1.1", true},
      {"another protocol's whole first line", "SSH-2.0-OpenSSH_9.2\r\n", true},
      {"a lone CR after empty lines", "\r\n\r", false},
      {"a method still arriving", "PROPFI", false},
      {"a target still arriving", "GET /a/b?c=d", false},
      {"a version still arriving", "GET / HTTP/1.", false},
      {"the line end's CR", "GET / HTTP/1.1\r", false},
      {"a version this server answers 505", "GET / HTTP/2.0", false},
      {"a head still arriving", "GET / HTTP/1.1\r\nHost: a\r\nX-A: \x01", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestReader reader;
    // The copy below is not done in rounds as in readAll: it counts on a new reader having room
    // for the whole short start.
    std::span<char> space = reader.space(c.start.size());
    std::memcpy(space.data(), c.start.data(), c.start.size());
    reader.commit(c.start.size());
    RequestHead head;
    Status status = reader.readHead(head);
    EXPECT_EQ(status, c.refused ? Status::fault : Status::incomplete);
    if (c.refused) {
      EXPECT_EQ(reader.fault(), 400);
    }
  }
  // Whole, such a line is malformed too, whatever version it names (as its start showed).
  RequestHead whole;
  // A well-formed line naming HTTP/2.0 would get 505. The blank in the target is found first, so
  // the answer agrees with the 400 given when only the line's start had arrived.
  EXPECT_EQ(parseRequestHead("GET /a b HTTP/2.0\r\n\r\n", whole), 400);
  // Two blanks with nothing between them leave an empty target, which is malformed as well.
  EXPECT_EQ(parseRequestHead("GET  HTTP/2.0\r\n\r\n", whole), 400);
}

TEST(ServerParser, TheBufferHoldsAHeadAtMostAndGrowsOnlyForOne) {
  RequestReader reader;
  // A reader that was never given bytes holds no buffer, so the memory is taken only with the
  // first call of space.
  EXPECT_EQ(reader.capacity(), 0u);
  std::string head = "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1000000\r\n\r\n";
  std::span<char> space = reader.space();
  std::memcpy(space.data(), head.data(), head.size());
  reader.commit(head.size());
  RequestHead parsed;
  ASSERT_EQ(reader.readHead(parsed), Status::done);
  EXPECT_EQ(reader.bodyRemaining(), 1000000u);
  // Body bytes wait in at most a head's room until they are read.
  std::size_t taken = 0;
  // The body of 1000000 bytes is far larger than the buffer, so canTake turns false because the
  // room is used up and not because the body has ended. That is what stops this loop.
  while (reader.canTake()) {
    std::span<char> room = reader.space();
    std::memset(room.data(), 'b', room.size());
    reader.commit(room.size());
    taken += room.size();
  }
  // 64 * 1024 is 65536 bytes: a waiting body must not make the buffer grow past the room for one
  // head.
  EXPECT_LE(reader.capacity(), 64u * 1024);
  std::string body;
  // The limit, 1048576, is above anything the buffer can hold, so one call empties it. The result
  // is done although most of the body is still to come: it means bytes were handed over, while
  // bodyEnded tells whether the body is finished.
  EXPECT_EQ(reader.readBody(body, 1u << 20), Status::done);
  EXPECT_EQ(body.size(), taken);
  EXPECT_EQ(reader.bodyRemaining(), 1000000u - taken);
  // Reading has freed the room again, so the connection can go on receiving the rest of the body.
  EXPECT_TRUE(reader.canTake());
}

}  // namespace
