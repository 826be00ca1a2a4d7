#include "platform/http/websocket/websocket_protocol.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/http/headers.h"

namespace platform::http::detail {

void maskWebSocketPayload(char* data, std::size_t size, const std::uint8_t key[4],
                          std::size_t offset) {
  // The key as it lines up with data[0], repeated over 16 bytes.
  typedef std::uint8_t Block __attribute__((vector_size(16)));
  std::uint8_t rotated[16];
  for (std::size_t i = 0; i < 16; ++i) rotated[i] = key[(offset + i) & 3];
  Block pattern;
  std::memcpy(&pattern, rotated, sizeof pattern);
  std::size_t i = 0;
  for (; i + 64 <= size; i += 64) {
    Block a, b, c, d;
    std::memcpy(&a, data + i, 16);
    std::memcpy(&b, data + i + 16, 16);
    std::memcpy(&c, data + i + 32, 16);
    std::memcpy(&d, data + i + 48, 16);
    a ^= pattern;
    b ^= pattern;
    c ^= pattern;
    d ^= pattern;
    std::memcpy(data + i, &a, 16);
    std::memcpy(data + i + 16, &b, 16);
    std::memcpy(data + i + 32, &c, 16);
    std::memcpy(data + i + 48, &d, 16);
  }
  for (; i + 16 <= size; i += 16) {
    Block a;
    std::memcpy(&a, data + i, 16);
    a ^= pattern;
    std::memcpy(data + i, &a, 16);
  }
  for (; i < size; ++i) data[i] = static_cast<char>(data[i] ^ rotated[i & 15]);
}

std::size_t writeWebSocketFrameHead(std::uint8_t* out, std::uint8_t opcode, bool final,
                                    bool compressed, std::uint64_t length,
                                    const std::uint8_t* maskKey) {
  out[0] = static_cast<std::uint8_t>((final ? 0x80 : 0) | (compressed ? 0x40 : 0) | opcode);
  std::uint8_t mask = maskKey ? 0x80 : 0;
  std::size_t size = 2;
  if (length < 126) {
    out[1] = static_cast<std::uint8_t>(mask | length);
  } else if (length <= 0xFFFF) {
    out[1] = mask | 126;
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length);
    size = 4;
  } else {
    out[1] = mask | 127;
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(length >> (56 - 8 * i));
    size = 10;
  }
  if (maskKey) {
    std::memcpy(out + size, maskKey, 4);
    size += 4;
  }
  return size;
}

std::string webSocketClosePayload(std::optional<std::uint16_t> code, std::string_view reason) {
  if (!code) return {};
  std::string payload;
  payload += static_cast<char>(*code >> 8);
  payload += static_cast<char>(*code & 0xFF);
  if (reason.size() > kMaxControlPayload - 2) {
    const char* cut = reason.data() + kMaxControlPayload - 2;
    // Back to the start of the character the limit falls into.
    while (cut > reason.data() && (static_cast<unsigned char>(*cut) & 0xC0) == 0x80) --cut;
    reason = reason.substr(0, static_cast<std::size_t>(cut - reason.data()));
  }
  payload += reason;
  return payload;
}

bool isValidWebSocketCloseCode(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

// --- Payload buffers ---

namespace {

constexpr std::size_t kPooledLeast = 16 * 1024;
constexpr std::size_t kPooledMost = 1024 * 1024;
constexpr std::size_t kPoolSize = 8;

std::vector<std::string>& payloadPool() {
  thread_local std::vector<std::string> pool;
  return pool;
}

}  // namespace

std::string takePayloadBuffer(std::size_t capacity) {
  std::vector<std::string>& pool = payloadPool();
  for (auto it = pool.rbegin(); it != pool.rend(); ++it) {
    if (it->capacity() >= capacity) {
      // As it was: its old bytes are overwritten, not cleared first.
      std::string buffer = std::move(*it);
      pool.erase(std::next(it).base());
      return buffer;
    }
  }
  std::string buffer;
  buffer.reserve(capacity);
  return buffer;
}

void recyclePayloadBuffer(std::string&& buffer) {
  std::vector<std::string>& pool = payloadPool();
  if (buffer.capacity() < kPooledLeast || buffer.capacity() > kPooledMost) return;
  if (pool.size() == kPoolSize) pool.erase(pool.begin());
  pool.push_back(std::move(buffer));
}

// --- permessage-deflate ---

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t at = text.find(separator);
    parts.push_back(trim(text.substr(0, at)));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// A window size parameter's value: 8 to 15, digits only (quotes allowed, as for any value).
std::optional<int> windowBits(std::string_view value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  if (value.empty() || value.size() > 2) return std::nullopt;
  int bits = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits < 8 || bits > 15) return std::nullopt;
  return bits;
}

