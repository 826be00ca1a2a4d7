#include "platform/http/websocket/websocket.h"

#include <fcntl.h>
#include <glib-unix.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/http/error.h"
#include "platform/http/gio_support.h"
#include "platform/http/websocket/websocket_connection.h"
#include "platform/util/secure_random.h"

namespace platform::http::detail {

namespace {

// A client frame's mask key, from the system's secure source (RFC 6455, section 10.3), drawn a
// few thousand at a time.
void newMaskKey(std::uint8_t key[4]) {
  thread_local std::string keys;
  thread_local std::size_t next = 0;
  if (next + 4 > keys.size()) {
    keys = secureRandomBytes(4096);
    next = 0;
  }
  std::memcpy(key, keys.data() + next, 4);
  next += 4;
}

}  // namespace

WebSocketConnection::WebSocketConnection(GIOStream* stream, WebSocketRole role,
                                         std::string_view alreadyRead,
                                         std::optional<DeflateParameters> deflate, int socketFd,
                                         std::size_t maxMessageSize)
    : stream_(G_IO_STREAM(g_object_ref(stream))),
      input_(G_POLLABLE_INPUT_STREAM(g_io_stream_get_input_stream(stream))),
      output_(G_POLLABLE_OUTPUT_STREAM(g_io_stream_get_output_stream(stream))),
      role_(role),
      inflater_(deflate ? std::make_unique<MessageInflater>() : nullptr),
      deflater_(deflate ? std::make_unique<MessageDeflater>(
                              role == WebSocketRole::server ? deflate->serverMaxWindowBits
                                                            : deflate->clientMaxWindowBits,
                              role == WebSocketRole::server ? deflate->serverNoContextTakeover
                                                            : deflate->clientNoContextTakeover)
                        : nullptr),
      reader_(role, inflater_.get(), maxMessageSize),
      buffer_(std::make_unique_for_overwrite<char[]>(std::max(kReadBuffer, alreadyRead.size()))),
      socketFd_(socketFd) {
  if (!alreadyRead.empty()) std::memcpy(buffer_.get(), alreadyRead.data(), alreadyRead.size());
  bufferEnd_ = alreadyRead.size();
}

WebSocketConnection::~WebSocketConnection() {
  destroySource(readSource_);
  destroySource(writeSource_);
  destroySource(turnSource_);
  destroySource(flushSource_);
  destroySource(compressSource_);
  destroySource(closeTimer_);
  closePipe();
  if (stream_) g_object_unref(stream_);
}

void WebSocketConnection::destroySource(GSource*& source) {
  if (!source) return;
  g_source_destroy(source);
  g_source_unref(source);
  source = nullptr;
}

void WebSocketConnection::start() {
  // (Closed before it started: nothing to keep alive.)
  if (!stream_ || self_) return;
  self_ = shared_from_this();
  watchReadable();
  if (bufferStart_ < bufferEnd_) scheduleTurn();
}

void WebSocketConnection::detach() {
  if (!attached_) return;
  WebSocket::bufferedAmountOfAll_ -= bufferedAmount_;
  attached_ = false;
  liveness_.reset();
  messages.close();
  if (!closedResolved_) {
    closedResolved_ = true;
    deferToMainLoop([promise = closed] { promise.resolve(); });
  }
  for (auto& drain : drains_) deferToMainLoop([promise = drain.second] { promise.resolve(); });
  drains_.clear();
  if (state_ == State::open) close(kCloseGoingAway, {});
}

// --- Reading ---

// On the socket itself where there is one (lighter than the stream's sources). Nothing the
// callbacks run starts a main loop, so the sources may run while they run: GLib then leaves their
// descriptor in its poll set during each dispatch instead of taking it out and back in, which
// costs a wake-up of the loop each time.
GSource* WebSocketConnection::socketSource(GIOCondition condition) {
  GSource* source;
  if (socketFd_ >= 0) {
    source = g_unix_fd_source_new(socketFd_, condition);
    GUnixFDSourceFunc callback = condition == G_IO_IN ? &WebSocketConnection::onReadableSocket
                                                      : &WebSocketConnection::onWritableSocket;
    g_source_set_callback(source, G_SOURCE_FUNC(callback), this, nullptr);
  } else if (condition == G_IO_IN) {
    source = g_pollable_input_stream_create_source(input_, nullptr);
    g_source_set_callback(source, G_SOURCE_FUNC(&WebSocketConnection::onReadable), this, nullptr);
  } else {
    source = g_pollable_output_stream_create_source(output_, nullptr);
    g_source_set_callback(source, G_SOURCE_FUNC(&WebSocketConnection::onWritable), this, nullptr);
  }
  g_source_set_can_recurse(source, TRUE);
  g_source_set_priority(source, kDataPriority);
  g_source_attach(source, nullptr);
  return source;
}

void WebSocketConnection::watchReadable() {
  if (readSource_ || !stream_ || paused_ || passBlocked_ || controlBlocked_ || leaving_ ||
      reader_.isStopped()) {
    return;
  }
  readSource_ = socketSource(G_IO_IN);
}

void WebSocketConnection::scheduleTurn() {
  if (turnSource_ || !stream_) return;
  attach(turnSource_, g_idle_source_new(),
         &once<&WebSocketConnection::turnSource_, &WebSocketConnection::readTurn>);
}

void WebSocketConnection::attach(GSource*& slot, GSource* source, GSourceFunc callback) {
  g_source_set_priority(source, &slot == &closeTimer_ ? G_PRIORITY_DEFAULT : kDataPriority);
  g_source_set_callback(source, callback, this, nullptr);
  g_source_attach(source, nullptr);
  slot = source;
}

template <GSource* WebSocketConnection::*slot, void (WebSocketConnection::*step)()>
gboolean WebSocketConnection::once(gpointer data) {
  auto* self = static_cast<WebSocketConnection*>(data);
  std::shared_ptr<WebSocketConnection> keep = self->shared_from_this();
  destroySource(self->*slot);
  (self->*step)();
  return G_SOURCE_REMOVE;
}

gboolean WebSocketConnection::onReadable(GObject*, gpointer data) {
  auto* self = static_cast<WebSocketConnection*>(data);
  std::shared_ptr<WebSocketConnection> keep = self->shared_from_this();
  self->readTurn();
  return G_SOURCE_CONTINUE;
}

void WebSocketConnection::readTurn() {
  // (A turn that spent its inflate allowance let the network wait.)
  watchReadable();
  std::shared_ptr<WebSocketConnection> to = passTo_.lock();
  bool passed = false;
  readSome(to.get(), passed);
  // What was passed in this turn goes out at once, in one write.
  if (passed && to) to->flushUnlessWaiting();
}

void WebSocketConnection::readSome(WebSocketConnection* to, bool& passed) {
  std::size_t budget = kTurnBudget;
  if (inflater_) reader_.allowInflating(kInflateTurnBudget);
  while (stream_ && !paused_ && !passBlocked_ && !controlBlocked_ && !leaving_ &&
         !reader_.isStopped()) {
    if (to && passTo_.expired()) to = nullptr;
    // While passing, `to` holds at most the high mark.
    std::size_t room = kReadBuffer;
    if (to && reader_.isPassing()) {
      if (to->bufferedAmount_ >= kPassHighMark) return blockPassing();
      room = kPassHighMark - to->bufferedAmount_;
    }
    WebSocketFrameReader::Event event;
    if (bufferStart_ < bufferEnd_) {
      std::size_t piece = std::min(bufferEnd_ - bufferStart_, room);
      // Frames of its own wait in `to` for the passed frame under way: the piece ends with it.
      if (to && !to->ownWaiting_.empty() && reader_.passPayloadLeft() > 0) {
        piece = static_cast<std::size_t>(std::min<std::uint64_t>(piece, reader_.passPayloadLeft()));
      }
      bufferStart_ += reader_.read(buffer_.get() + bufferStart_, piece, event);
      passed = passed || event.kind == WebSocketFrameReader::Event::Kind::passed;
      handle(event);
      // A turn's inflating is done: the rest on the next one, the network unread meanwhile.
      if (inflater_ && reader_.inflateAllowanceSpent() && !reader_.isStopped()) {
        destroySource(readSource_);
        scheduleTurn();
        return;
      }
      continue;
    }
    // The rest waits for the next turn (the source stays ready while the network has more).
    if (budget == 0) return;
    // Runs of whole frames, and the rest of a frame under way.
    bool canSplice = to && socketFd_ >= 0 && !spliceRefused_ && to->socketFd_ >= 0 &&
                     to->state_ == State::open;
    if (canSplice && (reader_.passPayloadLeft() > 0 || reader_.atFrameBoundary())) {
      RunStep step = spliceRun(*to, room, budget, passed);
      if (step == RunStep::stop) return;
      if (step == RunStep::more) continue;
    }
    stopWaitingForHead();
    auto [direct, directRoom] = reader_.directSpace(kDirectReadLeast, budget);
    char* into = direct ? direct : buffer_.get();
    // After a large frame, the next head with a little of what follows only, so that the payload
    // of the next large frame lands in its message or is spliced; when it is spliced, just what
    // a head may take.
    std::size_t size = kReadBuffer;
    if (reader_.lastDataFrameLength() >= kDirectReadLeast) {
      size = canSplice && reader_.passPayloadLeft() == 0 ? kMaxFrameHead : kHeadRead;
    }
    size = direct ? directRoom : std::min({size, budget, room});
    GError* error = nullptr;
    gssize got = g_pollable_input_stream_read_nonblocking(input_, into, size, nullptr, &error);
    if (direct) reader_.directRead(got > 0 ? static_cast<std::size_t>(got) : 0, event);
    if (got < 0) {
      bool wouldBlock = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
      std::string why = error->message;
      g_error_free(error);
      if (wouldBlock) return;
      return fail(why);
    }
    // The connection ended without a close frame: the messages end, without a code.
    if (got == 0) return dropTransport();
    activity_ += static_cast<std::size_t>(got);
    budget -= static_cast<std::size_t>(got);
    if (direct) {
      handle(event);
    } else {
      bufferStart_ = 0;
      bufferEnd_ = static_cast<std::size_t>(got);
    }
  }
  // Stopped, paused or blocked: resumeReading() or passDrained() watch again.
  destroySource(readSource_);
}

void WebSocketConnection::handle(WebSocketFrameReader::Event& event) {
  using Kind = WebSocketFrameReader::Event::Kind;
  switch (event.kind) {
    case Kind::none:
    case Kind::pong:
      return;
    case Kind::message:
      yieldedMessage_ = true;
      messages.add(std::move(event.message));
      return;
    case Kind::passed:
      passOn(event);
      return;
    case Kind::ping:
      if (state_ != State::open) return;
      queuePong(std::move(event.payload));
      flushUnlessWaiting();
      checkControl();
      return;
    case Kind::close:
      closeCode = event.code;
      closeReason = event.code ? std::move(event.payload) : std::string();
      // The peer's close is answered with its code; then the connection goes once that is out.
      if (state_ == State::open) beginClosing(event.code, {});
      messages.close();
      dropWhenFlushed_ = true;
      flushUnlessWaiting();
      return;
    case Kind::failure:
      messages.addError(std::make_exception_ptr(HttpError(
          HttpErrorKind::protocol, "WebSocket connection failed: the peer sent " + event.payload)));
      if (state_ == State::open) beginClosing(event.code, {});
      dropWhenFlushed_ = true;
      flushUnlessWaiting();
      return;
  }
}

void WebSocketConnection::stopReading() {
  destroySource(readSource_);
  destroySource(turnSource_);
}

void WebSocketConnection::readAgain() {
  watchReadable();
  // What was read already is not announced by the network again.
  if (bufferStart_ < bufferEnd_ && !reader_.isStopped() && !leaving_) scheduleTurn();
}

void WebSocketConnection::pauseReading() {
  paused_ = true;
  stopReading();
}

void WebSocketConnection::resumeReading() {
  if (!paused_) return;
  paused_ = false;
  readAgain();
}

// --- Writing ---

void WebSocketConnection::countBuffered(std::size_t bytes) {
  bufferedAmount_ += bytes;
  if (attached_) WebSocket::bufferedAmountOfAll_ += bytes;
}

void WebSocketConnection::uncountBuffered(std::size_t bytes) {
  bufferedAmount_ -= bytes;
  if (attached_) WebSocket::bufferedAmountOfAll_ -= bytes;
}

void WebSocketConnection::writeHead(OutFrame& frame, std::uint8_t opcode, bool final,
                                    bool compressed) {
  if (role_ == WebSocketRole::client) {
    std::uint8_t key[4];
    newMaskKey(key);
    frame.headSize =
        writeWebSocketFrameHead(frame.head, opcode, final, compressed, frame.payload.size(), key);
    // (Masking a large message whole would hold the main loop as long as it takes.)
    frame.maskAsSent = frame.payload.size() > kMaskAhead;
    if (frame.maskAsSent) {
      std::memcpy(frame.maskKey, key, sizeof key);
      frame.maskedUpTo = 0;
    } else {
      maskWebSocketPayload(frame.payload.data(), frame.payload.size(), key);
    }
  } else {
    frame.headSize = writeWebSocketFrameHead(frame.head, opcode, final, compressed,
                                             frame.payload.size(), nullptr);
  }
}

WebSocketConnection::OutFrame& WebSocketConnection::queue(std::uint8_t opcode,
                                                          std::string&& payload,
                                                          std::size_t counted, bool final,
                                                          bool compressed, bool alreadyCounted) {
  OutFrame& frame = (passFrameOpen_ ? ownWaiting_ : out_).emplace_back();
  frame.payload = std::move(payload);
  writeHead(frame, opcode, final, compressed);
  frame.counted = counted;
  if (!alreadyCounted) countBuffered(counted);
  if (opcode & 0x08) {
    frame.control = true;
    controlUnsent_ += frame.size();
  }
  return frame;
}

void WebSocketConnection::queuePong(std::string&& payload) {
  // A pong that waits unsent answers this ping instead (RFC 6455, section 5.5.3): one per ping
  // would grow without end for a peer that pings and does not read.
  if (OutFrame* pong = pendingPong_) {
    controlUnsent_ -= pong->size();
    pong->payload = std::move(payload);
    writeHead(*pong, kPongFrame, true, false);
    controlUnsent_ += pong->size();
    return;
  }
  pendingPong_ = &queue(kPongFrame, std::move(payload), 0, true, false);
}

void WebSocketConnection::checkControl() {
  if (!controlBlocked_ && controlUnsent_ > kControlHighMark) {
    controlBlocked_ = true;
    stopReading();
  } else if (controlBlocked_ && controlUnsent_ <= kControlHighMark) {
    controlBlocked_ = false;
    readAgain();
  }
}

void WebSocketConnection::send(WebSocketMessage::Type type, std::string&& data) {
  if (state_ != State::open) {
    throw HttpError(HttpErrorKind::protocol, "WebSocket connection is not open");
  }
  std::size_t size = data.size();
  std::uint8_t opcode = type == WebSocketMessage::Type::text ? kTextFrame : kBinaryFrame;
  if (deflater_) {
    // Compressed in turns, a piece each (compressTurn).
    countBuffered(size);
    toCompress_.push_back({opcode, std::move(data)});
    compressSoon();
    return;
  }
  queue(opcode, std::move(data), size, true, false);
  flushSoon();
}

void WebSocketConnection::compressSoon() {
  if (compressSource_ || !stream_ || toCompress_.empty() ||
      compressedUnwritten_ >= kCompressAhead) {
    return;
  }
  attach(compressSource_, g_idle_source_new(),
         &once<&WebSocketConnection::compressSource_, &WebSocketConnection::compressTurn>);
}

// A large message goes out in fragments, one a turn: the first says it is compressed, the last
// ends it.
void WebSocketConnection::compressTurn() {
  std::size_t budget = kDeflateTurnBudget;
  while (!toCompress_.empty() && budget > 0 && compressedUnwritten_ < kCompressAhead) {
    Uncompressed& message = toCompress_.front();
    std::size_t piece = std::min(budget, message.data.size() - message.offset);
    bool final = message.offset + piece == message.data.size();
    std::string compressed;
    deflater_->compress(std::string_view(message.data).substr(message.offset, piece), final,
                        compressed);
    message.offset += piece;
    message.carried += piece;
    budget -= piece;
    // (A piece that gave nothing yet goes with the next.)
    if (!compressed.empty() || final) {
      OutFrame& frame = queue(message.started ? std::uint8_t{kContinuationFrame} : message.opcode,
                              std::move(compressed), message.carried, final, !message.started,
                              true);
      frame.compressed = true;
      compressedUnwritten_ += frame.size();
      message.started = true;
      message.carried = 0;
    }
    if (final) toCompress_.pop_front();
  }
  if (toCompress_.empty() && closeWaiting_) {
    std::string payload = std::move(*closeWaiting_);
    closeWaiting_.reset();
    queue(kCloseFrame, std::move(payload), 0, true, false);
  }
  flushUnlessWaiting();
  compressSoon();
}

void WebSocketConnection::flushUnlessWaiting() {
  if (!writeSource_ && stream_) flush();
}

// Messages go out on the next main-loop iteration, those sent in one iteration (a relay's batch)
// in one write.
void WebSocketConnection::flushSoon() {
  if (writeSource_ || flushSource_ || !stream_) return;
  attach(flushSource_, g_idle_source_new(),
         &once<&WebSocketConnection::flushSource_, &WebSocketConnection::flushUnlessWaiting>);
}

// The source stays while the network keeps filling up: each new one changes the main loop's
// set of descriptors, which costs a wake-up of its own.
gboolean WebSocketConnection::onWritable(GObject*, gpointer data) {
  auto* self = static_cast<WebSocketConnection*>(data);
  std::shared_ptr<WebSocketConnection> keep = self->shared_from_this();
  self->flush();
  return G_SOURCE_CONTINUE;
}

void WebSocketConnection::waitWritable() {
  if (!writeSource_) writeSource_ = socketSource(G_IO_OUT);
  notifyPassSource();
  settleDrains();
}

std::size_t WebSocketConnection::sendablePayload(OutFrame& frame, std::size_t written) {
  if (!frame.maskAsSent) return frame.payload.size();
  const std::size_t wanted = std::min(frame.payload.size(), written + kMaskAhead);
  if (frame.maskedUpTo < wanted) {
    maskWebSocketPayload(frame.payload.data() + frame.maskedUpTo, wanted - frame.maskedUpTo,
                         frame.maskKey, frame.maskedUpTo);
    frame.maskedUpTo = wanted;
  }
  return frame.maskedUpTo;
}

void WebSocketConnection::flush() {
  constexpr std::size_t kVectors = 64;
  destroySource(flushSource_);
  // A peer that takes all it is given gets a slice a turn: the rest on the next one.
  LoopSlice slice;
  while (!out_.empty() && stream_) {
    if (OutFrame& front = out_.front(); front.piped > 0) {
      ssize_t sent = splice(pipe_[0], nullptr, socketFd_, nullptr, front.piped - front.written,
                            SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (sent > 0) {
        written(static_cast<std::size_t>(sent));
        if (slice.spend(static_cast<std::size_t>(sent)) && !out_.empty()) return flushNextTurn();
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && errno == EAGAIN) return waitWritable();
      return fail(sent == 0 ? "the pipe ended" : g_strerror(errno));
    }
    GOutputVector vectors[kVectors];
    std::size_t count = 0;
    for (OutFrame& frame : out_) {
      // Piped bytes go after what lies before them.
      if (frame.piped > 0 || count + 2 > kVectors) break;
      if (frame.written < frame.headSize) {
        vectors[count++] = {frame.head + frame.written, frame.headSize - frame.written};
      }
      std::size_t payloadWritten = frame.written > frame.headSize ? frame.written - frame.headSize : 0;
      std::size_t sendable = sendablePayload(frame, payloadWritten);
      if (payloadWritten < sendable) {
        vectors[count++] = {frame.payload.data() + payloadWritten, sendable - payloadWritten};
      }
      // What follows waits for the rest of it to be masked.
      if (sendable < frame.payload.size()) break;
    }
    gsize bytes = 0;
    GError* error = nullptr;
    GPollableReturn result = g_pollable_output_stream_writev_nonblocking(
        output_, vectors, count, &bytes, nullptr, &error);
    if (result == G_POLLABLE_RETURN_WOULD_BLOCK) {
      compressSoon();
      checkControl();
      return waitWritable();
    }
    if (result == G_POLLABLE_RETURN_FAILED) {
      std::string why = error ? error->message : "a write failed";
      g_clear_error(&error);
      return fail(why);
    }
    written(bytes);
    if (slice.spend(bytes) && !out_.empty()) return flushNextTurn();
  }
  destroySource(writeSource_);
  notifyPassSource();
  settleDrains();
  if (dropWhenFlushed_ && ownAllQueued()) return dropTransport();
  compressSoon();
  checkControl();
}

// The network would take more: the rest goes on a later turn, from the writable source when
// there is one, else from an idle one.
void WebSocketConnection::flushNextTurn() {
  notifyPassSource();
  settleDrains();
  if (!writeSource_) flushSoon();
}

bool WebSocketConnection::ownAllQueued() const {
  return toCompress_.empty() && !closeWaiting_ && ownWaiting_.empty();
}

void WebSocketConnection::written(std::size_t bytes) {
  while (bytes > 0 && !out_.empty()) {
    OutFrame& frame = out_.front();
    // A pong under way is no longer to be replaced.
    if (&frame == pendingPong_) pendingPong_ = nullptr;
    std::size_t left = frame.size() - frame.written;
    std::size_t taken = std::min(bytes, left);
    if (frame.piped > 0) piped_ -= taken;
    if (frame.compressed) compressedUnwritten_ -= taken;
    if (bytes < left) {
      frame.written += bytes;
      return;
    }
    bytes -= left;
    uncountBuffered(frame.counted);
    if (frame.control) controlUnsent_ -= frame.size();
    // The watch's ping is out: its answer time begins.
    if (frame.control && (frame.head[0] & 0x0F) == kPingFrame && liveness_) {
      liveness_->pingQueued = false;
      if (liveness_->awaiting && !liveness_->pingedAt) {
        liveness_->pingedAt = liveness_->clock->now();
      }
    }
    recyclePayloadBuffer(std::move(frame.payload));
    out_.pop_front();
  }
}

// --- Liveness ---

void WebSocketConnection::watchLiveness(std::chrono::milliseconds quiet,
                                        std::chrono::milliseconds answer, Clock& clock) {
  liveness_.reset();
  if (!stream_) return;
  liveness_ = std::make_unique<Liveness>();
  liveness_->clock = &clock;
  liveness_->quiet = std::max(quiet, std::chrono::milliseconds(1));
  liveness_->answer = std::max(answer, std::chrono::milliseconds(1));
  liveness_->seen = activity_;
  liveness_->lastMoved = clock.now();
  scheduleLivenessCheck(std::max(std::chrono::milliseconds(1), liveness_->quiet / 4));
}

void WebSocketConnection::scheduleLivenessCheck(std::chrono::milliseconds delay) {
  std::weak_ptr<WebSocketConnection> weak = weak_from_this();
  liveness_->timer = Timer(
      delay,
      [weak] {
        if (std::shared_ptr<WebSocketConnection> self = weak.lock()) self->checkLiveness();
      },
      *liveness_->clock);
}

// Checks a quarter of the quiet time apart, so that a quiet spell is noticed within 5/4 of it.
void WebSocketConnection::checkLiveness() {
  if (!stream_ || !liveness_) return;
  Liveness& watch = *liveness_;
  const Clock::TimePoint now = watch.clock->now();
  // Reading held here (paused, or waiting for the connection it passes to) reads nothing
  // whatever the peer does: that counts as moving.
  if (activity_ != watch.seen || paused_ || passBlocked_ || controlBlocked_) {
    watch.seen = activity_;
    watch.lastMoved = now;
    watch.awaiting = false;
    watch.pingedAt.reset();
  }
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  if (watch.awaiting) {
    // (The ping still waits behind what was sent before it.)
    if (!watch.pingedAt) return scheduleLivenessCheck(watch.answer);
    const milliseconds waited = duration_cast<milliseconds>(now - *watch.pingedAt);
    if (waited < watch.answer) return scheduleLivenessCheck(watch.answer - waited);
    const long long seconds =
        (duration_cast<milliseconds>(now - watch.lastMoved).count() + 500) / 1000;
    // Last: this may drop the last reference and the watch with it.
    return fail("nothing came from the peer for " + std::to_string(seconds) +
                    " s, a ping included",
                HttpErrorKind::timeout);
  }
  const milliseconds quietFor = duration_cast<milliseconds>(now - watch.lastMoved);
  if (quietFor >= watch.quiet && state_ == State::open) {
    // One ping at a time: one that has not gone out yet serves.
    watch.awaiting = true;
    if (!watch.pingQueued) {
      watch.pingQueued = true;
      queue(kPingFrame, std::string(), 0, true, false);
      flushUnlessWaiting();
      // (A write that failed dropped the connection, and the watch with it.)
      if (!liveness_) return;
      checkControl();
    }
    return scheduleLivenessCheck(watch.answer);
  }
  scheduleLivenessCheck(
      std::max(milliseconds(1), std::min(watch.quiet / 4, watch.quiet - quietFor)));
}

// --- Closing ---

void WebSocketConnection::beginClosing(std::optional<std::uint16_t> code, std::string_view reason) {
  state_ = State::closing;
  // The closing handshake has a time-out of its own.
  liveness_.reset();
  queueClose(webSocketClosePayload(code, reason));
  startCloseTimer();
}

// No data frame may follow the close: it waits for the messages still to be compressed.
void WebSocketConnection::queueClose(std::string&& payload) {
  if (!toCompress_.empty()) {
    closeWaiting_ = std::move(payload);
    compressSoon();
    return;
  }
  queue(kCloseFrame, std::move(payload), 0, true, false);
}

void WebSocketConnection::startCloseTimer() {
  if (closeTimer_) return;
  attach(closeTimer_, g_timeout_source_new(kCloseTimeoutMs),
         &once<&WebSocketConnection::closeTimer_, &WebSocketConnection::dropTransport>);
}

void WebSocketConnection::close(std::optional<std::uint16_t> code, std::string_view reason) {
  if (state_ != State::open) return;
  beginClosing(code, reason);
  // The closing handshake needs the peer's close frame.
  resumeReading();
  flushUnlessWaiting();
}

// Nothing more is read: the connection goes once what it holds and its close are written (or at
// the close time-out, when the peer takes none of it).
void WebSocketConnection::closeAndLeave(std::optional<std::uint16_t> code,
                                        std::string_view reason) {
  if (!stream_) return;
  if (state_ == State::open) beginClosing(code, reason);
  leaving_ = true;
  stopReading();
  dropWhenFlushed_ = true;
  flushUnlessWaiting();
}

void WebSocketConnection::abort() { dropTransport(); }

// The connection failed (a read or write error, a silent peer).
void WebSocketConnection::fail(const std::string& why, HttpErrorKind kind) {
  if (!reader_.isStopped()) {
    messages.addError(
        std::make_exception_ptr(HttpError(kind, "WebSocket connection failed: " + why)));
  }
  dropTransport();
}

// Gone before it tells the connection it passes to: that one may drop in turn and tell this one
// the same (a frame under way each way), which then finds it gone and does nothing.
void WebSocketConnection::dropTransport() {
  GIOStream* stream = std::exchange(stream_, nullptr);
  if (!stream) return;
  state_ = State::closed;
  destroySource(readSource_);
  destroySource(writeSource_);
  destroySource(turnSource_);
  destroySource(flushSource_);
  destroySource(compressSource_);
  destroySource(closeTimer_);
  liveness_.reset();
  // What was not written is not going to be.
  for (const OutFrame& frame : out_) uncountBuffered(frame.counted);
  out_.clear();
  for (const OutFrame& frame : ownWaiting_) uncountBuffered(frame.counted);
  ownWaiting_.clear();
  for (const Uncompressed& message : toCompress_) {
    uncountBuffered(message.data.size() - message.offset + message.carried);
  }
  toCompress_.clear();
  closeWaiting_.reset();
  pendingPong_ = nullptr;
  compressedUnwritten_ = 0;
  controlUnsent_ = 0;
  closePipe();
  // A frame passed from here that is under way can no longer be completed there.
  std::shared_ptr<WebSocketConnection> to = std::exchange(passTo_, {}).lock();
  if (to && reader_.passedFrameOpen()) to->passBroken();
  notifyPassSource();
  // Closed on the main loop; the close holds its own reference.
  g_io_stream_close_async(
      stream, G_PRIORITY_DEFAULT, nullptr,
      [](GObject* stream, GAsyncResult* result, gpointer) {
        g_io_stream_close_finish(G_IO_STREAM(stream), result, nullptr);
      },
      nullptr);
  g_object_unref(stream);
  messages.close();
  settleDrains();
  if (!closedResolved_) {
    closedResolved_ = true;
    deferToMainLoop([promise = closed] { promise.resolve(); });
  }
  // Last: this may be the last reference.
  std::shared_ptr<WebSocketConnection> self = std::move(self_);
}

// --- Drains ---

Future<void> WebSocketConnection::drained(std::size_t mark) {
  Promise<void> promise;
  drains_.emplace_back(mark, promise);
  settleDrains();
  return promise.future();
}

// Completes, on the next main-loop turn, the drains that are met.
void WebSocketConnection::settleDrains() {
  std::erase_if(drains_, [&](const std::pair<std::size_t, Promise<void>>& drain) {
    if (state_ != State::closed && drain.first < bufferedAmount_) return false;
    deferToMainLoop([promise = drain.second] { promise.resolve(); });
    return true;
  });
}

std::shared_ptr<WebSocket> newWebSocket(GIOStream* stream, WebSocketRole role,
                                        std::string_view alreadyRead,
                                        std::optional<DeflateParameters> deflate, int socketFd,
                                        bool startReading, std::size_t maxMessageSize) {
  auto connection = std::make_shared<WebSocketConnection>(stream, role, alreadyRead, deflate,
                                                          socketFd, maxMessageSize);
  if (startReading) connection->start();
  return std::make_shared<WebSocket>(std::move(connection));
}

void WebSocketConnection::startReading(WebSocket& socket) { socket.connection_->start(); }

void startReading(WebSocket& socket) { WebSocketConnection::startReading(socket); }

}  // namespace platform::http::detail

namespace platform::http {

WebSocket::WebSocket(std::shared_ptr<detail::WebSocketConnection> connection)
    : connection_(std::move(connection)) {
  ++liveCount_;
}

WebSocket::~WebSocket() {
  --liveCount_;
  connection_->detach();
}

Stream<WebSocketMessage> WebSocket::messages() const { return connection_->messages.stream(); }

void WebSocket::sendText(std::string_view text) {
  if (!detail::isValidUtf8(text)) {
    throw std::invalid_argument("WebSocket text message is not valid UTF-8");
  }
  connection_->send(WebSocketMessage::Type::text, std::string(text));
}

std::optional<Utf8Text> Utf8Text::of(std::string text) {
  if (!detail::isValidUtf8(text)) return std::nullopt;
  return Utf8Text(std::move(text));
}

Utf8Text Utf8Text::checked(std::string text) {
  std::optional<Utf8Text> valid = of(std::move(text));
  if (!valid) throw std::invalid_argument("Text made for a WebSocket message is not valid UTF-8");
  return std::move(*valid);
}

void WebSocket::send(Utf8Text&& text) {
  connection_->send(WebSocketMessage::Type::text, std::move(text).release());
}

void WebSocket::sendBinary(std::string_view data) {
  connection_->send(WebSocketMessage::Type::binary, std::string(data));
}

void WebSocket::send(const WebSocketMessage& message) { send(WebSocketMessage(message)); }

void WebSocket::send(WebSocketMessage&& message) {
  if (message.type == WebSocketMessage::Type::text && !detail::isValidUtf8(message.data)) {
    throw std::invalid_argument("WebSocket text message is not valid UTF-8");
  }
  connection_->send(message.type, std::move(message.data));
}

void WebSocket::close(std::optional<uint16_t> code, const std::string& reason) {
  connection_->close(code, code ? std::string_view(reason) : std::string_view());
}

void WebSocket::closeAndLeave(std::optional<uint16_t> code, const std::string& reason) {
  connection_->closeAndLeave(code, code ? std::string_view(reason) : std::string_view());
}

void WebSocket::abort() { connection_->abort(); }

void WebSocket::pauseReading() { connection_->pauseReading(); }

void WebSocket::resumeReading() { connection_->resumeReading(); }

void WebSocket::watchLiveness(std::chrono::milliseconds quiet, std::chrono::milliseconds answer,
                              Clock& clock) {
  connection_->watchLiveness(quiet, answer, clock);
}

std::size_t WebSocket::bufferedAmount() const { return connection_->bufferedAmount(); }

Future<void> WebSocket::drained(std::size_t mark) { return connection_->drained(mark); }

bool WebSocket::passFramesTo(const std::shared_ptr<WebSocket>& destination) {
  return destination && connection_->passFramesTo(destination->connection_);
}

bool WebSocket::isOpen() const { return connection_->isOpen(); }

Future<void> WebSocket::closed() const { return connection_->closed.future(); }

std::optional<uint16_t> WebSocket::closeCode() const { return connection_->closeCode; }

const std::string& WebSocket::closeReason() const { return connection_->closeReason; }

}  // namespace platform::http
