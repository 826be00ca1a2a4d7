#include "platform/util/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/future.h"
#include "platform/async/run_loop.h"
#include "platform/util/background_sha256.h"

namespace {

using platform::BackgroundSha256;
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


// The digest taken on a worker: every piece in order, whatever their sizes, and whether add()
// has to wait for the worker (a small backlog) or not.
TEST(BackgroundSha256, PiecesOfManySizesGiveTheOneShotDigest) {
  std::string message;
  for (size_t i = 0; i < 3'000'000; ++i) message += char((i * 131) ^ (i >> 9));
  const std::string expected = sha256Hex(message);
  const struct {
    size_t backlog;
    std::vector<size_t> sizes;  // taken in turn until the message is used up
  } cases[] = {
      {BackgroundSha256::kDefaultBacklog, {65536}},
      {BackgroundSha256::kDefaultBacklog, {1, 63, 64, 65, 4096, 65536, 100'000, 7, 1'000'000}},
      // add() waits for the worker nearly every time; pieces above the bound go alone.
      {1000, {1, 999, 1000, 1001, 7, 65536, 3}},
  };
  for (const auto& c : cases) {
    BackgroundSha256 hash(c.backlog);
    size_t at = 0;
    for (size_t turn = 0; at < message.size(); ++turn) {
      size_t size = std::min(c.sizes[turn % c.sizes.size()], message.size() - at);
      hash.add(std::string_view(message).substr(at, size));
      at += size;
    }
    EXPECT_EQ(platform::runUntilComplete(hash.finishHex()), expected)
        << "backlog " << c.backlog << ", " << c.sizes.size() << " sizes";
  }
}

TEST(BackgroundSha256, NoPiecesAndEmptyPieces) {
  BackgroundSha256 hash;
  hash.add("");
  EXPECT_EQ(platform::runUntilComplete(hash.finishHex()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(BackgroundSha256, TheDigestComesAlsoWhenTheHasherGoesFirst) {
  platform::Future<std::string> digest;
  {
    BackgroundSha256 hash(1 << 16);
    for (int i = 0; i < 64; ++i) hash.add(std::string(1 << 15, 'a'));
    digest = hash.finishHex();
  }
  EXPECT_EQ(platform::runUntilComplete(digest), sha256Hex(std::string(64 << 15, 'a')));
}

TEST(BackgroundSha256, DroppedBeforeTheEndStopsItsWorker) {
  // Each worker stops with pieces still waiting; one that waited on instead would hold a thread
  // of GLib's pool for good, and twenty of them the pool itself.
  for (int i = 0; i < 20; ++i) {
    BackgroundSha256 hash;
    for (int j = 0; j < 8; ++j) hash.add(std::string(1 << 16, char(j)));
  }
  BackgroundSha256 after;
  after.add("abc");
  platform::Future<std::string> digest = after.finishHex();
  ASSERT_TRUE(platform::pumpUntil([&] { return digest.isDone(); }, std::chrono::seconds(20)));
  EXPECT_EQ(platform::runUntilComplete(digest), sha256Hex("abc"));
}

TEST(BackgroundSha256, UseAfterFinishIsAnError) {
  BackgroundSha256 hash;
  hash.add("abc");
  platform::Future<std::string> digest = hash.finishHex();
  EXPECT_THROW(hash.add("more"), std::logic_error);
  EXPECT_THROW((void)hash.finishHex(), std::logic_error);
  EXPECT_EQ(platform::runUntilComplete(digest), sha256Hex("abc"));
}

}  // namespace
