// Runs the catalogue generator on small sources, as the build runs it.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/util/shell_quote.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"

namespace {

namespace fs = std::filesystem;

// The exit code starts at -1, a value no exiting process reports, since exit statuses lie in 0 to
// 255.
struct GeneratorRun {
  int exitCode = -1;
  std::string errors;
};

// The template, with one entry for each argument shape the tests look at: plain text, a String
// with an int, an Object and a plural. The fault rows edit it by exact substring, so a changed
// space or quote here makes their search miss.
const char* kEnglish = R"json({
  "@@locale": "en",
  "greeting": "Hello",
  "tool_line": "Install {tool} ({count})",
  "@tool_line": {"placeholders": {"tool": {"type": "String"}, "count": {"type": "int"}}},
  "version_line": "Version {version}",
  "@version_line": {"placeholders": {"version": {"type": "Object"}}},
  "item_count": "{count, plural, one{1 item} other{{count} items}}",
  "@item_count": {"placeholders": {"count": {"type": "int"}}}
})json";

// Keeps the keys in the order of the English source and carries no placeholder types, which stand
// in the template alone. A translation may move a placeholder, as {tool} does here, without being
// a fault.
const char* kGerman = R"json({
  "@@locale": "de",
  "greeting": "Hallo",
  "tool_line": "{tool} installieren ({count})",
  "version_line": "Version {version}",
  "item_count": "{count, plural, one{1 Eintrag} other{{count} Einträge}}"
})json";

class L10nGen : public testing::Test {
 protected:
  fs::path sources() const { return dir_ / "sources"; }
  fs::path output() const { return dir_ / "out"; }

  void writeSources(const std::string& english, const std::string& german) {
    testsupport::writeFile(sources() / "app_en.arb", english);
    testsupport::writeFile(sources() / "app_de.arb", german);
  }

  // Runs the generator through the shell and waits for it. Its stderr goes to a file that the
  // redirection truncates on each run, so the text returned belongs to this run.
  GeneratorRun generate() {
    fs::path errors = dir_ / "errors.txt";
    std::string command = platform::shellSingleQuote(testsupport::testPath("ORVANTA_L10N_GEN")) + " --source-dir " +
                          platform::shellSingleQuote(sources().string()) + " --output-dir " +
                          platform::shellSingleQuote(output().string()) +
                          " --languages de,en --template en 2> " +
                          platform::shellSingleQuote(errors.string());
    // std::system returns a wait status, not the exit code, so the code is unpacked first. A shell
    // ended by a signal gives -1, and a program the shell cannot find gives 127, so neither passes
    // for the 1 of a rejected source.
    int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testsupport::readFile(errors)};
  }

  testsupport::TempDir dir_;
};

TEST_F(L10nGen, WritesTheCatalogueClasses) {
  writeSources(kEnglish, kGerman);
  GeneratorRun run = generate();
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  std::string header = testsupport::readFile(output() / "app_localizations.h");
  EXPECT_NE(header.find("virtual std::string greeting() const = 0;"), std::string::npos);
  // The parameter types follow the template's metadata: String becomes const std::string&, int
  // becomes std::int64_t, and Object, checked next, becomes a MessageValue reference.
  EXPECT_NE(header.find("virtual std::string tool_line(const std::string& tool, std::int64_t "
                        "count) const = 0;"),
            std::string::npos);
  EXPECT_NE(header.find("virtual std::string version_line(const platform::l10n::MessageValue& "
                        "version) const = 0;"),
            std::string::npos);
  EXPECT_NE(header.find("virtual std::string item_count(std::int64_t count) const = 0;"),
            std::string::npos);
  EXPECT_NE(header.find("class AppLocalizationsDe final"), std::string::npos);
  EXPECT_NE(header.find("supportedLocales = {\"de\", \"en\"}"), std::string::npos);
  std::string german = testsupport::readFile(output() / "app_localizations_de.cc");
  EXPECT_NE(german.find("return \"Hallo\";"), std::string::npos);
  EXPECT_NE(german.find("Einträge"), std::string::npos);
  EXPECT_TRUE(fs::exists(output() / "app_localizations_en.cc"));
  EXPECT_TRUE(fs::exists(output() / "app_localizations.cc"));
  EXPECT_TRUE(fs::exists(output() / "app_localizations_index.h"));
}

// A file whose text would come out the same must keep its modification time, or a build that
// compares times would recompile what includes it. Changing one German text alters the German
// source but not the header, which holds the signatures.
TEST_F(L10nGen, LeavesUnchangedFilesAlone) {
  writeSources(kEnglish, kGerman);
  ASSERT_EQ(generate().exitCode, 0);
  fs::path header = output() / "app_localizations.h";
  fs::path german = output() / "app_localizations_de.cc";
  // Both files are set back an hour because two quick runs might land on the same timestamp, and a
  // rewrite would then go unnoticed.
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(header, old);
  fs::last_write_time(german, old);
  std::string changed = kGerman;
  changed.replace(changed.find("Hallo"), 5, "Guten Tag");
  writeSources(kEnglish, changed);
  ASSERT_EQ(generate().exitCode, 0);
  EXPECT_EQ(fs::last_write_time(header), old);
  EXPECT_NE(fs::last_write_time(german), old);
}

