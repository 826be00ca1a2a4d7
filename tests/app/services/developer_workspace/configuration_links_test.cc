// The links of a project's local-configuration entries, on real files in a temporary folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/services/developer_workspace/configuration_links.h"
#include "platform/async/run_loop.h"
#include "tests/support/temp_dir.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

class ConfigurationLinksTest : public ::testing::Test {
 protected:
  // Runs the linking of the project folder; the lines it reported go to `lines`.
  int link(Lines& lines) {
    return platform::runUntilComplete(linkLocalConfigurationEntries(
        [&lines](std::string line) { lines.push_back(std::move(line)); }, project.string()));
  }

  // local-configuration with a file ".env" and a folder "Docker".
  void addEntries() {
    testsupport::writeFile(configuration / ".env", "A=1\n");
    testsupport::writeFile(configuration / "Docker" / "compose.yml", "services: {}\n");
  }

  std::string okLine(const std::string& name) const {
    return "OK " + name + " -> local-configuration/" + name;
  }

  // Whether `path` is a link with exactly `target`.
  static bool isLinkTo(const fs::path& path, const std::string& target) {
    return fs::is_symlink(fs::symlink_status(path)) && fs::read_symlink(path) == target;
  }

  testsupport::TempDir dir;
  fs::path project = dir / "acme" / "shop";
  fs::path configuration = project / "local-configuration";
};

struct OccupantCase {
  std::string name;
  // Puts something at <project>/.env (the project folder exists).
  std::function<void(const fs::path& project)> occupy;
  bool linked;                   // .env and Docker are linked afterwards
  std::string abortLineEnding;   // the line after "Abbruch: <project>/.env" when not linked
};
void PrintTo(const OccupantCase& c, std::ostream* os) { *os << c.name; }

class ConfigurationLinkOccupantTest : public ConfigurationLinksTest,
                                      public ::testing::WithParamInterface<OccupantCase> {};

TEST_P(ConfigurationLinkOccupantTest, ReplacesOnlyItsOwnLinks) {
  const OccupantCase& c = GetParam();
  addEntries();
  if (c.occupy) c.occupy(project);
  const fs::path occupant = project / ".env";
  const bool hadOccupant = fs::exists(fs::symlink_status(occupant));
  const auto before = hadOccupant ? fs::symlink_status(occupant).type() : fs::file_type::none;
  const std::string foreignTarget =
      fs::is_symlink(fs::symlink_status(occupant)) ? fs::read_symlink(occupant).string() : "";

  Lines lines;
  const int result = link(lines);

  if (c.linked) {
    EXPECT_EQ(result, 0);
    EXPECT_EQ(lines, (Lines{okLine(".env"), okLine("Docker")}));
    EXPECT_TRUE(isLinkTo(occupant, "local-configuration/.env"));
    EXPECT_TRUE(isLinkTo(project / "Docker", "local-configuration/Docker"));
    EXPECT_EQ(testsupport::readFile(occupant), "A=1\n");
    return;
  }
  EXPECT_EQ(result, 1);
  EXPECT_EQ(lines, (Lines{"Abbruch: " + project.string() + "/.env" + c.abortLineEnding}));
  // What stood there is untouched, and the linking stopped before "Docker".
  EXPECT_EQ(fs::symlink_status(occupant).type(), before);
  if (!foreignTarget.empty()) {
    EXPECT_EQ(fs::read_symlink(occupant), foreignTarget);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(project / "Docker")));
}

INSTANTIATE_TEST_SUITE_P(
    Occupants, ConfigurationLinkOccupantTest,
    ::testing::Values(
        OccupantCase{"nothing", nullptr, true, ""},
        OccupantCase{"ourLink",
                     [](const fs::path& p) {
                       fs::create_symlink("local-configuration/.env", p / ".env");
                     },
                     true, ""},
        OccupantCase{"ourAbsoluteLinkToAnotherEntry",
                     [](const fs::path& p) {
                       fs::create_symlink(p / "local-configuration" / "Docker", p / ".env");
                     },
                     true, ""},
        OccupantCase{"ourDanglingLink",
                     [](const fs::path& p) {
                       fs::create_symlink("local-configuration/gone", p / ".env");
                     },
                     true, ""},
        OccupantCase{"foreignLink",
                     [](const fs::path& p) {
                       testsupport::writeFile(p.parent_path() / "mine.env", "MINE=1\n");
                       fs::create_symlink("../mine.env", p / ".env");
                     },
                     false, " existiert bereits und zeigt nicht auf local-configuration."},
        OccupantCase{"linkThatOnlyPassesThroughLocalConfiguration",
                     [](const fs::path& p) {
                       fs::create_symlink("local-configuration/../../mine.env", p / ".env");
                     },
                     false, " existiert bereits und zeigt nicht auf local-configuration."},
        OccupantCase{"linkToTheConfigurationFolderItself",
                     [](const fs::path& p) { fs::create_symlink("local-configuration", p / ".env"); },
                     false, " existiert bereits und zeigt nicht auf local-configuration."},
        OccupantCase{"file",
                     [](const fs::path& p) { testsupport::writeFile(p / ".env", "MINE=1\n"); },
                     false, " existiert bereits und ist kein Link."},
        OccupantCase{"folder", [](const fs::path& p) { fs::create_directory(p / ".env"); }, false,
                     " existiert bereits und ist kein Link."}),
    [](const auto& info) { return info.param.name; });

