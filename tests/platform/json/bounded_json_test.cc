#include "platform/json/bounded_json.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using platform::dumpJson;
using platform::JsonSource;
using platform::kJsonMaxDepth;
using platform::kJsonMaxNetworkSize;
using platform::readJson;
using platform::readJsonOrDiscarded;

enum class Shape { arrays, objects };

// `levels` arrays or objects, each the only content of the one around it.
std::string nested(Shape shape, std::size_t levels) {
  if (shape == Shape::arrays) return std::string(levels, '[') + std::string(levels, ']');
  std::string text;
  for (std::size_t i = 1; i < levels; ++i) text += R"({"a":)";
  return text + "{}" + std::string(levels - 1, '}');
}

// `levels` lists, each holding a string of closing brackets before the next list: the brackets in
// the strings close nothing.
std::string nestedBehindClosersInStrings(std::size_t levels) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += R"(["]]}}",)";
  return text + "0" + std::string(levels, ']');
}

// An empty object behind whitespace, `size` bytes in all.
std::string objectOfSize(std::size_t size) { return std::string(size - 2, ' ') + "{}"; }

// How deep arrays and objects nest in `value`.
std::size_t depthOf(const json& value) {
  std::size_t depth = 0;
  const json* level = &value;
  while (level->is_structured()) {
    ++depth;
    if (level->empty()) break;
    level = level->is_array() ? &level->front() : &level->begin().value();
  }
  return depth;
}

