// The version checks of the app and of orv against the sandbox's release host: one table of
// manifests (or answers) and what each check makes of them, with the log lines they leave.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/core/logger.h"
#include "app/services/app_version_check_service.h"
#include "app/services/orv_cli_version_check_service.h"
#include "app/services/vscode_plugin_version_check_service.h"
#include "platform/async/run_loop.h"
#include "platform/util/sha256.h"
#include "tests/support/temp_dir.h"
#include "tools/sandbox/sandbox.h"

namespace orvanta {
namespace {

using namespace std::chrono_literals;

constexpr char kAppManifestPath[] = "/homepage/local-client-version.json";
constexpr char kOrvManifestPath[] = "/homepage/orv-cli-version.json";
constexpr char kOrvManifestFile[] = "orv-cli-version.json";

// An asset that is usable as it stands; `extra` replaces or adds keys.
std::string asset(const std::string& extra = "") {
  std::string fields =
      R"("platform":"linux","arch":"x64","installer_type":"deb","file_name":"a.deb",)"
      R"("url":"http://127.0.0.1:1/a.deb","sha256":"ABC","size_bytes":10)";
  // A key given twice: the reader keeps the last, which is `extra`'s.
  if (!extra.empty()) fields += "," + extra;
  return "{" + fields + "}";
}

std::string describe(const std::optional<AppVersionCheckResult>& result) {
  if (!result) return "none";
  std::string text = std::string("update=") + (result->updateAvailable ? "1" : "0") +
                     " current=" + result->currentVersionLabel +
                     " latest=" + result->latestVersionLabel;
  if (result->asset) {
    text += " asset=" + result->asset->fileName + "/" +
            std::string(result->asset->installerType.name()) + "/" + result->asset->arch + "/" +
            std::to_string(result->asset->sizeBytes) + "/" + result->asset->sha256;
  } else {
    text += " asset=none";
  }
  return text;
}

class VersionChecksTest : public ::testing::Test {
 public:
  VersionChecksTest() {
    sandbox.start();
    subscription =
        QnLogger::records().listen([this](const LogRecord& r) { logs.push_back(r.message); });
  }
  ~VersionChecksTest() override { sandbox.stop(); }

  std::optional<AppVersionCheckResult> checkApp(std::string version, std::string build,
                                                std::string arch,
                                                std::chrono::milliseconds timeout = 2s) {
    AppVersionCheckOptions options;
    options.manifestUrl = sandbox.baseUrl() + kAppManifestPath;
    options.timeout = timeout;
    options.currentVersion = std::move(version);
    options.currentBuildNumber = std::move(build);
    options.archKey = std::move(arch);
    AppVersionCheckService service(platform::http::Client(), options);
    return platform::runUntilComplete(service.checkVersionStatus());
  }
  std::optional<OrvCliVersionCheckResult> checkOrv(std::optional<std::string> local) {
    OrvCliVersionCheckService service(platform::http::Client(),
                                      sandbox.baseUrl() + kOrvManifestPath, 2s);
    return platform::runUntilComplete(service.checkForUpdate(std::move(local)));
  }
  std::optional<VscodePluginVersionCheckResult> checkExtension(std::string local) {
    VscodePluginVersionCheckService service(
        platform::http::Client(), sandbox.baseUrl() + "/homepage/vscode-plugin-version.json", 2s);
    return platform::runUntilComplete(service.checkForUpdate(std::move(local)));
  }
  size_t logged(const std::string& line) const {
    return static_cast<size_t>(std::count(logs.begin(), logs.end(), line));
  }

