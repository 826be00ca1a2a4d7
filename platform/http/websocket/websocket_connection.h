#pragma once

// The connection under a WebSocket (websocket.h): its reading, writing and closing are in
// websocket.cc, the passing of frames to another connection in websocket_passing.cc. Not part of
// platform/http's interface.

#include <gio/gio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async/future.h"
#include "platform/async/loop_slice.h"
#include "platform/async/stream.h"
#include "platform/async/timer.h"
#include "platform/http/error.h"
#include "platform/http/websocket/websocket.h"
#include "platform/http/websocket/websocket_protocol.h"

namespace platform::http::detail {

// The I/O of one WebSocket: frames read from the connection's pollable input on the main loop, a
// turn's worth at a time and nothing while paused, and frames written with writev as the
// connection takes them. It keeps itself alive while the connection is open (a close handshake
// may outlive the last WebSocket handle).
//
// Passing (passFramesTo): the data frames read here go to another connection as bytes, appended
// to its queue of frames to write; between two plain sockets runs of whole frames, heads and
// payloads together, go through that connection's pipe with splice, without passing through user
// space: their heads are peeked at where they lie in the network (spliceRun), and what is read
// the ordinary way (a control frame and what came with it) is written into the pipe behind what
// is there, so that all goes out in order. While a frame passed to a
// connection is incomplete, its own frames (pongs, a close, messages) wait for the frame's end; a
// close waits so too (the frame is finished within the close's time-out), also one that answers
// the peer's.
//
// Bounds: a message larger than the maximum fails the connection (1009), as soon as that shows;
// at most one pong waits unsent (the latest ping's), and reading stops while the connection's own
// unsent control frames are more than a small mark. With permessage-deflate a turn inflates and
// compresses at most its allowance, and a large message goes out compressed in fragments.
class WebSocketConnection : public std::enable_shared_from_this<WebSocketConnection> {
 public:
  // The priority of reading, writing and compressing: below the window's redraw and below what
  // runs at the default priority (requests, timers, what resumes awaiting code), so that a busy
  // connection takes only the main loop's time that nothing else wants, and one turn of it at
  // most holds up a frame. (GDK draws at G_PRIORITY_HIGH_IDLE + 20; with the data at the default
  // priority a transfer that kept its sources ready left no frame drawn until it ended.)
  static constexpr int kDataPriority = G_PRIORITY_DEFAULT_IDLE;
  // At most a slice is read in one main-loop turn, so that one busy connection cannot hold up
  // the others.
  static constexpr std::size_t kTurnBudget = kLoopSliceBytes;
  static constexpr std::size_t kReadBuffer = 256 * 1024;
  // The rest of a frame at least this long is read straight into its message; after such a
  // frame the next head is read with a little of what follows only, so that the payload of the
  // next large frame lands in its message too.
  static constexpr std::size_t kDirectReadLeast = 16 * 1024;
  static constexpr std::size_t kHeadRead = 4 * 1024;
  // While passing runs of frames: a head is peeked at alone after a large frame, else with what
  // follows it, so that the heads of the small frames behind it are learnt in the same call.
  static constexpr std::size_t kRunPeekWindow = 64 * 1024;
  // A client's message longer than this is masked piece by piece as the network takes it, this
  // far ahead of what it took, rather than whole when it is sent.
  static constexpr std::size_t kMaskAhead = 1024 * 1024;
  // How long a side that sent its close waits for the peer's before it drops the connection.
  static constexpr guint kCloseTimeoutMs = 5000;
  // A passing connection reads only while the one it passes to holds less than the high mark, and
  // goes on once that is down to the low mark.
  static constexpr std::size_t kPassHighMark = 1024 * 1024;
  static constexpr std::size_t kPassLowMark = 256 * 1024;
  static constexpr int kPipeSize = 1024 * 1024;
  // With permessage-deflate: what one turn inflates at most (bytes out), and compresses at most
  // (bytes in), and how much compressed output may wait unwritten before more is compressed.
  static constexpr std::size_t kInflateTurnBudget = 256 * 1024;
  static constexpr std::size_t kDeflateTurnBudget = 64 * 1024;
  static constexpr std::size_t kCompressAhead = 256 * 1024;
  // Reading stops while more than this of the connection's own control frames waits unsent: more
  // than a whole pong, as when a pong the network took only in part has another behind it (the
  // peer does not read), and goes on once they are out.
  static constexpr std::size_t kControlHighMark = kMaxFrameHead + kMaxControlPayload;