struct Case {
  const char* what;
  std::string text;
  JsonSource source;
  bool accepted;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class BoundedJsonTest : public ::testing::TestWithParam<Case> {};

TEST_P(BoundedJsonTest, ReadsWithinTheLimitsAndFailsBeyondThemLikeMalformedText) {
  const Case& c = GetParam();
  if (c.accepted) {
    const json value = readJson(c.text, c.source);
    EXPECT_EQ(value, json::parse(c.text));
    EXPECT_EQ(value.dump(), json::parse(c.text).dump());
    EXPECT_EQ(readJsonOrDiscarded(c.text, c.source), value);
    EXPECT_EQ(readJson<ordered_json>(c.text, c.source).dump(), value.dump());
  } else {
    EXPECT_THROW(readJson(c.text, c.source), json::parse_error);
    EXPECT_THROW(readJson<ordered_json>(c.text, c.source), json::parse_error);
    EXPECT_TRUE(readJsonOrDiscarded(c.text, c.source).is_discarded());
    EXPECT_TRUE(readJsonOrDiscarded<ordered_json>(c.text, c.source).is_discarded());
  }
}

// readJsonList reads the same texts alike: the entries of a list one by one, nothing of any
// other value, and the same errors.
TEST_P(BoundedJsonTest, ReadsAListEntryByEntryAsItReadsTheWholeValue) {
  const Case& c = GetParam();
  std::vector<json> entries;
  auto read = [&] {
    return platform::readJsonList(c.text, c.source,
                                  [&](json& entry) { entries.push_back(std::move(entry)); });
  };
  if (!c.accepted) {
    EXPECT_THROW(read(), json::parse_error);
    return;
  }
  const json value = readJson(c.text, c.source);
  EXPECT_EQ(read(), value.is_array());
  EXPECT_EQ(json(entries), value.is_array() ? value : json::array());
}

// An entry the reader refuses ends the read with its error; the entries before it were given.
TEST(BoundedJson, AListReadStopsAtTheErrorOfItsEntryReader) {
  std::vector<json> entries;
  EXPECT_THROW(platform::readJsonList(R"([{"id":1},"bad",{"id":3}])", JsonSource::network,
                                      [&](json& entry) {
                                        if (!entry.is_object()) throw std::runtime_error("bad");
                                        entries.push_back(entry);
                                      }),
               std::runtime_error);
  EXPECT_EQ(json(entries), json::parse(R"([{"id":1}])"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BoundedJsonTest,
    ::testing::Values(
        Case{"arrays511", nested(Shape::arrays, kJsonMaxDepth - 1), JsonSource::local, true},
        Case{"arrays512", nested(Shape::arrays, kJsonMaxDepth), JsonSource::local, true},
        Case{"arrays513", nested(Shape::arrays, kJsonMaxDepth + 1), JsonSource::local, false},
        Case{"objects511", nested(Shape::objects, kJsonMaxDepth - 1), JsonSource::local, true},
        Case{"objects512", nested(Shape::objects, kJsonMaxDepth), JsonSource::network, true},
        Case{"objects513", nested(Shape::objects, kJsonMaxDepth + 1), JsonSource::network, false},
        Case{"arrays100000", nested(Shape::arrays, 100000), JsonSource::network, false},
        Case{"objects100000", nested(Shape::objects, 100000), JsonSource::local, false},
        // Deep further in: the list's second entry, or an object's later key.
        Case{"deepSecondEntry", "[1," + nested(Shape::arrays, 100000) + "]", JsonSource::local,
             false},
        Case{"deepValueOfAKey", R"({"id":"u1","name":)" + nested(Shape::objects, 100000) + "}",
             JsonSource::local, false},
        // Deep in two places side by side, neither beyond the limit.
        Case{"siblingsAtTheLimit",
             "[" + nested(Shape::arrays, kJsonMaxDepth - 1) + "," +
                 nested(Shape::objects, kJsonMaxDepth - 1) + "]",
             JsonSource::local, true},
        Case{"empty", "", JsonSource::local, false},
        Case{"truncated", R"({"message":"Wart)", JsonSource::network, false},
        Case{"page", "<html>Bad gateway</html>", JsonSource::network, false},
        Case{"trailingText", "{} {}", JsonSource::local, false},
        Case{"unclosedDeepList", std::string(100000, '['), JsonSource::network, false},
        Case{"scalars", R"([null,true,-1,2.5,"ü",{"k":[]}])", JsonSource::local, true},
        // Brackets in strings and keys are text, also behind escaped quotes; an escaped
        // backslash ends the escape.
        Case{"bracketsInAString", "[\"" + std::string(100000, '[') + "\"]", JsonSource::local,
             true},
        Case{"bracketsInAKey", "{\"" + std::string(100000, '{') + "\":1}", JsonSource::network,
             true},
        Case{"bracketsBehindAnEscapedQuote", R"(["\")" + std::string(100000, '[') + "\"]",
             JsonSource::local, true},
        Case{"deepBehindAnEscapedBackslash",
             R"(["\\",)" + nested(Shape::arrays, kJsonMaxDepth + 1) + "]", JsonSource::local,
             false},
        Case{"closersInStringsAtTheLimit", nestedBehindClosersInStrings(kJsonMaxDepth),
             JsonSource::network, true},
        Case{"closersInStringsBeyondTheLimit", nestedBehindClosersInStrings(kJsonMaxDepth + 1),
             JsonSource::network, false},
        Case{"unterminatedStringOfBrackets", "[\"" + std::string(100000, '['), JsonSource::local,
             false},
        Case{"controlCharacterInAString", "[\"a\nb\"]", JsonSource::local, false}),
    [](const auto& info) { return std::string(info.param.what); });

// Each text is read once: at this size that takes seconds under the sanitizers.
TEST(BoundedJson, NetworkTextsLongerThanTheLimitFail) {
  const struct {
    const char* what;
    std::size_t size;
    JsonSource source;
    bool accepted;
  } cases[] = {
      {"at the limit", kJsonMaxNetworkSize, JsonSource::network, true},
      {"one byte over", kJsonMaxNetworkSize + 1, JsonSource::network, false},
      {"20 MiB", 20 * 1024 * 1024, JsonSource::network, false},
      {"a local text over the limit", kJsonMaxNetworkSize + 1, JsonSource::local, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = objectOfSize(c.size);
    if (c.accepted) {
      EXPECT_EQ(readJson(text, c.source), json::object());
    } else {
      EXPECT_THROW(readJson(text, c.source), json::parse_error);
      EXPECT_TRUE(readJsonOrDiscarded<ordered_json>(text, c.source).is_discarded());
      // A list of that size fails before a byte of it is parsed.
      const std::string list = text.substr(0, text.size() - 2) + "[]";
      EXPECT_THROW(platform::readJsonList(list, c.source, [](json&) {}), json::parse_error);
    }
  }
}

// A channel's own limit replaces the network's, larger or smaller, for either source.
TEST(BoundedJson, AGivenSizeLimitReplacesTheSourcesLimit) {
  const std::string twentyMiB = objectOfSize(20 * 1024 * 1024);
  constexpr std::size_t k64MiB = 64 * 1024 * 1024;
  EXPECT_EQ(readJson(twentyMiB, JsonSource::network, k64MiB), json::object());
  EXPECT_THROW(readJson(objectOfSize(101), JsonSource::local, 100), json::parse_error);
  EXPECT_EQ(readJson(objectOfSize(100), JsonSource::local, 100), json::object());
  EXPECT_TRUE(readJsonOrDiscarded(objectOfSize(101), JsonSource::network, 100).is_discarded());
  // The nesting limit holds whatever the size limit.
  EXPECT_THROW(readJson(nested(Shape::arrays, 100000), JsonSource::network, k64MiB),
               json::parse_error);
}

// What the limit lets through is an ordinary value that copying, comparing and dumping can take.
TEST(BoundedJson, AValueAtTheLimitIsWhole) {
  const json value = readJson(nested(Shape::arrays, kJsonMaxDepth));
  EXPECT_EQ(depthOf(value), kJsonMaxDepth);
  const json copy = value;
  EXPECT_EQ(copy, value);
  EXPECT_EQ(depthOf(readJson(nested(Shape::objects, kJsonMaxDepth))), kJsonMaxDepth);
}

TEST(BoundedJson, TheErrorNamesTheLimit) {
  try {
    readJson(nested(Shape::arrays, 100000));
    ADD_FAILURE();
  } catch (const json::parse_error& error) {
    EXPECT_NE(std::string(error.what()).find("512 levels"), std::string::npos) << error.what();
  }
  try {
    readJson(objectOfSize(kJsonMaxNetworkSize + 1), JsonSource::network);
    ADD_FAILURE();
  } catch (const json::parse_error& error) {
    EXPECT_NE(std::string(error.what()).find("16777216 bytes"), std::string::npos) << error.what();
  }
}

TEST(BoundedJson, OrderedValuesKeepTheKeyOrder) {
  EXPECT_EQ(readJson<ordered_json>(R"({"b":1,"a":2})").dump(), R"({"b":1,"a":2})");
}

TEST(DumpJson, WritesWhatDumpWritesForValidText) {
  const ordered_json value = {{"b", "Grüße"}, {"a", {1, nullptr, true}}};
  EXPECT_EQ(dumpJson(value), value.dump());
  EXPECT_EQ(dumpJson(value, 2), value.dump(2));
  const json plain = {{"a", "\t\u0001"}};
  EXPECT_EQ(dumpJson(plain), plain.dump());
}

TEST(DumpJson, BytesThatAreNoUtf8BecomeTheReplacementCharacterAndReadBack) {
  // "/home/j\xfcrgen/bin" is a Latin-1 folder name; \xc3 alone begins a sequence it never ends.
  const std::string latin1 = "/home/j\xfcrgen/bin";
  for (const std::string& text : {latin1, std::string("a\xc3"), std::string("\xff\xfe")}) {
    const ordered_json value = {{"path", text}, {text.substr(0, 1), 1}};
    EXPECT_THROW(value.dump(), json::type_error);
    const std::string written = dumpJson(value);
    const ordered_json back = readJson<ordered_json>(written);
    EXPECT_NE(back["path"].get<std::string>().find("\xef\xbf\xbd"), std::string::npos) << written;
  }
  EXPECT_EQ(readJson(dumpJson(json{{"path", latin1}}))["path"], "/home/j\xef\xbf\xbdrgen/bin");
}

}  // namespace