// One offer's parameters, or nothing when the server cannot take it: an unknown or repeated
// parameter, a bad value, or a server window of 256 bytes (zlib's raw deflate writes with 512 at
// least).
std::optional<std::pair<DeflateParameters, std::string>> acceptOffer(
    const std::vector<std::string_view>& parts) {
  DeflateParameters parameters;
  std::string answer = "permessage-deflate";
  bool seen[4] = {};
  for (std::size_t i = 1; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    std::size_t equals = part.find('=');
    std::string_view name = trim(part.substr(0, equals));
    std::optional<std::string_view> value;
    if (equals != std::string_view::npos) value = trim(part.substr(equals + 1));
    int which = equalsIgnoringCase(name, "server_no_context_takeover")   ? 0
                : equalsIgnoringCase(name, "client_no_context_takeover") ? 1
                : equalsIgnoringCase(name, "server_max_window_bits")     ? 2
                : equalsIgnoringCase(name, "client_max_window_bits")     ? 3
                                                                         : -1;
    if (which < 0 || seen[which]) return std::nullopt;
    seen[which] = true;
    switch (which) {
      case 0:
        if (value) return std::nullopt;
        parameters.serverNoContextTakeover = true;
        answer += "; server_no_context_takeover";
        break;
      case 1:
        if (value) return std::nullopt;
        parameters.clientNoContextTakeover = true;
        answer += "; client_no_context_takeover";
        break;
      case 2: {
        std::optional<int> bits = value ? windowBits(*value) : std::nullopt;
        if (!bits || *bits == 8) return std::nullopt;
        parameters.serverMaxWindowBits = *bits;
        answer += "; server_max_window_bits=" + std::to_string(*bits);
        break;
      }
      case 3: {
        // Without a value the client merely allows the server to name one; it need not.
        if (!value) break;
        std::optional<int> bits = windowBits(*value);
        if (!bits) return std::nullopt;
        parameters.clientMaxWindowBits = *bits;
        answer += "; client_max_window_bits=" + std::to_string(*bits);
        break;
      }
    }
  }
  return std::make_pair(parameters, answer);
}

}  // namespace

std::optional<std::pair<DeflateParameters, std::string>> negotiateDeflate(std::string_view offers) {
  for (std::string_view offer : split(offers, ',')) {
    std::vector<std::string_view> parts = split(offer, ';');
    if (!equalsIgnoringCase(parts[0], "permessage-deflate")) continue;
    if (auto accepted = acceptOffer(parts)) return accepted;
  }
  return std::nullopt;
}

struct MessageDeflater::State {
  z_stream stream = {};
};

MessageDeflater::MessageDeflater(int windowBits, bool noContextTakeover)
    : state_(std::make_unique<State>()), noContextTakeover_(noContextTakeover) {
  deflateInit2(&state_->stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -windowBits, 8,
               Z_DEFAULT_STRATEGY);
}

MessageDeflater::~MessageDeflater() { deflateEnd(&state_->stream); }

void MessageDeflater::compress(std::string_view piece, bool final, std::string& out) {
  z_stream& z = state_->stream;
  std::size_t used = out.size();
  out.resize(used + deflateBound(&z, piece.size()) + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
  z.avail_in = static_cast<uInt>(piece.size());
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    z.avail_out = static_cast<uInt>(out.size() - used);
    deflate(&z, final ? Z_SYNC_FLUSH : Z_NO_FLUSH);
    used = out.size() - z.avail_out;
    if (z.avail_in == 0 && z.avail_out > 0) break;
    out.resize(out.size() * 2);
  }
  out.resize(used);
  if (!final) return;
  // The flush's empty stored block, which the reader adds back.
  if (out.size() >= 4 && out.compare(out.size() - 4, 4, std::string_view("\0\0\xff\xff", 4)) == 0) {
    out.resize(out.size() - 4);
  }
  if (noContextTakeover_) deflateReset(&z);
}

std::string MessageDeflater::compress(std::string_view data) {
  std::string out;
  compress(data, true, out);
  return out;
}