TEST_F(L10nGen, RejectsFaultySourcesWithAClearMessage) {
  struct Row {
    std::string what;
    std::string english;
    std::string german;
    std::string message;
  };
  // Swaps the first match only and works on its own copy, so the base texts stay whole for the
  // next row. When the text to replace is absent, find gives npos and std::string::replace throws
  // std::out_of_range, so a stale row cannot pass.
  auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  const std::string en = kEnglish;
  const std::string de = kGerman;
  // Apart from the bad key, a row changes one source and leaves the other intact. The bad key is
  // changed in both, otherwise the German source would differ from the template as well. The last
  // row matches up to the closing brace of the document, because the int type of count appears
  // twice and the first belongs to tool_line.
  const std::vector<Row> rows = {
      {"missing key", en, replaced(de, "\"greeting\": \"Hallo\",", ""),
       "app_de.arb: greeting: key is missing"},
      {"unknown key", en, replaced(de, "\"greeting\"", "\"greetings\""),
       "app_de.arb: greetings: key is not in"},
      {"other placeholder", en, replaced(de, "{tool} installieren", "{name} installieren"),
       "app_de.arb: tool_line: placeholder {name} is not in"},
      {"lost placeholder", en, replaced(de, "({count})", "()"),
       "app_de.arb: tool_line: placeholder {count} is missing"},
      {"placeholder in a plain text", en, replaced(de, "Hallo", "Hallo {tool}"),
       "app_de.arb: greeting: placeholder {tool} is not in"},
      {"untyped placeholder",
       replaced(en,
                "\"@version_line\": {\"placeholders\": {\"version\": "
                "{\"type\": \"Object\"}}},",
                ""),
       de, "app_en.arb: version_line: placeholder {version} has no type"},
      {"unknown type", replaced(en, "\"Object\"", "\"double\""), de,
       "app_en.arb: version_line: placeholder {version} needs \"type\""},
      {"plural without other", en, replaced(de, " other{{count} Einträge}", ""),
       "app_de.arb: item_count: the plural has no 'other' form"},
      {"unknown plural form", en, replaced(de, "one{1 Eintrag}", "two{2 Einträge}"),
       "app_de.arb: item_count: unknown plural form 'two'"},
      {"exact plural form", en, replaced(de, "one{1 Eintrag}", "=1{1 Eintrag}"),
       "app_de.arb: item_count: unknown plural form '=1'"},
      {"unterminated plural", en, replaced(de, "Einträge}}", "Einträge}"),
       "app_de.arb: item_count: unterminated plural"},
      {"text after plural", en, replaced(de, "Einträge}}", "Einträge}} mehr"),
       "app_de.arb: item_count: text after the plural"},
      {"other word in plural", en, replaced(de, "{count, plural,", "{count, select,"),
       "app_de.arb: item_count: unknown argument format 'select'"},
      {"plural becomes plain", en,
       replaced(de, "{count, plural, one{1 Eintrag} other{{count} Einträge}}", "Einträge"),
       "app_de.arb: item_count: must be a plural message"},
      {"literal brace", en, replaced(de, "Hallo", "Hallo {"),
       "app_de.arb: greeting: '{' that starts no placeholder"},
      {"closing brace", en, replaced(de, "Hallo", "Hallo }"),
       "app_de.arb: greeting: '}' without a matching '{'"},
      {"wrong locale", en, replaced(de, "\"@@locale\": \"de\"", "\"@@locale\": \"en\""),
       "app_de.arb: \"@@locale\" must be \"de\""},
      {"locale not first", en,
       replaced(replaced(de, "\"@@locale\": \"de\",\n", ""), "\"item_count\"",
                "\"@@locale\": \"de\",\n  \"item_count\""),
       "app_de.arb: the first entry must be \"@@locale\""},
      {"out of order", en,
       replaced(replaced(de, "\"greeting\": \"Hallo\",\n", ""), "\"item_count\"",
                "\"greeting\": \"Hallo\",\n  \"item_count\""),
       "app_de.arb: greeting: key is out of order"},
      {"not JSON", en, "{\"@@locale\": \"de\",", "app_de.arb: is not valid JSON"},
      {"text no string", en, replaced(de, "\"Hallo\"", "42"),
       "app_de.arb: greeting: the text must be a JSON string"},
      {"bad key", replaced(en, "\"greeting\"", "\"Greeting\""),
       replaced(de, "\"greeting\"", "\"Greeting\""),
       "app_en.arb: Greeting: a key is lower-case words"},
      {"plural of a text",
       replaced(en, "\"count\": {\"type\": \"int\"}}}\n}",
                "\"count\": {\"type\": \"String\"}}}\n}"),
       de, "app_en.arb: item_count: a plural message needs exactly one placeholder"},
  };
  for (const Row& row : rows) {
    writeSources(row.english, row.german);
    // Without this, a header left by a row that wrongly succeeded would make the last check fail
    // for the rows after it.
    fs::remove_all(output());
    GeneratorRun run = generate();
    EXPECT_EQ(run.exitCode, 1) << row.what;
    EXPECT_NE(run.errors.find(row.message), std::string::npos) << row.what << ":\n" << run.errors;
    // Faults must be found before the header is written, so a failed run leaves none for the build
    // to pick up.
    EXPECT_FALSE(fs::exists(output() / "app_localizations.h")) << row.what;
  }
}

// de is named in --languages, so its absent source is an error; the generator must not fall back
// to the template's texts.
TEST_F(L10nGen, AMissingLanguageFailsTheBuild) {
  testsupport::writeFile(sources() / "app_en.arb", kEnglish);
  GeneratorRun run = generate();
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.errors.find("app_de.arb: cannot be read"), std::string::npos) << run.errors;
}

}  // namespace
