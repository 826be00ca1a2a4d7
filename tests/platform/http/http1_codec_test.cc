// The HTTP/1 codec that the server and LocalClient read with: the chunked coding at every split
// and its bounds, lists of tokens, and the framing of answers.

#include "platform/http/http1_codec.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using platform::http::Headers;
using namespace platform::http::detail;

// Decodes `coded` fed in two parts split at `split`, taking at most `max` bytes a call: the
// body, or none when the decoder found it malformed. `rest` gets what follows the body.
std::optional<std::string> decodeSplit(const std::string& coded, std::size_t split,
                                       std::size_t max, std::string& rest) {
  // One decoder lives through all the calls, since a split may fall inside a size line, the data
  // or a trailer and it has to carry on from there.
  ChunkedDecoder decoder;
  std::string body;
  std::string pending = coded.substr(0, split);
  bool allFed = split >= coded.size();
  for (;;) {
    std::size_t consumed = 0;
    // The decoder appends to body, so the growth over one call is what the limit applies to.
    const std::size_t before = body.size();
    ChunkedDecoder::Status status = decoder.decode(pending, body, max, consumed);
    EXPECT_LE(body.size() - before, max);
    // Consumed bytes go before the status is looked at, so that on the end of the body pending
    // holds just what follows it.
    pending.erase(0, consumed);
    if (status == ChunkedDecoder::Status::malformed) return std::nullopt;
    if (status == ChunkedDecoder::Status::ended) {
      // When the body ends within the first part, the second was never fed and still belongs to
      // the rest.
      rest = pending + (allFed ? "" : coded.substr(split));
      return body;
    }
    // Taking nothing means the decoder needs more input. Each round thus returns, uses up bytes or
    // feeds the second part, which happens once, so the loop ends.
    if (consumed == 0) {
      if (allFed) return std::nullopt;  // (cut short: no more bytes will come)
      pending += coded.substr(split);
      allFed = true;
    }
  }
}