struct MessageInflater::State {
  z_stream stream = {};
  // The message's end: how much of the flush's tail went in.
  bool finishing = false;
  std::size_t tailFed = 0;
};

MessageInflater::MessageInflater() : state_(std::make_unique<State>()) {
  // The largest window: right for whatever window the sender chose.
  inflateInit2(&state_->stream, -15);
}

MessageInflater::~MessageInflater() { inflateEnd(&state_->stream); }

namespace {

constexpr char kFlushTail[4] = {0, 0, '\xff', '\xff'};

}  // namespace

MessageInflater::Step MessageInflater::inflate(const char* input, std::size_t size, char* out,
                                               std::size_t room) {
  z_stream& z = state_->stream;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input));
  z.avail_in = static_cast<uInt>(size);
  z.next_out = reinterpret_cast<Bytef*>(out);
  z.avail_out = static_cast<uInt>(room);
  Step step;
  // Until the room is full, or the input is used up with no output left in the stream.
  while (z.avail_out > 0) {
    uInt before = z.avail_in + z.avail_out;
    int result = ::inflate(&z, Z_SYNC_FLUSH);
    bool ended = result == Z_STREAM_END;
    if (ended) {
      // A final block: what follows starts a stream of its own.
      inflateReset(&z);
    } else if (result != Z_OK && result != Z_BUF_ERROR) {
      inflateReset(&z);
      step.invalid = true;
      break;
    }
    if (z.avail_in == 0) break;
    // (zlib always moves on while it has input and room; should it not, the input is refused.)
    if (!ended && z.avail_in + z.avail_out == before) {
      step.invalid = true;
      break;
    }
  }
  step.consumed = size - z.avail_in;
  step.produced = room - z.avail_out;
  return step;
}

MessageInflater::Step MessageInflater::finish(char* out, std::size_t room) {
  State& state = *state_;
  if (!state.finishing) {
    state.finishing = true;
    state.tailFed = 0;
  }
  Step step = inflate(kFlushTail + state.tailFed, sizeof kFlushTail - state.tailFed, out, room);
  state.tailFed += step.consumed;
  // Done once the tail is in and the room was not filled (no output waits behind it).
  step.done = step.invalid || (state.tailFed == sizeof kFlushTail && step.produced < room);
  if (step.done) state.finishing = false;
  return step;
}

std::optional<std::string> MessageInflater::decompress(std::string_view data) {
  std::string out;
  std::size_t used = 0;
  auto grow = [&] {
    if (out.size() - used < 4096) out.resize(std::max<std::size_t>(out.size() * 2, 16384));
  };
  while (!data.empty()) {
    grow();
    Step step = inflate(data.data(), data.size(), out.data() + used, out.size() - used);
    if (step.invalid) return std::nullopt;
    data.remove_prefix(step.consumed);
    used += step.produced;
  }
  for (;;) {
    grow();
    Step step = finish(out.data() + used, out.size() - used);
    if (step.invalid) return std::nullopt;
    used += step.produced;
    if (step.done) break;
  }
  out.resize(used);
  return out;
}

// --- UTF-8 ---

bool isValidUtf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    // ASCII eight bytes at a time.
    while (i + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, bytes + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i == size) break;
    unsigned char c = bytes[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The lead byte says how many continuation bytes follow and what the first of them may be
    // (no overlong forms, no surrogates, nothing above U+10FFFF).
    std::size_t count;
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      count = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      count = 2;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      count = 3;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (size - i <= count) return false;
    if (bytes[i + 1] < low || bytes[i + 1] > high) return false;
    for (std::size_t k = 2; k <= count; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
    }
    i += count + 1;
  }
  return true;
}

// --- Reading frames ---

WebSocketFrameReader::WebSocketFrameReader(WebSocketRole role, MessageInflater* inflater,
                                           std::size_t maxMessageSize)
    : role_(role), inflater_(inflater), maxMessageSize_(maxMessageSize) {}

void WebSocketFrameReader::fail(Event& event, std::uint16_t code, std::string why) {
  event.kind = Event::Kind::failure;
  event.code = code;
  event.payload = std::move(why);
  stopped_ = true;
  message_ = std::string();
  messageSize_ = 0;
  checkedSize_ = 0;
  textInvalid_ = false;
  control_.clear();
  compressed_ = std::string();
}

