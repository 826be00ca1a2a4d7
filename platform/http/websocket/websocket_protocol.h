#pragma once

// The WebSocket protocol (RFC 6455) below the connection: frames read in place from whatever
// pieces the network hands over, frame heads written, payloads masked word-wide, close payloads,
// and the permessage-deflate extension (RFC 7692) with its negotiation. Pure code without I/O;
// WebSocket (websocket.cc) runs it on a connection. Not part of platform/http's interface.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/websocket/websocket.h"

typedef struct _GIOStream GIOStream;

namespace platform::http::detail {

// A client masks what it sends and reads unmasked frames; a server the other way round.
enum class WebSocketRole { client, server };

enum WebSocketOpcode : std::uint8_t {
  kContinuationFrame = 0x0,
  kTextFrame = 0x1,
  kBinaryFrame = 0x2,
  kCloseFrame = 0x8,
  kPingFrame = 0x9,
  kPongFrame = 0xA,
};

// Close codes of the protocol itself.
constexpr std::uint16_t kCloseNormal = 1000;
constexpr std::uint16_t kCloseGoingAway = 1001;
constexpr std::uint16_t kCloseProtocolError = 1002;
constexpr std::uint16_t kCloseInvalidPayload = 1007;
constexpr std::uint16_t kCloseMessageTooBig = 1009;

// The largest message a WebSocket takes unless told otherwise (WebSocketConnectOptions, the
// server's upgrade): the tunnel's limit for a relayed answer. Frames passed on count for nothing.
constexpr std::size_t kDefaultMaxWebSocketMessage = 64 * 1024 * 1024;

// The longest payload of a control frame, and of a close reason.
constexpr std::size_t kMaxControlPayload = 125;
constexpr std::size_t kMaxFrameHead = 14;

// XORs `size` bytes with the 4-byte `key`, the first byte being byte `offset` of the masked
// payload (so that a payload can be masked in pieces).
void maskWebSocketPayload(char* data, std::size_t size, const std::uint8_t key[4],
                          std::size_t offset = 0);

// Writes a frame's head into `out` (kMaxFrameHead bytes at most) and returns its size; `maskKey`
// null for an unmasked frame.
std::size_t writeWebSocketFrameHead(std::uint8_t* out, std::uint8_t opcode, bool final,
                                    bool compressed, std::uint64_t length,
                                    const std::uint8_t* maskKey);

// The payload of a close frame: nothing without a code, else the code and as much of `reason` as
// fits (cut at a character boundary).
std::string webSocketClosePayload(std::optional<std::uint16_t> code, std::string_view reason);

// Whether a peer may send `code` in a close frame (the codes that only say what happened, 1005,
// 1006 and 1015, and unassigned ones may not).
bool isValidWebSocketCloseCode(std::uint16_t code);

// Buffers of large payloads that were written, kept for large messages still to be read, so that
// a relay reuses a few warm buffers instead of allocating (and faulting in) one per message. Per
// thread; 8 MiB at most.
std::string takePayloadBuffer(std::size_t capacity);
void recyclePayloadBuffer(std::string&& buffer);

// The parameters of a negotiated permessage-deflate.
struct DeflateParameters {
  bool serverNoContextTakeover = false;
  bool clientNoContextTakeover = false;
  int serverMaxWindowBits = 15;
  int clientMaxWindowBits = 15;
};

// Picks the first permessage-deflate offer of a request's Sec-WebSocket-Extensions values (joined
// with commas) that the server can take, and yields its parameters and the answer's header
// value; nothing when none fits.
std::optional<std::pair<DeflateParameters, std::string>> negotiateDeflate(std::string_view offers);

// Compresses messages (raw deflate, without the 00 00 ff ff of the flush) and decompresses them,
// keeping the sliding window between messages unless the other side must not rely on it. Both
// also take a message in pieces, so that its work can be spread over several turns.
class MessageDeflater {
 public:
  MessageDeflater(int windowBits, bool noContextTakeover);
  ~MessageDeflater();
  MessageDeflater(const MessageDeflater&) = delete;
  MessageDeflater& operator=(const MessageDeflater&) = delete;
  std::string compress(std::string_view data);
  // The next piece of a message, its compressed bytes appended to `out` (none, possibly, before
  // the final piece, which ends the message).
  void compress(std::string_view piece, bool final, std::string& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
  bool noContextTakeover_;
};

class MessageInflater {
 public:
  MessageInflater();
  ~MessageInflater();
  MessageInflater(const MessageInflater&) = delete;
  MessageInflater& operator=(const MessageInflater&) = delete;
  // A whole message; nothing when `data` is no valid compressed message.
  std::optional<std::string> decompress(std::string_view data);

