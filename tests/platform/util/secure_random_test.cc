#include "platform/util/secure_random.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

namespace {

using platform::kUrlUnreservedCharacters;

TEST(SecureRandom, BytesHaveTheRequestedLengthAndDiffer) {
  EXPECT_EQ(platform::secureRandomBytes(0), "");
  EXPECT_EQ(platform::secureRandomBytes(1000).size(), 1000u);
  EXPECT_NE(platform::secureRandomBytes(32), platform::secureRandomBytes(32));
}

TEST(SecureRandom, UrlSafeStringsUseEveryUnreservedCharacterEvenly) {
  ASSERT_EQ(kUrlUnreservedCharacters.size(), 66u);
  // 66 does not divide 256: a plain "byte % 66" would make the first 58 characters a third more
  // likely than the rest, far outside these bounds.
  const size_t perCharacter = 1000;
  const std::string text = platform::secureRandomUrlSafeString(66 * perCharacter);
  ASSERT_EQ(text.size(), 66 * perCharacter);
  std::map<char, size_t> counts;
  for (char c : text) ++counts[c];
  EXPECT_EQ(counts.size(), 66u);
  for (auto [c, count] : counts) {
    EXPECT_NE(kUrlUnreservedCharacters.find(c), std::string_view::npos) << c;
    EXPECT_GT(count, perCharacter * 85 / 100) << c;
    EXPECT_LT(count, perCharacter * 115 / 100) << c;
  }
}

TEST(SecureRandom, StringsOfOtherAlphabets) {
  EXPECT_EQ(platform::secureRandomString(5, "x"), "xxxxx");
  EXPECT_EQ(platform::secureRandomString(0, "ab"), "");
  EXPECT_EQ(platform::secureRandomString(64, "01").find_first_not_of("01"), std::string::npos);
  EXPECT_THROW(platform::secureRandomString(3, ""), std::invalid_argument);
}

}  // namespace