TEST(ChunkedDecoder, ReadsTheSameBodyAtEverySplitAndRefusesWhatIsMalformed) {
  // The size line is 4104 bytes long without its line end, just past 4096.
  const std::string longExtension = "1;x=" + std::string(4100, 'e') + "\r\na\r\n0\r\n\r\n";
  // Each trailer line is only 47 bytes, so it is their sum that passes 16 KiB, not the length of
  // one line.
  std::string longTrailers = "1\r\na\r\n0\r\n";
  while (longTrailers.size() < 17 * 1024) longTrailers += "X-T: " + std::string(40, 't') + "\r\n";
  longTrailers += "\r\n";
  // The overflowing size is a 1 and sixteen zeros in hex, 2^64, one more than 64 bits hold. The
  // NUL cases pass their full length, 16 and 18 bytes, because a plain literal would be cut at the
  // NUL.
  const struct {
    const char* name;
    std::string coded;
    std::optional<std::string> body;
  } cases[] = {
      {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world"},
      {"extensions, blanks before them, bare LF", "5 ;a=1;b=\"x\"\nhello\n0\n\n", "hello"},
      {"upper-case hex and leading zeros", "0000A\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
      {"trailers", "1\r\na\r\n0\r\nX-A: 1\r\nX-B: 2\r\n\r\n", "a"},
      {"no body at all", "0\r\n\r\n", ""},
      {"0x5", "0x5\r\nhello\r\n0\r\n\r\n", std::nullopt},
      {"-5", "-5\r\nhello\r\n0\r\n\r\n", std::nullopt},
      {"+5", "+5\r\nhello\r\n0\r\n\r\n", std::nullopt},
      {"a blank before the size", " 5\r\nhello\r\n0\r\n\r\n", std::nullopt},
      {"no size", ";x\r\nhello\r\n0\r\n\r\n", std::nullopt},
      {"a size that overflows", "10000000000000000\r\nhello\r\n0\r\n\r\n", std::nullopt},
      {"a NUL in the size", std::string("5\0\r\nhello\r\n0\r\n\r\n", 16), std::nullopt},
      {"a NUL in an extension", std::string("5;a\0\r\nhello\r\n0\r\n\r\n", 18), std::nullopt},
      {"a CR in the size", "5\r5\r\nhello\r\n0\r\n\r\n", std::nullopt},
      {"a CR in an extension", "5;a\rb\r\nhello\r\n0\r\n\r\n", std::nullopt},
      {"text after the size", "5 x\r\nhello\r\n0\r\n\r\n", std::nullopt},
      {"chunk data missing", "5\r\nhel\r\n0\r\n\r\n", std::nullopt},
      {"extra chunk data", "5\r\nhello!\r\n0\r\n\r\n", std::nullopt},
      {"a CR after the data but no LF", "5\r\nhello\r0\r\n\r\n", std::nullopt},
      {"an extension over 4 KiB", longExtension, std::nullopt},
      {"a CR in a trailer", "1\r\na\r\n0\r\nX-A: 1\r2\r\n\r\n", std::nullopt},
      {"a control character in a trailer", "1\r\na\r\n0\r\nX-A: \x01\r\n\r\n", std::nullopt},
      {"trailers over 16 KiB", longTrailers, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The start of another request follows each body, so a decoder that reads too far is caught by
    // what is missing from the rest.
    const std::string next = "GET / HTTP/1.1\r\n";
    const std::string stream = c.coded + next;
    // Short streams are split at each position, including 0, where the first call gets no bytes,
    // and the full size, where all arrive at once. Steps of 97 keep the two long ones from taking
    // thousands of rounds.
    for (std::size_t split = 0; split <= stream.size(); split += stream.size() > 300 ? 97 : 1) {
      // A limit of 1 hands the body out byte by byte, 3 cuts "hello" into "hel" and "lo", and 64
      // KiB is more than any body here.
      for (std::size_t max : {std::size_t(1), std::size_t(3), std::size_t(64 * 1024)}) {
        std::string rest;
        std::optional<std::string> body = decodeSplit(stream, split, max, rest);
        ASSERT_EQ(body, c.body) << "split at " << split << ", " << max << " a call";
        // What follows a body is left for the next message.
        if (body) {
          EXPECT_EQ(rest, next) << "split at " << split;
        }
      }
    }
  }
}

TEST(ChunkedDecoder, AnUnendingLineFailsOnceItPassesItsBound) {
  const struct {
    const char* name;
    std::string start;
    std::size_t bound;
  } cases[] = {
      {"a size line", "1;", 4096},
      {"a trailer", "0\r\nX-T: ", 16 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkedDecoder decoder;
    std::string body;
    std::string pending = c.start;
    ChunkedDecoder::Status status = ChunkedDecoder::Status::more;
    // The cap on unread bytes ends the loop should the decoder keep asking for more without ever
    // refusing.
    while (status == ChunkedDecoder::Status::more && pending.size() < 1024 * 1024) {
      pending += std::string(512, 'x');
      std::size_t consumed = 0;
      status = decoder.decode(pending, body, 1024, consumed);
      pending.erase(0, consumed);
    }
    EXPECT_EQ(status, ChunkedDecoder::Status::malformed);
    // Refusal has to come soon after the bound, with two feeds of 512 bytes as slack. If the size
    // line stays unread, "1;" and eight feeds make 4098 bytes, the first total above 4096.
    EXPECT_LE(pending.size(), c.bound + 1024);
  }
}

TEST(Http1Codec, TokenListsNameWholeTokens) {
  // Tokens are compared whole and without regard to case, after blanks and tabs around them are
  // dropped. A search for the substring would wrongly accept "xclose" and "closed".
  const struct {
    std::string value;
    bool close;
  } cases[] = {
      {"close", true},          {"Close", true},          {"keep-alive, close", true},
      {" close ,upgrade", true}, {"upgrade,\tCLOSE", true}, {"xclose", false},
      {"closed", false},        {"keep-alive", false},    {"clo se", false},
      {"", false},              {",,", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(listsToken(c.value, "close"), c.close) << '"' << c.value << '"';
  }
  // Repeated fields count as one list, whatever the case of their names: "close" stands only in
  // the second entry.
  Headers headers{{"Connection", "keep-alive"}, {"connection", "Upgrade, close"}};
  EXPECT_TRUE(listsToken(headers, "Connection", "close"));
  EXPECT_TRUE(listsToken(headers, "CONNECTION", "upgrade"));
  // "Upgrade" is a token within Connection here, not a field of its own, and an absent field lists
  // nothing.
  EXPECT_FALSE(listsToken(headers, "Upgrade", "close"));
}

TEST(Http1Codec, AnswersAreFramedByRfc9112Section6) {
  // The method and status are decided on before the fields: HEAD, 1xx, 204 and 304 have no body
  // whatever length or coding they announce. Otherwise a final chunked coding beats
  // Content-Length, but having both makes the connection not reusable. Note that reusable stays
  // true for untilClose, where the body ends with the connection, so a caller has to look at the
  // framing as well.
  const struct {
    const char* name;
    const char* method;
    int status;
    Headers headers;
    std::optional<BodyFraming> framing;  // none: unreadable
    std::uint64_t length;
    bool reusable;
  } cases[] = {
      {"a length", "GET", 200, {{"Content-Length", "5"}}, BodyFraming::length, 5, true},
      {"a zero length", "GET", 200, {{"Content-Length", "0"}}, BodyFraming::none, 0, true},
      {"equal lengths", "GET", 200, {{"Content-Length", "5, 5"}, {"Content-Length", "5"}},
       BodyFraming::length, 5, true},
      {"differing lengths", "GET", 200, {{"Content-Length", "5, 6"}}, std::nullopt, 0, true},
      {"a length that is no number", "GET", 200, {{"Content-Length", "+5"}}, std::nullopt, 0, true},
      {"chunked", "GET", 200, {{"Transfer-Encoding", "gzip, chunked"}}, BodyFraming::chunked, 0,
       true},
      {"chunked beside a length", "GET", 200,
       {{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}}, BodyFraming::chunked, 0, false},
      {"a last coding other than chunked", "GET", 200, {{"Transfer-Encoding", "chunked, gzip"}},
       BodyFraming::untilClose, 0, true},
      {"neither", "GET", 200, {}, BodyFraming::untilClose, 0, true},
      {"HEAD", "HEAD", 200, {{"Content-Length", "5"}}, BodyFraming::none, 0, true},
      {"204", "GET", 204, {{"Transfer-Encoding", "chunked"}}, BodyFraming::none, 0, true},
      {"304", "GET", 304, {{"Content-Length", "5"}}, BodyFraming::none, 0, true},
      {"1xx", "GET", 101, {}, BodyFraming::none, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const char* why = "";
    std::optional<MessageFraming> framing = responseFraming(c.method, c.status, c.headers, why);
    // ASSERT leaves the test on a mismatch, so past the next line both optionals hold a value and
    // can be dereferenced. For unreadable answers the length and reusable columns go unchecked.
    ASSERT_EQ(framing.has_value(), c.framing.has_value());
    if (!framing) continue;
    EXPECT_EQ(framing->framing, *c.framing);
    // The length is nonzero only for BodyFraming::length; the HEAD row announces 5 but expects 0,
    // as no body bytes follow.
    EXPECT_EQ(framing->length, c.length);
    EXPECT_EQ(framing->reusable, c.reusable);
  }
}

}  // namespace