void WebSocketFrameReader::growMessage(std::size_t size) {
  // Past the room made when the frame began, an uncompressed frame gets room for its rest at once:
  // grown a step at a time, the message would be copied each time, up to half of it in one turn.
  if (size > message_.capacity() && !messageCompressed_) {
    message_.reserve(std::max(size, messageSize_ + static_cast<std::size_t>(frameLeft_)));
  }
  // Only what lies beyond the buffer's old bytes is filled (with zeros) first.
  if (message_.size() < size) message_.resize(size);
}

namespace {

// Where the last whole character of `text` ends: before the character it ends inside of, if any
// (its lead byte among the last three, the bytes after it fewer than the lead says). A byte that
// leads no character counts as whole, so that it is checked at once.
std::size_t wholeCharactersIn(std::string_view text) {
  const std::size_t size = text.size();
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, size); ++back) {
    const auto c = static_cast<unsigned char>(text[size - back]);
    if ((c & 0xC0) == 0x80) continue;
    const std::size_t length = c >= 0xF0 && c <= 0xF4 ? 4
                               : c >= 0xE0 && c <= 0xEF ? 3
                               : c >= 0xC2 && c <= 0xDF ? 2
                                                        : 1;
    return length > back ? size - back : size;
  }
  return size;
}

}  // namespace

void WebSocketFrameReader::checkTextSoFar() {
  if (messageType_ != WebSocketMessage::Type::text || textInvalid_) return;
  const std::string_view unchecked(message_.data() + checkedSize_, messageSize_ - checkedSize_);
  const std::size_t whole = wholeCharactersIn(unchecked);
  textInvalid_ = !isValidUtf8(unchecked.substr(0, whole));
  checkedSize_ += whole;
}

namespace {

// How long a head is, by its second byte.
std::size_t headSizeFor(std::uint8_t second) {
  std::uint8_t length = second & 0x7F;
  return 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + (second & 0x80 ? 4 : 0);
}

}  // namespace

std::size_t WebSocketFrameReader::takeHeadBytes(const char* data, std::size_t size) {
  std::size_t take = std::min(headNeed_ - headHave_, size);
  std::memcpy(head_ + headHave_, data, take);
  headHave_ += take;
  // The first two bytes say how long the head is.
  if (headHave_ == 2) headNeed_ = headSizeFor(head_[1]);
  return take;
}

std::size_t WebSocketFrameReader::read(const char* data, std::size_t size, Event& event) {
  // A control frame's payload is read as ever, also while passing.
  if (passing_ && !(inPayload_ && (opcode_ & 0x08))) return readPassing(data, size, event);
  std::size_t at = 0;
  while (at < size && event.kind == Event::Kind::none && !stopped_) {
    if (!inPayload_) {
      at += takeHeadBytes(data + at, size - at);
      if (headHave_ == headNeed_) beginFrame(event);
      continue;
    }
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(frameLeft_, size - at));
    bool control = opcode_ & 0x08;
    if (!control && messageCompressed_) {
      // The allowance is spent: the rest waits for the next turn.
      if (inflateAllowance_ == 0) break;
      std::size_t took = inflatePayload(data + at, take, event);
      at += took;
      frameLeft_ -= took;
      if (took < take || stopped_) break;
      if (frameLeft_ == 0) endFrame(event);
      continue;
    }
    std::size_t offset = static_cast<std::size_t>(frameLength_ - frameLeft_);
    char* target;
    if (control) {
      control_.append(data + at, take);
      target = control_.data() + control_.size() - take;
    } else {
      growMessage(messageSize_ + take);
      target = message_.data() + messageSize_;
      std::memcpy(target, data + at, take);
      messageSize_ += take;
    }
    if (masked_) maskWebSocketPayload(target, take, key_, offset);
    at += take;
    frameLeft_ -= take;
    if (!control) checkTextSoFar();
    if (frameLeft_ == 0) endFrame(event);
  }
  return at;
}

// --- Inflating as the bytes come ---

std::size_t WebSocketFrameReader::inflateRoom(std::size_t most) {
  std::size_t room = std::min(most, maxMessageSize_ - messageSize_ + 1);
  growMessage(messageSize_ + room);
  return room;
}

bool WebSocketFrameReader::inflatedTooMuch(Event& event) {
  if (messageSize_ <= maxMessageSize_) return false;
  fail(event, kCloseMessageTooBig,
       "a message that inflates to more than " + std::to_string(maxMessageSize_) + " bytes");
  return true;
}

