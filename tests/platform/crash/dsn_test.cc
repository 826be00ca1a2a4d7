#include "platform/crash/dsn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace platform::crash {
namespace {

using ::testing::HasSubstr;

struct ValidCase {
  const char* text;
  Dsn expected;
  const char* envelopeUrl;
};

TEST(DsnTest, ParsesEveryPart) {
  const ValidCase cases[] = {
      {"https://abc123@o1.ingest.example/42",
       {"https", "abc123", "", "o1.ingest.example", std::nullopt, "", "42"},
       "https://o1.ingest.example/api/42/envelope/"},
      {"  http://key:secret@127.0.0.1:9000/sub/path/7/  ",
       {"http", "key", "secret", "127.0.0.1", 9000, "sub/path", "7"},
       "http://127.0.0.1:9000/sub/path/api/7/envelope/"},
      {"HTTPS://Key@Ingest.EXAMPLE:443/1",
       {"https", "Key", "", "ingest.example", 443, "", "1"},
       "https://ingest.example:443/api/1/envelope/"},
      {"http://k@[::1]:8080/3",
       {"http", "k", "", "[::1]", 8080, "", "3"},
       "http://[::1]:8080/api/3/envelope/"},
  };
  for (const ValidCase& c : cases) {
    SCOPED_TRACE(c.text);
    Dsn dsn = parseDsn(c.text);
    EXPECT_EQ(dsn, c.expected);
    EXPECT_EQ(dsn.envelopeUrl(), c.envelopeUrl);
    // The canonical text parses back to the same DSN.
    EXPECT_EQ(parseDsn(dsn.toString()), dsn);
  }
}

TEST(DsnTest, AuthHeaderNamesKeyAndClient) {
  EXPECT_EQ(parseDsn("https://abc@h.example/1").authHeader("example.native/1.0.0"),
            "Sentry sentry_version=7, sentry_client=example.native/1.0.0, sentry_key=abc");
  EXPECT_THAT(parseDsn("https://abc:def@h.example/1").authHeader("c"),
              HasSubstr("sentry_key=abc, sentry_secret=def"));
}

TEST(DsnTest, RejectsUnusableTextWithClearReason) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "empty"},
      {"   ", "empty"},
      {"not-configured", "no scheme"},
      {"ftp://k@h.example/1", "scheme must be https or http"},
      {"https://h.example/1", "no public key"},
      {"https://@h.example/1", "public key"},
      {"https://k@/1", "no host"},
      {"https://k@h.example", "no project id"},
      {"https://k@h.example/", "no project id"},
      {"https://k@h.example/abc", "project id must be a number"},
      {"https://k@h.example:0/1", "port"},
      {"https://k@h.example:99999/1", "port"},
      {"https://k@h.example:x/1", "port"},
      {"https://k@h.example/1?x=1", "query"},
      {"https://k@h.example/1#top", "fragment"},
      {"https://k ey@h.example/1", "blanks"},
      {"https://k,\"x@h.example/1", "public key"},
      {"https://k@h_x!.example/1", "host"},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text);
    try {
      parseDsn(text);
      ADD_FAILURE() << "accepted";
    } catch (const DsnError& e) {
      EXPECT_THAT(e.what(), HasSubstr("Invalid DSN"));
      EXPECT_THAT(e.what(), HasSubstr(reason));
    }
  }
}

}  // namespace
}  // namespace platform::crash
