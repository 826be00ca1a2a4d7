#include "platform/util/text_case.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

namespace {

TEST(UnicodeLowerCase, Table) {
  struct Case {
    const char* text;
    const char* lowered;
  };
  const Case cases[] = {
      {"", ""},
      {"Shop-API", "shop-api"},
      {"\u00C4PFEL \u00DCber", "\u00E4pfel \u00FCber"},
      {"\u03A9MEGA", "\u03C9mega"},
      {"\u0130stanbul", "i\u0307stanbul"},
      {"Gr\u00FC\u00DFe", "gr\u00FC\u00DFe"},
      // Not UTF-8 (Latin-1 "Ärger"): only the ASCII letters change, every other byte stays.
      {"\xC4RGER", "\xC4rger"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::unicodeLowerCase(c.text), c.lowered) << c.text;
  }
}

TEST(UnicodeLowerCase, IsGLibsLowerCaseForEveryValidText) {
  const auto glib = [](const std::string& text) {
    gchar* lowered = g_utf8_strdown(text.c_str(), static_cast<gssize>(text.size()));
    std::string result = lowered;
    g_free(lowered);
    return result;
  };
  for (const char* text : {"", "nordlicht", "Nordlicht-42_X /home/ADA", "SÜD Logistik",
                           "IntelliJ IDEA", "ÀÉÎ ÕÜ", "ΣΊΣΥΦΟΣ", "~!@#$%^&*()[]{}"}) {
    EXPECT_EQ(platform::unicodeLowerCase(text), glib(text)) << text;
  }
}

}  // namespace
