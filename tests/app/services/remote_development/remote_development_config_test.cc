// The network-access settings: what initialize reads, what the setters notify and write, and
// every address derived from the mode and the stored values; the overview languages.
#include <glib.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/services/remote_development/remote_development_config_service.h"
#include "app/utils/overview_language.h"
#include "app/utils/require_env.h"
#include "platform/async/run_loop.h"
#include "platform/store/settings_store.h"
#include "tests/support/temp_dir.h"

namespace orvanta {
namespace {

using Access = RemoteDevelopmentNetworkAccess;
using Config = RemoteDevelopmentConfigService;

// Each test gets a fresh fixture from gtest, so a folder and store of its own. A test fills the
// store with store(), builds a service over it with loaded(), and checks the effect of a setter
// with written().
class RemoteDevelopmentConfigTest : public ::testing::Test {
 protected:
  // Declared before settings, whose initializer needs the folder's path. Members are destroyed in
  // reverse order, so the store also goes before its folder.
  testsupport::TempDir dir;
  platform::store::SettingsStore settings{dir / "settings.json"};

  // A service initialised from what the store holds now.
  std::unique_ptr<Config> loaded() {
    // The mode given here holds only until initialize finds a stored name it knows: a stored
    // "localhost" replaces it, while a missing or unknown name leaves cloud.
    auto config = std::make_unique<Config>(Access::cloud, &settings);
    platform::runUntilComplete(config->initialize());
    return config;
  }
  void store(const char* key, const std::optional<std::string>& value) {
    if (value) {
      settings.setString(key, *value);
    } else {
      // An absent value must delete the key, because the cases of one test share this store and
      // would otherwise inherit the value of the case before.
      settings.remove(key);
    }
  }
  // What another process would read from the file.
  std::optional<std::string> written(const char* key) const {
    // A second store opened on the same path reads the file itself, so a value that the service's
    // own store held only in memory would not pass for a written one.
    return platform::store::SettingsStore(dir / "settings.json").getString(key);
  }
};

TEST(OverviewLanguageTest, CodesFromTagsAndHeaders) {
  struct Case {
    std::optional<std::string> tag;
    std::optional<std::string> code;
  };
  // The tag is trimmed, cut at the first '-' or '_' and lowercased: " PL_pl " gives "pl". "-de"
  // has nothing before its dash and so gives no code, and "pt" is well formed but not among the
  // overview's languages.
  for (const Case& c : {Case{"de-CH", "de"}, Case{" PL_pl ", "pl"}, Case{"en", "en"},
                        Case{"pt", std::nullopt}, Case{"", std::nullopt},
                        Case{std::nullopt, std::nullopt}, Case{"-de", std::nullopt},
                        Case{"nl-BE-x", "nl"}}) {
    SCOPED_TRACE(c.tag.value_or("(none)"));
    EXPECT_EQ(overviewLanguageCode(c.tag), c.code);
    EXPECT_EQ(resolveOverviewLanguage(c.tag), c.code.value_or("de"));
  }
  struct Header {
    std::optional<std::string> header;
    std::string code;
  };
  // The first entry with a known language wins and the q weights are not compared: in
  // "pt-BR,fr;q=0.1,en;q=0.9" pt is passed over and fr is taken, although en weighs more. Empty
  // entries are skipped, and a header with no known language gives "de".
  for (const Header& h : {Header{std::nullopt, "de"}, Header{"  ", "de"},
                          Header{"pt-BR,fr;q=0.1,en;q=0.9", "fr"}, Header{"en-US;q=0.5", "en"},
                          Header{"pt, ru", "de"}, Header{" , it-IT", "it"}}) {
    SCOPED_TRACE(h.header.value_or("(none)"));
    EXPECT_EQ(resolveOverviewLanguageFromAcceptLanguage(h.header), h.code);
  }
}

// Mode, stored values and language to every derived value.
TEST_F(RemoteDevelopmentConfigTest, EveryAddressFollowsTheModeAndTheStoredValues) {
  // The gateway's host and port must be set while the services are asked: the case
  // pc7.local.gw.test gets its :3005 from them.
  ScopedBuildValuesForTesting values({{"REMOTE_DEVELOPMENT_GATEWAY_LOCAL_HOST", "local.gw.test"},
                                      {"REMOTE_DEVELOPMENT_GATEWAY_LOCAL_PORT", "3005"}});
  // In the allInterfaces mode clients are sent to this machine's own name, so the expected
  // addresses are built from it and hold on any machine.
  const std::string host = g_get_host_name();
  // The access, hostname and overview fields go into the store and language is passed to
  // overviewUrl; the fields from mode on are what the service must answer.
  struct Case {
    const char* name;
    std::optional<std::string> access;
    std::optional<std::string> hostname;
    std::optional<std::string> overview;
    std::optional<std::string> language;
    Access mode;
    std::string bind;
    platform::http::BindAddress server;
    std::string client;
    std::string url;
    std::string label;
    std::string codeServer;  // port 9001, slug "web app"
  };
  using B = platform::http::BindAddress;
  const Case cases[] = {
      {"nothing stored", std::nullopt, std::nullopt, std::nullopt, std::nullopt, Access::cloud,
       "127.0.0.1", B::loopback, "127.0.0.1", "http://127.0.0.1:9400/", "http://127.0.0.1:9400",
       "http://127.0.0.1:9400/project/web%20app/"},
      {"localhost ignores the cloud URL", "localhost", "dev.example", "https://dev.example/o/",
       "de-CH", Access::localhost, "127.0.0.1", B::loopback, "127.0.0.1",
       "http://127.0.0.1:9400/?lang=de", "http://127.0.0.1:9400",
       "http://127.0.0.1:9400/project/web%20app/"},
      {"all interfaces", "allInterfaces", std::nullopt, std::nullopt, "pt", Access::allInterfaces,
       "0.0.0.0", B::allInterfaces, host, "http://" + host + ":9400/", "http://" + host + ":9400",
       "http://" + host + ":9400/project/web%20app/"},
      {"a name in another case", "AllInterfaces", std::nullopt, std::nullopt, std::nullopt,
       Access::cloud, "127.0.0.1", B::loopback, "127.0.0.1", "http://127.0.0.1:9400/",
       "http://127.0.0.1:9400", "http://127.0.0.1:9400/project/web%20app/"},
      {"a name with a blank", "cloud ", std::nullopt, std::nullopt, std::nullopt, Access::cloud,
       "127.0.0.1", B::loopback, "127.0.0.1", "http://127.0.0.1:9400/", "http://127.0.0.1:9400",
       "http://127.0.0.1:9400/project/web%20app/"},
      {"cloud URL trimmed, whatever the host", "cloud", "other.example",
       "  https://dev.example:443/x  ", "en", Access::cloud, "127.0.0.1", B::loopback,
       "other.example", "https://dev.example:443/x?lang=en", "https://dev.example",
       "https://dev.example:443/x/project/web%20app/"},
      {"a query takes &lang", "cloud", std::nullopt, "https://dev.example/?a=1", "fr",
       Access::cloud, "127.0.0.1", B::loopback, "127.0.0.1", "https://dev.example/?a=1&lang=fr",
       "https://dev.example", "https://dev.example/?a=1/project/web%20app/"},
      {"a URL ending in ? takes lang directly", "cloud", std::nullopt, "https://dev.example/?",
       "it", Access::cloud, "127.0.0.1", B::loopback, "127.0.0.1", "https://dev.example/?lang=it",
       "https://dev.example", "https://dev.example/?/project/web%20app/"},
      {"host name only", "cloud", " dev.example ", std::nullopt, std::nullopt, Access::cloud,
       "127.0.0.1", B::loopback, "dev.example", "https://dev.example/", "https://dev.example",
       "https://dev.example/project/web%20app/"},
      {"a local-gateway host takes the gateway port", "cloud", "pc7.local.gw.test", std::nullopt,
       std::nullopt, Access::cloud, "127.0.0.1", B::loopback, "pc7.local.gw.test",
       "https://pc7.local.gw.test:3005/", "https://pc7.local.gw.test:3005",
       "https://pc7.local.gw.test:3005/project/web%20app/"},
      {"a port other than the default", "cloud", std::nullopt, "http://dev.example:8080/a", "pl",
       Access::cloud, "127.0.0.1", B::loopback, "127.0.0.1", "http://dev.example:8080/a?lang=pl",
       "http://dev.example:8080", "http://dev.example:8080/a/project/web%20app/"},
      {"a URL that does not parse", "cloud", std::nullopt, " not a url ", std::nullopt,
       Access::cloud, "127.0.0.1", B::loopback, "127.0.0.1", "not a url", "not a url",
       "not a url/project/web%20app/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store(Config::kNetworkAccessKey, c.access);
    store(Config::kPublicHostnameKey, c.hostname);
    store(Config::kOverviewUrlKey, c.overview);
    // Built after the three keys are set, since initialize is what reads them.
    std::unique_ptr<Config> config = loaded();
    EXPECT_EQ(config->networkAccess(), c.mode);
    // Only the derived addresses trim the name: " dev.example " comes back here with its blanks,
    // while clientHost gives "dev.example".
    EXPECT_EQ(config->cloudPublicHostname(), c.hostname) << "taken as stored";
    EXPECT_EQ(config->bindAddress(), c.bind);
    EXPECT_EQ(config->serverBindAddress(), c.server);
    EXPECT_EQ(config->clientHost(), c.client);
    EXPECT_EQ(config->overviewUrl(c.language), c.url);
    EXPECT_EQ(config->serverDomainLabel(), c.label);
    EXPECT_EQ(config->serverDomainLabel(), c.label) << "asked again";
    // The slug is trimmed before it is encoded, and with a slug the port does not appear in the
    // address.
    EXPECT_EQ(config->codeServerUrl(9001, " web app "), c.codeServer);
    EXPECT_EQ(config->codeServerUrl(9001, " "), "http://" + c.client + ":9001/");
  }
}

TEST_F(RemoteDevelopmentConfigTest, SlugsAreOneComponentOfThePath) {
  // No initialize here: the mode comes from the constructor alone.
  Config config(Access::localhost, &settings);
  // Left as they are, '/' would split the slug into two components, '?' would begin a query and
  // '#' a fragment.
  EXPECT_EQ(config.codeServerUrl(9001, "a/b?c#d"), "http://127.0.0.1:9400/project/a%2Fb%3Fc%23d/");
}

TEST_F(RemoteDevelopmentConfigTest, TheGatewayPortMustBeAnInteger) {
  ScopedBuildValuesForTesting values({{"REMOTE_DEVELOPMENT_GATEWAY_LOCAL_HOST", "local.gw.test"},
                                      {"REMOTE_DEVELOPMENT_GATEWAY_LOCAL_PORT", "x"}});
  store(Config::kPublicHostnameKey, "pc.local.gw.test");
  std::unique_ptr<Config> config = loaded();
  // Loading succeeds with the bad port; it is parsed only when an address under the gateway's host
  // is asked for.
  EXPECT_THROW(config->overviewUrl(), std::exception);
  store(Config::kPublicHostnameKey, "pc.elsewhere.test");
  // A host outside the gateway's domain takes no port, so the same bad value does no harm.
  EXPECT_EQ(loaded()->overviewUrl(), "https://pc.elsewhere.test/");
}

TEST_F(RemoteDevelopmentConfigTest, SettersNotifyFirstAndThenWrite) {
  std::unique_ptr<Config> config = loaded();
  std::vector<std::optional<std::string>> seenAtNotification;
  // The listener reads the file at the moment it is called, which makes the order of notification
  // and write visible.
  platform::Subscription subscription = config->addListener(
      [&] { seenAtNotification.push_back(written(Config::kNetworkAccessKey)); });

  // With nothing stored the mode is already cloud, so this call neither notifies nor creates the
  // key.
  platform::runUntilComplete(config->setNetworkAccess(Access::cloud));
  EXPECT_TRUE(seenAtNotification.empty()) << "an equal value changes nothing";
  EXPECT_EQ(written(Config::kNetworkAccessKey), std::nullopt);

  platform::runUntilComplete(config->setNetworkAccess(Access::allInterfaces));
  // An ASSERT, because the next line indexes the vector.
  ASSERT_EQ(seenAtNotification.size(), 1u);
  EXPECT_EQ(seenAtNotification[0], std::nullopt) << "notified before the write";
  EXPECT_EQ(written(Config::kNetworkAccessKey), "allInterfaces");
  EXPECT_EQ(loaded()->networkAccess(), Access::allInterfaces);
}

TEST_F(RemoteDevelopmentConfigTest, CloudValuesAreTrimmedAndABlankOneRemovesTheKey) {
  std::unique_ptr<Config> config = loaded();
  int notified = 0;
  platform::Subscription subscription = config->addListener([&] { ++notified; });

  platform::runUntilComplete(config->setCloudOverviewUrl("  https://dev.example/  "));
  platform::runUntilComplete(config->setCloudPublicHostname(" host.example "));
  EXPECT_EQ(notified, 2);
  EXPECT_EQ(written(Config::kOverviewUrlKey), "https://dev.example/");
  EXPECT_EQ(written(Config::kPublicHostnameKey), "host.example");
  EXPECT_EQ(config->overviewUrl(), "https://dev.example/");

  // The comparison is made with the trimmed text, so the trailing blank is no change.
  platform::runUntilComplete(config->setCloudOverviewUrl("https://dev.example/ "));
  EXPECT_EQ(notified, 2) << "the same value after trimming";

  platform::runUntilComplete(config->setCloudOverviewUrl("   "));
  EXPECT_EQ(notified, 3);
  EXPECT_FALSE(settings.containsKey(Config::kOverviewUrlKey));
  EXPECT_EQ(config->cloudOverviewUrl(), std::nullopt);
  EXPECT_EQ(config->overviewUrl(), "https://host.example/") << "falls back to the host name";
  platform::runUntilComplete(config->setCloudPublicHostname(""));
  EXPECT_EQ(config->overviewUrl(), "http://127.0.0.1:9400/");

  // An absent field differs from every text, the empty one included.
  Config fresh(Access::cloud, &settings);
  int freshNotified = 0;
  platform::Subscription freshSubscription = fresh.addListener([&] { ++freshNotified; });
  // The key was removed above and this service was never initialised, so its field is empty when
  // "" arrives.
  platform::runUntilComplete(fresh.setCloudPublicHostname(""));
  EXPECT_EQ(freshNotified, 1);
}

TEST_F(RemoteDevelopmentConfigTest, AFailedWriteReachesTheCallerAfterTheNewValue) {
  // Loaded while the folder still exists, so that only the later write can fail.
  std::unique_ptr<Config> config = loaded();
  // The store's folder becomes a file: its next write fails.
  std::filesystem::remove(dir / "settings.json");
  std::filesystem::remove(dir / "settings.json.lock");
  std::filesystem::remove_all(dir.path());
  // With a regular file at the folder's path, settings.json can no longer be created beneath it.
  testsupport::writeFile(dir.path(), "");
  int notified = 0;
  platform::Subscription subscription = config->addListener([&] { ++notified; });
  EXPECT_THROW(platform::runUntilComplete(config->setNetworkAccess(Access::localhost)),
               std::exception);
  EXPECT_EQ(notified, 1);
  // The new mode is not rolled back: after a failed write the service and its listeners have
  // localhost, though the file never received it.
  EXPECT_EQ(config->networkAccess(), Access::localhost);
  // The file has to go first, since a directory cannot be created at a path it occupies; the
  // fixture then ends with a folder in place again.
  std::filesystem::remove(dir.path());
  std::filesystem::create_directories(dir.path());
}

}  // namespace
}  // namespace orvanta
