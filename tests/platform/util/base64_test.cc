#include "platform/util/base64.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/util/secure_random.h"

namespace {

using platform::base64Decode;
using platform::base64Encode;
using platform::Base64Padding;
using platform::base64UrlDecode;
using platform::base64UrlEncode;

TEST(Base64, EncodesTheRfc4648VectorsWithAndWithoutPadding) {
  const struct {
    std::string bytes;
    const char* padded;
    const char* unpadded;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.bytes), c.padded);
    EXPECT_EQ(base64Encode(c.bytes, Base64Padding::kWithout), c.unpadded);
    EXPECT_EQ(base64UrlEncode(c.bytes), c.padded);
    EXPECT_EQ(base64Decode(c.padded), c.bytes);
    EXPECT_EQ(base64Decode(c.unpadded), c.bytes);
    EXPECT_EQ(base64UrlDecode(c.unpadded), c.bytes);
    // Appended behind what a message holds already, in the size said beforehand.
    std::string message = "{\"body\":\"";
    platform::appendBase64(message, c.bytes);
    EXPECT_EQ(message, std::string("{\"body\":\"") + c.padded);
    EXPECT_EQ(platform::base64EncodedSize(c.bytes.size()), std::string(c.padded).size());
  }
}

TEST(Base64, TheTwoAlphabetsDifferInTheLastTwoCharacters) {
  const std::string bytes("\xfb\xff\xbf\xfb\xff", 5);
  EXPECT_EQ(base64Encode(bytes), "+/+/+/8=");
  EXPECT_EQ(base64UrlEncode(bytes), "-_-_-_8=");
  EXPECT_EQ(base64UrlEncode(bytes, Base64Padding::kWithout), "-_-_-_8");
  EXPECT_EQ(base64Decode("+/+/+/8="), bytes);
  EXPECT_EQ(base64UrlDecode("-_-_-_8"), bytes);
  EXPECT_EQ(base64Decode("-_-_-_8="), std::nullopt);
  EXPECT_EQ(base64UrlDecode("+/+/+/8="), std::nullopt);
}

TEST(Base64, RejectsMalformedText) {
  for (std::string text : {"Z", "Zm9vY", "Zg=", "Zg===", "====", "Z===", "Zg==Zg==", "Zg=a",
                           "Zm9v!", "Zm 9v", "Zm9v\n", "Zm8\xc3\xa4"}) {
    EXPECT_EQ(base64Decode(text), std::nullopt) << text;
    EXPECT_EQ(base64UrlDecode(text), std::nullopt) << text;
  }
  EXPECT_EQ(base64Decode(std::string("Zm9\0", 4)), std::nullopt);
}

TEST(Base64, RoundTripsArbitraryBytes) {
  for (size_t length = 0; length < 70; ++length) {
    std::string bytes = platform::secureRandomBytes(length);
    for (auto padding : {Base64Padding::kWith, Base64Padding::kWithout}) {
      EXPECT_EQ(base64Decode(base64Encode(bytes, padding)), bytes);
      EXPECT_EQ(base64UrlDecode(base64UrlEncode(bytes, padding)), bytes);
    }
  }
}

}  // namespace
