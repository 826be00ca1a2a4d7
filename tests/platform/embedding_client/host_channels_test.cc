// The app's channels against a host without a launcher: the test plays the plug-ins.
#include "platform/embedding_client/host_channels.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/async/run_loop.h"
#include "tests/support/fake_embedder_host.h"

namespace {

using nlohmann::json;
using platform::embedding::HostChannels;
using testing::ElementsAre;
using testing::Pair;

constexpr auto kWait = std::chrono::seconds(5);

// The reply a plug-in gets to a message it sends to the app.
struct AppReply {
  bool arrived = false;
  std::optional<std::string> text;
};

testsupport::FakeEmbedderHost::ReplyHandler recordInto(AppReply& reply) {
  return [&reply](std::optional<std::string> text) {
    reply.arrived = true;
    reply.text = std::move(text);
  };
}

void waitFor(const AppReply& reply) {
  ASSERT_TRUE(platform::pumpUntil([&] { return reply.arrived; }, kWait));
}

struct SendCase {
  const char* name;
  std::optional<std::optional<std::string>> pluginReply;  // none: no plug-in on the channel
  json expected;
};

void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }

class HostChannelsSendTest : public testing::TestWithParam<SendCase> {};

TEST_P(HostChannelsSendTest, YieldsTheReplyOrNull) {
  testsupport::FakeEmbedderHost host;
  const SendCase& c = GetParam();
  if (c.pluginReply) {
    auto reply = *c.pluginReply;
    host.setPluginHandler("plugin", [reply](const std::string&) { return reply; });
  }
  HostChannels channels(&host);
  json reply = platform::runUntilComplete(channels.send("plugin", {{"n", 1}, {"text", "ä\"b"}}));
  EXPECT_EQ(reply, c.expected);
  ASSERT_EQ(host.sent().size(), 1u);
  EXPECT_EQ(host.sent()[0].first, "plugin");
  EXPECT_EQ(json::parse(host.sent()[0].second), json({{"n", 1}, {"text", "ä\"b"}}));
}

