#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/embedding/embedder_messenger.h"
#include "tests/platform/embedding/main_loop.h"
#include "tests/support/glib_warnings.h"

namespace {

using testing::ElementsAre;
using testsupport::pumpPending;
using testsupport::pumpUntil;

struct Received {
  std::vector<std::string> messages;  // "<channel>:<message>"
  std::vector<EmbedderResponder*> responders;
};

void record(const char* channel, const char* message, EmbedderResponder* responder, gpointer data) {
  auto* received = static_cast<Received*>(data);
  received->messages.push_back(std::string(channel) + ":" + message);
  received->responders.push_back(responder);
}

void recordAndAnswer(const char* channel, const char* message, EmbedderResponder* responder,
                     gpointer data) {
  static_cast<Received*>(data)->messages.push_back(std::string(channel) + ":" + message);
  embedder_responder_respond(responder, (std::string("re ") + message).c_str());
}

// A reply callback's result: nullopt until called, then the reply ("(null)" for NULL).
struct Reply {
  std::optional<std::string> text;
  int calls = 0;
};

void keepReply(const char* reply, gpointer data) {
  auto* r = static_cast<Reply*>(data);
  r->text = reply != nullptr ? reply : "(null)";
  ++r->calls;
}

class EmbedMessengerTest : public testing::Test {
 protected:
  void TearDown() override {
    // Nothing may be answered after the test's locals are gone.
    embedder_messenger_shutdown(messenger_);
    g_object_unref(messenger_);
  }
  EmbedderMessenger* messenger_ = embedder_messenger_new();
};

TEST_F(EmbedMessengerTest, MessagesForTheAppWaitForItsHandlerAndArriveInOrder) {
  embedder_messenger_send_to_app(messenger_, "one", "a", nullptr, nullptr);
  embedder_messenger_send_to_app(messenger_, "two", "b", nullptr, nullptr);
  embedder_messenger_send_to_app(messenger_, "one", "c", nullptr, nullptr);
  pumpPending();

  Received received;
  embedder_messenger_set_app_handler(messenger_, "one", record, &received);
  EXPECT_THAT(received.messages, ElementsAre()) << "delivered from the main loop, not at once";
  ASSERT_TRUE(pumpUntil([&] { return received.messages.size() == 2; }));
  embedder_messenger_send_to_app(messenger_, "one", "d", nullptr, nullptr);
  embedder_messenger_set_app_handler(messenger_, "two", record, &received);
  ASSERT_TRUE(pumpUntil([&] { return received.messages.size() == 4; }));
  EXPECT_THAT(received.messages, ElementsAre("one:a", "one:c", "two:b", "one:d"));
  for (EmbedderResponder* responder : received.responders) {
    embedder_responder_respond(responder, nullptr);
  }
}

TEST_F(EmbedMessengerTest, ClearedAppHandlerKeepsLaterMessages) {
  Received received;
  embedder_messenger_set_app_handler(messenger_, "one", record, &received);
  embedder_messenger_set_app_handler(messenger_, "one", nullptr, nullptr);
  embedder_messenger_send_to_app(messenger_, "one", "kept", nullptr, nullptr);
  pumpPending();
  EXPECT_THAT(received.messages, ElementsAre());
  embedder_messenger_set_app_handler(messenger_, "one", record, &received);
  ASSERT_TRUE(pumpUntil([&] { return received.messages.size() == 1; }));
  embedder_responder_respond(received.responders[0], nullptr);
}

TEST_F(EmbedMessengerTest, PluginRepliesReachTheApp) {
  Received received;
  embedder_messenger_set_plugin_handler(messenger_, "echo", recordAndAnswer, &received, nullptr);
  Reply reply;
  embedder_messenger_send_to_plugin(messenger_, "echo", "{\"x\":1}", keepReply, &reply);
  ASSERT_TRUE(pumpUntil([&] { return reply.calls == 1; }));
  EXPECT_EQ(reply.text, "re {\"x\":1}");
  EXPECT_THAT(received.messages, ElementsAre("echo:{\"x\":1}"));
}

TEST_F(EmbedMessengerTest, AppRepliesReachThePlugin) {
  Received received;
  Reply reply;
  embedder_messenger_send_to_app(messenger_, "events", "launch", keepReply, &reply);
  embedder_messenger_set_app_handler(messenger_, "events", recordAndAnswer, &received);
  ASSERT_TRUE(pumpUntil([&] { return reply.calls == 1; }));
  EXPECT_EQ(reply.text, "re launch");
}

TEST_F(EmbedMessengerTest, ChannelWithoutPluginIsAnsweredWithNull) {
  Reply reply;
  embedder_messenger_send_to_plugin(messenger_, "nobody", "{}", keepReply, &reply);
  EXPECT_EQ(reply.calls, 0) << "answered from the main loop, not inside send";
  ASSERT_TRUE(pumpUntil([&] { return reply.calls == 1; }));
  EXPECT_EQ(reply.text, "(null)");
}

void countDestroy(gpointer data) { ++*static_cast<int*>(data); }

void ignore(const char*, const char*, EmbedderResponder*, gpointer) {}

TEST_F(EmbedMessengerTest, ShutdownAnswersEverythingPendingWithNullAndReleasesHandlers) {
  Reply queued;
  embedder_messenger_send_to_app(messenger_, "waiting", "m", keepReply, &queued);
  Received received;
  Reply unanswered;
  embedder_messenger_set_app_handler(messenger_, "taken", record, &received);
  embedder_messenger_send_to_app(messenger_, "taken", "m", keepReply, &unanswered);
  ASSERT_TRUE(pumpUntil([&] { return received.responders.size() == 1; }));
  int destroyed = 0;
  embedder_messenger_set_plugin_handler(messenger_, "plugin", ignore, &destroyed, countDestroy);

  embedder_messenger_shutdown(messenger_);
  EXPECT_EQ(queued.text, "(null)");
  EXPECT_EQ(unanswered.text, "(null)");
  EXPECT_EQ(destroyed, 1);

  // A late answer is accepted without reaching anyone; a late send is answered at once.
  embedder_responder_respond(received.responders[0], "late");
  EXPECT_EQ(unanswered.calls, 1);
  Reply late;
  embedder_messenger_send_to_plugin(messenger_, "plugin", "m", keepReply, &late);
  EXPECT_EQ(late.text, "(null)");
}

TEST_F(EmbedMessengerTest, ReplacingAPluginHandlerReleasesTheOldOne) {
  int destroyed = 0;
  embedder_messenger_set_plugin_handler(messenger_, "plugin", ignore, &destroyed, countDestroy);
  Received received;
  embedder_messenger_set_plugin_handler(messenger_, "plugin", recordAndAnswer, &received, nullptr);
  EXPECT_EQ(destroyed, 1);
  Reply reply;
  embedder_messenger_send_to_plugin(messenger_, "plugin", "m", keepReply, &reply);
  ASSERT_TRUE(pumpUntil([&] { return reply.calls == 1; }));
  EXPECT_EQ(reply.text, "re m");
}

TEST_F(EmbedMessengerTest, SecondAnswerIsReportedAndIgnored) {
  testsupport::DomainlessWarnings warnings;
  Received received;
  embedder_messenger_set_app_handler(messenger_, "ch", record, &received);
  Reply reply;
  embedder_messenger_send_to_app(messenger_, "ch", "m", keepReply, &reply);
  ASSERT_TRUE(pumpUntil([&] { return received.responders.size() == 1; }));
  embedder_responder_respond(received.responders[0], "first");
  embedder_responder_respond(received.responders[0], "second");
  EXPECT_EQ(reply.calls, 1);
  EXPECT_EQ(reply.text, "first");
  EXPECT_THAT(warnings.messages(), ElementsAre("Ignoring a second answer to a channel message"));
}

}  // namespace
