// The dotted version comparison that the version checks share, and the editor extension's version
// check against the sandbox's release host.

#include <gtest/gtest.h>

#include "app/core/logger.h"
#include "app/services/release_manifest.h"
#include "app/services/vscode_plugin_version_check_service.h"
#include "platform/async/run_loop.h"
#include "tools/sandbox/sandbox.h"

namespace orvanta {
namespace {

using namespace std::chrono_literals;

TEST(CompareSemver, Table) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  const Case cases[] = {
      {"1.10.0", "1.9.9", 1},   {"1.9.9", "1.10.0", -1}, {"1.2", "1.2.0", 0},
      {"1.2.3-beta", "1.2.0", 0}, {"1.2.3-beta", "1.2.1", -1}, {"0.9.10", "0.9.9", 1},
      {"0.10.0", "0.9.10", 1},  {" 1 . 2 ", "1.2", 0},     {"v1.2", "0.2", 0},
      {"", "0", 0},             {"1.0.0.1", "1", 1},       {"99999999999999999999999", "1", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    int result = release_manifest::compareSemver(c.a, c.b);
    EXPECT_EQ((result > 0) - (result < 0), c.sign);
  }
  EXPECT_EQ(release_manifest::parseSemverParts("1.2.3-beta"), (std::vector<std::uint64_t>{1, 2, 0}));
}

class VscodePluginVersionCheckTest : public ::testing::Test {
 public:
  VscodePluginVersionCheckTest() {
    sandbox.start();
    subscription = QnLogger::records().listen([this](const LogRecord& r) { logs.push_back(r.message); });
  }
  ~VscodePluginVersionCheckTest() override { sandbox.stop(); }

  std::optional<VscodePluginVersionCheckResult> check(std::optional<std::string> local) {
    VscodePluginVersionCheckService service(platform::http::Client(),
                                            sandbox.baseUrl() + "/homepage/vscode-plugin-version.json",
                                            2s);
    return platform::runUntilComplete(service.checkForUpdate(std::move(local)));
  }
  void setManifest(std::optional<std::string> body) {
    sandbox.releaseHost().setRawManifest(sandbox::kVscodePluginManifestFile, std::move(body));
  }
  size_t failuresLogged() const {
    return static_cast<size_t>(
        std::count(logs.begin(), logs.end(), "[VscodePluginVersionCheck] Version check failed"));
  }

  sandbox::Sandbox sandbox;
  std::vector<std::string> logs;
  platform::Subscription subscription;
};

TEST_F(VscodePluginVersionCheckTest, APublishedHigherVersionIsAnUpdate) {
  sandbox.releaseHost().setVscodeExtensionVersion("0.9.10");
  std::optional<VscodePluginVersionCheckResult> update = check("0.9.9");
  ASSERT_TRUE(update.has_value());
  EXPECT_EQ(update->localVersion, "0.9.9");
  EXPECT_EQ(update->remoteVersion, "0.9.10");
  EXPECT_EQ(check("0.10.0"), std::nullopt);
  EXPECT_EQ(check("0.9.10"), std::nullopt);
  EXPECT_EQ(failuresLogged(), 0u);
}

TEST_F(VscodePluginVersionCheckTest, NoLocalVersionNoRequest) {
  EXPECT_EQ(check(std::nullopt), std::nullopt);
  EXPECT_EQ(check(""), std::nullopt);
  EXPECT_EQ(sandbox.requestCount("/homepage/vscode-plugin-version.json"), 0);
}

TEST_F(VscodePluginVersionCheckTest, FailuresGiveNoResult) {
  struct Case {
    const char* name;
    std::function<void(VscodePluginVersionCheckTest&)> setUp;
    size_t logged;
  };
  const Case cases[] = {
      {"NotPublished", [](auto& t) { t.sandbox.releaseHost().setVscodeExtensionVersion(""); }, 0},
      {"AnArray", [](auto& t) { t.setManifest(R"(["9.9.9"])"); }, 0},
      {"ServerError",
       [](auto& t) { t.sandbox.setFault("/homepage/vscode-plugin-version.json", sandbox::Fault::fail(503)); },
       0},
      {"ANumberAsVersion", [](auto& t) { t.setManifest(R"({"version": 9})"); }, 1},
      {"AnObjectAsDownloadUrl", [](auto& t) { t.setManifest(R"({"version": "9.9.9", "download_url": {}})"); }, 1},
      {"NoJson", [](auto& t) { t.setManifest("<html>"); }, 1},
      {"TooSlow",
       [](auto& t) { t.sandbox.setFault("/homepage/vscode-plugin-version.json", sandbox::Fault::hang()); },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    sandbox.clearFaults();
    setManifest(std::nullopt);
    sandbox.releaseHost().setVscodeExtensionVersion("9.9.9");
    c.setUp(*this);
    EXPECT_EQ(check("1.0.0"), std::nullopt);
    EXPECT_EQ(failuresLogged(), c.logged);
  }
  // Null counts as absent: no version, nothing higher.
  logs.clear();
  sandbox.clearFaults();
  setManifest(R"({"version": null, "updated_at": null, "download_url": null})");
  EXPECT_EQ(check("1.0.0"), std::nullopt);
  EXPECT_EQ(failuresLogged(), 0u);
  setManifest(R"({"version": " 1.0.1 ", "updated_at": "2026-01-01", "sha256": 5})");
  std::optional<VscodePluginVersionCheckResult> update = check("1.0.0");
  ASSERT_TRUE(update.has_value());
  EXPECT_EQ(update->remoteVersion, "1.0.1");
}

}  // namespace
}  // namespace orvanta