  WebSocketConnection(GIOStream* stream, WebSocketRole role, std::string_view alreadyRead,
                      std::optional<DeflateParameters> deflate, int socketFd,
                      std::size_t maxMessageSize);
  ~WebSocketConnection();
  WebSocketConnection(const WebSocketConnection&) = delete;
  WebSocketConnection& operator=(const WebSocketConnection&) = delete;

  void start();
  static void startReading(WebSocket& socket);
  // The last handle went: its counts and its waiters go, and an open connection closes (1001).
  void detach();
  bool passFramesTo(const std::shared_ptr<WebSocketConnection>& to);

  void send(WebSocketMessage::Type type, std::string&& data);
  void close(std::optional<std::uint16_t> code, std::string_view reason);
  void closeAndLeave(std::optional<std::uint16_t> code, std::string_view reason);
  void abort();
  void pauseReading();
  void resumeReading();
  void watchLiveness(std::chrono::milliseconds quiet, std::chrono::milliseconds answer,
                     Clock& clock);
  Future<void> drained(std::size_t mark);

  bool isOpen() const { return state_ == State::open; }
  std::size_t bufferedAmount() const { return bufferedAmount_; }

  StreamController<WebSocketMessage> messages;
  Promise<void> closed;
  std::optional<std::uint16_t> closeCode;
  std::string closeReason;

 private:
  enum class State { open, closing, closed };
  struct OutFrame {
    std::uint8_t head[kMaxFrameHead];
    std::size_t headSize = 0;
    std::string payload;
    // Passed bytes: `payload` holds frames (or parts of them) as they came, without a head here.
    bool passed = false;
    // Passed bytes that wait in the pipe (instead of head and payload).
    std::size_t piped = 0;
    // What of it counts in bufferedAmount (a message's own size; nothing for control frames).
    std::size_t counted = 0;
    // How much of head and payload (or of the piped bytes) the connection took.
    std::size_t written = 0;
    // One of the connection's own control frames (a pong or the close); compressed bytes.
    bool control = false;
    bool compressed = false;
    // A large payload of a client's is masked as it goes out: up to here so far, with this key.
    bool maskAsSent = false;
    std::uint8_t maskKey[4] = {};
    std::size_t maskedUpTo = 0;

    std::size_t size() const { return piped > 0 ? piped : headSize + payload.size(); }
  };

  static gboolean onReadable(GObject*, gpointer self);
  static gboolean onWritable(GObject*, gpointer self);
  static gboolean onReadableSocket(gint, GIOCondition, gpointer self) {
    return onReadable(nullptr, self);
  }
  static gboolean onWritableSocket(gint, GIOCondition, gpointer self) {
    return onWritable(nullptr, self);
  }
  GSource* socketSource(GIOCondition condition);
  // Runs `step` once, from `slot`'s source, which it lets go first.
  template <GSource* WebSocketConnection::*slot, void (WebSocketConnection::*step)()>
  static gboolean once(gpointer self);
  void attach(GSource*& slot, GSource* source, GSourceFunc callback);

