/*
 * Carries WebSocket traffic over a GIOStream from the GLib main loop, behind a handle that
 * forwards to a connection object able to outlive it. Incoming bytes pass through a frame reader
 * whose events become messages, pongs or the start of a close. Outgoing messages become frames in
 * a queue that is flushed in batches, and what the stream does not take waits until it is
 * writable. Both directions share one state (open, closing, closed), and the connection ends in
 * dropTransport(), which gives up the stream and the reference the object holds on itself. start()
 * must run before the other calls, on an object owned by a shared_ptr.
 */
#include "platform/http/websocket.h"

#include <gio/gio.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/http/error.h"
#include "platform/http/gio_support.h"
#include "platform/http/websocket_protocol.h"

namespace platform::http::detail {

// The I/O of one WebSocket: frames read from the connection's pollable input on the main loop, a
// turn's worth at a time and nothing while paused, and frames written with writev as the
// connection takes them. It keeps itself alive while the connection is open (a close handshake
// may outlive the last WebSocket handle).
class WebSocketConnection : public std::enable_shared_from_this<WebSocketConnection> {
 public:
  // At most this much is read in one main-loop turn, so that one busy connection cannot hold up
  // the others.
  static constexpr std::size_t kTurnBudget = 256 * 1024;
  // As large as the turn's budget, so a single read can use up a whole turn.
  static constexpr std::size_t kReadBuffer = 256 * 1024;
  // The rest of a frame at least this long is read straight into its message; after such a
  // frame the next head is read with a little of what follows only, so that the payload of the
  // next large frame lands in its message too.
  static constexpr std::size_t kDirectReadLeast = 16 * 1024;
  static constexpr std::size_t kHeadRead = 4 * 1024;
  // How long a side that sent its close waits for the peer's before it drops the connection.
  static constexpr guint kCloseTimeoutMs = 5000;

  WebSocketConnection(GIOStream* stream, WebSocketRole role, std::string_view alreadyRead,
                      std::optional<DeflateParameters> deflate);
  ~WebSocketConnection();
  WebSocketConnection(const WebSocketConnection&) = delete;
  WebSocketConnection& operator=(const WebSocketConnection&) = delete;

  void start();
  // The last handle went: its counts and its waiters go, and an open connection closes (1001).
  void detach();

  void send(WebSocketMessage::Type type, std::string&& data);
  void close(std::optional<std::uint16_t> code, std::string_view reason);
  void abort();
  void pauseReading();
  void resumeReading();
  Future<void> drained(std::size_t mark);

  bool isOpen() const { return state_ == State::open; }
  std::size_t bufferedAmount() const { return bufferedAmount_; }

  StreamController<WebSocketMessage> messages;
  Promise<void> closed;
  // Set from the peer's close frame only; a code given to close() on this side is not recorded
  // here.
  std::optional<std::uint16_t> closeCode;
  std::string closeReason;

 private:
  // Moves forward only: open to closing once a close frame is queued, then closed when the
  // transport is dropped. An abort or an I/O error goes from open to closed directly.
  enum class State { open, closing, closed };
  // One frame waiting to be written. `written` runs over head and payload as one sequence, so with
  // a 10-byte head, 25 written means the head is out and 15 bytes of the payload.
  struct OutFrame {
    std::uint8_t head[kMaxFrameHead];
    std::size_t headSize = 0;
    std::string payload;
    // What of it counts in bufferedAmount (a message's own size; nothing for control frames).
    std::size_t counted = 0;
    // How much of head and payload the connection took.
    std::size_t written = 0;
  };

  static gboolean onReadable(GObject*, gpointer self);
  static gboolean onWritable(GObject*, gpointer self);
  // Runs `step` once, from `slot`'s source, which it lets go first.
  template <GSource* WebSocketConnection::*slot, void (WebSocketConnection::*step)()>
  static gboolean once(gpointer self);
  // `slot` must be empty: it takes over the caller's reference to `source` without releasing an
  // older one.
  void attach(GSource*& slot, GSource* source, GSourceFunc callback);

