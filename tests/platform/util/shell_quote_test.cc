#include "platform/util/shell_quote.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

// Runs `printf %s <quoted>` through bash and returns what it printed.
std::string echoThroughBash(const std::string& value) {
  std::string command = "bash -c " + platform::shellSingleQuote("printf %s " + platform::shellSingleQuote(value));
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  std::array<char, 256> buffer{};
  while (size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  pclose(pipe);
  return out;
}

TEST(ShellSingleQuote, ValuesReachTheShellUnchanged) {
  for (std::string value : {"", "plain", "two words", "it's", "'", "''", "$HOME", "`id`", "$(id)",
                            "a\\b", "*", "-n", "line\nbreak", "ümlaut"}) {
    EXPECT_EQ(echoThroughBash(value), value) << value;
  }
}

TEST(ShellSingleQuote, QuotesEmbeddedSingleQuotes) {
  EXPECT_EQ(platform::shellSingleQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(platform::shellSingleQuote(""), "''");
}

}  // namespace