  void stopReading();
  void readAgain();
  void readTurn();
  void readSome(WebSocketConnection* to, bool& passed);
  // While passing between plain sockets: splices a run of data frames into the pipe of `to`,
  // heads and payloads together, as far as they are known: the rest of the frame under way, then
  // the frames whose heads a peek at the network finds, up to `most` bytes and the budget.
  // `more`: go on; `stop`: the turn ends here; `read`: nothing to splice, the bytes at hand are
  // for read() (a control frame, a head that breaks a rule or is not all there, the stream's end).
  enum class RunStep { more, stop, read };
  RunStep spliceRun(WebSocketConnection& to, std::size_t most, std::size_t& budget, bool& passed);
  // Copies up to `size` bytes that follow the first `at` in the network into peekWindow_ without
  // taking them: how many (0 at the stream's end), or -1 (errno; EOPNOTSUPP where only the first
  // bytes can be peeked at and `at` is past them).
  ssize_t peekAt(std::size_t at, std::size_t size);
  // The socket wakes reading again for any byte.
  void stopWaitingForHead();
  void handle(WebSocketFrameReader::Event& event);
  // A frame of the connection's own, behind what it sends (or, while a frame passed here is open,
  // behind that frame's end); `counted` bytes of it count in bufferedAmount, counted already when
  // `alreadyCounted` (as a compressed message's fragments are).
  OutFrame& queue(std::uint8_t opcode, std::string&& payload, std::size_t counted, bool final,
                  bool compressed, bool alreadyCounted = false);
  // The answer to a ping: a pong that waits unsent takes the latest ping's payload instead.
  void queuePong(std::string&& payload);
  void writeHead(OutFrame& frame, std::uint8_t opcode, bool final, bool compressed);
  // How much of the payload of `frame` can go to the network now that `written` of it did: all of
  // it, or for a payload masked as it goes out what is masked (masking the next piece first).
  static std::size_t sendablePayload(OutFrame& frame, std::size_t written);
  // A turn's compressing: the next pieces of the messages waiting to be compressed, as frames.
  void compressTurn();
  void compressSoon();
  void queueClose(std::string&& payload);
  // Reading stops while the connection's own control frames wait unsent beyond the mark, and
  // goes on once they are out.
  void checkControl();
  // Where passing and being passed to meet.
  void passOn(const WebSocketFrameReader::Event& event);
  void takePassed(const WebSocketFrameReader::Event& event, bool frameOpen);
  void addPiped(std::size_t bytes);
  void setPassFrameOpen(bool open);
  void passBroken();
  void blockPassing();
  void passDrained();
  void notifyPassSource();
  bool ensurePipe();
  void closePipe();
  void flush();
  // Whether everything of the connection's own has gone into out_ (nothing waits to be
  // compressed, no close behind that, no own frame for a passed frame's end).
  bool ownAllQueued() const;
  void waitWritable();
  void flushUnlessWaiting();
  void flushSoon();
  void flushNextTurn();
  void written(std::size_t bytes);
  void countBuffered(std::size_t bytes);
  void uncountBuffered(std::size_t bytes);
  // The liveness watch's turn: a ping after a quiet spell, the failure when it went unanswered.
  void checkLiveness();
  void scheduleLivenessCheck(std::chrono::milliseconds delay);
  void beginClosing(std::optional<std::uint16_t> code, std::string_view reason);
  // Drops the connection unless it has closed within kCloseTimeoutMs.
  void startCloseTimer();
  void fail(const std::string& why, HttpErrorKind kind = HttpErrorKind::protocol);
  void dropTransport();
  void settleDrains();
  void watchReadable();
  void scheduleTurn();
  static void destroySource(GSource*& source);

  std::shared_ptr<WebSocketConnection> self_;
  GIOStream* stream_;
  GPollableInputStream* input_;
  GPollableOutputStream* output_;
  WebSocketRole role_;
  State state_ = State::open;
  bool attached_ = true;
  bool paused_ = false;
  bool dropWhenFlushed_ = false;
  // The connection reads nothing more (closeAndLeave).
  bool leaving_ = false;
  bool closedResolved_ = false;