  void readTurn();
  void handle(WebSocketFrameReader::Event& event);
  void queue(std::uint8_t opcode, std::string&& payload, std::size_t counted, bool compressed);
  void flush();
  void flushUnlessWaiting();
  void flushSoon();
  void written(std::size_t bytes);
  void countBuffered(std::size_t bytes);
  void uncountBuffered(std::size_t bytes);
  void beginClosing(std::optional<std::uint16_t> code, std::string_view reason);
  void fail(const std::string& why);
  void dropTransport();
  void settleDrains();
  void watchReadable();
  void scheduleTurn();
  static void destroySource(GSource*& source);

  // Keeps the object alive from start() to dropTransport(); the cycle is broken only there.
  std::shared_ptr<WebSocketConnection> self_;
  GIOStream* stream_;
  // Both pollable streams are borrowed from stream_, with no reference of their own, so they may
  // be used only while stream_ is set.
  GPollableInputStream* input_;
  GPollableOutputStream* output_;
  WebSocketRole role_;
  State state_ = State::open;
  // False once the last handle has gone; from then on this connection no longer counts in
  // WebSocket::bufferedAmountOfAll_.
  bool attached_ = true;
  bool paused_ = false;
  // Set once the peer's close or a protocol failure has been handled: the flush that empties out_
  // then drops the transport.
  bool dropWhenFlushed_ = false;
  // Both detach() and dropTransport() may resolve `closed`; this lets only the first of them do
  // it.
  bool closedResolved_ = false;

  // Declared before reader_, which is constructed with a pointer to it.
  std::unique_ptr<MessageInflater> inflater_;
  std::unique_ptr<MessageDeflater> deflater_;
  WebSocketFrameReader reader_;
  std::unique_ptr<char[]> buffer_;
  // buffer_ holds bytes not yet parsed in [bufferStart_, bufferEnd_). They survive a pause and are
  // parsed before anything more is read.
  std::size_t bufferStart_ = 0;
  std::size_t bufferEnd_ = 0;

  // Frames in sending order. Only the front one can be partly written.
  std::deque<OutFrame> out_;
  std::size_t bufferedAmount_ = 0;
  // Waiting drained() calls: the mark each one waits for and the promise to resolve.
  std::vector<std::pair<std::size_t, Promise<void>>> drains_;

