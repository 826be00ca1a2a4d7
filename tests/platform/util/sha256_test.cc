#include "platform/util/sha256.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using platform::Sha256;
using platform::sha256Hex;

TEST(Sha256, KnownVectors) {
  const struct {
    std::string input;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string("\0\xff", 2),
       "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256Hex(c.input), c.hex) << c.input.substr(0, 20);
  }
  EXPECT_EQ(platform::sha256("abc"),
            std::string("\xba\x78\x16\xbf\x8f\x01\xcf\xea\x41\x41\x40\xde\x5d\xae\x22\x23"
                        "\xb0\x03\x61\xa3\x96\x17\x7a\x9c\xb4\x10\xff\x61\xf2\x00\x15\xad",
                        32));
}

TEST(Sha256, StreamingGivesTheSameDigestForEverySplit) {
  // 200 bytes cross the 64-byte block boundary several times; every split point and a few chunk
  // sizes must give the one-shot digest.
  std::string message;
  for (int i = 0; i < 200; ++i) message += char(i * 7 + 3);
  const std::string expected = sha256Hex(message);
  for (size_t split = 0; split <= message.size(); ++split) {
    Sha256 hash;
    hash.update(message.substr(0, split)).update(message.substr(split));
    ASSERT_EQ(hash.finishHex(), expected) << "split at " << split;
  }
  for (size_t chunk : {1, 3, 63, 64, 65, 199}) {
    Sha256 hash;
    for (size_t at = 0; at < message.size(); at += chunk) hash.update(message.substr(at, chunk));
    EXPECT_EQ(hash.finishHex(), expected) << "chunks of " << chunk;
  }
}

TEST(Sha256, UseAfterFinishIsAnError) {
  Sha256 hash;
  hash.update("abc");
  EXPECT_EQ(hash.finish().size(), Sha256::kDigestSize);
  EXPECT_THROW(hash.update("more"), std::logic_error);
  EXPECT_THROW(hash.finish(), std::logic_error);
}

}  // namespace
