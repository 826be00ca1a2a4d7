#pragma once

// The app's side of the host's channels (platform/embedding/embedder_app.h) in C++: messages are
// JSON values, replies arrive as futures, handlers are functions.
//
//   HostChannels channels(host);
//   nlohmann::json reply = co_await channels.send("url_opener", {{"method", "open"}, …});
//   channels.setHandler("gtk/application", [](const nlohmann::json& message) { …; return reply; });
//
// The app's entry stores its host once with setCurrentHost(); code without a host at hand reaches
// it through currentHostChannels(). Everything runs on the GTK main thread.

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/async/future.h"
#include "platform/embedding/embedder_app.h"

namespace platform::embedding {

class HostChannels {
 public:
  // Answers one message; a null reply answers without a reply. What it throws goes to the
  // unobserved-error sink and the message is answered without a reply.
  using Handler = std::function<nlohmann::json(const nlohmann::json& message)>;

  // `host` must outlive this object.
  explicit HostChannels(const EmbedderHost* host);
  // Clears the handlers this object set.
  ~HostChannels();
  HostChannels(const HostChannels&) = delete;
  HostChannels& operator=(const HostChannels&) = delete;

  const EmbedderHost* host() const { return host_; }

  // Sends `message` on `channel`; completes with the reply, or null when there is none (nobody
  // handles the channel, the receiver answered without a reply or with a text that is not JSON,
  // the host shut down). Never fails.
  Future<nlohmann::json> send(std::string channel, nlohmann::json message) const;

  // Sets the handler for messages that plug-ins send on `channel`, replacing an earlier one; an
  // empty function clears it. Messages sent before a handler was set reach it in order.
  void setHandler(const std::string& channel, Handler handler);

 private:
  struct Entry;

  const EmbedderHost* host_;
  std::map<std::string, std::unique_ptr<Entry>> handlers_;
};

// Stores the app's host for the process (nullptr forgets it). The channels of an earlier host are
// dropped, with their handlers.
void setCurrentHost(const EmbedderHost* host);
// The channels of the stored host, or nullptr when none is stored.
HostChannels* currentHostChannels();

// Opens a web page or a mail draft with the desktop's handler; true when it was opened.
using UrlOpener = std::function<Future<bool>(std::string url)>;

// A UrlOpener over the host's URL opener plug-in; `channels` must outlive it.
UrlOpener hostUrlOpener(const HostChannels* channels);
// A UrlOpener over the host stored at the time of each call; false while none is stored.
UrlOpener currentHostUrlOpener();

}  // namespace platform::embedding
