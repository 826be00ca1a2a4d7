/*
 * Wraps the host's C callbacks in futures and function objects that exchange JSON. A sent message
 * takes a heap-allocated promise through the C call as user data, and replied resolves it; an
 * incoming message reaches Entry::receive with its Entry as user data. One HostChannels per
 * process, replaced by setCurrentHost, serves callers that hold no host.
 */
#include "platform/embedding_client/host_channels.h"

#include <utility>

#include "platform/embedding/plugins/url_opener_plugin.h"
#include "platform/json/bounded_json.h"

namespace platform::embedding {

namespace {

// Missing text and invalid JSON both become null, so callers have one case to handle.
nlohmann::json parseOrNull(const char* text) {
  if (text == nullptr) return nullptr;
  auto value = readJsonOrDiscarded(text);
  return value.is_discarded() ? nlohmann::json(nullptr) : value;
}

void replied(const char* reply, gpointer data) {
  // Takes over the promise that send allocated. The callback has to run once per message: without
  // it the promise leaks, and a second run would free it again.
  std::unique_ptr<Promise<nlohmann::json>> promise(static_cast<Promise<nlohmann::json>*>(data));
  promise->resolve(parseOrNull(reply));
}

}  // namespace

struct HostChannels::Entry {
  const EmbedderHost* host;
  // Shared so that a handler may replace itself while it runs.
  std::shared_ptr<Handler> handler;

  static void receive(const char*, const char* message, EmbedderResponder* responder,
                      gpointer data) {
    auto* entry = static_cast<Entry*>(data);
    // Both are copied to locals because a handler that replaces or clears itself destroys this
    // entry; entry must not be used after the call.
    const EmbedderHost* host = entry->host;
    std::shared_ptr<Handler> handler = entry->handler;
    nlohmann::json reply;
    try {
      reply = (*handler)(parseOrNull(message));
    } catch (...) {
      // The caller is a C callback interface, so no exception may leave this function.
      reportUnobservedError(std::current_exception());
      reply = nullptr;
    }
    if (reply.is_null()) {
      host->respond(host, responder, nullptr);
    } else {
      host->respond(host, responder, dumpJson(reply).c_str());
    }
  }
};

HostChannels::HostChannels(const EmbedderHost* host) : host_(host) {}

HostChannels::~HostChannels() {
  for (const auto& [channel, entry] : handlers_) {
    host_->set_handler(host_, channel.c_str(), nullptr, nullptr);
  }
}

Future<nlohmann::json> HostChannels::send(std::string channel, nlohmann::json message) const {
  auto* promise = new Promise<nlohmann::json>();
  // Taken before sending, because a reply given within the call already deletes the promise.
  Future<nlohmann::json> reply = promise->future();
  host_->send(host_, channel.c_str(), dumpJson(message).c_str(), replied, promise);
  return reply;
}

void HostChannels::setHandler(const std::string& channel, Handler handler) {
  if (!handler) {
    host_->set_handler(host_, channel.c_str(), nullptr, nullptr);
    handlers_.erase(channel);
    return;
  }
  auto entry = std::make_unique<Entry>(Entry{host_, std::make_shared<Handler>(std::move(handler))});
  // The host learns of the new entry before the map frees the old one, so it never holds a pointer
  // to a freed entry.
  host_->set_handler(host_, channel.c_str(), &Entry::receive, entry.get());
  handlers_[channel] = std::move(entry);
}

namespace {

// Never destroyed: handlers may still be called while the process ends.
std::unique_ptr<HostChannels>& currentChannels() {
  static auto* channels = new std::unique_ptr<HostChannels>();
  return *channels;
}

Future<bool> openUrl(const HostChannels* channels, std::string url) {
  if (channels == nullptr) co_return false;
  nlohmann::json request = {{"method", "open"}, {"url", url}};
  nlohmann::json reply = co_await channels->send(std::string(URL_OPENER_PLUGIN_CHANNEL), request);
  co_return reply.is_object() && reply.value("ok", nlohmann::json()) == true;
}

}  // namespace

void setCurrentHost(const EmbedderHost* host) {
  auto& channels = currentChannels();
  // The destructor calls the earlier host to clear its handlers, so that host must still be alive
  // here.
  channels.reset();
  if (host != nullptr) channels = std::make_unique<HostChannels>(host);
}

HostChannels* currentHostChannels() { return currentChannels().get(); }

UrlOpener hostUrlOpener(const HostChannels* channels) {
  return [channels](std::string url) { return openUrl(channels, std::move(url)); };
}

UrlOpener currentHostUrlOpener() {
  return [](std::string url) { return openUrl(currentHostChannels(), std::move(url)); };
}

}  // namespace platform::embedding
