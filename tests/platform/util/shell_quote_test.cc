#include "platform/util/shell_quote.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

// Runs `printf %s <quoted>` (or, as a script, `text` itself) through bash and returns what it
// printed.
std::string echoThroughBash(const std::string& text, bool asScript = false) {
  std::string command =
      "bash -c " + platform::shellSingleQuote(
                       asScript ? text : "printf %s " + platform::shellSingleQuote(text));
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  std::array<char, 256> buffer{};
  while (size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  pclose(pipe);
  return out;
}

const char* const kValues[] = {"", "plain", "two words", "it's", "'", "''", "$HOME", "`id`",
                               "$(id)", "a\\b", "*", "-n", "line\nbreak", "ümlaut", "a&b",
                               "\\&", "\"x\""};

TEST(ShellSingleQuote, ValuesReachTheShellUnchanged) {
  for (std::string value : kValues) {
    EXPECT_EQ(echoThroughBash(value), value) << value;
  }
}

// The bash function quotes at run time exactly as shellSingleQuote does.
TEST(ShellSingleQuote, TheBashFunctionGivesTheSameWord) {
  for (std::string value : kValues) {
    const std::string script = platform::shellSingleQuoteBashFunction("quote_word") +
                               "quote_word " + platform::shellSingleQuote(value);
    EXPECT_EQ(echoThroughBash(script, /*asScript=*/true), platform::shellSingleQuote(value))
        << value;
  }
}

TEST(ShellSingleQuote, QuotesEmbeddedSingleQuotes) {
  EXPECT_EQ(platform::shellSingleQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(platform::shellSingleQuote(""), "''");
}

}  // namespace
