#pragma once

// Links of the app's URL scheme "orvanta". The one link the app understands opens a project:
//   orvanta://open-project?projectId=<id>&organizationSlug=<slug>   (also orvanta:open-project?…)
// OrvantaDeepLinkService keeps the last such link pending until the main window consumes it, and
// hands every new one to the main window's handler.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/async/future.h"
#include "platform/async/stream.h"
#include "platform/async/subscription.h"
#include "platform/async/timer.h"

namespace platform::embedding {
class HostChannels;
}  // namespace platform::embedding

namespace orvanta {

// An accepted open-project link.
struct OrvantaOpenProjectDeepLink {
  std::string projectId;                        // trimmed, never empty
  std::optional<std::string> organizationSlug;  // trimmed, never empty when present

  bool operator==(const OrvantaOpenProjectDeepLink&) const = default;
};

// The open-project link `uri` names, or none for any other link (another scheme, host or path, or
// no project id).
std::optional<OrvantaOpenProjectDeepLink> parseOrvantaOpenProjectDeepLink(const std::string& uri);

// Where the app's links come from.
class DeepLinkSource {
 public:
  virtual ~DeepLinkSource() = default;
  // The link the app was started with, if any.
  virtual platform::Future<std::optional<std::string>> initialLink() = 0;
  // Stops waiting for the link the app was started with: initialLink() completes with none, and
  // should that link still come, it goes to the link stream like any later one.
  virtual void endInitialLinkWait() = 0;
  // The links that reach the running app later (single subscription).
  virtual platform::Stream<std::string> linkStream() = 0;
};

// The links of the launcher's GTK application plug-in, on the channel "gtk/application": the
// first launch message's first file (the first argument that is not an option, as a URI) is the
// initial link, the first file of every later launch message goes to the link stream (the first
// one too once the wait for the initial link has ended). Without channels there is no initial link
// and the stream stays empty.
class HostDeepLinkSource : public DeepLinkSource {
 public:
  // `channels` (may be nullptr) must outlive the source.
  explicit HostDeepLinkSource(platform::embedding::HostChannels* channels);
  ~HostDeepLinkSource() override;

  platform::Future<std::optional<std::string>> initialLink() override;
  void endInitialLinkWait() override;
  platform::Stream<std::string> linkStream() override;

 private:
  void receiveLaunch(const std::optional<std::string>& link);

  platform::embedding::HostChannels* channels_;
  platform::Promise<std::optional<std::string>> initial_;
  // The first launch message came, or the wait for it ended: launches go to the stream.
  bool initialLinkSettled_ = false;
  platform::StreamController<std::string> links_;
};

class OrvantaDeepLinkService {
 public:
  // Carries out an open-project link; started without waiting for it.
  using OpenProjectHandler = std::function<platform::Future<void>(OrvantaOpenProjectDeepLink)>;

  // How long initialize() waits for the link the app was started with.
  static constexpr std::chrono::milliseconds kInitialLinkWait{2000};

  // `clock` must outlive the service.
  explicit OrvantaDeepLinkService(std::shared_ptr<DeepLinkSource> source,
                                  std::chrono::milliseconds initialLinkWait = kInitialLinkWait,
                                  platform::Clock& clock = platform::systemClock());
  OrvantaDeepLinkService(const OrvantaDeepLinkService&) = delete;
  OrvantaDeepLinkService& operator=(const OrvantaDeepLinkService&) = delete;

  // Handles the initial link, then subscribes to the link stream (once). Waits for the initial
  // link at most `initialLinkWait`: after it, goes on without one (logged) and ends the source's
  // wait, so that the link, should it still come, arrives on the stream. The service must outlive
  // the returned future.
  platform::Future<void> initialize();

  // The last accepted link not yet consumed.
  const std::optional<OrvantaOpenProjectDeepLink>& pendingOpenProject() const { return pending_; }
  // Yields the pending link and clears it.
  std::optional<OrvantaOpenProjectDeepLink> consumePendingOpenProject();

  // Set by the main window; the service never clears it.
  void setOpenProjectHandler(OpenProjectHandler handler) { handler_ = std::move(handler); }

 private:
  void handleUri(const std::string& uri);

  std::shared_ptr<DeepLinkSource> source_;
  std::chrono::milliseconds initialLinkWait_;
  platform::Clock* clock_;
  std::optional<platform::Subscription> subscription_;
  std::optional<OrvantaOpenProjectDeepLink> pending_;
  OpenProjectHandler handler_;
};

}  // namespace orvanta