  // Each slot is null or owns a reference to an attached source that calls back with a bare
  // `this`.
  GSource* readSource_ = nullptr;
  GSource* writeSource_ = nullptr;
  GSource* turnSource_ = nullptr;
  GSource* flushSource_ = nullptr;
  GSource* closeTimer_ = nullptr;
};

// The deflater takes the window and context settings of this side's own role, as it compresses
// what this side sends. The buffer grows beyond kReadBuffer only to hold a larger `alreadyRead`:
// 300 KB of it makes a 300 KB buffer, and later reads still ask for at most kReadBuffer.
WebSocketConnection::WebSocketConnection(GIOStream* stream, WebSocketRole role,
                                         std::string_view alreadyRead,
                                         std::optional<DeflateParameters> deflate)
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
      reader_(role, inflater_.get()),
      buffer_(std::make_unique_for_overwrite<char[]>(std::max(kReadBuffer, alreadyRead.size()))) {
  if (!alreadyRead.empty()) std::memcpy(buffer_.get(), alreadyRead.data(), alreadyRead.size());
  bufferEnd_ = alreadyRead.size();
}

// The sources hold a bare pointer to this object, so none may stay attached after it.
WebSocketConnection::~WebSocketConnection() {
  destroySource(readSource_);
  destroySource(writeSource_);
  destroySource(turnSource_);
  destroySource(flushSource_);
  destroySource(closeTimer_);
  if (stream_) g_object_unref(stream_);
}

void WebSocketConnection::destroySource(GSource*& source) {
  if (!source) return;
  g_source_destroy(source);
  g_source_unref(source);
  source = nullptr;
}

// Not part of the constructor because shared_from_this() works only once a shared_ptr owns the
// object. Bytes handed over as already read get a turn of their own, since the stream will not
// become readable for them.
void WebSocketConnection::start() {
  self_ = shared_from_this();
  watchReadable();
  if (bufferStart_ < bufferEnd_) scheduleTurn();
}

void WebSocketConnection::detach() {
  if (!attached_) return;
  // Must come before attached_ turns false: later changes to bufferedAmount_ leave the total
  // alone, so what is still queued is taken out of it here, once.
  WebSocket::bufferedAmountOfAll_ -= bufferedAmount_;
  attached_ = false;
  messages.close();
  if (!closedResolved_) {
    closedResolved_ = true;
    // Nobody can wait through the handle any longer, so `closed` resolves now even though the
    // close handshake may still be running.
    deferToMainLoop([promise = closed] { promise.resolve(); });
  }
  for (auto& drain : drains_) deferToMainLoop([promise = drain.second] { promise.resolve(); });
  drains_.clear();
  if (state_ == State::open) close(kCloseGoingAway, {});
}

// --- Reading ---

void WebSocketConnection::watchReadable() {
  // Safe to call at any time: it adds no second source, and none while paused, after the stream is
  // gone or once the reader has stopped.
  if (readSource_ || !stream_ || paused_ || reader_.isStopped()) return;
  readSource_ = g_pollable_input_stream_create_source(input_, nullptr);
  g_source_set_callback(readSource_, G_SOURCE_FUNC(&WebSocketConnection::onReadable), this,
                        nullptr);
  g_source_attach(readSource_, nullptr);
}

void WebSocketConnection::scheduleTurn() {
  if (turnSource_) return;
  attach(turnSource_, g_idle_source_new(),
         &once<&WebSocketConnection::turnSource_, &WebSocketConnection::readTurn>);
}

void WebSocketConnection::attach(GSource*& slot, GSource* source, GSourceFunc callback) {
  // Idle sources default to a lower priority; at the default one they take their turn beside the
  // I/O sources and are not starved by a busy stream.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, callback, this, nullptr);
  g_source_attach(source, nullptr);
  slot = source;
}

template <GSource* WebSocketConnection::*slot, void (WebSocketConnection::*step)()>
gboolean WebSocketConnection::once(gpointer data) {
  auto* self = static_cast<WebSocketConnection*>(data);
  // The step may drop the transport and with it self_, so this reference keeps the object valid
  // until the call returns.
  std::shared_ptr<WebSocketConnection> keep = self->shared_from_this();
  // Emptied before the step runs, so that the step can attach a new source to the same slot.
  destroySource(self->*slot);
  (self->*step)();
  return G_SOURCE_REMOVE;
}

gboolean WebSocketConnection::onReadable(GObject*, gpointer data) {
  auto* self = static_cast<WebSocketConnection*>(data);
  std::shared_ptr<WebSocketConnection> keep = self->shared_from_this();
  self->readTurn();
  // Right even when readTurn() has destroyed the source: GLib does not call a destroyed source
  // again.
  return G_SOURCE_CONTINUE;
}

// Parses what the buffer holds before it reads more, one event per pass. The conditions are tested
// again each time because handling an event can pause reading or drop the stream. Only bytes read
// from the stream use up the budget, so the last read of a turn is still parsed in full before the
// turn ends.
void WebSocketConnection::readTurn() {
  std::size_t budget = kTurnBudget;
  while (stream_ && !paused_ && !reader_.isStopped()) {
    WebSocketFrameReader::Event event;
    if (bufferStart_ < bufferEnd_) {
      bufferStart_ += reader_.read(buffer_.get() + bufferStart_, bufferEnd_ - bufferStart_, event);
      handle(event);
      continue;
    }
    // The rest waits for the next turn (the source stays ready while the network has more).
    if (budget == 0) return;
    auto [direct, room] = reader_.directSpace(kDirectReadLeast, budget);
    char* into = direct ? direct : buffer_.get();
    // After a 64 KB frame the next read asks for 4 KB: enough for the next head, while the rest of
    // a large payload can go straight into its message. After a 200-byte frame it asks for up to
    // 256 KB, to collect many small frames in one read.
    std::size_t size =
        direct ? room
               : std::min(reader_.lastDataFrameLength() >= kDirectReadLeast ? kHeadRead : kReadBuffer,
                          budget);
    GError* error = nullptr;
    gssize got = g_pollable_input_stream_read_nonblocking(input_, into, size, nullptr, &error);
    if (direct) reader_.directRead(got > 0 ? static_cast<std::size_t>(got) : 0, event);
    if (got < 0) {
      bool wouldBlock = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
      // Copied because the error that owns the text is freed on the next line.
      std::string why = error->message;
      g_error_free(error);
      if (wouldBlock) return;
      return fail(why);
    }
    // The connection ended without a close frame: the messages end, without a code.
    if (got == 0) return dropTransport();
    budget -= static_cast<std::size_t>(got);
    if (direct) {
      handle(event);
    } else {
      // Nothing unread is overwritten: this point is reached only when the buffer has been parsed
      // to its end.
      bufferStart_ = 0;
      bufferEnd_ = static_cast<std::size_t>(got);
    }
  }
  // Stopped or paused: resumeReading() watches again.
  destroySource(readSource_);
}

void WebSocketConnection::handle(WebSocketFrameReader::Event& event) {
  using Kind = WebSocketFrameReader::Event::Kind;
  switch (event.kind) {
    case Kind::none:
    case Kind::pong:
      return;
    case Kind::message:
      messages.add(std::move(event.message));
      return;
    case Kind::ping:
      // After a close frame has been queued no other frame may follow it, so pings then go
      // unanswered.
      if (state_ != State::open) return;
      queue(kPongFrame, std::move(event.payload), 0, false);
      flushUnlessWaiting();
      return;
    case Kind::close:
      closeCode = event.code;
      closeReason = event.code ? std::move(event.payload) : std::string();
      // The peer's close is answered with its code; then the connection goes once that is out.
      if (state_ == State::open) beginClosing(event.code, {});
      messages.close();
      // Set before the flush so that the flush can act on it. If this side's close went out
      // earlier, the queue is empty and the flush drops the transport at once; if the stream is
      // blocked, onWritable() does it later.
      dropWhenFlushed_ = true;
      flushUnlessWaiting();
      return;
    case Kind::failure:
      // The error goes to the listeners first, as dropTransport() closes the message stream.
      messages.addError(std::make_exception_ptr(HttpError(
          HttpErrorKind::protocol, "WebSocket connection failed: the peer sent " + event.payload)));
      if (state_ == State::open) beginClosing(event.code, {});
      dropWhenFlushed_ = true;
      flushUnlessWaiting();
      return;
  }
}

// Unparsed bytes stay in the buffer, and readTurn() stops after the event in hand when this is
// called from within it.
void WebSocketConnection::pauseReading() {
  paused_ = true;
  destroySource(readSource_);
  destroySource(turnSource_);
}

void WebSocketConnection::resumeReading() {
  if (!paused_) return;
  paused_ = false;
  watchReadable();
  // What was read already is not announced by the network again.
  if (bufferStart_ < bufferEnd_ && !reader_.isStopped()) scheduleTurn();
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

// Only adds the frame to out_; the caller has to flush. A client's payload is masked in place with
// the key written into its head, so it must not be needed unmasked afterwards.
void WebSocketConnection::queue(std::uint8_t opcode, std::string&& payload, std::size_t counted,
                                bool compressed) {
  OutFrame& frame = out_.emplace_back();
  if (role_ == WebSocketRole::client) {
    std::uint8_t key[4];
    guint32 random = g_random_int();
    std::memcpy(key, &random, 4);
    frame.headSize =
        writeWebSocketFrameHead(frame.head, opcode, true, compressed, payload.size(), key);
    maskWebSocketPayload(payload.data(), payload.size(), key);
  } else {
    frame.headSize =
        writeWebSocketFrameHead(frame.head, opcode, true, compressed, payload.size(), nullptr);
  }
  frame.payload = std::move(payload);
  frame.counted = counted;
  countBuffered(counted);
}

void WebSocketConnection::send(WebSocketMessage::Type type, std::string&& data) {
  if (state_ != State::open) {
    throw HttpError(HttpErrorKind::protocol, "WebSocket connection is not open");
  }
  // Taken before compression: a 10,000-byte message that shrinks to 1,000 still counts as 10,000
  // until its whole frame has been written.
  std::size_t size = data.size();
  std::uint8_t opcode = type == WebSocketMessage::Type::text ? kTextFrame : kBinaryFrame;
  if (deflater_) {
    // Compressed when sent, not when flushed, so messages go through the deflater in the order in
    // which their frames leave.
    queue(opcode, deflater_->compress(data), size, true);
  } else {
    queue(opcode, std::move(data), size, false);
  }
  flushSoon();
}

// While writeSource_ is set the stream is blocked, and onWritable() will flush whatever has been
// queued by then.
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

gboolean WebSocketConnection::onWritable(GObject*, gpointer data) {
  auto* self = static_cast<WebSocketConnection*>(data);
  std::shared_ptr<WebSocketConnection> keep = self->shared_from_this();
  // flush() stores a new source in this slot when the stream blocks again, so the slot must be
  // empty first.
  destroySource(self->writeSource_);
  self->flush();
  return G_SOURCE_REMOVE;
}

// Must run without a writeSource_, which both callers ensure. It writes until the queue is empty
// or the stream blocks.
void WebSocketConnection::flush() {
  constexpr std::size_t kVectors = 64;
  // A flush that was scheduled is covered by this one.
  destroySource(flushSource_);
  while (!out_.empty() && stream_) {
    GOutputVector vectors[kVectors];
    std::size_t count = 0;
    for (const OutFrame& frame : out_) {
      // A frame needs up to two vectors, head and payload, so 64 vectors carry at least 32 frames
      // if that many wait.
      if (count + 2 > kVectors) break;
      if (frame.written < frame.headSize) {
        vectors[count++] = {frame.head + frame.written, frame.headSize - frame.written};
      }
      // With a 10-byte head, 4 bytes written leave 6 of the head and the whole payload; 25 written
      // skip the head and 15 bytes of the payload.
      std::size_t payloadWritten = frame.written > frame.headSize ? frame.written - frame.headSize : 0;
      if (payloadWritten < frame.payload.size()) {
        vectors[count++] = {frame.payload.data() + payloadWritten,
                            frame.payload.size() - payloadWritten};
      }
    }
    gsize bytes = 0;
    GError* error = nullptr;
    GPollableReturn result = g_pollable_output_stream_writev_nonblocking(
        output_, vectors, count, &bytes, nullptr, &error);
    if (result == G_POLLABLE_RETURN_WOULD_BLOCK) {
      writeSource_ = g_pollable_output_stream_create_source(output_, nullptr);
      g_source_set_callback(writeSource_, G_SOURCE_FUNC(&WebSocketConnection::onWritable), this,
                            nullptr);
      g_source_attach(writeSource_, nullptr);
      // Earlier passes of the loop may have written enough to meet a mark.
      settleDrains();
      return;
    }
    if (result == G_POLLABLE_RETURN_FAILED) {
      std::string why = error ? error->message : "a write failed";
      g_clear_error(&error);
      return fail(why);
    }
    written(bytes);
  }
  settleDrains();
  if (dropWhenFlushed_) dropTransport();
}

// Spreads the bytes taken over the queue from its front. With 80 bytes left of the first frame,
// 100 written remove it and put 20 towards the second. A message stops counting only when its
// frame is complete, not bit by bit.
void WebSocketConnection::written(std::size_t bytes) {
  while (bytes > 0 && !out_.empty()) {
    OutFrame& frame = out_.front();
    std::size_t left = frame.headSize + frame.payload.size() - frame.written;
    if (bytes < left) {
      frame.written += bytes;
      return;
    }
    bytes -= left;
    uncountBuffered(frame.counted);
    recyclePayloadBuffer(std::move(frame.payload));
    out_.pop_front();
  }
}

// --- Closing ---

void WebSocketConnection::beginClosing(std::optional<std::uint16_t> code, std::string_view reason) {
  // Changed first, so that send() and further pings add nothing behind the close frame. Callers
  // check for State::open, which keeps it to one close frame and one timer.
  state_ = State::closing;
  queue(kCloseFrame, webSocketClosePayload(code, reason), 0, false);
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

void WebSocketConnection::abort() { dropTransport(); }

// The connection failed (a read or write error).
void WebSocketConnection::fail(const std::string& why) {
  // Once the reader has stopped, a later I/O error is not reported to the listeners; the transport
  // is just dropped.
  if (!reader_.isStopped()) {
    messages.addError(std::make_exception_ptr(
        HttpError(HttpErrorKind::protocol, "WebSocket connection failed: " + why)));
  }
  dropTransport();
}

// Later calls return at once because stream_ is null by then. The order matters: the queue is
// uncounted before it is cleared, and the state is closed before the drains are settled, so that
// they complete whatever their mark.
void WebSocketConnection::dropTransport() {
  if (!stream_) return;
  destroySource(readSource_);
  destroySource(writeSource_);
  destroySource(turnSource_);
  destroySource(flushSource_);
  destroySource(closeTimer_);
  // What was not written is not going to be.
  for (const OutFrame& frame : out_) uncountBuffered(frame.counted);
  out_.clear();
  state_ = State::closed;
  // Closed on the main loop; the close holds its own reference.
  g_io_stream_close_async(
      stream_, G_PRIORITY_DEFAULT, nullptr,
      [](GObject* stream, GAsyncResult* result, gpointer) {
        g_io_stream_close_finish(G_IO_STREAM(stream), result, nullptr);
      },
      nullptr);
  g_clear_object(&stream_);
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
  // The copy kept in drains_ and the one returned from here share one promise. A mark already met
  // completes too, but not within this call.
  Promise<void> promise;
  drains_.emplace_back(mark, promise);
  settleDrains();
  return promise.future();
}

// Completes, on the next main-loop turn, the drains that are met.
void WebSocketConnection::settleDrains() {
  // A drain is met at its mark or below: with a mark of 1,000 it waits at 1,001 buffered bytes and
  // completes at 1,000. A closed connection meets them all, so nobody waits for bytes that will
  // not be written.
  std::erase_if(drains_, [&](const std::pair<std::size_t, Promise<void>>& drain) {
    if (state_ != State::closed && drain.first < bufferedAmount_) return false;
    deferToMainLoop([promise = drain.second] { promise.resolve(); });
    return true;
  });
}

std::shared_ptr<WebSocket> newWebSocket(GIOStream* stream, WebSocketRole role,
                                        std::string_view alreadyRead,
                                        std::optional<DeflateParameters> deflate) {
  auto connection = std::make_shared<WebSocketConnection>(stream, role, alreadyRead, deflate);
  // Only attaches main-loop sources; it reads and reports nothing itself.
  connection->start();
  return std::make_shared<WebSocket>(std::move(connection));
}

}  // namespace platform::http::detail

namespace platform::http {

WebSocket::WebSocket(std::shared_ptr<detail::WebSocketConnection> connection)
    : connection_(std::move(connection)) {
  // Counts handles, not connections: one whose handle has gone may still be finishing its close.
  ++liveCount_;
}

WebSocket::~WebSocket() {
  --liveCount_;
  connection_->detach();
}

Stream<WebSocketMessage> WebSocket::messages() const { return connection_->messages.stream(); }

void WebSocket::sendText(std::string_view text) {
  if (!g_utf8_validate_len(text.data(), text.size(), nullptr)) {
    // Checked before the state, so invalid text throws this even on a closed connection.
    throw std::invalid_argument("WebSocket text message is not valid UTF-8");
  }
  connection_->send(WebSocketMessage::Type::text, std::string(text));
}

void WebSocket::sendBinary(std::string_view data) {
  connection_->send(WebSocketMessage::Type::binary, std::string(data));
}

// Sends a copy, because the other overload may move from the data or mask it in place.
void WebSocket::send(const WebSocketMessage& message) { send(WebSocketMessage(message)); }

void WebSocket::send(WebSocketMessage&& message) {
  if (message.type == WebSocketMessage::Type::text &&
      !g_utf8_validate_len(message.data.data(), message.data.size(), nullptr)) {
    throw std::invalid_argument("WebSocket text message is not valid UTF-8");
  }
  // When either check throws, nothing has been moved yet and the caller's message is intact.
  connection_->send(message.type, std::move(message.data));
}

void WebSocket::close(std::optional<uint16_t> code, const std::string& reason) {
  // A reason is passed on only together with a code; without one it is dropped.
  connection_->close(code, code ? std::string_view(reason) : std::string_view());
}

void WebSocket::abort() { connection_->abort(); }

void WebSocket::pauseReading() { connection_->pauseReading(); }

void WebSocket::resumeReading() { connection_->resumeReading(); }

std::size_t WebSocket::bufferedAmount() const { return connection_->bufferedAmount(); }

Future<void> WebSocket::drained(std::size_t mark) { return connection_->drained(mark); }

bool WebSocket::isOpen() const { return connection_->isOpen(); }

Future<void> WebSocket::closed() const { return connection_->closed.future(); }

std::optional<uint16_t> WebSocket::closeCode() const { return connection_->closeCode; }

// The reference lasts as long as this handle, which holds the connection; the text is empty until
// the peer's close frame arrives.
const std::string& WebSocket::closeReason() const { return connection_->closeReason; }

}  // namespace platform::http
