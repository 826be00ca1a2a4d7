/*
 * Checks the text codings of URLs and HTML forms and the rules for HTTP header fields, mostly with
 * tables of inputs and expected results. Path segments are also decoded again and put through
 * GLib's URL parser, which shows whether an encoded value still sits in its place in a real path.
 * The two decoders treat bad input differently: percentDecode throws, while formDecode keeps the
 * text as it came. The tests share no state, so their order does not matter.
 */
#include "platform/http/encoding.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "platform/http/headers.h"

namespace {

using platform::http::encodePathSegment;
using platform::http::encodeUriComponent;
using platform::http::formDecode;
using platform::http::formEncode;
using platform::http::formEncodeComponent;
using platform::http::FormFields;
using platform::http::formValue;
using platform::http::Headers;
using platform::http::percentDecode;

// The path GLib (and so libsoup) makes of "http://h/projects/<segment>/edit".
std::string resolvedPath(const std::string& segment) {
  std::string url = "http://h/projects/" + segment + "/edit";
  // The ENCODED flags make GLib hand back the path with its escapes in place. Without them "a%2Fb"
  // would come back as "a/b" and could not be told from two segments.
  GUri* uri = g_uri_parse(url.c_str(),
                          GUriFlags(G_URI_FLAGS_ENCODED_PATH | G_URI_FLAGS_ENCODED_QUERY |
                                    G_URI_FLAGS_ENCODED_FRAGMENT),
                          nullptr);
  // Expected paths start with a slash, so this text can match none of them and a failed parse
  // shows up as a failed comparison.
  if (!uri) return "(invalid)";
  // The path belongs to the GUri, so it is copied into a string before the unref below frees it.
  std::string path = g_uri_get_path(uri);
  g_uri_unref(uri);
  return path;
}

TEST(EncodePathSegment, EncodesEverythingButUnreservedCharacters) {
  struct Case {
    std::string value, encoded;
  } cases[] = {
      {"plain-id_1.2~x", "plain-id_1.2~x"},
      {"a/b", "a%2Fb"},
      {"a?b#c", "a%3Fb%23c"},
      {"a b+c", "a%20b%2Bc"},
      {"100%", "100%25"},
      {"a\\b", "a%5Cb"},
      {"../admin", "..%2Fadmin"},
      {"...", "..."},
      {"grün", "gr%C3%BCn"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string encoded = encodePathSegment(c.value);
    EXPECT_EQ(encoded, c.encoded) << c.value;
    EXPECT_EQ(percentDecode(encoded), c.value) << c.value;
    // An empty value encodes to an empty string, which would leave "/projects//edit" with no name
    // in the middle, so only the round trip is checked for it.
    if (!c.value.empty()) {
      // It stays exactly one segment of the path once a URL parser has read it.
      EXPECT_EQ(resolvedPath(encoded), "/projects/" + encoded + "/edit") << c.value;
    }
  }
}

TEST(EncodePathSegment, RefusesDotSegmentsThatUrlParsersResolveEvenWhenEncoded) {
  // Why: URL parsers treat "%2E%2E" like "..", so no encoding keeps these in place.
  EXPECT_EQ(resolvedPath("%2E%2E"), "/edit");
  // Only the whole segments "." and ".." are refused. "..." and "../admin" pass in the table
  // above, the latter because its slash becomes %2F and the dots are then just part of a longer
  // name.
  EXPECT_THROW(encodePathSegment(".."), std::invalid_argument);
  EXPECT_THROW(encodePathSegment("."), std::invalid_argument);
}

TEST(PercentDecode, RejectsMalformedEscapes) {
  EXPECT_EQ(percentDecode("my%20app"), "my app");
  // A plus stays a plus here; only the form decoder turns it into a blank. Hex digits may be lower
  // case.
  EXPECT_EQ(percentDecode("a+b%2fc"), "a+b/c");
  // In turn: no digits, one digit, two characters that are not hex, and a bad second digit after
  // good text.
  for (const char* bad : {"%", "%2", "%zz", "a%g1"}) {
    EXPECT_THROW(percentDecode(bad), std::invalid_argument) << bad;
  }
}

TEST(EncodeUriComponent, KeepsExactlyTheComponentMarksAndEncodesBlanksAsPercent20) {
  struct Case {
    std::string value, encoded;
  } cases[] = {
      {"AZaz09-_.!~*'()", "AZaz09-_.!~*'()"},
      {"Hallo Support-Team,\n", "Hallo%20Support-Team%2C%0A"},
      {"a+b=c&d?e#f/g:h@i;j", "a%2Bb%3Dc%26d%3Fe%23f%2Fg%3Ah%40i%3Bj"},
      {"\"Müller\" \u2013 \u2026", "%22M%C3%BCller%22%20%E2%80%93%20%E2%80%A6"},
      {"%20[]$,", "%2520%5B%5D%24%2C"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeUriComponent(c.value), c.encoded) << c.value;
  }
}

TEST(FormEncoding, EncodesLikeAnHtmlForm) {
  // The form set differs from the path set: a blank becomes a plus, "*" stays bare and "~" is
  // escaped, though encodePathSegment keeps "~".
  struct Case {
    std::string value, encoded;
  } cases[] = {
      {"openid profile email", "openid+profile+email"},
      {"/w/shop", "%2Fw%2Fshop"},
      {"a=b&c", "a%3Db%26c"},
      {"*-._", "*-._"},
      {"~+", "%7E%2B"},
      {"ü", "%C3%BC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formEncodeComponent(c.value), c.encoded) << c.value;
  }
  EXPECT_EQ(
      formEncode({{"grant_type", "authorization_code"},
                  {"redirect_uri", "http://127.0.0.1:1234/auth/callback"}}),
      "grant_type=authorization_code&redirect_uri=http%3A%2F%2F127.0.0.1%3A1234%2Fauth%2Fcallback");
}

TEST(FormEncoding, DecodesWhatItEncodesAndToleratesSloppyInput) {
  // The repeated key must survive in its place, so the fields act as an ordered list, not a map.
  // "1+1=2" comes back only if its plus and equals sign are escaped on the way out.
  FormFields fields = {{"a b", "1+1=2"}, {"empty", ""}, {"a b", "second"}, {"ü", "%"}};
  EXPECT_EQ(formDecode(formEncode(fields)), fields);

  // Empty pieces between ampersands are dropped, a key without "=" gets an empty value, and only
  // the first "=" splits, so "a=1=2" gives "1=2". A broken escape stays as literal text.
  struct Case {
    std::string text;
    FormFields fields;
  } cases[] = {
      {"", {}},
      {"code=abc&state=x%20y", {{"code", "abc"}, {"state", "x y"}}},
      {"flag&&x=1&", {{"flag", ""}, {"x", "1"}}},
      {"a=1=2", {{"a", "1=2"}}},
      {"bad=%zz%2", {{"bad", "%zz%2"}}},
      {"folder=%2Fw%2Fshop", {{"folder", "/w/shop"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(formDecode(c.text), c.fields) << c.text;
  // The first of several equal keys wins, and a missing key gives nullopt, which a caller can tell
  // from an empty value.
  EXPECT_EQ(formValue(formDecode("x=1&x=2"), "x"), "1");
  EXPECT_EQ(formValue(formDecode("x=1"), "y"), std::nullopt);
}

TEST(Headers, KeepOrderAndRepeatsAndIgnoreCaseOfNames) {
  Headers headers{{"Set-Cookie", "a=1"}, {"Content-Type", "text/plain"}};
  headers.add("set-cookie", "b=2");
  EXPECT_EQ(headers.getAll("SET-COOKIE"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(headers.get("content-type"), "text/plain");

  // Setting replaces both cookie entries with one, which takes the place of the first and the
  // spelling of the new name.
  headers.set("SET-COOKIE", "c=3");
  EXPECT_EQ(headers.entries(),
            (std::vector<Headers::Entry>{{"SET-COOKIE", "c=3"}, {"Content-Type", "text/plain"}}));
  headers.remove("content-TYPE");
  EXPECT_FALSE(headers.contains("Content-Type"));
  EXPECT_EQ(headers.size(), 1u);
}

TEST(Headers, ValidNamesAndValuesCannotSplitTheHead) {
  EXPECT_TRUE(platform::http::isValidHeaderName("X-Computer-Agent-Token"));
  for (const char* bad : {"", "Bad Name", "a:b", "a\r\nb"}) {
    EXPECT_FALSE(platform::http::isValidHeaderName(bad)) << bad;
  }
  EXPECT_TRUE(platform::http::isValidHeaderValue("Bearer abc, def"));
  EXPECT_FALSE(platform::http::isValidHeaderValue("x\r\nInjected: 1"));
  // The explicit length keeps the NUL in the string; built from the literal alone it would end at
  // "a" and be valid.
  EXPECT_FALSE(platform::http::isValidHeaderValue(std::string("a\0b", 3)));
}

}  // namespace
