/*
 * Fills the function table of EmbedderHost with static functions that cast the host pointer back
 * to the fake. Both directions only queue a message and arm one GLib idle source, which drains the
 * queues from the main loop, so a test must run the loop before anything arrives. Messages for
 * plug-ins go first in a run, then those for the app.
 */
#include "tests/support/fake_embedder_host.h"

#include <memory>

// Carries the reply callback of one message through the app. deliver() allocates it and
// doRespond() frees it, so the app must hand each one back exactly once.
struct _EmbedderResponder {
  testsupport::FakeEmbedderHost::ReplyHandler onReply;
};

namespace testsupport {

FakeEmbedderHost::FakeEmbedderHost(GtkContainer* container) : EmbedderHost() {
  struct_size = sizeof(EmbedderHost);
  this->container = container;
  assets_path = "/nonexistent/assets";
  send = &FakeEmbedderHost::doSend;
  set_handler = &FakeEmbedderHost::doSetHandler;
  respond = &FakeEmbedderHost::doRespond;
}

FakeEmbedderHost::~FakeEmbedderHost() {
  // The idle source holds a raw pointer to this object, so it must go before the members do.
  if (idle_ != 0) g_source_remove(idle_);
  for (ToPlugin& message : toPlugin_) {
    if (message.reply != nullptr) message.reply(nullptr, message.userData);
  }
  for (ToApp& message : toApp_) {
    if (message.onReply) message.onReply(std::nullopt);
  }
}

FakeEmbedderHost* FakeEmbedderHost::self(const EmbedderHost* host) {
  return static_cast<FakeEmbedderHost*>(const_cast<EmbedderHost*>(host));
}

void FakeEmbedderHost::setPluginHandler(const std::string& channel, PluginHandler handler) {
  pluginHandlers_[channel] = std::move(handler);
}

void FakeEmbedderHost::sendToApp(const std::string& channel, const std::string& message,
                                 ReplyHandler onReply) {
  toApp_.push_back({channel, message, std::move(onReply)});
  schedule();
}

void FakeEmbedderHost::doSend(const EmbedderHost* host, const char* channel, const char* message,
                              EmbedderReplyCallback reply, gpointer userData) {
  FakeEmbedderHost* fake = self(host);
  fake->sent_.emplace_back(channel, message);
  fake->toPlugin_.push_back({channel, message, reply, userData});
  fake->schedule();
}

void FakeEmbedderHost::doSetHandler(const EmbedderHost* host, const char* channel,
                                    EmbedderMessageHandler handler, gpointer userData) {
  FakeEmbedderHost* fake = self(host);
  if (handler == nullptr) {
    fake->appHandlers_.erase(channel);
  } else {
    fake->appHandlers_[channel] = {handler, userData};
    // Messages may already be waiting for this channel, and nothing else would wake the loop for
    // them.
    fake->schedule();
  }
}

void FakeEmbedderHost::doRespond(const EmbedderHost*, EmbedderResponder* responder,
                                 const char* reply) {
  // Takes ownership back from the app, so the responder is freed even when it has no callback.
  std::unique_ptr<EmbedderResponder> owned(responder);
  if (owned->onReply) {
    owned->onReply(reply != nullptr ? std::optional<std::string>(reply) : std::nullopt);
  }
}

void FakeEmbedderHost::schedule() {
  // A non-zero id means a run is pending, so several sends share it.
  if (idle_ == 0) idle_ = g_idle_add(&FakeEmbedderHost::deliver, this);
}

gboolean FakeEmbedderHost::deliver(gpointer data) {
  auto* fake = static_cast<FakeEmbedderHost*>(data);
  // Cleared before any handler runs, so that a send from inside a handler arms a new run.
  fake->idle_ = 0;
  // Handlers may send again while this loop iterates; their messages land in the member queue and
  // wait for the next run.
  std::deque<ToPlugin> toPlugin = std::move(fake->toPlugin_);
  fake->toPlugin_.clear();
  for (ToPlugin& message : toPlugin) {
    std::optional<std::string> reply;
    auto handler = fake->pluginHandlers_.find(message.channel);
    if (handler != fake->pluginHandlers_.end()) reply = handler->second(message.message);
    if (message.reply != nullptr) {
      message.reply(reply ? reply->c_str() : nullptr, message.userData);
    }
  }
  // Messages for the app keep their order per channel; one without a handler waits.
  std::deque<ToApp> waiting;
  while (!fake->toApp_.empty()) {
    ToApp message = std::move(fake->toApp_.front());
    fake->toApp_.pop_front();
    auto handler = fake->appHandlers_.find(message.channel);
    if (handler == fake->appHandlers_.end()) {
      waiting.push_back(std::move(message));
      continue;
    }
    // Copied, because the app may replace or remove its handler during the call, which would
    // change the map entry.
    AppHandler target = handler->second;
    auto* responder = new EmbedderResponder{std::move(message.onReply)};
    target.handler(message.channel.c_str(), message.message.c_str(), responder, target.userData);
  }
  fake->toApp_ = std::move(waiting);
  return G_SOURCE_REMOVE;
}

}  // namespace testsupport
