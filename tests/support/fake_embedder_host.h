#pragma once

#include <glib.h>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/embedding/embedder_app.h"

namespace testsupport {

// An EmbedderHost without a launcher: the test plays the plug-ins. Like the real host it delivers
// both ways from the main loop, in order; messages for the app wait until the app has a handler
// for their channel; a send on a channel no plug-in handles gets a NULL reply. On destruction
// every reply still owed is given as NULL.
class FakeEmbedderHost : public EmbedderHost {
 public:
  // Answers what the app sends on a channel; none: no reply.
  using PluginHandler = std::function<std::optional<std::string>(const std::string& message)>;
  using ReplyHandler = std::function<void(std::optional<std::string> reply)>;

  explicit FakeEmbedderHost(GtkContainer* container = nullptr);
  ~FakeEmbedderHost();
  FakeEmbedderHost(const FakeEmbedderHost&) = delete;
  FakeEmbedderHost& operator=(const FakeEmbedderHost&) = delete;

  void setPluginHandler(const std::string& channel, PluginHandler handler);
  // Sends `message` to the app's handler of `channel`; `onReply` gets its answer.
  void sendToApp(const std::string& channel, const std::string& message, ReplyHandler onReply = {});

  // What the app sent, in order: channel and message.
  const std::vector<std::pair<std::string, std::string>>& sent() const { return sent_; }
  // Whether the app has a handler for `channel`.
  bool hasAppHandler(const std::string& channel) const { return appHandlers_.count(channel) != 0; }

 private:
  struct AppHandler {
    EmbedderMessageHandler handler;
    gpointer userData;
  };
  struct ToApp {
    std::string channel;
    std::string message;
    ReplyHandler onReply;
  };
  struct ToPlugin {
    std::string channel;
    std::string message;
    EmbedderReplyCallback reply;
    gpointer userData;
  };

  static void doSend(const EmbedderHost* host, const char* channel, const char* message,
                     EmbedderReplyCallback reply, gpointer userData);
  static void doSetHandler(const EmbedderHost* host, const char* channel,
                           EmbedderMessageHandler handler, gpointer userData);
  static void doRespond(const EmbedderHost* host, EmbedderResponder* responder, const char* reply);
  static FakeEmbedderHost* self(const EmbedderHost* host);

  void schedule();
  static gboolean deliver(gpointer data);

  std::map<std::string, PluginHandler> pluginHandlers_;
  std::map<std::string, AppHandler> appHandlers_;
  std::deque<ToApp> toApp_;
  std::deque<ToPlugin> toPlugin_;
  std::vector<std::pair<std::string, std::string>> sent_;
  guint idle_ = 0;
};

}  // namespace testsupport
