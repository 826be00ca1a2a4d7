// The overview document: its cards and session panel for hostile data, the escaping helpers,
// initials, the embedded text table and pictures.

#include <gtest/gtest.h>

#include <string>

#include "app/services/remote_development/workspace_agent_overview.h"
#include "platform/json/bounded_json.h"

namespace orvanta {
namespace {

namespace page = workspace_agent_overview;

// The text between `from` and the next `to` in `text`, or "" when either is missing.
std::string between(const std::string& text, const std::string& from, const std::string& to) {
  // The search for `to` starts after `from`, so an earlier match does not count and the first
  // later one ends the piece. A missing marker gives the same "" as an empty piece, and a check
  // that some text is absent passes on "". Pair such a check with one for text that must be there.
  std::size_t start = text.find(from);
  if (start == std::string::npos) return {};
  start += from.size();
  std::size_t end = text.find(to, start);
  return end == std::string::npos ? std::string() : text.substr(start, end - start);
}

// A name that tries every way out of text, attribute, handler and script.
const std::string kHostile = "O'Neil \"x\" \\ </script><b>\nnew\xE2\x80\xA8line";

WorkspaceAgentOverviewProject hostileRow() {
  WorkspaceAgentOverviewProject row;
  row.projectId = "p'1";
  row.projectSlug = "sl\"ug";
  row.projectName = kHostile;
  // The outer spaces are there to be trimmed: the card is expected to show the escaped text
  // directly after its opening tag.
  row.description = "  </p>desc  ";
  row.status = "running";
  row.remoteUrl = "javascript:alert(1)";
  return row;
}

TEST(OverviewPage, HostileCardIsEscapedEverywhere) {
  WorkspaceAgentOverviewProject row = hostileRow();
  std::string html = buildWorkspaceAgentOverviewHtml({}, "", "en", {row});
  // The piece ends at the first closing div that is directly followed by a newline, so a card that
  // wrote one inside itself would be cut short here.
  std::string grid = between(html, "<div class=\"grid\" id=\"projects\">", "</div>\n");
  // Only the double quotes and angle brackets change. The apostrophe, backslash, newline and
  // U+2028 cannot end HTML text, so they stay as they are.
  std::string escapedName = "O'Neil &quot;x&quot; \\ &lt;/script&gt;&lt;b&gt;\nnew\xE2\x80\xA8line";
  EXPECT_NE(grid.find("<h2>" + escapedName + "</h2>"), std::string::npos) << grid;
  EXPECT_NE(grid.find("data-project-id=\"p'1\" data-project-slug=\"sl&quot;ug\""),
            std::string::npos);
  EXPECT_NE(grid.find("<p class=\"description\">&lt;/p&gt;desc</p>"), std::string::npos);
  // The stop button's handler: jsString, quoted, then escaped for the attribute.
  EXPECT_NE(grid.find("onclick=\"stopProject('sl&quot;ug', 'p\\'1')\""), std::string::npos)
      << grid;
  // javascript: is no address to open.
  EXPECT_EQ(grid.find("javascript:"), std::string::npos);
  // A running project whose address is refused gets no open button at all, rather than one with an
  // empty link.
  EXPECT_EQ(grid.find("class=\"button open\""), std::string::npos);
  // Nothing closes the script element early: one "</script>" in the whole page.
  EXPECT_EQ(html.find("</script>"), html.rfind("</script>"));
  // The snapshot the script starts from holds the rows the listing route returns.
  std::string snapshotLine = between(html, "let overviewSnapshot = ", ";\nlet activeLanguage");
  // The script holds the rows as a JSON string that itself contains JSON, so two reads are needed:
  // the first gives the string, the second the array. The ASSERT stops the test before get would
  // throw on another type. With ordered_json the comparison covers the order of the keys too.
  auto snapshotText = platform::readJson(snapshotLine);
  ASSERT_TRUE(snapshotText.is_string());
  EXPECT_EQ(platform::readJson<nlohmann::ordered_json>(snapshotText.get<std::string>()),
            nlohmann::ordered_json::array({row.toJson()}));
}

TEST(OverviewPage, CardActions) {
  WorkspaceAgentOverviewProject base;
  base.projectId = "42";
  base.projectSlug = "shop";
  base.projectName = "Shop";
  // Each case lists texts the card must contain and texts it must not. A stopped project shows no
  // open button even with an address. Missing tools win over starting: the button keeps its clone
  // label but calls showMissingDependencies. In that list " Code-Server " is trimmed, " " is
  // dropped and the apostrophe in "Node's" is escaped for a single-quoted script string.
  struct Case {
    const char* name;
    std::string status;
    bool needsClone;
    std::vector<std::string> missing;
    std::string remoteUrl;
    std::vector<std::string> expected;
    std::vector<std::string> absent;
  } cases[] = {
      {"running with an address",
       "running",
       false,
       {},
       "https://h/project/shop/",
       {"class=\"danger\" onclick=\"stopProject('shop', '42')\"",
        "<a class=\"button open\" href=\"https://h/project/shop/\" target=\"_blank\" "
        "rel=\"noopener\">"},
       {"startProject"}},
      {"running without an address", "running", false, {}, "", {"stopProject"}, {"button open"}},
      {"stopped", "stopped", false, {}, "http://h/", {"class=\"success\" onclick=\"startProject('shop', '42', false, 'Shop')\"", ">Start</span>"}, {"button open"}},
      {"needs a clone", "stopped", true, {}, "", {"startProject('shop', '42', true, 'Shop')", ">Clone project</span>"}, {}},
      {"missing tools, needs a clone",
       "stopped",
       true,
       {" Code-Server ", " ", "Node's"},
       "",
       {"class=\"start-disabled\" onclick=\"showMissingDependencies('Shop', ['Code-Server', "
        "'Node\\'s'])\"",
        ">Clone project</span>"},
       {"startProject"}},
  };
  // Each round starts from a fresh copy of `base`, so no case sees the fields another one set.
  for (const Case& c : cases) {
    WorkspaceAgentOverviewProject row = base;
    row.status = c.status;
    row.needsClone = c.needsClone;
    row.missingDependencies = c.missing;
    row.remoteUrl = c.remoteUrl;
    std::string grid = between(buildWorkspaceAgentOverviewHtml({}, "", "en", {row}),
                               "id=\"projects\">", "</div>\n");
    for (const std::string& text : c.expected) {
      EXPECT_NE(grid.find(text), std::string::npos) << c.name << ": " << text << "\n" << grid;
    }
    // These checks would also pass on an empty grid. Every case therefore has at least one
    // expected text above; keep that when adding cases.
    for (const std::string& text : c.absent) {
      EXPECT_EQ(grid.find(text), std::string::npos) << c.name << ": " << text;
    }
  }
}

TEST(OverviewPage, EmptyGridSessionPanelAndLanguage) {
  // "pt" is not in the text table, so the page falls back to German, in its lang attribute too.
  std::string empty = buildWorkspaceAgentOverviewHtml({}, "", "pt", {});
  EXPECT_NE(empty.find("<html lang=\"de\">"), std::string::npos);
  EXPECT_NE(empty.find("id=\"projects\"><p class=\"empty\" data-i18n=\"emptyProjects\">"),
            std::string::npos);
  // Neither a user, an organization nor a host is given here, so the whole panel is left out.
  EXPECT_EQ(empty.find("<header class=\"session-panel"), std::string::npos);

  // A host name alone is enough for a panel, marked host-only. The name is trimmed, and the
  // default context makes the system linux, which is labelled Ubuntu.
  std::string hostOnly = buildWorkspaceAgentOverviewHtml({}, " dev1 ", "fr", {});
  EXPECT_NE(hostOnly.find("<header class=\"session-panel host-only\"><div class=\"session-host\" "
                          "data-os=\"linux\"><img class=\"session-host-icon\" "
                          "src=\"data:image/png;base64,"),
            std::string::npos);
  EXPECT_NE(hostOnly.find("title=\"dev1\">dev1</span><span class=\"session-os\" "
                          "data-role=\"os-label\">Ubuntu</span>"),
            std::string::npos);

  WorkspaceAgentOverviewContext context;
  context.userName = "";
  context.userEmail = "anna.berg@example.com";
  context.organizationName = "Nordlicht";
  context.organizationLogoUrl = "https://cdn/logo\".png";
  std::string withOrg = buildWorkspaceAgentOverviewHtml(context, "", "en", {});
  EXPECT_NE(withOrg.find("<header class=\"session-panel\"><div class=\"session-org\">"),
            std::string::npos);
  // An e-mail address without a user name does not bring up the user part.
  EXPECT_EQ(withOrg.find("class=\"session-user\""), std::string::npos);
  EXPECT_NE(withOrg.find("src=\"https://cdn/logo&quot;.png\""), std::string::npos);
  // When the logo fails, the script gets initials made like those of a project: one word,
  // "Nordlicht", gives its first two letters, "NO".
  EXPECT_NE(withOrg.find("replaceWithInitials(this, 'org-logo-fallback', 'NO')"),
            std::string::npos);

  // The context is reused, so only the user name and the host are new; the e-mail set above now
  // appears beside the name.
  context.userName = "Anna";
  std::string withUser = buildWorkspaceAgentOverviewHtml(context, "h", "en", {});
  std::size_t user = withUser.find("class=\"session-user\"");
  std::size_t host = withUser.find("class=\"session-host\"");
  std::size_t org = withUser.find("class=\"session-org\"");
  EXPECT_TRUE(user < host && host < org);
  EXPECT_NE(withUser.find("<span class=\"avatar-fallback\">AN</span>"), std::string::npos);
  EXPECT_NE(withUser.find("<span class=\"session-email\">anna.berg@example.com</span>"),
            std::string::npos);
}

TEST(OverviewPage, TextTableHasEveryLanguage) {
  std::string html = buildWorkspaceAgentOverviewHtml({}, "", "nl", {});
  auto table = platform::readJson(between(html, "const overviewI18n = ", ";\n"));
  std::vector<std::string> languages;
  for (auto& [code, texts] : table.items()) {
    languages.push_back(code);
    for (const char* key : {"title", "subtitle", "userLabel", "organizationLabel", "hostLabel",
                            "emptyProjects", "start", "clone", "stop", "open", "close"}) {
      // On a missing key, operator[] adds a null instead of throwing, so is_string() fails and the
      // message names the language and key. The order of the && matters: get would throw on that
      // null.
      EXPECT_TRUE(texts[key].is_string() && !texts[key].get<std::string>().empty())
          << code << " " << key;
    }
    // The counts are exact, so an action or status added to the page needs a text in every
    // language and a new number here.
    EXPECT_EQ(texts["actions"].size(), 8u) << code;
    EXPECT_EQ(texts["statuses"].size(), 4u) << code;
    EXPECT_EQ(texts["osNames"]["linux"], "Ubuntu");
    EXPECT_NE(texts["actions"]["missingDependenciesBody"].get<std::string>().find("{project}"),
              std::string::npos);
  }
  // The codes are compared in the order the table yields them, so a new language must also be
  // entered at its place in this list.
  EXPECT_EQ(languages, (std::vector<std::string>{"de", "en", "es", "fr", "it", "nl", "pl"}));
  EXPECT_EQ(table["en"]["title"], "Remote development");
  EXPECT_EQ(table["en"]["close"], "Close");
  EXPECT_NE(html.find("let activeLanguage = 'nl';"), std::string::npos);
  EXPECT_NE(html.find("<link rel=\"icon\" type=\"image/png\" sizes=\"160x160\" "
                      "href=\"data:image/png;base64,iVBORw0KGgo"),
            std::string::npos);
}

TEST(OverviewPage, Escaping) {
  // jsString gives the inside of a string without quotes; the caller adds them. U+2028 and U+2029
  // are escaped because older JavaScript treats them as line ends, which would break the literal.
  EXPECT_EQ(page::jsString("a\\b'c\r\nd\xE2\x80\xA8\xE2\x80\xA9"),
            "a\\\\b\\'c\\r\\nd\\u2028\\u2029");
  // Single quotes around the items let the list stand inside a double-quoted handler attribute.
  EXPECT_EQ(page::jsonEncodeList({"a'", "b"}), "['a\\'', 'b']");
  EXPECT_EQ(page::jsonEncodeList({}), "[]");
  // Escaping the opening bracket alone is enough to keep the closing tag from being seen, and a
  // JSON or script reader turns it back into the same character.
  EXPECT_EQ(page::scriptJson(nlohmann::ordered_json("</script>")), "\"\\u003c/script>\"");
  EXPECT_TRUE(page::isOpenableUrl(" https://h/x "));
  EXPECT_TRUE(page::isOpenableUrl("HTTP://h"));
  EXPECT_FALSE(page::isOpenableUrl("javascript:alert(1)"));
  EXPECT_FALSE(page::isOpenableUrl("data:text/html,x"));
  // A scheme with nothing after it is refused, while outer spaces and capitals in the scheme are
  // accepted above.
  EXPECT_FALSE(page::isOpenableUrl("http://"));
}

TEST(OverviewPage, Initials) {
  // Two or more words give the first letter of the first two, so "a.b_c" gives "AB"; one word
  // gives its first two letters. Blank text uses the fallback, then "?". Text of separators alone
  // gives its first character, and an emoji fills both places of a single word. The last expected
  // literal is split because B is a hex digit and would otherwise join the \x80 escape.
  struct Case {
    const char* text;
    const char* fallback;
    const char* initials;
  } cases[] = {
      {"my-project", "", "MP"},  {"Backend", "", "BA"},       {"x", "", "X"},
      {"  ", "my-project", "MP"}, {"", "", "?"},              {"-_.", "", "-"},
      {"über uns", "", "ÜU"},    {"a.b_c", "", "AB"},          {"\xF0\x9F\x98\x80x", "", "\xF0\x9F\x98\x80"},
      {"ab", "", "AB"},          {"\xF0\x9F\x98\x80 b", "", "\xF0\x9F\x98\x80" "B"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(page::projectInitials(c.text, c.fallback), c.initials) << c.text;
  }
  // Without a name, the part of the e-mail before the @ is split like any other text. If that part
  // is empty too, the result is "?", as the last check shows.
  EXPECT_EQ(page::userInitials("", "anna.berg@example.com"), "AB");
  EXPECT_EQ(page::userInitials("Jo Ko", "x@y"), "JK");
  EXPECT_EQ(page::userInitials("", ""), "?");
  EXPECT_EQ(page::userInitials(" ", "@y"), "?");
}

TEST(OverviewPage, OperatingSystems) {
  // Names are trimmed and compared without case. "darwin" contains "win", so a plain search for
  // "win" would wrongly make it windows.
  struct Case {
    const char* name;
    const char* key;
  } cases[] = {{"Linux", "linux"},    {" ubuntu ", "linux"}, {"macOS", "macos"},
               {"darwin", "macos"},   {"win32", "windows"},  {"Windows", "windows"},
               {"freebsd", "other"},  {"", "other"}};
  for (const Case& c : cases) EXPECT_EQ(page::normalizeOperatingSystem(c.name), c.key) << c.name;
}

TEST(OverviewPage, RowJson) {
  WorkspaceAgentOverviewProject row;
  row.projectId = "1";
  row.projectSlug = "s";
  row.status = "";
  // The exact dump fixes the order of the keys and shows that empty values are written, except
  // iconUrl, which is left out while unset.
  EXPECT_EQ(row.toJson().dump(),
            "{\"projectId\":\"1\",\"projectSlug\":\"s\",\"projectName\":\"\",\"description\":\"\","
            "\"status\":\"\",\"remoteUrl\":\"\",\"needsClone\":false,\"missingDependencies\":[]}");
  row.iconUrl = "https://i";
  // The position found must equal the length of the text before it, which checks in one step that
  // iconUrl is present and that it sits between needsClone and missingDependencies.
  EXPECT_EQ(row.toJson().dump().find("\"needsClone\":false,\"iconUrl\":\"https://i\","),
            std::string("{\"projectId\":\"1\",\"projectSlug\":\"s\",\"projectName\":\"\","
                        "\"description\":\"\",\"status\":\"\",\"remoteUrl\":\"\",")
                .size());
}

}  // namespace
}  // namespace orvanta
