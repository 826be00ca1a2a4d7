/*
 * Feeds chunks of output to a line splitter and compares the delivered lines, then checks how the
 * bytes of a single line become UTF-8 text. The splitter keeps state between chunks, so lines,
 * line breaks and characters may be cut anywhere. Lines arrive through a callback during feeding,
 * and a last line without a break arrives on finishing.
 */
#include "platform/process/line_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::process {
namespace {

std::vector<std::string> split(const std::vector<std::string>& chunks) {
  // One splitter takes all chunks, as an unfinished line or a "\r" at the end of one chunk affects
  // the next.
  LineSplitter splitter;
  std::vector<std::string> lines;
  auto collect = [&lines](std::string line) { lines.push_back(std::move(line)); };
  for (const std::string& chunk : chunks) splitter.feed(chunk, collect);
  splitter.finish(collect);
  return lines;
}

struct SplitCase {
  std::vector<std::string> chunks;
  std::vector<std::string> lines;
};

TEST(LineSplitter, SplitsOnEveryLineBreakAlsoAcrossChunks) {
  // In {"a\r", "\nb"} the "\r" ends "a", and the "\n" that follows belongs to the same break, so
  // no empty line appears. An empty chunk in between must not make the splitter forget this. In
  // {"a\r", "\r\n"} the second "\r" is a new break and gives an empty line.
  const std::vector<SplitCase> cases = {
      {{"a\nb\n"}, {"a", "b"}},
      {{"a\r\nb\r\n"}, {"a", "b"}},
      {{"a\rb\r"}, {"a", "b"}},
      {{"one\r\ntwo\rthree\nlast"}, {"one", "two", "three", "last"}},
      {{"a\n\nb"}, {"a", "", "b"}},
      {{"a\r\r\nb"}, {"a", "", "b"}},
      {{"\r\n"}, {""}},
      {{""}, {}},
      {{"x\r"}, {"x"}},
      {{"last"}, {"last"}},
      // Chunk boundaries inside a line, between "\r" and "\n", and after a lone "\r".
      {{"hal", "f\n"}, {"half"}},
      {{"a\r", "\nb"}, {"a", "b"}},
      {{"a\r", "", "\nb\n"}, {"a", "b"}},
      {{"a\r", "b"}, {"a", "b"}},
      {{"a\r", "\r\n"}, {"a", ""}},
      {{"a", "", "b", "\r", "\n", "c"}, {"ab", "c"}},
      // A UTF-8 character cut in two by a read is decoded whole.
      {{"gr\xC3", "\xBC\xC3\x9F", "e\n"}, {"grüße"}},
  };
  for (const SplitCase& c : cases) {
    std::string label;
    for (const std::string& chunk : c.chunks) label += "[" + chunk + "]";
    EXPECT_EQ(split(c.chunks), c.lines) << label;
  }
}

TEST(LineSplitter, DeliversALineEndedByCarriageReturnAtOnce) {
  LineSplitter splitter;
  std::vector<std::string> lines;
  // There is no call of finish here, so the line has to come from feed itself, without waiting to
  // see whether a "\n" follows.
  splitter.feed("45%\r", [&lines](std::string line) { lines.push_back(line); });
  EXPECT_EQ(lines, std::vector<std::string>{"45%"});
}

struct DecodeCase {
  std::string bytes;
  std::string text;
};

TEST(DecodeLine, KeepsValidUtf8AndReadsEverythingElseAsLatin1) {
  // The length of 13 keeps the NUL byte and the two bytes of "ü" in the string; without it the
  // text would end at the NUL.
  const std::vector<DecodeCase> cases = {
      {"plain", "plain"},
      {"grüße ✓ 😀", "grüße ✓ 😀"},
      {std::string("nul\0inside ü", 13), std::string("nul\0inside ü", 13)},
      {"caf\xE9", "café"},
      // One bad byte turns the whole line to Latin-1, the valid "é" included.
      {"caf\xE9 \xC3\xA9", "café Ã©"},
      {"\xC0\xAF", "À¯"},                                 // overlong "/"
      {"\xED\xA0\x80", "í\xC2\xA0\xC2\x80"},              // a surrogate
      {"\xF4\x90\x80\x80", "ô\xC2\x90\xC2\x80\xC2\x80"},  // above U+10FFFF
      {"\xE2\x82", "â\xC2\x82"},                          // cut short
      {"\xFF", "ÿ"},
  };
  for (const DecodeCase& c : cases) {
    std::string decoded = decodeLine(c.bytes);
    EXPECT_EQ(decoded, c.text) << c.bytes;
    // Holds for the Latin-1 rows too: each byte from 0x80 up is written as a two-byte character.
    EXPECT_TRUE(isValidUtf8(decoded)) << c.bytes;
  }
}

}  // namespace
}  // namespace platform::process
