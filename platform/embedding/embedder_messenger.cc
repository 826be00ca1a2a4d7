#include "platform/embedding/embedder_messenger.h"

#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>

namespace platform::embedding {
namespace {

struct Handler {
  EmbedderMessageHandler function = nullptr;
  gpointer user_data = nullptr;
  GDestroyNotify destroy = nullptr;
};

struct Message {
  std::string channel;
  std::string text;
  EmbedderReplyCallback reply = nullptr;
  gpointer user_data = nullptr;
};

// The messages travelling one way and the handlers at their end.
struct Direction {
  std::map<std::string, Handler> handlers;
  std::deque<Message> queue;
  // Messages without a handler wait (the app's side) or get a NULL reply (the plug-ins' side).
  bool keepUnhandled = false;
};

}  // namespace

struct MessengerState;

}  // namespace platform::embedding

struct _EmbedderResponder {
  platform::embedding::MessengerState* owner;  // NULL once the messenger shut down
  EmbedderReplyCallback reply;
  gpointer user_data;
};

namespace platform::embedding {

struct MessengerState {
  Direction toApp{.keepUnhandled = true};
  Direction toPlugins;
  std::set<EmbedderResponder*> unanswered;
  guint idleSource = 0;
  bool shutDown = false;
};

namespace {

// Every responder not yet answered, process-wide, so a second answer is caught, not a crash.
std::unordered_set<EmbedderResponder*>& liveResponders() {
  static auto* responders = new std::unordered_set<EmbedderResponder*>();
  return *responders;
}

void releaseHandler(Handler& handler) {
  if (handler.destroy != nullptr && handler.user_data != nullptr)
    handler.destroy(handler.user_data);
  handler = {};
}

// Takes the first message of `direction` that can be delivered now.
std::optional<Message> takeDeliverable(Direction& direction) {
  for (auto it = direction.queue.begin(); it != direction.queue.end(); ++it) {
    if (!direction.keepUnhandled || direction.handlers.count(it->channel) != 0) {
      Message message = std::move(*it);
      direction.queue.erase(it);
      return message;
    }
  }
  return std::nullopt;
}

void deliver(MessengerState* state, Direction& direction, Message message) {
  auto found = direction.handlers.find(message.channel);
  if (found == direction.handlers.end()) {
    if (message.reply != nullptr) message.reply(nullptr, message.user_data);
    return;
  }
  auto* responder = new EmbedderResponder{state, message.reply, message.user_data};
  liveResponders().insert(responder);
  state->unanswered.insert(responder);
  Handler handler = found->second;
  handler.function(message.channel.c_str(), message.text.c_str(), responder, handler.user_data);
}

}  // namespace
}  // namespace platform::embedding

using platform::embedding::Direction;
using platform::embedding::Message;
using platform::embedding::MessengerState;

struct _EmbedderMessenger {
  GObject parent_instance;
  MessengerState* state;
};

G_DEFINE_TYPE(EmbedderMessenger, embedder_messenger, G_TYPE_OBJECT)

namespace {

gboolean deliverPending(gpointer data) {
  auto* self = EMBEDDER_MESSENGER(data);
  MessengerState* state = self->state;
  state->idleSource = 0;
  // Handlers may send, set handlers or shut down while we deliver: look again after each one.
  g_object_ref(self);
  for (bool delivered = true; delivered && !state->shutDown;) {
    delivered = false;
    for (Direction* direction : {&state->toApp, &state->toPlugins}) {
      if (auto message = platform::embedding::takeDeliverable(*direction)) {
        platform::embedding::deliver(state, *direction, std::move(*message));
        delivered = true;
        break;
      }
    }
  }
  g_object_unref(self);
  return G_SOURCE_REMOVE;
}

void scheduleDelivery(EmbedderMessenger* self) {
  if (self->state->idleSource == 0 && !self->state->shutDown) {
    self->state->idleSource = g_idle_add(deliverPending, self);
  }
}

void enqueue(EmbedderMessenger* self, Direction& direction, const char* channel,
             const char* message, EmbedderReplyCallback reply, gpointer user_data) {
  if (self->state->shutDown) {
    if (reply != nullptr) reply(nullptr, user_data);
    return;
  }
  direction.queue.push_back(Message{channel, message != nullptr ? message : "", reply, user_data});
  scheduleDelivery(self);
}

void setHandler(EmbedderMessenger* self, Direction& direction, const char* channel,
                EmbedderMessageHandler function, gpointer user_data, GDestroyNotify destroy) {
  platform::embedding::Handler handler{function, user_data, destroy};
  if (self->state->shutDown) {
    platform::embedding::releaseHandler(handler);
    return;
  }
  auto found = direction.handlers.find(channel);
  if (found != direction.handlers.end()) {
    platform::embedding::Handler old = found->second;
    direction.handlers.erase(found);
    platform::embedding::releaseHandler(old);
  }
  if (function != nullptr) {
    direction.handlers.emplace(channel, handler);
    scheduleDelivery(self);
  } else {
    platform::embedding::releaseHandler(handler);
  }
}

}  // namespace