  // What one step took and gave. `done`: for finish(), the message is complete.
  struct Step {
    std::size_t consumed = 0;
    std::size_t produced = 0;
    bool invalid = false;
    bool done = false;
  };
  // The next compressed bytes of a message into `out`, at most `room` bytes: stops when the
  // input is used up (and its output out) or the room is full.
  Step inflate(const char* input, std::size_t size, char* out, std::size_t room);
  // The message's end (the flush's tail the sender left off): the rest of its output, at most
  // `room` bytes a call, until a step says done.
  Step finish(char* out, std::size_t room);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Whether `text` is UTF-8 as RFC 3629 defines it: shortest forms, no surrogates, nothing above
// U+10FFFF. U+0000 is a character like any other (STOMP ends every frame with one).
bool isValidUtf8(std::string_view text);

// Reads the frames of one direction of a connection, in pieces of any size, and yields what they
// say: complete messages (fragments joined, decompressed, text checked as UTF-8), pings, pongs,
// the close, or why the peer broke the protocol. After a close or a failure it reads nothing.
// A text message is checked as its bytes come, piece by piece (a character split between pieces
// once it is whole), so that no read takes longer for a large message; one that is no UTF-8
// fails at its end.
//
// A message larger than the reader's maximum fails it (1009) as soon as a frame's head says so,
// or, compressed, as soon as what it inflates to is larger: neither is held. A compressed
// message is inflated as its bytes come, at most the allowance's worth at a time (read() then
// takes less and says so), so that one turn's work stays small however well it was compressed.
//
// A relay can have data frames passed instead (passDataFrames()): their heads are checked as
// ever, but their bytes are handed on as they came, mask and fragmentation included, in runs of
// whole or partial frames; control frames are still read and yielded here.
class WebSocketFrameReader {
 public:
  struct Event {
    enum class Kind { none, message, ping, pong, close, failure, passed };
    Kind kind = Kind::none;
    WebSocketMessage message;  // message
    // ping and pong: their payload; close: the reason; failure: what was wrong
    std::string payload;
    // close: the peer's code, if it sent one; failure: the code to close with
    std::optional<std::uint16_t> code;
    // passed: the bytes to hand on, in this order: the head of a frame that began in an earlier
    // piece (passHeadSize bytes, else none), then passSize bytes of the piece given to read().
    std::uint8_t passHead[kMaxFrameHead] = {};
    std::size_t passHeadSize = 0;
    const char* passData = nullptr;
    std::size_t passSize = 0;
  };

  // `inflater` when permessage-deflate was negotiated, else null.
  WebSocketFrameReader(WebSocketRole role, MessageInflater* inflater,
                       std::size_t maxMessageSize = kDefaultMaxWebSocketMessage);

  // Takes bytes of `data` up to the end of the next event (put into `event`, which must be
  // none), or all of them, or up to where the inflate allowance ran out, and returns how many it
  // took.
  std::size_t read(const char* data, std::size_t size, Event& event);

  // How many bytes of compressed messages may be inflated from now on (unbounded until set);
  // once they are, read() takes no more compressed bytes until it is set again.
  void allowInflating(std::size_t bytes) { inflateAllowance_ = bytes; }
  bool inflateAllowanceSpent() const { return inflateAllowance_ == 0; }

  // Where the network may write payload of the current data frame straight into its message: at
  // most `most` bytes, and only while at least `least` of the frame are still to come; else null.
  // The reader counts them read only with directRead().
  std::pair<char*, std::size_t> directSpace(std::size_t least, std::size_t most);
  // `got` bytes of what directSpace() gave were written (the rest is given back).
  void directRead(std::size_t got, Event& event);

  bool isStopped() const { return stopped_; }
  // The length of the last data frame begun (so that a reader can expect more like it).
  std::uint64_t lastDataFrameLength() const { return lastDataFrameLength_; }

  // Between messages: no message begun, no frame or head half read.
  bool atMessageBoundary() const { return !inMessage_ && !inPayload_ && headHave_ == 0; }
  // From here on data frames are passed (Kind::passed) rather than joined; only at a message
  // boundary and without permessage-deflate, which passed frames could not carry.
  void passDataFrames();
  bool isPassing() const { return passing_; }
  // While passing: how much of the current data frame's payload is still to come (0 outside of
  // one), and that `got` bytes of it were handed on another way than through read().
  std::uint64_t passPayloadLeft() const;
  void passedDirectly(std::size_t got);
  // While passing: whether what was handed on ends inside a frame (so that nothing else may be
  // sent on the connection it went to until the frame is complete).
  bool passedFrameOpen() const { return passing_ && inPayload_ && !(opcode_ & 0x08); }

