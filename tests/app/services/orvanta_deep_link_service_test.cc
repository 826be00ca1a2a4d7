// Open-project links: the parser's rules, the service's pending link and handler, the bounded wait
// for the launch link, and the links that reach the app over the launcher's "gtk/application"
// channel.
#include "app/services/orvanta_deep_link_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/core/logger.h"
#include "platform/async/run_loop.h"
#include "platform/async/test_clock.h"
#include "platform/embedding/plugins/gtk_application_plugin.h"
#include "platform/embedding_client/host_channels.h"
#include "tests/support/fake_embedder_host.h"

namespace {

using orvanta::OrvantaDeepLinkService;
using orvanta::OrvantaOpenProjectDeepLink;
using orvanta::parseOrvantaOpenProjectDeepLink;
using testing::ElementsAre;
using namespace std::chrono_literals;

constexpr auto kWait = std::chrono::seconds(5);
constexpr char kNoLaunchMessage[] =
    "[DeepLink] No launch message within 2000 ms; starting without a launch link";

// The messages of the log records while it lives.
class LogMessages {
 public:
  LogMessages() {
    subscription_ = orvanta::QnLogger::records().listen(
        [this](const orvanta::LogRecord& record) { messages.push_back(record.message); });
  }
  std::vector<std::string> messages;