INSTANTIATE_TEST_SUITE_P(
    Replies, HostChannelsSendTest,
    testing::Values(SendCase{"Json", std::optional<std::string>("{\"ok\":true}"), {{"ok", true}}},
                    SendCase{"NoReply", std::optional<std::string>(), nullptr},
                    SendCase{"NotJson", std::optional<std::string>("{oops"), nullptr},
                    SendCase{"NestedTooDeep",
                             std::optional<std::string>("{\"ok\":" + std::string(600, '[') +
                                                        std::string(600, ']') + "}"),
                             nullptr},
                    SendCase{"NobodyHandles", std::nullopt, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostChannelsTest, RepliesLeftOwedWhenTheHostShutsDownAreNull) {
  auto host = std::make_unique<testsupport::FakeEmbedderHost>();
  HostChannels channels(host.get());
  platform::Future<json> reply = channels.send("plugin", {{"n", 1}});
  // The host goes away before it delivered the message.
  host.reset();
  ASSERT_TRUE(reply.isDone());
  EXPECT_EQ(platform::runUntilComplete(reply), nullptr);
}

TEST(HostChannelsTest, HandlerGetsMessagesSentBeforeItWasSetInOrderAndAnswers) {
  testsupport::FakeEmbedderHost host;
  AppReply first, second, third;
  host.sendToApp("app", "{\"n\":1}", recordInto(first));
  host.sendToApp("app", "not json", recordInto(second));
  host.sendToApp("app", "{\"n\":3}", recordInto(third));
  platform::pumpPending();

  HostChannels channels(&host);
  std::vector<json> received;
  channels.setHandler("app", [&](const json& message) -> json {
    received.push_back(message);
    if (message.is_null()) return nullptr;
    return {{"seen", message["n"]}};
  });
  waitFor(third);
  EXPECT_THAT(received, ElementsAre(json({{"n", 1}}), json(nullptr), json({{"n", 3}})));
  EXPECT_EQ(first.text, "{\"seen\":1}");
  EXPECT_EQ(second.text, std::nullopt);
  EXPECT_EQ(third.text, "{\"seen\":3}");
}

TEST(HostChannelsTest, ThrowingHandlerAnswersWithoutReplyAndReportsTheError) {
  testsupport::FakeEmbedderHost host;
  std::vector<std::string> errors;
  auto previous = platform::setUnobservedErrorSink([&](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      errors.push_back(e.what());
    }
  });
  HostChannels channels(&host);
  channels.setHandler("app", [](const json&) -> json { throw std::runtime_error("broken"); });
  AppReply reply;
  host.sendToApp("app", "{}", recordInto(reply));
  waitFor(reply);
  platform::setUnobservedErrorSink(previous);
  EXPECT_EQ(reply.text, std::nullopt);
  EXPECT_THAT(errors, ElementsAre("broken"));
}

TEST(HostChannelsTest, HandlerMayReplaceItselfWhileItRuns) {
  testsupport::FakeEmbedderHost host;
  HostChannels channels(&host);
  std::vector<std::string> calls;
  channels.setHandler("app", [&](const json&) -> json {
    calls.push_back("first");
    channels.setHandler("app", [&](const json&) -> json {
      calls.push_back("second");
      return "two";
    });
    return "one";
  });
  AppReply a, b;
  host.sendToApp("app", "1", recordInto(a));
  host.sendToApp("app", "2", recordInto(b));
  waitFor(b);
  EXPECT_THAT(calls, ElementsAre("first", "second"));
  EXPECT_EQ(a.text, "\"one\"");
  EXPECT_EQ(b.text, "\"two\"");
}

TEST(HostChannelsTest, ClearingOrDestroyingRemovesTheHandlers) {
  testsupport::FakeEmbedderHost host;
  {
    HostChannels channels(&host);
    channels.setHandler("a", [](const json&) { return json(); });
    channels.setHandler("b", [](const json&) { return json(); });
    channels.setHandler("a", nullptr);
    EXPECT_FALSE(host.hasAppHandler("a"));
    EXPECT_TRUE(host.hasAppHandler("b"));
  }
  EXPECT_FALSE(host.hasAppHandler("b"));
}

struct OpenerCase {
  const char* name;
  std::optional<std::string> pluginReply;
  bool opened;
};

void PrintTo(const OpenerCase& c, std::ostream* os) { *os << c.name; }

class HostUrlOpenerTest : public testing::TestWithParam<OpenerCase> {};

TEST_P(HostUrlOpenerTest, AsksTheUrlOpenerPlugin) {
  testsupport::FakeEmbedderHost host;
  auto reply = GetParam().pluginReply;
  host.setPluginHandler("url_opener", [reply](const std::string&) { return reply; });
  HostChannels channels(&host);
  auto open = platform::embedding::hostUrlOpener(&channels);
  EXPECT_EQ(platform::runUntilComplete(open("https://example.org/a?b=c")), GetParam().opened);
  ASSERT_EQ(host.sent().size(), 1u);
  EXPECT_EQ(host.sent()[0].first, "url_opener");
  EXPECT_EQ(json::parse(host.sent()[0].second),
            json({{"method", "open"}, {"url", "https://example.org/a?b=c"}}));
}

INSTANTIATE_TEST_SUITE_P(
    Replies, HostUrlOpenerTest,
    testing::Values(OpenerCase{"Opened", "{\"ok\":true}", true},
                    OpenerCase{"Failed", "{\"ok\":false,\"error\":\"no handler\"}", false},
                    OpenerCase{"OkNotABoolean", "{\"ok\":\"true\"}", false},
                    OpenerCase{"NoReply", std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CurrentHostTest, StoredHostReachesItsChannelsAndTheOpener) {
  auto open = platform::embedding::currentHostUrlOpener();
  EXPECT_EQ(platform::embedding::currentHostChannels(), nullptr);
  EXPECT_FALSE(platform::runUntilComplete(open("https://example.org/")));

  testsupport::FakeEmbedderHost host;
  host.setPluginHandler("url_opener",
                        [](const std::string&) { return std::string("{\"ok\":true}"); });
  platform::embedding::setCurrentHost(&host);
  ASSERT_NE(platform::embedding::currentHostChannels(), nullptr);
  EXPECT_EQ(platform::embedding::currentHostChannels()->host(), &host);
  EXPECT_TRUE(platform::runUntilComplete(open("https://example.org/")));

  platform::embedding::currentHostChannels()->setHandler("app", [](const json&) { return json(); });
  platform::embedding::setCurrentHost(nullptr);
  EXPECT_EQ(platform::embedding::currentHostChannels(), nullptr);
  EXPECT_FALSE(host.hasAppHandler("app"));
}

}  // namespace
