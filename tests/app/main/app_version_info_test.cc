/*
 * Checks how AppVersionInfo turns the version.json of a given folder into a version, a build
 * number and a combined label. The class holds its result in static state shared by the whole
 * process, so a test resets it, calls initialize with a folder and then reads the accessors. The
 * fixture resets both before and after each test, which keeps a loaded version from leaking into a
 * later one.
 */
#include "app/core/app_version_info.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"

namespace orvanta {
namespace {

class AppVersionInfoTest : public ::testing::Test {
 protected:
  void SetUp() override { AppVersionInfo::resetForTests(); }
  void TearDown() override { AppVersionInfo::resetForTests(); }
  testsupport::TempDir dir;
};

TEST_F(AppVersionInfoTest, ReadsTheBundleFileWithItsBlankRules) {
  // Nested beyond the JSON reader's limit: read as no JSON.
  const std::string deep =
      R"({"version": "1.4.2", "x": )" + std::string(600, '[') + std::string(600, ']') + "}";
  struct Case {
    const char* file;  // null: no file
    const char* version;
    const char* buildNumber;
    const char* label;
  };
  // A missing or blank version becomes 0.0.0 and a missing or blank build number becomes 0. The
  // label appends the build number with a dash unless it is 0, so 1.4.2 with 37 gives 1.4.2-37,
  // while 1.4.2 with 0 stays 1.4.2.
  const Case cases[] = {
      {R"({"version": "1.4.2", "buildNumber": "37"})", "1.4.2", "37", "1.4.2-37"},
      {R"({"version": " 1.4.2 ", "buildNumber": 37})", "1.4.2", "37", "1.4.2-37"},
      {R"({"version": "1.4.2", "buildNumber": "0"})", "1.4.2", "0", "1.4.2"},
      {R"({"version": "  ", "buildNumber": ""})", "0.0.0", "0", "0.0.0"},
      {R"({"buildNumber": "5"})", "0.0.0", "5", "0.0.0-5"},
      {"not json", "0.0.0", "0", "0.0.0"},
      {deep.c_str(), "0.0.0", "0", "0.0.0"},
      {nullptr, "0.0.0", "0", "0.0.0"},
  };
  for (const Case& c : cases) {
    AppVersionInfo::resetForTests();
    // Without this the row with no file would still find the version.json written by the row
    // before it.
    std::filesystem::remove_all(dir.path() / "data");
    if (c.file) testsupport::writeFile(dir / "data/version.json", c.file);
    AppVersionInfo::initialize(dir / "data");
    EXPECT_EQ(AppVersionInfo::version(), c.version) << (c.file ? c.file : "no file");
    EXPECT_EQ(AppVersionInfo::buildNumber(), c.buildNumber) << (c.file ? c.file : "no file");
    EXPECT_EQ(AppVersionInfo::versionLabel(), c.label) << (c.file ? c.file : "no file");
  }
}

TEST_F(AppVersionInfoTest, OnlyTheFirstCallReads) {
  testsupport::writeFile(dir / "a/version.json", R"({"version": "2.0.0", "buildNumber": "1"})");
  testsupport::writeFile(dir / "b/version.json", R"({"version": "3.0.0", "buildNumber": "2"})");
  AppVersionInfo::initialize(dir / "a");
  // No reset lies between the two calls, so folder b must leave the values from a untouched.
  AppVersionInfo::initialize(dir / "b");
  EXPECT_EQ(AppVersionInfo::versionLabel(), "2.0.0-1");
}

TEST_F(AppVersionInfoTest, TheBundleHoldsTheProjectVersionAndBuildNumber) {
  AppVersionInfo::initialize(testsupport::testPath("ORVANTA_TEST_BUNDLE_DATA"));
  EXPECT_EQ(AppVersionInfo::version(), ORVANTA_TEST_VERSION);
  EXPECT_EQ(AppVersionInfo::buildNumber(), ORVANTA_TEST_BUILD_NUMBER);
}

}  // namespace
}  // namespace orvanta