  sandbox::Sandbox sandbox;
  std::vector<std::string> logs;
  platform::Subscription subscription;
};

TEST_F(VersionChecksTest, AppManifests) {
  struct Case {
    const char* name;
    // The manifest's body (none: the release host's own answer) and a fault on its path.
    std::optional<std::string> manifest;
    std::optional<sandbox::Fault> fault;
    const char* version;
    const char* build;
    const char* arch;
    std::string expected;
    size_t failures = 0;
    std::chrono::milliseconds timeout = 2s;
  };
  const std::string published = R"("version":"1.4.0","build":27,"assets":[)" + asset() + "]";
  const Case cases[] = {
      {"NewerBuild", "{" + published + "}", {}, "1.4.0", "26", "x64",
       "update=1 current=1.4.0-26 latest=1.4.0-27 asset=a.deb/deb/x64/10/abc"},
      {"SameBuild", "{" + published + "}", {}, "1.4.0", "27", "x64",
       "update=0 current=1.4.0-27 latest=1.4.0-27 asset=a.deb/deb/x64/10/abc"},
      {"VersionBeforeBuild", "{" + published + "}", {}, "1.5.0", "1", "x64",
       "update=0 current=1.5.0-1 latest=1.4.0-27 asset=a.deb/deb/x64/10/abc"},
      {"RunningBuildZero", "{" + published + "}", {}, "1.4.0", "0", "x64",
       "update=1 current=1.4.0 latest=1.4.0-27 asset=a.deb/deb/x64/10/abc"},
      {"RunningBuildNoNumber", "{" + published + "}", {}, "1.4.0", "x", "x64",
       "update=1 current=1.4.0-x latest=1.4.0-27 asset=a.deb/deb/x64/10/abc"},
      {"BuildNoNumberLabelsZero", R"({"version":"1.4.0","build":"seven"})", {}, "1.0.0", "1",
       "x64", "update=1 current=1.0.0-1 latest=1.4.0-0 asset=none"},
      {"BuildAsTextAndLabel",
       R"({"version":" 1.4.0 ","build":" 27 ","version_label":" 1.4 (27) "})", {}, "1.4.0",
       "26", "x64", "update=1 current=1.4.0-26 latest=1.4 (27) asset=none"},
      {"BuildDecimalIsZero", R"({"version":"1.4.0","build":27.5})", {}, "1.4.0", "1", "x64",
       "update=0 current=1.4.0-1 latest=1.4.0-0 asset=none"},
      {"CapitalTypeAndTextSize",
       R"({"version":"2.0.0","assets":[)" +
           asset(R"("installer_type":"DEB ","size_bytes":"1048576")") + "]}",
       {}, "1.0.0", "1", "x64", "update=1 current=1.0.0-1 latest=2.0.0-0 asset=a.deb/deb/x64/1048576/abc"},
      {"SecondSpellings",
       R"({"version":"2.0.0","assets":[{"platform":"linux","arch":"x64","installer_type":null,)"
       R"("installerType":"deb","fileName":"b.deb","file_name":null,"url":"u","sha256":"d",)"
       R"("sizeBytes":"5"}]})",
       {}, "1.0.0", "1", "x64", "update=1 current=1.0.0-1 latest=2.0.0-0 asset=b.deb/deb/x64/5/d"},
      {"FirstSpellingWins",
       R"({"version":"2.0.0","assets":[)" + asset(R"("fileName":7)") + "]}", {}, "1.0.0", "1",
       "x64", "update=1 current=1.0.0-1 latest=2.0.0-0 asset=a.deb/deb/x64/10/abc"},
      {"MsiAndZeroSizeDropped",
       R"({"version":"2.0.0","assets":[)" + asset(R"("installer_type":"msi")") + "," +
           asset(R"("size_bytes":0)") + "," + asset(R"("sha256":null)") + "]}",
       {}, "1.0.0", "1", "x64", "update=1 current=1.0.0-1 latest=2.0.0-0 asset=none"},
      // Sizes beyond what a package can be (up to the int64 limit, as a number or a text).
      {"LargestSizeDropped",
       R"({"version":"2.0.0","assets":[)" + asset(R"("size_bytes":9223372036854775807)") + "," +
           asset(R"("size_bytes":"9223372036854775807")") + "," +
           asset(R"("size_bytes":18446744073709551615)") + "," +
           asset(R"("size_bytes":4294967297)") + "]}",
       {}, "1.0.0", "1", "x64", "update=1 current=1.0.0-1 latest=2.0.0-0 asset=none"},
      {"SizeAtTheLimitKept",
       R"({"version":"2.0.0","assets":[)" + asset(R"("size_bytes":4294967296)") + "]}", {},
       "1.0.0", "1", "x64",
       "update=1 current=1.0.0-1 latest=2.0.0-0 asset=a.deb/deb/x64/4294967296/abc"},
      {"FirstOfTwoAndCaseOfPlatform",
       R"({"version":"2.0.0","assets":[)" +
           asset(R"("platform":"Linux","arch":"X64","file_name":"first.deb")") + "," + asset() +
           "]}",
       {}, "1.0.0", "1", "x64", "update=1 current=1.0.0-1 latest=2.0.0-0 asset=first.deb/deb/x64/10/abc"},
      {"DebBeforeAnEarlierExe",
       R"({"version":"2.0.0","assets":[)" +
           asset(R"("installer_type":"exe","file_name":"setup.exe")") + "," + asset() + "]}",
       {}, "1.0.0", "1", "x64", "update=1 current=1.0.0-1 latest=2.0.0-0 asset=a.deb/deb/x64/10/abc"},
      {"ExeWhenNoDeb",
       R"({"version":"2.0.0","assets":[)" +
           asset(R"("installer_type":"exe","file_name":"setup.exe")") + "]}",
       {}, "1.0.0", "1", "x64", "update=1 current=1.0.0-1 latest=2.0.0-0 asset=setup.exe/exe/x64/10/abc"},
      {"Arm64",
       R"({"version":"2.0.0","assets":[)" + asset() + "," +
           asset(R"("arch":"arm64","file_name":"arm.deb")") + "," +
           asset(R"("platform":"darwin","arch":"arm64","file_name":"mac.deb")") + "]}",
       {}, "1.0.0", "1", "arm64", "update=1 current=1.0.0-1 latest=2.0.0-0 asset=arm.deb/deb/arm64/10/abc"},
      {"OtherProcessor", "{" + published + "}", {}, "1.0.0", "1", "",
       "update=1 current=1.0.0-1 latest=1.4.0-27 asset=none"},
      {"AssetsAnObject", R"({"version":"2.0.0","assets":{"a":1}})", {}, "1.0.0", "1", "x64",
       "update=1 current=1.0.0-1 latest=2.0.0-0 asset=none"},
      {"NonObjectAssetsSkipped", R"({"version":"2.0.0","assets":[1,"x",null,)" + asset() + "]}",
       {}, "1.0.0", "1", "x64", "update=1 current=1.0.0-1 latest=2.0.0-0 asset=a.deb/deb/x64/10/abc"},
      {"LabelNullIsAbsent", R"({"version":"2.0.0","assets":[)" + asset(R"("label":null)") + "]}",
       {}, "1.0.0", "1", "x64", "update=1 current=1.0.0-1 latest=2.0.0-0 asset=a.deb/deb/x64/10/abc"},
      {"EmptyVersion", R"({"version":"","build":3})", {}, "1.0.0", "1", "x64", "none"},
      {"VersionNull", R"({"version":null})", {}, "1.0.0", "1", "x64", "none"},
      {"UrlANumber", R"({"version":"2.0.0","assets":[)" + asset(R"("url":5)") + "]}", {},
       "1.0.0", "1", "x64", "none", 1},
      {"LabelABoolean", R"({"version":"2.0.0","assets":[)" + asset(R"("label":true)") + "]}",
       {}, "1.0.0", "1", "x64", "none", 1},
      {"VersionANumber", R"({"version":2})", {}, "1.0.0", "1", "x64", "none", 1},
      {"VersionLabelAnObject", R"({"version":"2.0.0","version_label":{}})", {}, "1.0.0", "1",
       "x64", "none", 1},
      {"NoJson", "<html>", {}, "1.0.0", "1", "x64", "none", 1},
      {"AnArray", R"([{"version":"9.0.0"}])", {}, "1.0.0", "1", "x64", "none"},
      {"NotPublished", std::nullopt, {}, "1.0.0", "1", "x64", "none"},
      {"ServerError", "{" + published + "}", sandbox::Fault::fail(503), "1.0.0", "1", "x64",
       "none"},
      {"SlowerThanTheDeadline", "{" + published + "}", sandbox::Fault::delayed(1500ms), "1.0.0",
       "1", "x64", "none", 1, 300ms},
      {"SlowBodyWithinTheDeadline", "{" + published + "}", sandbox::Fault::slowBody(8, 5ms),
       "1.4.0", "26", "x64", "update=1 current=1.4.0-26 latest=1.4.0-27 asset=a.deb/deb/x64/10/abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    sandbox.clearFaults();
    sandbox.releaseHost().setRawManifest(sandbox::kAppManifestFile, c.manifest);
    if (c.fault) sandbox.setFault(kAppManifestPath, *c.fault);
    EXPECT_EQ(describe(checkApp(c.version, c.build, c.arch, c.timeout)), c.expected);
    EXPECT_EQ(logged("[AppVersionCheck] Version check failed"), c.failures);
    EXPECT_EQ(logs.size(), c.failures);
  }
}

TEST_F(VersionChecksTest, AppCheckForUpdateOnlyWithAnUpdate) {
  sandbox.releaseHost().setRawManifest(sandbox::kAppManifestFile,
                                       R"({"version":"1.4.0","build":27})");
  AppVersionCheckOptions options;
  options.manifestUrl = sandbox.baseUrl() + kAppManifestPath;
  options.currentVersion = "1.4.0";
  options.currentBuildNumber = "27";
  AppVersionCheckService upToDate(platform::http::Client(), options);
  EXPECT_FALSE(platform::runUntilComplete(upToDate.checkForUpdate()).has_value());
  options.currentBuildNumber = "26";
  AppVersionCheckService behind(platform::http::Client(), options);
  std::optional<AppVersionCheckResult> update = platform::runUntilComplete(behind.checkForUpdate());
  ASSERT_TRUE(update.has_value());
  EXPECT_TRUE(update->updateAvailable);
}

TEST_F(VersionChecksTest, TheReleaseHostPublishesTheNewestPackageOfItsFolder) {
  testsupport::TempDir releases;
  testsupport::writeFile(releases / "orvanta-app_1.2.0-9_amd64.deb", "older");
  testsupport::writeFile(releases / "orvanta-app_1.10.0-2_amd64.deb", "newest package");
  testsupport::writeFile(releases / "orvanta-app_1.10.0-1_amd64.deb", "older build");
  testsupport::writeFile(releases / "notes.txt", "not a package");
  sandbox.releaseHost().setReleasesDirectory(releases.path().string());
  std::optional<AppVersionCheckResult> result = checkApp("1.10.0", "1", "x64");
  EXPECT_EQ(describe(result), "update=1 current=1.10.0-1 latest=1.10.0-2 asset=orvanta-app_1.10.0-2_amd64.deb/deb/x64/14/" +
                                  platform::sha256Hex("newest package"));
  ASSERT_TRUE(result && result->asset);
  EXPECT_EQ(result->asset->url,
            sandbox.baseUrl() + "/homepage/downloads/orvanta-app_1.10.0-2_amd64.deb");
  EXPECT_EQ(describe(checkApp("1.10.0", "2", "x64")).substr(0, 8), "update=0");
  sandbox.releaseHost().setReleasesDirectory("");
  EXPECT_EQ(describe(checkApp("1.0.0", "1", "x64")), "none");
  EXPECT_TRUE(logs.empty());
}

TEST_F(VersionChecksTest, OrvManifests) {
  struct Case {
    const char* name;
    std::optional<std::string> manifest;
    std::optional<std::string> local;
    std::string expected;  // the published label when it is an update, else "none"
    size_t failures = 0;
  };
  const Case cases[] = {
      {"BuildZeroDropped", R"({"version":"1.2.3","build":0})", "1.0.0", "1.2.3"},
      {"BuildTextZeroDropped", R"({"version":"1.2.3","build":" 0 "})", "1.0.0", "1.2.3"},
      {"BuildNumber", R"({"version":"1.2.3","build":7})", "1.0.0", "1.2.3-7"},
      {"BuildText", R"({"version":"1.2.3","build":" 7 "})", "1.0.0", "1.2.3-7"},
      {"BuildAbsent", R"({"version":"1.2.3"})", "1.0.0", "1.2.3"},
      {"BuildNull", R"({"version":"1.2.3","build":null})", "1.0.0", "1.2.3"},
      {"LabelTrimmed", R"({"version":"1.2.3","build":7,"version_label":" 2.0.0-1 "})", "1.0.0",
       "2.0.0-1"},
      {"EmptyLabelFallsBack", R"({"version":"1.2.3","build":7,"version_label":""})", "1.0.0",
       "1.2.3-7"},
      {"HigherBuild", R"({"version":"1.2.3","build":10})", "1.2.3-4", "1.2.3-10"},
      {"SameBuild", R"({"version":"1.2.3","build":4})", "1.2.3-4", "none"},
      {"HigherVersionLowerBuild", R"({"version":"1.3.0","build":1})", "1.2.3-4", "1.3.0-1"},
      {"MixedRemoteWithBuild", R"({"version":"1.2.4","build":1})", "1.2.3", "1.2.4-1"},
      {"MixedLocalWithBuild", R"({"version":"1.2.4"})", "1.2.5-3", "none"},
      {"MixedSameVersionBuildAbove", R"({"version":"1.2.3","build":1})", "1.2.3", "1.2.3-1"},
      {"LowerVersion", R"({"version":"1.2.2","build":99})", "1.2.3", "none"},
      {"NoLabel", R"({"build":5})", "1.0.0", "none"},
      {"NoLocal", R"({"version":"9.0.0"})", std::nullopt, "none"},
      {"EmptyLocal", R"({"version":"9.0.0"})", "", "none"},
      {"UpdatedAtANumber", R"({"version":"9.0.0","updated_at":5})", "1.0.0", "none", 1},
      {"VersionAnObject", R"({"version":{}})", "1.0.0", "none", 1},
      {"LabelABoolean", R"({"version":"9.0.0","version_label":false})", "1.0.0", "none", 1},
      {"AnArray", R"(["9.0.0"])", "1.0.0", "none"},
      {"NotPublished", std::nullopt, "1.0.0", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    sandbox.releaseHost().setRawManifest(kOrvManifestFile, c.manifest);
    // The release host publishes a default orv manifest: "not published" is its 404.
    sandbox.clearFaults();
    if (!c.manifest) {
      sandbox.setFault(std::string("/homepage/") + kOrvManifestFile, sandbox::Fault::fail(404));
    }
    std::optional<OrvCliVersionCheckResult> result = checkOrv(c.local);
    EXPECT_EQ(result ? result->remoteVersion : "none", c.expected);
    if (result) {
      EXPECT_EQ(result->localVersion, *c.local);
    }
    EXPECT_EQ(logged("[OrvCliVersionCheck] Version check failed"), c.failures);
    EXPECT_EQ(logs.size(), c.failures);
  }
  // No local version: no request at all.
  EXPECT_EQ(sandbox.requestCount(kOrvManifestPath),
            static_cast<int>(std::size(cases)) - 2);
}

TEST_F(VersionChecksTest, ExtensionVersions) {
  struct Case {
    const char* remote;
    const char* local;
    bool update;
  };
  const Case cases[] = {
      {"0.9.10", "0.9.9", true},
      {"0.9.9", "0.9.10", false},
      {"0.10.0", "0.9.10", true},
      {"0.9.10", "0.9.10", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.remote) + " against " + c.local);
    sandbox.releaseHost().setVscodeExtensionVersion(c.remote);
    EXPECT_EQ(checkExtension(c.local).has_value(), c.update);
  }
  EXPECT_TRUE(logs.empty());
}

}  // namespace
}  // namespace orvanta
