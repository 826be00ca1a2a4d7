#include "platform/util/text.h"

#include <gtest/gtest.h>

namespace {

// The characters that end a text or an attribute value in HTML become entities, each once (an
// entity already in the text is escaped again); the single quotation mark and UTF-8 stay.
TEST(EscapeHtml, TheFourSpecialCharactersBecomeEntities) {
  EXPECT_EQ(platform::escapeHtml("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e'f");
  EXPECT_EQ(platform::escapeHtml("&amp;"), "&amp;amp;");
  EXPECT_EQ(platform::escapeHtml("Grüße <script>"), "Grüße &lt;script&gt;");
  EXPECT_EQ(platform::escapeHtml(""), "");
}

}  // namespace