 private:
  platform::Subscription subscription_;
};

struct ParseCase {
  const char* name;
  const char* uri;
  std::optional<OrvantaOpenProjectDeepLink> expected;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class DeepLinkParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(DeepLinkParseTest, AcceptsOnlyOpenProjectLinks) {
  auto link = parseOrvantaOpenProjectDeepLink(GetParam().uri);
  ASSERT_EQ(link.has_value(), GetParam().expected.has_value()) << GetParam().uri;
  if (link) {
    EXPECT_EQ(link->projectId, GetParam().expected->projectId);
    EXPECT_EQ(link->organizationSlug, GetParam().expected->organizationSlug);
  }
}

OrvantaOpenProjectDeepLink link(std::string id, std::optional<std::string> slug = std::nullopt) {
  return {std::move(id), std::move(slug)};
}

INSTANTIATE_TEST_SUITE_P(
    Rules, DeepLinkParseTest,
    testing::Values(
        ParseCase{"HostFormWithBothValuesTrimmed",
                  "orvanta://open-project?projectId=%20p-1%20&organizationSlug=%20acme%09",
                  link("p-1", "acme")},
        ParseCase{"CapitalHostAndEncodedBlanksWithoutSlug",
                  "orvanta://OPEN-PROJECT?projectId=%20%20abc%20", link("abc")},
        ParseCase{"SchemeInCapitals", "ORVANTA://open-project?projectId=abc", link("abc")},
        ParseCase{"PathForm", "orvanta:open-project?projectId=abc", link("abc")},
        ParseCase{"PathFormWithSlash", "orvanta:///Open-Project?projectId=abc", link("abc")},
        ParseCase{"HostWithTrailingSlash", "orvanta://open-project/?projectId=abc", link("abc")},
        ParseCase{"OtherHostButOpenProjectPath", "orvanta://other/open-project?projectId=abc",
                  link("abc")},
        ParseCase{"FormRulesDecodeTheQuery",
                  "orvanta://open-project?projectId=a+b%2Bc%26d&organizationSlug=x%3Dy",
                  link("a b+c&d", "x=y")},
        ParseCase{"EmptySlugIsAbsent", "orvanta://open-project?projectId=abc&organizationSlug=%20",
                  link("abc")},
        ParseCase{"EmptyProjectId", "orvanta://open-project?projectId=&organizationSlug=acme",
                  std::nullopt},
        ParseCase{"BlankProjectId", "orvanta://open-project?projectId=%20+%20", std::nullopt},
        ParseCase{"NoProjectId", "orvanta://open-project?organizationSlug=acme", std::nullopt},
        ParseCase{"NoQuery", "orvanta://open-project", std::nullopt},
        ParseCase{"ProjectIdInOtherCase", "orvanta://open-project?projectid=abc", std::nullopt},
        ParseCase{"OtherHostAndPath", "orvanta://settings/projects?projectId=abc", std::nullopt},
        ParseCase{"OtherScheme", "https://open-project?projectId=abc", std::nullopt},
        ParseCase{"FileUri", "file:///open-project?projectId=abc", std::nullopt},
        ParseCase{"NotAUri", "open-project?projectId=abc", std::nullopt},
        ParseCase{"Empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A source the test feeds. Unless told to ignore it, the end of the wait gives no initial link.
class FakeDeepLinkSource : public orvanta::DeepLinkSource {
 public:
  platform::Future<std::optional<std::string>> initialLink() override { return initial.future(); }
  void endInitialLinkWait() override {
    ++waitEnds;
    if (!ignoresWaitEnd) initial.resolve(std::nullopt);
  }
  platform::Stream<std::string> linkStream() override {
    ++streamRequests;
    return links.stream();
  }

  platform::Promise<std::optional<std::string>> initial;
  platform::StreamController<std::string> links;
  bool ignoresWaitEnd = false;
  int waitEnds = 0;
  int streamRequests = 0;
};

class DeepLinkServiceTest : public testing::Test {
 protected:
  std::shared_ptr<FakeDeepLinkSource> source_ = std::make_shared<FakeDeepLinkSource>();
  OrvantaDeepLinkService service_{source_};
};

TEST_F(DeepLinkServiceTest, InitialLinkBecomesPendingAndConsumingTwiceYieldsItOnce) {
  platform::Future<void> initialized = service_.initialize();
  EXPECT_FALSE(initialized.isDone());  // waits for the initial link
  source_->initial.resolve("orvanta://open-project?projectId=7&organizationSlug=acme");
  platform::runUntilComplete(initialized);

  EXPECT_EQ(service_.consumePendingOpenProject(), link("7", "acme"));
  EXPECT_EQ(service_.consumePendingOpenProject(), std::nullopt);
}

TEST_F(DeepLinkServiceTest, LaterLinksReachTheHandlerWithoutWaitingAndReplaceThePendingOne) {
  source_->initial.resolve(std::nullopt);
  platform::runUntilComplete(service_.initialize());
  EXPECT_EQ(service_.pendingOpenProject(), std::nullopt);

  // The handler never finishes: the next link must not wait for it.
  std::vector<OrvantaOpenProjectDeepLink> handled;
  platform::Promise<void> never;
  service_.setOpenProjectHandler([&](OrvantaOpenProjectDeepLink link) {
    handled.push_back(link);
    return never.future();
  });
  source_->links.add("orvanta://open-project?projectId=1");
  source_->links.add("https://example.org/not-ours");
  source_->links.add("orvanta://open-project?projectId=2&organizationSlug=b");
  ASSERT_TRUE(platform::pumpUntil([&] { return handled.size() == 2; }, kWait));
  platform::pumpPending();

  EXPECT_THAT(handled, ElementsAre(link("1"), link("2", "b")));
  EXPECT_EQ(service_.pendingOpenProject(), link("2", "b"));
  never.resolve();
}

TEST_F(DeepLinkServiceTest, IgnoredLinkKeepsThePendingOneAndHandlerFailuresStayTheHandlers) {
  std::vector<std::exception_ptr> errors;
  auto previous =
      platform::setUnobservedErrorSink([&](std::exception_ptr e) { errors.push_back(e); });
  source_->initial.resolve("orvanta://open-project?projectId=first");
  platform::runUntilComplete(service_.initialize());
  service_.setOpenProjectHandler([](OrvantaOpenProjectDeepLink) -> platform::Future<void> {
    throw std::runtime_error("main window failed");
  });
  source_->links.add("orvanta://open-project?projectId=");
  source_->links.add("orvanta://open-project?projectId=second");
  ASSERT_TRUE(platform::pumpUntil([&] { return !errors.empty(); }, kWait));
  platform::setUnobservedErrorSink(previous);
  EXPECT_EQ(service_.pendingOpenProject(), link("second"));
  EXPECT_EQ(errors.size(), 1u);
}

// A source that never gives its initial link and ignores the end of the wait still cannot hold
// the start-up: the service ends its own wait.
TEST(DeepLinkServiceWaitTest, ASourceThatNeverAnswersIsWaitedForAtMostTheBound) {
  LogMessages log;
  platform::TestClock clock;
  auto source = std::make_shared<FakeDeepLinkSource>();
  source->ignoresWaitEnd = true;
  OrvantaDeepLinkService service(source, OrvantaDeepLinkService::kInitialLinkWait, clock);
  platform::Future<void> initialized = service.initialize();
  clock.advance(1999ms);
  EXPECT_FALSE(initialized.isDone());
  clock.advance(1ms);
  ASSERT_TRUE(initialized.isDone());
  platform::runUntilComplete(initialized);
  EXPECT_EQ(source->waitEnds, 1);
  EXPECT_EQ(source->streamRequests, 1);
  EXPECT_EQ(service.pendingOpenProject(), std::nullopt);
  EXPECT_THAT(log.messages, ElementsAre(kNoLaunchMessage));
  // The link that comes too late is not taken for the launch link.
  source->initial.resolve("orvanta://open-project?projectId=late");
  platform::pumpPending();
  EXPECT_EQ(service.pendingOpenProject(), std::nullopt);
}

TEST(DeepLinkServiceWaitTest, AnInitialLinkInTimeEndsNoWaitAndLogsNothing) {
  LogMessages log;
  platform::TestClock clock;
  auto source = std::make_shared<FakeDeepLinkSource>();
  OrvantaDeepLinkService service(source, OrvantaDeepLinkService::kInitialLinkWait, clock);
  platform::Future<void> initialized = service.initialize();
  clock.advance(1999ms);
  source->initial.resolve("orvanta://open-project?projectId=7");
  ASSERT_TRUE(initialized.isDone());
  platform::runUntilComplete(initialized);
  clock.advance(10s);
  EXPECT_EQ(clock.pendingTimers(), 0u);
  EXPECT_EQ(source->waitEnds, 0);
  EXPECT_EQ(service.pendingOpenProject(), link("7"));
  EXPECT_TRUE(log.messages.empty());
}

TEST(DeepLinkServiceWaitTest, AFailingInitialLinkFailsInitialize) {
  platform::TestClock clock;
  auto source = std::make_shared<FakeDeepLinkSource>();
  OrvantaDeepLinkService service(source, OrvantaDeepLinkService::kInitialLinkWait, clock);
  platform::Future<void> initialized = service.initialize();
  source->initial.reject(std::make_exception_ptr(std::runtime_error("channel gone")));
  EXPECT_THROW(platform::runUntilComplete(initialized), std::runtime_error);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(DeepLinkServiceTest, SecondInitializeSubscribesOnce) {
  source_->initial.resolve(std::nullopt);
  platform::runUntilComplete(service_.initialize());
  platform::runUntilComplete(service_.initialize());
  EXPECT_EQ(source_->streamRequests, 1);
}

// The launch message exactly as the launcher's plug-in writes it.
std::string launchMessage(std::vector<const char*> arguments) {
  arguments.push_back(nullptr);
  gchar* text = gtk_application_plugin_launch_message(const_cast<gchar**>(arguments.data()));
  std::string message = text;
  g_free(text);
  return message;
}

class HostDeepLinkSourceTest : public testing::Test {
 protected:
  testsupport::FakeEmbedderHost host_;
  platform::embedding::HostChannels channels_{&host_};
};

TEST_F(HostDeepLinkSourceTest, LaunchLinkBecomesThePendingLinkOfTheService) {
  auto source = std::make_shared<orvanta::HostDeepLinkSource>(&channels_);
  OrvantaDeepLinkService service(source);
  platform::Future<void> initialized = service.initialize();
  host_.sendToApp(GTK_APPLICATION_PLUGIN_CHANNEL,
                  launchMessage({"--workspace-mode",
                                 "orvanta://open-project?projectId=%2042&organizationSlug=acme"}));
  platform::runUntilComplete(initialized);
  EXPECT_EQ(service.consumePendingOpenProject(), link("42", "acme"));
}

TEST_F(HostDeepLinkSourceTest, LaunchWithoutLinkGivesNoneAndLaterLaunchesFeedTheStream) {
  orvanta::HostDeepLinkSource source(&channels_);
  host_.sendToApp(GTK_APPLICATION_PLUGIN_CHANNEL, launchMessage({"--verbose"}));
  EXPECT_EQ(platform::runUntilComplete(source.initialLink()), std::nullopt);

  host_.sendToApp(GTK_APPLICATION_PLUGIN_CHANNEL, "{\"event\":\"other\"}");
  host_.sendToApp(GTK_APPLICATION_PLUGIN_CHANNEL,
                  launchMessage({"orvanta://open-project?projectId=9"}));
  auto next = platform::runUntilComplete(source.linkStream().next());
  EXPECT_EQ(next, "orvanta://open-project?projectId=9");
}

// The launcher never sends its launch message in time: the start goes on after the wait, and the
// launch's link, when the message does come, reaches the service on the stream, as do later ones.
TEST_F(HostDeepLinkSourceTest, ALaunchMessageAfterTheWaitArrivesOnTheStream) {
  LogMessages log;
  platform::TestClock clock;
  auto source = std::make_shared<orvanta::HostDeepLinkSource>(&channels_);
  OrvantaDeepLinkService service(source, OrvantaDeepLinkService::kInitialLinkWait, clock);
  platform::Future<void> initialized = service.initialize();
  platform::pumpPending();
  EXPECT_FALSE(initialized.isDone());
  clock.advance(OrvantaDeepLinkService::kInitialLinkWait);
  ASSERT_TRUE(initialized.isDone());
  platform::runUntilComplete(initialized);
  EXPECT_EQ(service.pendingOpenProject(), std::nullopt);
  EXPECT_EQ(platform::runUntilComplete(source->initialLink()), std::nullopt);

  std::vector<OrvantaOpenProjectDeepLink> handled;
  service.setOpenProjectHandler([&](OrvantaOpenProjectDeepLink link) {
    handled.push_back(link);
    return platform::Future<void>::ready();
  });
  host_.sendToApp(GTK_APPLICATION_PLUGIN_CHANNEL,
                  launchMessage({"orvanta://open-project?projectId=late&organizationSlug=acme"}));
  ASSERT_TRUE(platform::pumpUntil([&] { return handled.size() == 1; }, kWait));
  EXPECT_EQ(service.pendingOpenProject(), link("late", "acme"));
  host_.sendToApp(GTK_APPLICATION_PLUGIN_CHANNEL,
                  launchMessage({"orvanta://open-project?projectId=next"}));
  ASSERT_TRUE(platform::pumpUntil([&] { return handled.size() == 2; }, kWait));
  EXPECT_THAT(handled, ElementsAre(link("late", "acme"), link("next")));
  EXPECT_THAT(log.messages, ElementsAre(kNoLaunchMessage));
}

TEST_F(HostDeepLinkSourceTest, EndingTheWaitAfterTheLaunchChangesNothing) {
  orvanta::HostDeepLinkSource source(&channels_);
  host_.sendToApp(GTK_APPLICATION_PLUGIN_CHANNEL,
                  launchMessage({"orvanta://open-project?projectId=1"}));
  EXPECT_EQ(platform::runUntilComplete(source.initialLink()), "orvanta://open-project?projectId=1");
  source.endInitialLinkWait();
  EXPECT_EQ(platform::runUntilComplete(source.initialLink()), "orvanta://open-project?projectId=1");
  host_.sendToApp(GTK_APPLICATION_PLUGIN_CHANNEL,
                  launchMessage({"orvanta://open-project?projectId=2"}));
  EXPECT_EQ(platform::runUntilComplete(source.linkStream().next()),
            "orvanta://open-project?projectId=2");
}

TEST(HostDeepLinkSourceWithoutHostTest, HasNoInitialLink) {
  orvanta::HostDeepLinkSource source(nullptr);
  EXPECT_EQ(platform::runUntilComplete(source.initialLink()), std::nullopt);
}

}  // namespace