std::size_t WebSocketFrameReader::inflatePayload(const char* data, std::size_t size,
                                                 Event& event) {
  // Inflated a piece at a time, each unmasked into compressed_ first.
  constexpr std::size_t kPiece = 64 * 1024;
  const std::size_t offset = static_cast<std::size_t>(frameLength_ - frameLeft_);
  std::size_t taken = 0;
  while (taken < size && inflateAllowance_ > 0) {
    std::size_t piece = std::min(size - taken, kPiece);
    compressed_.assign(data + taken, piece);
    if (masked_) maskWebSocketPayload(compressed_.data(), piece, key_, offset + taken);
    std::size_t used = 0;
    for (;;) {
      // Once its input is in, what a step leaves in the stream (a match's end, a few hundred
      // bytes at most) comes out at once, allowance or not: nothing of a frame waits behind the
      // frame's end.
      bool draining = used == piece;
      std::size_t room = inflateRoom(draining ? kPiece : std::min(inflateAllowance_, kPiece));
      MessageInflater::Step step = inflater_->inflate(
          compressed_.data() + used, piece - used, message_.data() + messageSize_, room);
      used += step.consumed;
      messageSize_ += step.produced;
      inflateAllowance_ -= std::min(inflateAllowance_, step.produced);
      if (step.invalid) {
        fail(event, kCloseInvalidPayload, "a message that does not decompress");
        return taken + used;
      }
      if (inflatedTooMuch(event)) return taken + used;
      checkTextSoFar();
      // All in and all out.
      if (used == piece && step.produced < room) break;
      if (used < piece && inflateAllowance_ == 0) return taken + used;
    }
    taken += piece;
  }
  return taken;
}

bool WebSocketFrameReader::finishInflating(Event& event) {
  for (;;) {
    std::size_t room = inflateRoom(64 * 1024);
    MessageInflater::Step step = inflater_->finish(message_.data() + messageSize_, room);
    messageSize_ += step.produced;
    if (step.invalid) {
      fail(event, kCloseInvalidPayload, "a message that does not decompress");
      return false;
    }
    if (inflatedTooMuch(event)) return false;
    if (step.done) return true;
  }
}

std::pair<char*, std::size_t> WebSocketFrameReader::directSpace(std::size_t least,
                                                                std::size_t most) {
  if (stopped_ || passing_ || !inPayload_ || (opcode_ & 0x08) || messageCompressed_ ||
      frameLeft_ < least || most == 0) {
    return {nullptr, 0};
  }
  std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(frameLeft_, most));
  directAt_ = messageSize_;
  growMessage(directAt_ + size);
  return {message_.data() + directAt_, size};
}

void WebSocketFrameReader::directRead(std::size_t got, Event& event) {
  std::size_t offset = static_cast<std::size_t>(frameLength_ - frameLeft_);
  if (masked_) maskWebSocketPayload(message_.data() + directAt_, got, key_, offset);
  messageSize_ = directAt_ + got;
  frameLeft_ -= got;
  checkTextSoFar();
  if (frameLeft_ == 0) endFrame(event);
}

namespace {

std::uint64_t lengthInHead(const std::uint8_t* head) {
  std::uint64_t length = head[1] & 0x7F;
  if (length == 126) return (std::uint64_t{head[2]} << 8) | head[3];
  if (length == 127) {
    length = 0;
    for (std::size_t i = 0; i < 8; ++i) length = (length << 8) | head[2 + i];
  }
  return length;
}

}  // namespace