  std::unique_ptr<MessageInflater> inflater_;
  std::unique_ptr<MessageDeflater> deflater_;
  WebSocketFrameReader reader_;
  // With permessage-deflate: the messages sent and not yet compressed (the first one maybe in
  // part), and a close that waits behind them.
  struct Uncompressed {
    std::uint8_t opcode;
    std::string data;
    std::size_t offset = 0;
    // Whether its first fragment went, and how much compressed that is in no fragment yet.
    bool started = false;
    std::size_t carried = 0;
  };
  std::deque<Uncompressed> toCompress_;
  std::optional<std::string> closeWaiting_;
  // Compressed bytes in out_ not yet written.
  std::size_t compressedUnwritten_ = 0;
  // The pong that waits unsent, none once its writing began.
  OutFrame* pendingPong_ = nullptr;
  // The connection's own control frames queued and not yet (wholly) written.
  std::size_t controlUnsent_ = 0;
  bool controlBlocked_ = false;
  std::unique_ptr<char[]> buffer_;
  std::size_t bufferStart_ = 0;
  std::size_t bufferEnd_ = 0;

  std::deque<OutFrame> out_;
  std::size_t bufferedAmount_ = 0;
  bool yieldedMessage_ = false;

  // The socket under the stream when reading and writing it directly is the same as through the
  // stream (a plain socket), for splice; else -1.
  int socketFd_;
  // Passing: where this connection's data frames go, and whose come here.
  std::weak_ptr<WebSocketConnection> passTo_;
  std::weak_ptr<WebSocketConnection> passFrom_;
  // Reading waits for passTo_ to drain.
  bool passBlocked_ = false;
  // Splicing from this socket failed once (no pipe to be had, or refused): passed frames are
  // copied.
  bool spliceRefused_ = false;
  // Runs: what a peek found (kRunPeekWindow bytes, allocated on the first), the heads of the run
  // being spliced, and whether the socket refused a peek offset (SO_PEEK_OFF; then only heads in
  // the first bytes are learnt).
  std::unique_ptr<char[]> peekWindow_;
  struct RunHead {
    char bytes[kMaxFrameHead];
    std::size_t size;
    std::uint64_t length;
  };
  std::vector<RunHead> runHeads_;
  bool peekOffsetRefused_ = false;
  // Reading waits for the rest of a head (SO_RCVLOWAT) of which the network held this many bytes;
  // 0 when it does not.
  std::size_t headWaitedWith_ = 0;
  // What was passed here ends inside a frame: this connection's own frames wait in ownWaiting_.
  bool passFrameOpen_ = false;
  std::deque<OutFrame> ownWaiting_;
  // Payload spliced here by passFrom_ waits in this pipe (piped_ bytes) until it is written.
  int pipe_[2] = {-1, -1};
  std::size_t pipeCapacity_ = 0;
  std::size_t piped_ = 0;
  std::vector<std::pair<std::size_t, Promise<void>>> drains_;

  // Grows with every byte read: the liveness watch's sign that the peer is there.
  std::uint64_t activity_ = 0;
  struct Liveness {
    Clock* clock = nullptr;
    std::chrono::milliseconds quiet{0};
    std::chrono::milliseconds answer{0};
    Timer timer;
    std::uint64_t seen = 0;
    Clock::TimePoint lastMoved;
    // A ping waits in the queue, not yet wholly taken by the network.
    bool pingQueued = false;
    // Waiting for a sign after a ping, and since when the ping is out (none while it waits).
    bool awaiting = false;
    std::optional<Clock::TimePoint> pingedAt;
  };
  std::unique_ptr<Liveness> liveness_;

  GSource* readSource_ = nullptr;
  GSource* writeSource_ = nullptr;
  GSource* turnSource_ = nullptr;
  GSource* flushSource_ = nullptr;
  GSource* compressSource_ = nullptr;
  GSource* closeTimer_ = nullptr;
};

}  // namespace platform::http::detail
