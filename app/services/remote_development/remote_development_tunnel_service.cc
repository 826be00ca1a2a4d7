// RemoteDevelopmentTunnelService: the connection to the backend, its reconnects and its state.

#include "app/services/remote_development/remote_development_tunnel_service.h"

#include <algorithm>
#include <utility>

#include "app/core/logger.h"
#include "app/models/json_fields.h"
#include "app/services/remote_development/remote_development_config_service.h"
#include "build_values.h"
#include "platform/http/encoding.h"
#include "platform/json/bounded_json.h"

namespace orvanta {

namespace http = platform::http;
namespace jf = json_fields;
using platform::Future;
using State = RemoteDevelopmentTunnelConnectionState;

namespace {

constexpr std::chrono::milliseconds kFirstBackoff{1000};
constexpr std::chrono::milliseconds kLongestBackoff{30'000};
constexpr std::chrono::milliseconds kReplacedDelay{15'000};
// How long a stop waits for one stream's closing handshake.
constexpr std::chrono::milliseconds kStreamCloseWait{2000};

// `text` with a leading `prefix` (in any letter case) replaced by `replacement`.
std::string replacePrefixIgnoringCase(std::string text, std::string_view prefix,
                                      std::string_view replacement) {
  if (text.size() >= prefix.size() &&
      http::equalsIgnoringCase(std::string_view(text).substr(0, prefix.size()), prefix)) {
    text.replace(0, prefix.size(), replacement);
  }
  return text;
}

bool isReplaced(std::optional<std::uint16_t> closeCode, const std::string& closeReason) {
  if (closeCode == 4000) return true;
  std::string lower = closeReason;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("replaced") != std::string::npos;
}

}  // namespace

RemoteDevelopmentTunnelOptions::RemoteDevelopmentTunnelOptions()
    : connectTimeout(
          std::chrono::seconds(build_values::kRemoteDevelopmentTunnelConnectTimeoutSeconds)) {}

RemoteDevelopmentTunnelService::RemoteDevelopmentTunnelService(
    RemoteDevelopmentTunnelOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : platform::systemClock()) {}

RemoteDevelopmentTunnelService::~RemoteDevelopmentTunnelService() {
  // Whatever resumes from here on belongs to no attempt and finds the service gone.
  ++generation_;
  running_ = false;
  alive_.reset();
  reconnectTimer_.cancel();
  lifetime_.cancel();
  closeUpstreamProxies();
  closeSocket();
}

int RemoteDevelopmentTunnelService::agentPort() const {
  return options_.agentPort ? options_.agentPort() : kWorkspaceAgentPort;
}

std::string RemoteDevelopmentTunnelService::tunnelUrl(const std::string& backendUrl,
                                                      std::string_view idName,
                                                      std::string_view id) {
  std::string base = replacePrefixIgnoringCase(backendUrl, "https://", "wss://");
  base = replacePrefixIgnoringCase(std::move(base), "http://", "ws://");
  return base + "/remote-development-tunnel?" + std::string(idName) + "=" +
         http::encodeUriComponent(id);
}

// --- Starting and stopping -------------------------------------------------------------------

Future<void> RemoteDevelopmentTunnelService::start(std::string backendUrl,
                                                   DeveloperComputerRegistration registration,
                                                   StoredRegistration stored) {
  return startFor(std::move(backendUrl), std::move(registration.agentToken),
                  std::move(registration.computerId), std::nullopt, std::move(stored));
}

Future<void> RemoteDevelopmentTunnelService::startForWorkspace(std::string agentToken,
                                                               std::string backendUrl,
                                                               std::string workspaceId) {
  return startFor(std::move(backendUrl), std::move(agentToken), std::nullopt,
                  std::move(workspaceId), {});
}

Future<void> RemoteDevelopmentTunnelService::startFor(std::string backendUrl,
                                                      std::string agentToken,
                                                      std::optional<std::string> computerId,
                                                      std::optional<std::string> workspaceId,
                                                      StoredRegistration stored) {
  // The values as they are meant, without white space.
  backendUrl = jf::trimmed(backendUrl);
  agentToken = jf::trimmed(agentToken);
  const std::string id = jf::trimmed(computerId ? *computerId : workspaceId.value_or(""));
  // A start for the tunnel that runs already, to the same backend with the same token, changes
  // nothing.
  storedRegistration_ = std::move(stored);
  const bool sameIdentity = computerId ? isRunningForComputer(id) : isRunningForWorkspace(id);
  if (sameIdentity && backendUrl == backendUrl_ && agentToken == agentToken_) {
    return Future<void>::ready();
  }
  // Otherwise the tunnel is for these, from now on.
  backendUrl_ = std::move(backendUrl);
  agentToken_ = std::move(agentToken);
  computerId_ = computerId ? std::optional<std::string>(id) : std::nullopt;
  workspaceId_ = workspaceId ? std::optional<std::string>(id) : std::nullopt;
  running_ = true;
  return connect();
}

Future<void> RemoteDevelopmentTunnelService::stop() {
  Alive alive = alive_;
  running_ = false;
  ++generation_;
  reconnectTimer_.cancel();
  std::map<std::string, std::shared_ptr<http::WebSocket>> streams = takeUpstreamProxies();
  for (auto& [id, stream] : streams) {
    closeQuietly(*stream);
    co_await platform::completesWithin(stream->closed(), kStreamCloseWait);
    if (alive.expired()) co_return;
  }
  closeSocket();
  setConnectionState(State::disconnected);
}

bool RemoteDevelopmentTunnelService::isRunningFor(const std::optional<std::string>& recorded,
                                                  std::string_view id) const {
  const std::string wanted = jf::trimmed(id);
  return !wanted.empty() && running_ && recorded && jf::trimmed(*recorded) == wanted &&
         connectionState_ != State::disconnected;
}

bool RemoteDevelopmentTunnelService::isRunningForComputer(std::string_view computerId) const {
  return isRunningFor(computerId_, computerId);
}

bool RemoteDevelopmentTunnelService::isRunningForWorkspace(std::string_view workspaceId) const {
  return isRunningFor(workspaceId_, workspaceId);
}

void RemoteDevelopmentTunnelService::setConnectionState(State state) {
  if (state == connectionState_) return;
  connectionState_ = state;
  notifyListeners();
}

// --- Connecting ------------------------------------------------------------------------------

Future<void> RemoteDevelopmentTunnelService::connect() {
  Alive alive = alive_;
  // Nothing to connect without a backend and a token, or once stopped.
  if (!running_ || backendUrl_.empty() || jf::trimmed(agentToken_).empty()) co_return;
  // A reconnect waiting goes: this is it.
  reconnectTimer_.cancel();
  // Connecting the first time, reconnecting after that.
  setConnectionState(connectionState_ == State::disconnected ||
                             connectionState_ == State::connecting
                         ? State::connecting
                         : State::reconnecting);
  // The tunnel's address and token, for a workspace or this computer.
  std::string url;
  http::Headers headers;
  if (workspaceId_ && !workspaceId_->empty()) {
    url = tunnelUrl(backendUrl_, "workspaceId", *workspaceId_);
    headers.add("X-Workspace-Agent-Token", agentToken_);
  } else if (computerId_ && !computerId_->empty()) {
    url = tunnelUrl(backendUrl_, "computerId", *computerId_);
    headers.add("X-Computer-Agent-Token", agentToken_);
  } else {
    co_return;
  }
  // This attempt's generation: an older attempt that ends later is let go.
  const std::uint64_t generation = ++generation_;
  // The old socket goes first.
  closeSocket();
  // A handshake the backend never answers ends at the time-out, as a refused one does.
  platform::CancellationToken cancel;
  platform::Subscription ended = lifetime_.onCancel([cancel] { cancel.cancel(); });
  auto timedOut = std::make_shared<bool>(false);
  platform::Timer limit(
      options_.connectTimeout,
      [cancel, timedOut] {
        *timedOut = true;
        cancel.cancel();
      },
      clock_);
  http::WebSocketConnectOptions connectOptions;
  connectOptions.cancel = cancel;
  // A larger message closes the tunnel (1009) rather than being held.
  connectOptions.maxMessageSize = options_.messageLimit;
  connectOptions.tcpKeepAlive =
      std::chrono::duration_cast<std::chrono::seconds>(options_.quietPing);
  connectOptions.tcpUserTimeout = options_.quietPing + options_.pingAnswer;
  std::shared_ptr<http::WebSocket> socket;
  std::exception_ptr failure;
  try {
    socket = co_await client_.connectWebSocket(std::move(url), std::move(headers),
                                               std::move(connectOptions));
  } catch (...) {
    failure = std::current_exception();
  }
  if (alive.expired()) co_return;
  limit.cancel();
  if (socket) {
    // A socket for a stopped tunnel or an older attempt is closed again.
    if (!running_ || generation != generation_) {
      socket->close();
      co_return;
    }
    socket_ = socket;
    socket->watchLiveness(options_.quietPing, options_.pingAnswer, clock_);
    backoff_ = kFirstBackoff;
    setConnectionState(State::connected);
    listenToSocket(socket, generation);
    QnLogger::info("[RemoteDevTunnel] connected for " + (workspaceId_ && !workspaceId_->empty()
                                                             ? *workspaceId_
                                                             : computerId_.value_or("")));
    co_return;
  }
  // A failed attempt, unless a newer one has taken over.
  if (generation != generation_) co_return;
  // Refused for its token: another app window of this user may have registered the computer
  // again meanwhile, which gave it a new token. The stored one is tried before the attempt counts
  // as failed.
  bool unauthorized = false;
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const http::HttpError& error) {
    unauthorized = error.refusedStatus() == 401;
  } catch (...) {
  }
  if (unauthorized && computerId_) {
    const bool renewed = co_await adoptRenewedRegistration(generation);
    if (alive.expired() || generation != generation_) co_return;
    if (renewed) {
      co_await connect();
      co_return;
    }
  }
  if (*timedOut) {
    failure = std::make_exception_ptr(http::HttpError(
        http::HttpErrorKind::timeout,
        "The backend did not answer the tunnel's handshake within " +
            std::to_string(
                std::chrono::duration_cast<std::chrono::seconds>(options_.connectTimeout).count()) +
            " s"));
  }
  QnLogger::error("[RemoteDevTunnel] connect failed", failure);
  scheduleReconnect(generation, "connectFailed");
}

Future<bool> RemoteDevelopmentTunnelService::adoptRenewedRegistration(std::uint64_t generation) {
  Alive alive = alive_;
  if (!storedRegistration_) co_return false;
  StoredRegistration read = storedRegistration_;
  std::optional<DeveloperComputerRegistration> stored;
  try {
    stored = co_await read();
  } catch (...) {
    if (alive.expired()) co_return false;
    QnLogger::error("[RemoteDevTunnel] stored registration could not be read",
                    std::current_exception());
    co_return false;
  }
  if (alive.expired() || !running_ || generation != generation_ || !stored) co_return false;
  const std::string token = jf::trimmed(stored->agentToken);
  const std::string id = jf::trimmed(stored->computerId);
  if (token.empty() || id.empty() || (token == agentToken_ && id == computerId_.value_or(""))) {
    co_return false;
  }
  QnLogger::info(
      "[RemoteDevTunnel] agent token refused; connecting with the registration stored "
      "since for " +
      id);
  agentToken_ = token;
  computerId_ = id;
  co_return true;
}

void RemoteDevelopmentTunnelService::listenToSocket(std::shared_ptr<http::WebSocket> socket,
                                                    std::uint64_t generation) {
  platform::spawn(readSocket(std::move(socket), generation));
}

// Every text message goes to its own handling, started in arrival order; the socket's end or
// first error schedules the reconnect (dropped there when this connection is no longer current).
// A large message is read on GLib's worker pool: the messages after it wait for it, the socket
// unread meanwhile, so that a stream's frames (and its close after them) keep their order and no
// more than one large message is held at once.
Future<void> RemoteDevelopmentTunnelService::readSocket(std::shared_ptr<http::WebSocket> socket,
                                                        std::uint64_t generation) {
  Alive alive = alive_;
  startReadingBackend(*socket);
  platform::Stream<http::WebSocketMessage> messages = socket->messages();
  for (;;) {
    std::optional<http::WebSocketMessage> message;
    try {
      message = co_await messages.next();
    } catch (...) {
      if (alive.expired()) co_return;
      if (generation == generation_) {
        QnLogger::error("[RemoteDevTunnel] connection failed", std::current_exception());
      }
      scheduleReconnect(generation, "onError");
      co_return;
    }
    if (alive.expired()) co_return;
    if (!message) break;
    if (message->type != http::WebSocketMessage::Type::text) continue;
    Future<BackendMessage> read = readBackendMessage(std::move(message->data));
    if (!read.isDone()) {
      // (Only the current connection's reading is held: a new one starts without the holds of
      // the old one.)
      const bool holding = generation == generation_;
      if (holding) holdBackendReading();
      co_await platform::completion(read);
      if (alive.expired()) {
        // Gone with the service: a message that could not be read is not reported either.
        try {
          co_await std::move(read);
        } catch (...) {
        }
        co_return;
      }
      if (holding && generation == generation_) releaseBackendReading();
    }
    platform::spawn(handleMessage(std::move(read), generation));
  }
  scheduleReconnect(generation, "onDone", socket->closeCode(), socket->closeReason());
}

void RemoteDevelopmentTunnelService::scheduleReconnect(std::uint64_t generation, std::string reason,
                                                       std::optional<std::uint16_t> closeCode,
                                                       std::string closeReason) {
  // Only the running tunnel's current socket reconnects.
  if (!running_ || generation != generation_) return;
  // The wait: short when another connection replaced this one, else the next backoff.
  std::chrono::milliseconds wait = kReplacedDelay;
  if (!isReplaced(closeCode, closeReason)) {
    wait = backoff_;
    backoff_ = std::clamp(backoff_ * 2, kFirstBackoff, kLongestBackoff);
  }
  // Said in the log, with the code and reason of the close.
  std::string line = "[RemoteDevTunnel] scheduling reconnect (" + reason;
  if (closeCode) line += ", code=" + std::to_string(*closeCode);
  if (!closeReason.empty()) line += ", reason=" + closeReason;
  line += ") in " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) +
          "s";
  QnLogger::info(line);
  // The socket and the code-server connections it carried go.
  closeSocket();
  closeUpstreamProxies();
  // Reconnecting, after the wait.
  setConnectionState(State::reconnecting);
  reconnectTimer_.cancel();
  reconnectTimer_ = platform::Timer(
      wait, [this] { platform::spawn(connect()); }, clock_);
}

void RemoteDevelopmentTunnelService::forceReconnect(std::string reason) {
  if (!running_) return;
  QnLogger::info("[RemoteDevTunnel] forcing reconnect (" + reason + ")");
  const std::uint64_t generation = ++generation_;
  closeSocket();
  closeUpstreamProxies();
  scheduleReconnect(generation, std::move(reason));
}

bool RemoteDevelopmentTunnelService::send(const Json& message) {
  // The writer replaces bytes that are not UTF-8, so no agent answer makes the text invalid.
  return sendText(http::Utf8Text::checked(platform::dumpJson(message)));
}

bool RemoteDevelopmentTunnelService::sendText(http::Utf8Text text) {
  if (socket_ && socket_->isOpen()) {
    try {
      socket_->send(std::move(text));
      return true;
    } catch (...) {
      QnLogger::error("[RemoteDevTunnel] send failed", std::current_exception());
      forceReconnect("sendFailed");
      return false;
    }
  }
  forceReconnect("socketNotOpen");
  return false;
}

void RemoteDevelopmentTunnelService::closeSocket() {
  std::shared_ptr<http::WebSocket> socket = std::move(socket_);
  socket_.reset();
  if (socket) closeQuietly(*socket);
}

std::map<std::string, std::shared_ptr<http::WebSocket>>
RemoteDevelopmentTunnelService::takeUpstreamProxies() {
  std::map<std::string, std::shared_ptr<http::WebSocket>> streams = std::move(streams_);
  streams_.clear();
  pendingFrames_.clear();
  openingStreams_.clear();
  droppedFrameIds_.clear();
  return streams;
}

// A local WebSocket is closed without a code before its handle goes (dropping it would close it
// with 1001, going away).
void RemoteDevelopmentTunnelService::closeQuietly(http::WebSocket& socket) {
  try {
    socket.close();
  } catch (...) {
  }
}

void RemoteDevelopmentTunnelService::closeUpstreamProxies() {
  for (auto& [id, stream] : takeUpstreamProxies()) closeQuietly(*stream);
}

}  // namespace orvanta