static void embedder_messenger_dispose(GObject* object) {
  embedder_messenger_shutdown(EMBEDDER_MESSENGER(object));
  G_OBJECT_CLASS(embedder_messenger_parent_class)->dispose(object);
}

static void embedder_messenger_finalize(GObject* object) {
  delete EMBEDDER_MESSENGER(object)->state;
  G_OBJECT_CLASS(embedder_messenger_parent_class)->finalize(object);
}

static void embedder_messenger_class_init(EmbedderMessengerClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = embedder_messenger_dispose;
  G_OBJECT_CLASS(klass)->finalize = embedder_messenger_finalize;
}

static void embedder_messenger_init(EmbedderMessenger* self) { self->state = new MessengerState(); }

EmbedderMessenger* embedder_messenger_new(void) {
  return EMBEDDER_MESSENGER(g_object_new(embedder_messenger_get_type(), nullptr));
}

void embedder_messenger_set_plugin_handler(EmbedderMessenger* messenger, const char* channel,
                                           EmbedderMessageHandler handler, gpointer user_data,
                                           GDestroyNotify destroy) {
  g_return_if_fail(EMBEDDER_IS_MESSENGER(messenger) && channel != nullptr);
  setHandler(messenger, messenger->state->toPlugins, channel, handler, user_data, destroy);
}

void embedder_messenger_send_to_app(EmbedderMessenger* messenger, const char* channel,
                                    const char* message, EmbedderReplyCallback reply,
                                    gpointer user_data) {
  g_return_if_fail(EMBEDDER_IS_MESSENGER(messenger) && channel != nullptr);
  enqueue(messenger, messenger->state->toApp, channel, message, reply, user_data);
}

void embedder_messenger_send_to_plugin(EmbedderMessenger* messenger, const char* channel,
                                       const char* message, EmbedderReplyCallback reply,
                                       gpointer user_data) {
  g_return_if_fail(EMBEDDER_IS_MESSENGER(messenger) && channel != nullptr);
  enqueue(messenger, messenger->state->toPlugins, channel, message, reply, user_data);
}

void embedder_messenger_set_app_handler(EmbedderMessenger* messenger, const char* channel,
                                        EmbedderMessageHandler handler, gpointer user_data) {
  g_return_if_fail(EMBEDDER_IS_MESSENGER(messenger) && channel != nullptr);
  setHandler(messenger, messenger->state->toApp, channel, handler, user_data, nullptr);
}

void embedder_responder_respond(EmbedderResponder* responder, const char* reply) {
  if (platform::embedding::liveResponders().erase(responder) == 0) {
    g_warning("Ignoring a second answer to a channel message");
    return;
  }
  if (responder->owner != nullptr) responder->owner->unanswered.erase(responder);
  if (responder->reply != nullptr) responder->reply(reply, responder->user_data);
  delete responder;
}

void embedder_messenger_shutdown(EmbedderMessenger* messenger) {
  g_return_if_fail(EMBEDDER_IS_MESSENGER(messenger));
  MessengerState* state = messenger->state;
  if (state->shutDown) return;
  state->shutDown = true;
  if (state->idleSource != 0) {
    g_source_remove(state->idleSource);
    state->idleSource = 0;
  }
  // Replies first (senders may free what their callbacks hold), then the handlers' data.
  for (Direction* direction : {&state->toApp, &state->toPlugins}) {
    std::deque<Message> queue = std::move(direction->queue);
    for (Message& message : queue) {
      if (message.reply != nullptr) message.reply(nullptr, message.user_data);
    }
  }
  std::set<EmbedderResponder*> unanswered = std::move(state->unanswered);
  for (EmbedderResponder* responder : unanswered) {
    responder->owner = nullptr;
    EmbedderReplyCallback reply = responder->reply;
    responder->reply = nullptr;
    if (reply != nullptr) reply(nullptr, responder->user_data);
  }
  for (Direction* direction : {&state->toApp, &state->toPlugins}) {
    auto handlers = std::move(direction->handlers);
    for (auto& [channel, handler] : handlers) platform::embedding::releaseHandler(handler);
  }
}
