// The pure rules of the session: answer decoding, JWT reading and the refresh rule, PKCE values,
// how tokens are chosen from a token answer, and media URLs.

#include <gtest/gtest.h>

#include <set>

#include "app/models/json_fields.h"
#include "platform/json/bounded_json.h"
#include "platform/util/base64.h"
#include "tests/app/services/auth_session_fixture.h"

namespace orvanta {
namespace {

using nlohmann::json;
using Peer = AuthSessionServiceTestPeer;
using std::chrono::seconds;
using TimePoint = std::chrono::system_clock::time_point;

platform::http::Response answer(int status, std::string body) {
  platform::http::Response response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

TEST(BackendAnswerDecoding, ErrorStatusesAndShapes) {
  struct Case {
    int status;
    const char* body;
    const char* message;  // null: decoding succeeds
    std::optional<int> statusCode;
  } cases[] = {
      {400, R"({"message":["Erster Fehler","Zweiter Fehler"]})", "Erster Fehler", 400},
      {403, R"({"message":"Kein Zugriff"})", "Kein Zugriff", 403},
      {404, "", "Backend request failed with status 404.", 404},
      {409, R"({"message":[]})", "Backend request failed with status 409.", 409},
      {422, R"({"message":42})", "Backend request failed with status 422.", 422},
      {500, R"({"error":"boom"})", "Backend request failed with status 500.", 500},
      {401, R"(["message"])", "Backend request failed with status 401.", 401},
      {400, R"({"message":[{"field":"name"},"b"]})", R"({"field":"name"})", 400},
      {400, R"({"message":[7]})", "7", 400},
      {302, "", "Backend request failed with status 302.", 302},
  };
  for (const auto& c : cases) {
    try {
      Peer::decodeResponse(answer(c.status, c.body));
      ADD_FAILURE() << c.status << " " << c.body << " decoded";
    } catch (const BackendRequestException& error) {
      EXPECT_EQ(error.message(), c.message) << c.body;
      EXPECT_EQ(error.statusCode(), c.statusCode) << c.body;
    }
  }
}

TEST(BackendAnswerDecoding, SuccessValues) {
  EXPECT_EQ(Peer::decodeResponse(answer(200, "")), json());
  EXPECT_EQ(Peer::decodeResponse(answer(204, "[1,2]")), json::array({1, 2}));
  EXPECT_EQ(Peer::decodeResponse(answer(299, R"("text")")), json("text"));
  EXPECT_EQ(Peer::decodeObjectResponse(answer(201, R"({"ok":true})")), json({{"ok", true}}));
}

TEST(BackendAnswerDecoding, ObjectExpectedButOtherShape) {
  for (const char* body : {"", "[]", "null", "\"text\"", "3"}) {
    try {
      Peer::decodeObjectResponse(answer(200, body));
      ADD_FAILURE() << body;
    } catch (const BackendRequestException& error) {
      EXPECT_EQ(error.message(), "Unexpected backend response.") << body;
      EXPECT_EQ(error.statusCode(), std::nullopt) << body;
    }
  }
}

TEST(BackendAnswerDecoding, BodyThatIsNoJsonFailsWithTheDecoderErrorWhateverTheStatus) {
  for (int status : {200, 401, 500}) {
    EXPECT_THROW(Peer::decodeResponse(answer(status, "<html>Bad gateway</html>")),
                 json::parse_error)
        << status;
  }
}

// Beyond the JSON reader's limits a body fails as one that is no JSON, before any rule looks at
// it: a deep value as the first entry of "message" would otherwise be dumped level by level.
TEST(BackendAnswerDecoding, BodyTooDeepOrTooLargeFailsWithTheDecoderErrorWhateverTheStatus) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const struct {
    const char* what;
    std::string body;
  } cases[] = {
      {"deep list", deep},
      {"deep message", R"({"message":)" + deep + "}"},
      {"too large", std::string(platform::kJsonMaxNetworkSize, ' ') + R"({"message":"Wartung"})"},
  };
  for (const auto& c : cases) {
    for (int status : {200, 400, 500}) {
      EXPECT_THROW(Peer::decodeResponse(answer(status, c.body)), json::parse_error)
          << c.what << " " << status;
    }
  }
}

// An unsigned JWT with `payload` as its claims.
std::string jwt(const std::string& payload) {
  return platform::base64UrlEncode(R"({"alg":"none"})", platform::Base64Padding::kWithout) + "." +
         platform::base64UrlEncode(payload, platform::Base64Padding::kWithout) + ".signature";
}

std::string jwtWithExp(TimePoint exp) {
  return jwt(R"({"exp":)" +
             std::to_string(std::chrono::duration_cast<seconds>(exp.time_since_epoch()).count()) +
             "}");
}

TEST(JwtRefreshRule, DueFiveMinutesBeforeExpiry) {
  const TimePoint now = TimePoint(seconds(1'800'000'000));
  struct Case {
    const char* what;
    std::string token;
    bool due;
  } cases[] = {
      {"expires in 1000 s", jwtWithExp(now + seconds(1000)), false},
      {"expires in 301 s", jwtWithExp(now + seconds(301)), false},
      {"expires in exactly 300 s", jwtWithExp(now + seconds(300)), false},
      {"expires in 299 s", jwtWithExp(now + seconds(299)), true},
      {"expired", jwtWithExp(now - seconds(10)), true},
      {"no exp", jwt(R"({"sub":"u"})"), false},
      {"exp as text", jwt(R"({"exp":"1800000100"})"), false},
      {"exp with a fraction", jwt(R"({"exp":1800000100.5})"), false},
      {"exp null", jwt(R"({"exp":null})"), false},
      {"exp beyond the clock's range", jwt(R"({"exp":99999999999999999})"), false},
      {"exp far in the past", jwt(R"({"exp":-99999999999999999})"), true},
      {"empty token", "", false},
      {"one part", "abc", false},
      {"payload not base64url", "a.!!!.c", false},
      {"payload no JSON", "a." + platform::base64UrlEncode("not json") + ".c", false},
      {"payload a list", jwt("[1]"), false},
      {"payload not UTF-8", jwt("{\"exp\":1,\"x\":\"\xff\"}"), false},
      {"payload nested beyond the JSON limit",
       jwt(R"({"exp":1,"x":)" + std::string(600, '[') + std::string(600, ']') + "}"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Peer::shouldRefreshJwt(c.token, now), c.due) << c.what;
  }
}

TEST(JwtRefreshRule, ReadsTwoPartTokensAndPaddedPayloads) {
  std::string payload = R"({"exp":1800000000})";
  std::string twoParts =
      "h." + platform::base64UrlEncode(payload, platform::Base64Padding::kWithout);
  EXPECT_EQ(Peer::jwtExp(twoParts), TimePoint(seconds(1'800'000'000)));
  std::string padded =
      "h." + platform::base64UrlEncode(payload, platform::Base64Padding::kWith) + ".s";
  EXPECT_EQ(Peer::jwtExp(padded), TimePoint(seconds(1'800'000'000)));
}

TEST(JwtRefreshRule, OrvantaSessionClaimMustBeTrue) {
  struct Case {
    const char* payload;
    bool orvanta;
  } cases[] = {
      {R"({"orvantaSession":true})", true},
      {R"({"orvantaSession":false})", false},
      {R"({"orvantaSession":"true"})", false},
      {R"({"orvantaSession":1})", false},
      {R"({"sub":"u"})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Peer::jwtHasOrvantaSession(jwt(c.payload)), c.orvanta) << c.payload;
  }
  EXPECT_FALSE(Peer::jwtHasOrvantaSession(""));
  EXPECT_FALSE(Peer::jwtHasOrvantaSession("garbage"));
}

TEST(Pkce, ChallengeIsTheUnpaddedBase64UrlOfTheVerifiersSha256) {
  // Expected values computed with another SHA-256 and base64url implementation.
  EXPECT_EQ(Peer::codeChallenge("dBjftJeZ4CVP-mA3Utr7b0DLmc_0x-uXsN0Ncl8Ys5e"),
            "nz2cdHDVAZWMaf422efT4wb0swCxFhI6JLaufhf2zs0");
  EXPECT_EQ(Peer::codeChallenge("dBjftJeZ4CVP-mA3Utr7b0DLmc_0x-uXsN0Ncl8Ys5eE"),
            "6MK7Etz1dNSEDsCgh5f03KhqbUaO_mZVhv_-62AF9II");
}

TEST(Pkce, RandomStringsUseTheUnreservedCharacters) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
  std::set<char> seen;
  for (int i = 0; i < 50; ++i) {
    std::string value = Peer::generateRandomString(64);
    ASSERT_EQ(value.size(), 64u);
    for (char c : value) {
      ASSERT_NE(alphabet.find(c), std::string::npos) << value;
      seen.insert(c);
    }
  }
  // 3200 draws from 66 characters leave none out unless the draw is skewed.
  EXPECT_EQ(seen.size(), alphabet.size());
  EXPECT_NE(Peer::generateRandomString(32), Peer::generateRandomString(32));
}

}  // namespace
}  // namespace orvanta
