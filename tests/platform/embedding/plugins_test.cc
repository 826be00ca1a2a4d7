#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/embedding/plugins/gtk_application_plugin.h"
#include "platform/embedding/plugins/url_opener_plugin.h"
#include "tests/platform/embedding/main_loop.h"
#include "tests/support/child_process.h"
#include "tests/support/default_handler.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

using nlohmann::json;

struct LaunchCase {
  const char* name;
  std::vector<std::string> arguments;
  json files;  // "<cwd>" stands for the current directory's file URI
};

void PrintTo(const LaunchCase& c, std::ostream* os) { *os << c.name; }

class EmbedLaunchMessageTest : public testing::TestWithParam<LaunchCase> {};

TEST_P(EmbedLaunchMessageTest, CarriesTheArgumentsAndTheFilesAsUris) {
  std::vector<gchar*> argv;
  for (const auto& argument : GetParam().arguments)
    argv.push_back(const_cast<gchar*>(argument.c_str()));
  argv.push_back(nullptr);
  g_autofree gchar* text = gtk_application_plugin_launch_message(argv.data());

  g_autofree gchar* cwd = g_get_current_dir();
  g_autofree gchar* cwdUri = g_filename_to_uri(cwd, nullptr, nullptr);
  std::string expectedFiles = GetParam().files.dump();
  for (std::string::size_type at; (at = expectedFiles.find("<cwd>")) != std::string::npos;) {
    expectedFiles.replace(at, 5, cwdUri);
  }
  EXPECT_EQ(json::parse(text), json({{"event", "launch"},
                                     {"arguments", GetParam().arguments},
                                     {"files", json::parse(expectedFiles)}}));
  // The keys come in this order.
  EXPECT_EQ(std::string(text).rfind("{\"event\":\"launch\",\"arguments\":", 0), 0u) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EmbedLaunchMessageTest,
    testing::Values(LaunchCase{"None", {}, json::array()},
                    LaunchCase{"FlagAndDeepLink",
                               {"--workspace-mode", "orvanta://open-project?projectId=p%201"},
                               {"orvanta://open-project?projectId=p%201"}},
                    LaunchCase{"PathsBecomeFileUris",
                               {"/tmp/a b.txt", "notes.txt"},
                               {"file:///tmp/a%20b.txt", "<cwd>/notes.txt"}},
                    LaunchCase{
                        "AfterDoubleDashEverythingIsAFile", {"-v", "--", "-x"}, {"<cwd>/-x"}},
                    LaunchCase{"LoneDashIsAFile", {"-"}, {"<cwd>/-"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EmbedLaunchMessageNullTest, NoArgumentVectorGivesEmptyLists) {
  g_autofree gchar* text = gtk_application_plugin_launch_message(nullptr);
  EXPECT_EQ(std::string(text), R"({"event":"launch","arguments":[],"files":[]})");
}

struct Reply {
  std::optional<json> value;
};

void keepReply(const char* reply, gpointer data) {
  static_cast<Reply*>(data)->value = reply != nullptr ? json::parse(reply) : json();
}

class EmbedUrlOpenerTest : public testing::Test {
 protected:
  void SetUp() override {
    // No desktop defaults: only what a test lays out in its own directories counts.
    data_.emplace("XDG_DATA_HOME", (tmp_ / "data").string());
    config_.emplace("XDG_CONFIG_HOME", (tmp_ / "config").string());
    dataDirs_.emplace("XDG_DATA_DIRS", (tmp_ / "system").string());
    configDirs_.emplace("XDG_CONFIG_DIRS", (tmp_ / "system-config").string());
    messenger_ = embedder_messenger_new();
    registry_ = embedder_plugin_registry_new(nullptr, messenger_);
    g_autoptr(EmbedderPluginRegistrar) registrar =
        embedder_plugin_registry_get_registrar_for_plugin(registry_, "UrlOpenerPlugin");
    url_opener_plugin_register_with_registrar(registrar);
  }
  void TearDown() override {
    embedder_messenger_shutdown(messenger_);
    g_object_unref(registry_);
    g_object_unref(messenger_);
  }

  json request(const std::string& message) {
    Reply reply;
    embedder_messenger_send_to_plugin(messenger_, URL_OPENER_PLUGIN_CHANNEL, message.c_str(),
                                      keepReply, &reply);
    EXPECT_TRUE(testsupport::pumpUntil([&] { return reply.value.has_value(); }));
    return reply.value.value_or(json());
  }

  testsupport::TempDir tmp_;
  std::optional<testsupport::ScopedEnv> data_, config_, dataDirs_, configDirs_;
  EmbedderMessenger* messenger_ = nullptr;
  EmbedderPluginRegistry* registry_ = nullptr;
};

TEST_F(EmbedUrlOpenerTest, RejectsWhatIsNoOpenRequestForAValidUrl) {
  EXPECT_EQ(request("not json"), json({{"ok", false}, {"error", "unknown method"}}));
  EXPECT_EQ(request(R"({"method":"close","url":"https://example.org/"})"),
            json({{"ok", false}, {"error", "unknown method"}}));
  EXPECT_EQ(request(R"({"method":"open"})"), json({{"ok", false}, {"error", "invalid URL"}}));
  EXPECT_EQ(request(R"({"method":"open","url":"no scheme here"})"),
            json({{"ok", false}, {"error", "invalid URL"}}));
  EXPECT_EQ(request(R"({"method":"open","url":42})"),
            json({{"ok", false}, {"error", "invalid URL"}}));
  // Nested beyond the JSON reader's limit: read as no JSON.
  EXPECT_EQ(request(R"({"method":"open","url":"https://example.org/","x":)" +
                    std::string(600, '[') + std::string(600, ']') + "}"),
            json({{"ok", false}, {"error", "unknown method"}}));
}

TEST_F(EmbedUrlOpenerTest, UrlWithoutAHandlerFails) {
  json reply = request(R"({"method":"open","url":"mailto:support@example.org?subject=Hi"})");
  EXPECT_EQ(reply["ok"], false);
  EXPECT_TRUE(reply["error"].is_string() && !reply["error"].get<std::string>().empty()) << reply;
}

TEST_F(EmbedUrlOpenerTest, MailDraftGoesToTheDefaultMailHandler) {
  testsupport::installDefaultHandler(tmp_.path(), "mailto", tmp_ / "mail");
  const std::string draft = "mailto:support@example.org?subject=Hilfe%20bitte&body=Log";
  EXPECT_EQ(request(json({{"method", "open"}, {"url", draft}}).dump()), json({{"ok", true}}));
  ASSERT_TRUE(testsupport::waitForFile(tmp_ / "mail", std::chrono::seconds(10)));
  EXPECT_EQ(testsupport::readFile(tmp_ / "mail"), draft);
}

}  // namespace