std::optional<std::pair<std::uint16_t, const char*>> WebSocketFrameReader::headFault(
    const std::uint8_t* head, bool inMessage) const {
  using Fault = std::pair<std::uint16_t, const char*>;
  bool final = head[0] & 0x80;
  bool compressed = head[0] & 0x40;
  std::uint8_t opcode = head[0] & 0x0F;
  bool masked = head[1] & 0x80;
  std::uint64_t length = lengthInHead(head);
  if (length >> 63) return Fault{kCloseProtocolError, "a frame length out of range"};
  if (head[0] & 0x30) return Fault{kCloseProtocolError, "reserved bits set"};
  if (opcode & 0x08) {
    if (opcode != kCloseFrame && opcode != kPingFrame && opcode != kPongFrame) {
      return Fault{kCloseProtocolError, "an unknown opcode"};
    }
    if (!final) return Fault{kCloseProtocolError, "a fragmented control frame"};
    if (compressed) return Fault{kCloseProtocolError, "a compressed control frame"};
    if (length > kMaxControlPayload) {
      return Fault{kCloseProtocolError, "a control frame longer than 125 bytes"};
    }
  } else if (opcode == kContinuationFrame) {
    if (!inMessage) return Fault{kCloseProtocolError, "a continuation without a message"};
    if (compressed) return Fault{kCloseProtocolError, "a compressed continuation"};
  } else if (opcode == kTextFrame || opcode == kBinaryFrame) {
    if (inMessage) return Fault{kCloseProtocolError, "a new message inside a fragmented one"};
    if (compressed && !inflater_) {
      return Fault{kCloseProtocolError, "a compressed frame without the extension"};
    }
  } else {
    return Fault{kCloseProtocolError, "an unknown opcode"};
  }
  // Clients mask every frame, servers none.
  if (masked != (role_ == WebSocketRole::server)) {
    return Fault{kCloseProtocolError,
                 masked ? "a masked frame from the server" : "an unmasked frame from the client"};
  }
  return std::nullopt;
}

bool WebSocketFrameReader::takeHead(Event& event) {
  headSize_ = headNeed_;
  headHave_ = 0;
  headNeed_ = 2;
  if (std::optional<std::pair<std::uint16_t, const char*>> fault = headFault(head_, inMessage_)) {
    fail(event, fault->first, fault->second);
    return false;
  }
  final_ = head_[0] & 0x80;
  opcode_ = head_[0] & 0x0F;
  masked_ = head_[1] & 0x80;
  if (masked_) std::memcpy(key_, head_ + headSize_ - 4, 4);
  frameLength_ = frameLeft_ = lengthInHead(head_);
  return true;
}

void WebSocketFrameReader::beginFrame(Event& event) {
  if (!takeHead(event)) return;
  if (!(opcode_ & 0x08)) {
    if (opcode_ != kContinuationFrame) {
      inMessage_ = true;
      messageCompressed_ = head_[0] & 0x40;
      messageType_ = opcode_ == kTextFrame ? WebSocketMessage::Type::text
                                           : WebSocketMessage::Type::binary;
    }
    lastDataFrameLength_ = frameLength_;
    // A compressed message counts what it inflates to, as that comes.
    if (!messageCompressed_ && frameLength_ > maxMessageSize_ - messageSize_) {
      return fail(event, kCloseMessageTooBig,
                  "a message longer than " + std::to_string(maxMessageSize_) + " bytes");
    }
    if (messageCompressed_) {
      inPayload_ = true;
      if (frameLength_ == 0) endFrame(event);
      return;
    }
    // Room for the frame as it comes (not more than a few MiB ahead of the bytes; the rest once
    // they have come, growMessage).
    std::size_t room = messageSize_ +
                       static_cast<std::size_t>(std::min<std::uint64_t>(frameLength_, 4u << 20));
    if (messageSize_ == 0 && room >= kPooledLeast && message_.capacity() < room) {
      message_ = takePayloadBuffer(room);
    }
    message_.reserve(room);
  }
  inPayload_ = true;
  if (frameLength_ == 0) endFrame(event);
}

// --- Passing data frames ---

void WebSocketFrameReader::passDataFrames() { passing_ = true; }

std::uint64_t WebSocketFrameReader::passPayloadLeft() const {
  return passedFrameOpen() ? frameLeft_ : 0;
}

void WebSocketFrameReader::passedDirectly(std::size_t got) {
  frameLeft_ -= got;
  if (frameLeft_ == 0) endPassedFrame();
}

void WebSocketFrameReader::endPassedFrame() {
  inPayload_ = false;
  if (final_) inMessage_ = false;
}

void WebSocketFrameReader::beginPassedFrame() {
  if (opcode_ != kContinuationFrame) inMessage_ = true;
  lastDataFrameLength_ = frameLength_;
  inPayload_ = true;
  if (frameLength_ == 0) endPassedFrame();
}