  // Runs of passed frames learnt before they are read (a relay peeks at what the network holds
  // and splices whole frames, heads and payloads together). What a head says when `data` begins
  // with all of it: whether the frame passes (a data frame breaking no rule, given `inMessage`:
  // whether a fragmented message is under way before it, updated past the frame when it passes),
  // or stops the run (a control frame, or a head that breaks a rule: read() then takes it as it
  // would without runs).
  struct PassableHead {
    enum class Verdict { incomplete, stops, passes };
    Verdict verdict = Verdict::incomplete;
    // (Also of an incomplete head once its first two bytes are there.)
    std::size_t headSize = 0;
    std::uint64_t length = 0;
  };
  PassableHead passableHead(const char* data, std::size_t size, bool& inMessage) const;
  // While passing, at a frame boundary: the frame with this head (one that passableHead() let
  // pass) begins, its bytes handed on another way than through read(); its payload then follows
  // with passedDirectly().
  void passedHead(const char* head, std::size_t size);
  // No frame under way and nothing of a head held.
  bool atFrameBoundary() const { return !inPayload_ && headHave_ == 0; }
  // Whether a fragmented message is under way past the current data frame (or here, between
  // frames).
  bool messageContinues() const { return inMessage_ && !(inPayload_ && final_); }

 private:
  // Copies bytes of the head being read into head_, at most up to its end; returns how many.
  std::size_t takeHeadBytes(const char* data, std::size_t size);
  std::size_t readPassing(const char* data, std::size_t size, Event& event);
  // What is wrong with a complete head, as a failure's code and text, given whether a fragmented
  // message is under way; none when the frame it begins may come here.
  std::optional<std::pair<std::uint16_t, const char*>> headFault(const std::uint8_t* head,
                                                                 bool inMessage) const;
  // Takes the complete head in head_: the frame's fields, or a failure.
  bool takeHead(Event& event);
  void endPassedFrame();
  // The frame whose head was just taken is passed.
  void beginPassedFrame();
  void beginFrame(Event& event);
  void endFrame(Event& event);
  void endControlFrame(Event& event);
  void fail(Event& event, std::uint16_t code, std::string why);
  void growMessage(std::size_t size);
  // Checks the bytes of a text message that came since the last check, up to its last whole
  // character.
  void checkTextSoFar();
  // The payload of a compressed message's frame: inflated into the message; returns how much of
  // `data` it took.
  std::size_t inflatePayload(const char* data, std::size_t size, Event& event);
  // A compressed message's end: the rest of its output.
  bool finishInflating(Event& event);
  // Room for `most` more bytes of inflated output, within the maximum (and one byte beyond it,
  // to see a message that is too large).
  std::size_t inflateRoom(std::size_t most);
  bool inflatedTooMuch(Event& event);

  WebSocketRole role_;
  MessageInflater* inflater_;
  std::size_t maxMessageSize_;
  std::size_t inflateAllowance_ = SIZE_MAX;
  // A compressed frame's payload, unmasked before it is inflated.
  std::string compressed_;
  bool stopped_ = false;
  bool passing_ = false;
  // The head being read.
  std::uint8_t head_[kMaxFrameHead] = {};
  std::size_t headHave_ = 0;
  std::size_t headNeed_ = 2;
  std::size_t headSize_ = 0;  // of the last head taken
  bool inPayload_ = false;
  // The current frame.
  std::uint8_t opcode_ = 0;
  bool final_ = false;
  bool masked_ = false;
  std::uint8_t key_[4] = {};
  std::uint64_t frameLength_ = 0;
  std::uint64_t frameLeft_ = 0;
  // The data message being joined (a frame of it may be under way), and the control frame.
  bool inMessage_ = false;
  bool messageCompressed_ = false;
  WebSocketMessage::Type messageType_ = WebSocketMessage::Type::binary;
  // The message's bytes are the first messageSize_ of message_ (a reused buffer may hold more).
  std::string message_;
  std::size_t messageSize_ = 0;
  // Of a text message: how much of message_ has been checked as UTF-8 (up to a whole character),
  // and whether that was no UTF-8.
  std::size_t checkedSize_ = 0;
  bool textInvalid_ = false;
  std::string control_;
  std::size_t directAt_ = 0;
  std::uint64_t lastDataFrameLength_ = 0;
};

// A WebSocket on `stream` (a socket, TLS, or what a server's upgrade handed over), which it takes
// a reference on and closes; `alreadyRead` (what the handshake read past its end) comes first.
// `deflate` when the handshake negotiated permessage-deflate. `socketFd`: the socket under
// `stream` when reading and writing it directly is the same as through `stream` (a plain socket,
// nothing buffered above it), so that passed frames may be spliced; else -1. Without
// `startReading`, reading starts with startReading(). A message larger than `maxMessageSize`
// fails the connection (1009).
std::shared_ptr<WebSocket> newWebSocket(GIOStream* stream, WebSocketRole role,
                                        std::string_view alreadyRead,
                                        std::optional<DeflateParameters> deflate, int socketFd,
                                        bool startReading = true,
                                        std::size_t maxMessageSize = kDefaultMaxWebSocketMessage);
void startReading(WebSocket& socket);

}  // namespace platform::http::detail
