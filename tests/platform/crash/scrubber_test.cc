#include "platform/crash/scrubber.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace platform::crash {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kToken[] = "glpat-PLANTED0secret9";

TEST(ScrubberTest, ReplacesSecretsInText) {
  const std::pair<std::string, std::string> cases[] = {
      {"Authorization: Bearer glpat-PLANTED0secret9", "Authorization: [Filtered]"},
      {"GET /x\r\nauthorization: Basic dXNlcjpwYXNz\r\nAccept: */*",
       "GET /x\r\nauthorization: [Filtered]\r\nAccept: */*"},
      {"{\"Authorization\":\"Bearer abc\",\"Accept\":\"json\"}",
       "{\"Authorization\":\"[Filtered]\",\"Accept\":\"json\"}"},
      {"Proxy-Authorization: Basic abc", "Proxy-Authorization: [Filtered]"},
      {"PRIVATE-TOKEN: glpat-PLANTED0secret9", "PRIVATE-TOKEN: [Filtered]"},
      {"headers {private-token=glpat-x, accept=json}",
       "headers {private-token=[Filtered], accept=json}"},
      {"Cookie: session=abc; theme=dark\nnext", "Cookie: [Filtered]\nnext"},
      {"Set-Cookie: sid=abc; Path=/; HttpOnly", "Set-Cookie: [Filtered]"},
      {"curl -H 'X: Bearer eyJhbGciOi.x.y' url", "curl -H 'X: Bearer [Filtered]' url"},
      {"clone https://oauth2:glpat-PLANTED0secret9@git.example/g/r.git failed",
       "clone https://[Filtered]@git.example/g/r.git failed"},
      {"see http://user@host.example:8080/p", "see http://[Filtered]@host.example:8080/p"},
      {"GET /cb?code=abc123&state=xyz", "GET /cb?code=[Filtered]&state=xyz"},
      {"https://h.example/p?a=1&access_token=t1&refresh_token=t2#frag",
       "https://h.example/p?a=1&access_token=[Filtered]&refresh_token=[Filtered]#frag"},
      {"u?id_token=e.y.J&TOKEN=zz", "u?id_token=[Filtered]&TOKEN=[Filtered]"},
      {"<a href=\"/x?a=1&amp;token=abc\">", "<a href=\"/x?a=1&amp;token=[Filtered]\">"},
      {"token glpat-PLANTED0secret9 abgelehnt", "token [Filtered] abgelehnt"},
      {"fatal: glpat-Ab_c-9.01.1x0y2z is invalid.", "fatal: [Filtered] is invalid."},
      {"Token: glpat-PLANTED0secret9.", "Token: [Filtered]."},
      {"echo \"glpat-x1\"; x?private_token=glpat-y2&a=b",
       "echo \"[Filtered]\"; x?private_token=[Filtered]&a=b"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(scrubText(input), expected);
  }
}

TEST(ScrubberTest, LeavesHarmlessTextAlone) {
  const std::string cases[] = {
      "",
      "[Startup] Workspace agent started on port 9400",
      "exit code=1 after 3 s",
      "Authorization failed for user",
      "the cookie banner; basic setup; bearer bonds",
      "mail me at dev@orvanta.example",
      "https://git.orvanta.example/group/repo.git?ref=main&page=2#readme",
      "?codec=h264&tokens=3&postcode=12345",
      "Ümlaute bleiben: Klonen fehlgeschlagen …",
      "glpat- alone, xglpat-abc",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(scrubText(text), text);
  }
}

TEST(ScrubberTest, SensitiveKeysIgnoreCase) {
  for (const char* key : {"Authorization", "PRIVATE-TOKEN", "private-token", "Cookie", "set-cookie",
                          "access_token", "Code", "token"}) {
    EXPECT_TRUE(isSensitiveKey(key)) << key;
  }
  for (const char* key : {"qn_hint", "status_code", "tokens", "url", "Accept"}) {
    EXPECT_FALSE(isSensitiveKey(key)) << key;
  }
}

// The names an application hands over count as the generic ones do, and only where handed over.
TEST(ScrubberTest, ApplicationSecretNamesAreScrubbedWhereGiven) {
  const SecretNames names = {"X-Example-Token", "exampleToken"};
  const std::pair<std::string, std::string> cases[] = {
      {"X-Example-Token: t0k3n\r\nHost: h", "X-Example-Token: [Filtered]\r\nHost: h"},
      {"x-example-token=t0k3n", "x-example-token=[Filtered]"},
      {"{\"exampleToken\":\"t0k3n\",\"version\":\"1\"}",
       "{\"exampleToken\":\"[Filtered]\",\"version\":\"1\"}"},
      {"Authorization: Basic abc", "Authorization: [Filtered]"},
      {"exampleTokenFile=/tmp/t", "exampleTokenFile=/tmp/t"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(scrubText(input, names), expected);
  }
  EXPECT_EQ(scrubText("x-example-token=t0k3n"), "x-example-token=t0k3n");

  for (const char* key : {"EXAMPLETOKEN", "x-example-token", "cookie"}) {
    EXPECT_TRUE(isSensitiveKey(key, names)) << key;
  }
  for (const char* key : {"exampleTokenFile", "x-example"}) {
    EXPECT_FALSE(isSensitiveKey(key, names)) << key;
  }
  EXPECT_FALSE(isSensitiveKey("exampleToken"));

  Event event;
  event.message = "X-Example-Token: PLANTED1";
  event.extra = {{"request", {{"exampleToken", "PLANTED2"}}}};
  Breadcrumb crumb;
  crumb.data = {{"x-example-token", "PLANTED3"}};
  event.breadcrumbs.push_back(crumb);
  scrubEvent(event, names);
  EXPECT_THAT(toJson(event).dump(), Not(HasSubstr("PLANTED")));
}

TEST(ScrubberTest, ScrubsEveryPartOfAnEvent) {
  Event event;
  event.message = std::string("request failed: PRIVATE-TOKEN: ") + kToken;
  event.exception = ExceptionInfo{"orvanta::BackendRequestException",
                                  std::string("GET https://x:") + kToken + "@h.example/?code=1"};
  event.tags = {{"url", std::string("https://h.example/?token=") + kToken}, {"cookie", "a=b"}};
  event.extra = {{"qn_hint", std::string("[Git] Authorization: Bearer ") + kToken},
                 {"request",
                  {{"headers", {{"PRIVATE-TOKEN", kToken}, {"Accept", "json"}}},
                   {"urls", {std::string("https://h.example/?access_token=") + kToken}},
                   {"count", 3}}}};
  Breadcrumb crumb;
  crumb.message = std::string("redirect to /cb?code=") + kToken;
  crumb.data = {{"url", std::string("https://u:") + kToken + "@h.example/"},
                {"Authorization", "Bearer x"},
                {"status", "200"}};
  event.breadcrumbs.push_back(crumb);

  scrubEvent(event);

  EXPECT_THAT(toJson(event).dump(), Not(HasSubstr("PLANTED")));
  EXPECT_EQ(event.exception->type, "orvanta::BackendRequestException");
  EXPECT_EQ(event.extra["request"]["headers"]["Accept"], "json");
  EXPECT_EQ(event.extra["request"]["count"], 3);
  EXPECT_EQ(event.tags["cookie"], "[Filtered]");
  EXPECT_EQ(event.breadcrumbs[0].data["status"], "200");
  EXPECT_EQ(event.breadcrumbs[0].data["Authorization"], "[Filtered]");
}

}  // namespace
}  // namespace platform::crash