TEST_F(ConfigurationLinksTest, WithoutAConfigurationFolderNothingIsLinked) {
  fs::create_directories(project);
  Lines lines;
  EXPECT_EQ(link(lines), 0);
  EXPECT_EQ(lines, Lines{"local-configuration nicht gefunden – Links werden übersprungen."});
  EXPECT_TRUE(fs::is_empty(project));
}

TEST_F(ConfigurationLinksTest, LinksEntriesInLowerCaseOrderAndAgainOnASecondRun) {
  addEntries();
  fs::create_directories(configuration / ".git");
  fs::create_directories(configuration / "scripts");
  testsupport::writeFile(configuration / "b.txt", "");
  testsupport::writeFile(configuration / "Zeta", "");
  fs::create_symlink("Docker", configuration / "docker-link");

  const Lines expected = {okLine(".env"), okLine("b.txt"), okLine("Docker"),
                          okLine("docker-link"), okLine("Zeta")};
  for (int run = 0; run < 2; ++run) {
    Lines lines;
    EXPECT_EQ(link(lines), 0);
    EXPECT_EQ(lines, expected) << "run " << run;
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(project / ".git")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(project / "scripts")));
  // A link among the entries is linked as it is, not followed.
  EXPECT_TRUE(isLinkTo(project / "docker-link", "local-configuration/docker-link"));
  EXPECT_TRUE(fs::is_regular_file(project / "docker-link" / "compose.yml"));
}

// Capitals beyond ASCII sort by their lower case as the snapshot sorts project names; a name that
// is not UTF-8 (Latin-1 bytes) keeps its place by its bytes.
TEST_F(ConfigurationLinksTest, NamesWithNonAsciiCapitalsSortByTheirLowerCase) {
  fs::create_directories(project);
  const std::string latin1 = "\xC4rger";
  for (const char* name : {"\u00C4pfel", "\u00E4b", "\u03A9mega", "\u03B1lpha", "zebra"}) {
    testsupport::writeFile(configuration / name, "");
  }
  testsupport::writeFile(configuration / latin1, "");
  Lines lines;
  EXPECT_EQ(link(lines), 0);
  EXPECT_EQ(lines, (Lines{okLine("zebra"), okLine("\u00E4b"), okLine("\u00C4pfel"), okLine(latin1),
                          okLine("\u03B1lpha"), okLine("\u03A9mega")}));
}

TEST_F(ConfigurationLinksTest, AnEmptyConfigurationFolderLinksNothing) {
  fs::create_directories(configuration / ".git");
  Lines lines;
  EXPECT_EQ(link(lines), 0);
  EXPECT_EQ(lines, Lines{"Keine Einträge in local-configuration gefunden."});
}

TEST_F(ConfigurationLinksTest, RemovesTheObsoleteScriptsLinkOnly) {
  fs::create_directories(configuration / "scripts");
  fs::create_symlink("local-configuration/scripts", project / "scripts");
  Lines lines;
  EXPECT_EQ(link(lines), 0);
  EXPECT_EQ(lines, (Lines{"Entfernt: veralteter Link scripts",
                          "Keine Einträge in local-configuration gefunden."}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(project / "scripts")));

  // A real folder of that name, and a link of the user's, stay.
  fs::create_directories(project / "scripts" / "mine");
  lines.clear();
  EXPECT_EQ(link(lines), 0);
  EXPECT_EQ(lines, Lines{"Keine Einträge in local-configuration gefunden."});
  EXPECT_TRUE(fs::is_directory(project / "scripts" / "mine"));
  fs::remove_all(project / "scripts");
  fs::create_symlink("/usr/share", project / "scripts");
  lines.clear();
  EXPECT_EQ(link(lines), 0);
  EXPECT_TRUE(isLinkTo(project / "scripts", "/usr/share"));
}

TEST_F(ConfigurationLinksTest, AnEntryNamedLikeARepositoryStopsTheLinking) {
  addEntries();
  testsupport::writeFile(configuration / "web", "");
  testsupport::writeFile(project / "web" / ".git" / "HEAD", "ref: refs/heads/main\n");
  testsupport::writeFile(configuration / "zz", "");
  Lines lines;
  EXPECT_EQ(link(lines), 1);
  EXPECT_EQ(lines, (Lines{okLine(".env"), okLine("Docker"),
                          "Abbruch: " + project.string() + "/web existiert bereits und ist kein "
                                                           "Link."}));
  // The links made before stay; later entries are not linked.
  EXPECT_TRUE(isLinkTo(project / "Docker", "local-configuration/Docker"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(project / "zz")));
}

TEST_F(ConfigurationLinksTest, FreeingALinkPath) {
  addEntries();
  fs::create_symlink("local-configuration/.env", project / "ours");
  fs::create_symlink("/etc/hostname", project / "theirs");
  auto slot = [](const fs::path& path) {
    return platform::runUntilComplete(removeExistingConfigurationLink(path.string()));
  };
  EXPECT_EQ(slot(project / "nothing"), ConfigurationLinkSlot::free);
  EXPECT_EQ(slot(project / "ours"), ConfigurationLinkSlot::free);
  EXPECT_FALSE(fs::exists(fs::symlink_status(project / "ours")));
  EXPECT_EQ(slot(project / "theirs"), ConfigurationLinkSlot::occupiedByForeignLink);
  EXPECT_EQ(slot(project / "local-configuration"), ConfigurationLinkSlot::occupiedByEntry);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(project / "theirs")));
}

}  // namespace
}  // namespace orvanta