WebSocketFrameReader::PassableHead WebSocketFrameReader::passableHead(const char* data,
                                                                      std::size_t size,
                                                                      bool& inMessage) const {
  PassableHead head;
  if (size < 2) return head;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  head.headSize = headSizeFor(bytes[1]);
  if (size < head.headSize) return head;
  if ((bytes[0] & 0x08) || headFault(bytes, inMessage)) {
    head.verdict = PassableHead::Verdict::stops;
    return head;
  }
  head.verdict = PassableHead::Verdict::passes;
  head.length = lengthInHead(bytes);
  if ((bytes[0] & 0x0F) != kContinuationFrame) inMessage = true;
  if (bytes[0] & 0x80) inMessage = false;
  return head;
}

void WebSocketFrameReader::passedHead(const char* head, std::size_t size) {
  std::memcpy(head_, head, size);
  headHave_ = size;
  headNeed_ = size;
  Event unused;
  takeHead(unused);
  beginPassedFrame();
}

// Data frames go on in one run of the piece's bytes, as many as follow each other; a head that
// began in the piece before comes first from head_. A control frame ends the run before its head,
// and so does a head that breaks a rule: both are read again on the next call, and then as
// without passing. A head the piece ends in waits in head_ and is not part of the run.
std::size_t WebSocketFrameReader::readPassing(const char* data, std::size_t size, Event& event) {
  std::size_t at = 0;
  std::size_t runStart = 0;
  std::size_t runEnd = 0;
  auto hasRun = [&] { return runEnd > runStart || event.passHeadSize > 0; };
  while (at < size) {
    if (inPayload_) {
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(frameLeft_, size - at));
      at += take;
      runEnd = at;
      passedDirectly(take);
      continue;
    }
    bool begunHere = headHave_ == 0;
    std::size_t headStart = at;
    while (headHave_ < headNeed_ && at < size) at += takeHeadBytes(data + at, size - at);
    if (headHave_ < headNeed_) break;
    if ((head_[0] & 0x08) || headFault(head_, inMessage_)) {
      if (hasRun()) {
        headHave_ = 0;
        headNeed_ = 2;
        at = headStart;
        break;
      }
      beginFrame(event);
      return at;
    }
    takeHead(event);
    if (!begunHere) {
      std::memcpy(event.passHead, head_, headSize_);
      event.passHeadSize = headSize_;
      runStart = at;
    }
    runEnd = at;
    beginPassedFrame();
  }
  if (hasRun()) {
    event.kind = Event::Kind::passed;
    event.passData = data + runStart;
    event.passSize = runEnd - runStart;
  }
  return at;
}

void WebSocketFrameReader::endFrame(Event& event) {
  inPayload_ = false;
  if (opcode_ & 0x08) return endControlFrame(event);
  if (!final_) return;
  inMessage_ = false;
  if (messageCompressed_ && !finishInflating(event)) return;
  // The rest of a text message, which must end with a whole character.
  if (messageType_ == WebSocketMessage::Type::text &&
      (textInvalid_ || !isValidUtf8(std::string_view(message_.data() + checkedSize_,
                                                     messageSize_ - checkedSize_)))) {
    return fail(event, kCloseInvalidPayload, "a text message that is not UTF-8");
  }
  message_.resize(messageSize_);
  std::string data = std::move(message_);
  message_ = std::string();
  messageSize_ = 0;
  checkedSize_ = 0;
  textInvalid_ = false;
  event.kind = Event::Kind::message;
  event.message = WebSocketMessage(messageType_, std::move(data));
}

void WebSocketFrameReader::endControlFrame(Event& event) {
  std::string payload = std::move(control_);
  control_ = std::string();
  if (opcode_ == kPingFrame || opcode_ == kPongFrame) {
    event.kind = opcode_ == kPingFrame ? Event::Kind::ping : Event::Kind::pong;
    event.payload = std::move(payload);
    return;
  }
  if (payload.size() == 1) return fail(event, kCloseProtocolError, "a close frame of one byte");
  std::optional<std::uint16_t> code;
  if (payload.size() >= 2) {
    code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                      static_cast<std::uint8_t>(payload[1]));
    if (!isValidWebSocketCloseCode(*code)) {
      return fail(event, kCloseProtocolError, "an invalid close code");
    }
    if (!isValidUtf8(std::string_view(payload).substr(2))) {
      return fail(event, kCloseInvalidPayload, "a close reason that is not UTF-8");
    }
  }
  stopped_ = true;
  message_ = std::string();
  messageSize_ = 0;
  checkedSize_ = 0;
  textInvalid_ = false;
  event.kind = Event::Kind::close;
  event.code = code;
  if (code) event.payload = payload.substr(2);
}

}  // namespace platform::http::detail
