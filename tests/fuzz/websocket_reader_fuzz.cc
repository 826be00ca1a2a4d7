// The WebSocket protocol's reader (WebSocketFrameReader) fed at random split points, against a
// reader that takes the whole stream at once and follows RFC 6455 and RFC 7692 step by step.
//
// The input's first bytes choose the reader (its role, permessage-deflate, passing data frames,
// direct reads into the message, the pieces' sizes); the rest is the stream, taken as it is or
// built from frame records, masked for the role and compressed where a message says so, so that
// well-formed streams come about as often as broken ones. Both readers must yield the same events:
// messages, pings, pongs, the close, the failure's close code, and the bytes handed on while
// passing (joined between the other events). The reader under test also gets a small inflate
// allowance now and then, as a connection gives it one a turn; and a maximum message size.

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/websocket/websocket_protocol.h"
#include "tests/fuzz/split_random.h"

namespace {

namespace ws = platform::http::detail;
using platform::http::WebSocketMessage;
using Event = ws::WebSocketFrameReader::Event;

// --- What both readers yield ---

struct Item {
  std::string kind;  // message-text, message-binary, ping, pong, close, failure, passed
  std::string data;  // payload, reason or the failure's code
  bool operator==(const Item&) const = default;
};

using Items = std::vector<Item>;

struct Setup {
  ws::WebSocketRole role = ws::WebSocketRole::server;
  bool deflate = false;
  bool passing = false;
  bool direct = false;
  bool splice = false;
  std::size_t maxMessage = ws::kDefaultMaxWebSocketMessage;
};

// --- The whole-buffer reader ---

// UTF-8 as RFC 3629 has it: shortest forms, no surrogates, nothing above U+10FFFF; U+0000 too.
bool isUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    unsigned char c = byte(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (length == 0 || c > 0xF4 || i + length > text.size()) return false;
    std::uint32_t point = c & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return false;
      point = (point << 6) | (byte(i + k) & 0x3F);
    }
    static const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < least[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

class WholeReader {
 public:
  explicit WholeReader(const Setup& setup) : setup_(setup) {
    inflateInit2(&z_, -15);
  }
  ~WholeReader() { inflateEnd(&z_); }

  Items read(std::string_view s) {
    std::size_t at = 0;
    for (;;) {
      if (s.size() - at < 2) break;
      auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[at + i]); };
      std::uint8_t b0 = byte(0), b1 = byte(1);
      std::uint8_t short7 = b1 & 0x7F;
      bool masked = b1 & 0x80;
      std::size_t headSize = 2 + (short7 == 126 ? 2 : short7 == 127 ? 8 : 0) + (masked ? 4 : 0);
      if (s.size() - at < headSize) break;
      std::uint64_t length = short7;
      if (short7 == 126) length = (std::uint64_t{byte(2)} << 8) | byte(3);
      if (short7 == 127) {
        length = 0;
        for (int i = 0; i < 8; ++i) length = (length << 8) | byte(2 + i);
      }
      bool fin = b0 & 0x80, rsv1 = b0 & 0x40;
      std::uint8_t opcode = b0 & 0x0F;
      bool control = opcode & 0x08;
      if (std::optional<int> code = fault(b0, masked, length)) return fail(*code);
      std::size_t available = s.size() - at - headSize;
      if (setup_.passing && !control) {
        std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(length, available));
        passed_.append(s.substr(at, headSize + taken));
        if (opcode != ws::kContinuationFrame) inMessage_ = true;
        if (taken < length) break;
        at += headSize + taken;
        if (fin) inMessage_ = false;
        continue;
      }
      if (!control && opcode != ws::kContinuationFrame) {
        inMessage_ = true;
        compressed_ = rsv1;
        text_ = opcode == ws::kTextFrame;
      }
      // A message's frames may not announce more than the maximum; a compressed one may not
      // inflate to more, which shows as its bytes come (also those of a frame cut off).
      if (!control && !compressed_ && length > setup_.maxMessage - message_.size()) {
        return fail(1009);
      }
      std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(length, available));
      std::string payload(s.substr(at + headSize, taken));
      if (masked) {
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= s[at + headSize - 4 + i % 4];
      }
      if (!control && compressed_) {
        if (std::optional<int> code = inflateInto(payload)) return fail(*code);
      }
      if (taken < length) break;
      at += headSize + static_cast<std::size_t>(length);
      if (control) {
        flushPassed();
        if (opcode == ws::kPingFrame || opcode == ws::kPongFrame) {
          items_.push_back({opcode == ws::kPingFrame ? "ping" : "pong", payload});
          continue;
        }
        if (payload.size() == 1) return fail(1002);
        if (payload.empty()) {
          items_.push_back({"close", "-"});
          return items_;
        }
        int code = (static_cast<std::uint8_t>(payload[0]) << 8) | static_cast<std::uint8_t>(payload[1]);
        bool valid = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
                     (code >= 3000 && code <= 4999);
        if (!valid) return fail(1002);
        if (!isUtf8(std::string_view(payload).substr(2))) return fail(1007);
        items_.push_back({"close", std::to_string(code) + " " + payload.substr(2)});
        return items_;
      }
      if (!compressed_) message_ += payload;
      if (!fin) continue;
      inMessage_ = false;
      if (compressed_) {
        static const char kTail[4] = {0, 0, '\xff', '\xff'};
        if (std::optional<int> code = inflateInto(std::string(kTail, 4))) return fail(*code);
      }
      std::string data = std::move(message_);
      message_.clear();
      if (text_ && !isUtf8(data)) return fail(1007);
      items_.push_back({text_ ? "message-text" : "message-binary", std::move(data)});
    }
    flushPassed();
    return items_;
  }

 private:
  std::optional<int> fault(std::uint8_t b0, bool masked, std::uint64_t length) const {
    bool fin = b0 & 0x80, rsv1 = b0 & 0x40;
    std::uint8_t opcode = b0 & 0x0F;
    if (length >> 63) return 1002;
    if (b0 & 0x30) return 1002;
    if (opcode & 0x08) {
      if (opcode != ws::kCloseFrame && opcode != ws::kPingFrame && opcode != ws::kPongFrame) return 1002;
      if (!fin || rsv1 || length > 125) return 1002;
    } else if (opcode == ws::kContinuationFrame) {
      if (!inMessage_ || rsv1) return 1002;
    } else if (opcode == ws::kTextFrame || opcode == ws::kBinaryFrame) {
      if (inMessage_ || (rsv1 && !setup_.deflate)) return 1002;
    } else {
      return 1002;
    }
    if (masked != (setup_.role == ws::WebSocketRole::server)) return 1002;
    return std::nullopt;
  }

  // Compressed bytes of a message, through one stream that keeps its window from message to
  // message (a final block ends the stream, and what follows begins a new one), every byte of
  // output they give at once. A failure's code: 1009 once the message is larger than the
  // maximum, 1007 for bytes that do not inflate.
  std::optional<int> inflateInto(const std::string& input) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z_.avail_in = static_cast<uInt>(input.size());
    for (;;) {
      char chunk[4096];
      z_.next_out = reinterpret_cast<Bytef*>(chunk);
      z_.avail_out = sizeof chunk;
      int result = inflate(&z_, Z_SYNC_FLUSH);
      message_.append(chunk, sizeof chunk - z_.avail_out);
      if (message_.size() > setup_.maxMessage) return 1009;
      if (result == Z_STREAM_END) {
        inflateReset(&z_);
      } else if (result != Z_OK && result != Z_BUF_ERROR) {
        inflateReset(&z_);
        return 1007;
      }
      if (z_.avail_in == 0 && z_.avail_out > 0) return std::nullopt;
    }
  }

  Items fail(int code) {
    flushPassed();
    items_.push_back({"failure", std::to_string(code)});
    return items_;
  }

  void flushPassed() {
    if (passed_.empty()) return;
    items_.push_back({"passed", std::move(passed_)});
    passed_.clear();
  }

  Setup setup_;
  z_stream z_ = {};
  Items items_;
  std::string passed_;
  bool inMessage_ = false;
  bool compressed_ = false;
  bool text_ = false;
  std::string message_;
};

// --- The reader under test, fed in random pieces ---

using Random = fuzzsupport::SplitRandom;

// Mostly short pieces, some of a few hundred bytes, some large.
std::size_t pieceSize(Random& random, std::size_t left) {
  std::size_t size;
  switch (random.below(10)) {
    case 0: case 1: case 2: size = 1 + random.below(8); break;
    case 3: case 4: case 5: size = 1 + random.below(300); break;
    default: size = 1 + random.below(70000); break;
  }
  return std::min(size, left);
}

class SplitReader {
 public:
  explicit SplitReader(const Setup& setup)
      : setup_(setup),
        reader_(setup.role, setup.deflate ? &inflater_ : nullptr, setup.maxMessage) {
    if (setup.passing) reader_.passDataFrames();
  }

  Items read(std::string_view s, Random& random) {
    std::size_t at = 0;
    while (at < s.size() && !reader_.isStopped()) {
      std::size_t end = at + pieceSize(random, s.size() - at);
      if (setup_.direct && random.coin()) {
        auto [space, room] = reader_.directSpace(1 + random.below(64), end - at);
        if (space) {
          // The network may hand over less than there is room for.
          std::size_t got = random.coin() ? room : random.below(room + 1);
          std::memcpy(space, s.data() + at, got);
          Event event;
          reader_.directRead(got, event);
          take(event);
          at += got;
          continue;
        }
      }
      if (setup_.splice && random.coin() && reader_.passPayloadLeft() > 0) {
        std::size_t got = static_cast<std::size_t>(
            std::min<std::uint64_t>(reader_.passPayloadLeft(), end - at));
        passed_.append(s.substr(at, got));
        reader_.passedDirectly(got);
        at += got;
        continue;
      }
      while (at < end && !reader_.isStopped()) {
        // A new turn's allowance once the last is spent: mostly small ones.
        if (reader_.inflateAllowanceSpent() || random.below(16) == 0) {
          reader_.allowInflating(random.coin() ? 1 + random.below(600) : 1 + random.below(200000));
        }
        Event event;
        std::size_t took = reader_.read(s.data() + at, end - at, event);
        if (took == 0 && event.kind == Event::Kind::none && !reader_.isStopped() &&
            !reader_.inflateAllowanceSpent()) {
          std::fprintf(stderr, "The reader takes nothing and says nothing\n");
          std::abort();
        }
        at += took;
        take(event);
      }
    }
    flushPassed();
    return items_;
  }

 private:
  void take(Event& event) {
    switch (event.kind) {
      case Event::Kind::none:
        return;
      case Event::Kind::passed:
        passed_.append(reinterpret_cast<const char*>(event.passHead), event.passHeadSize);
        passed_.append(event.passData, event.passSize);
        return;
      case Event::Kind::message:
        flushPassed();
        items_.push_back({event.message.type == WebSocketMessage::Type::text ? "message-text"
                                                                              : "message-binary",
                          std::move(event.message.data)});
        return;
      case Event::Kind::ping:
      case Event::Kind::pong:
        flushPassed();
        items_.push_back({event.kind == Event::Kind::ping ? "ping" : "pong", event.payload});
        return;
      case Event::Kind::close:
        flushPassed();
        items_.push_back(
            {"close", event.code ? std::to_string(*event.code) + " " + event.payload : "-"});
        return;
      case Event::Kind::failure:
        flushPassed();
        items_.push_back({"failure", std::to_string(*event.code)});
        return;
    }
  }

  void flushPassed() {
    if (passed_.empty()) return;
    items_.push_back({"passed", std::move(passed_)});
    passed_.clear();
  }

  Setup setup_;
  ws::MessageInflater inflater_;
  ws::WebSocketFrameReader reader_;
  Items items_;
  std::string passed_;
};

// --- Streams built from frame records ---

// Each record: the frame's first byte as it stands (final bit, reserved bits, opcode), then its
// length: below 200 that many bytes of the input follow as the payload; else a long payload of the
// next byte repeated. Frames are masked as the reader's peer masks them; the frames of a message
// whose first frame has the first reserved bit set are compressed (when the reader has the
// extension), one stream for all messages, each frame flushed and the last one's tail left off.
void buildStream(const std::uint8_t* data, std::size_t size, const Setup& setup, Random& random,
                 std::string& stream) {
  constexpr std::size_t kMost = 256 * 1024;
  z_stream z = {};
  bool deflating = false;
  // (Buffers kept from input to input: fresh ones cost more than the readers.)
  static std::string payload;
  static std::string out;
  bool compressing = false;
  std::size_t at = 0;
  while (at + 2 <= size && stream.size() < kMost) {
    std::uint8_t first = data[at];
    std::uint8_t selector = data[at + 1];
    at += 2;
    payload.clear();
    if (selector < 200) {
      std::size_t take = std::min<std::size_t>(selector, size - at);
      payload.assign(reinterpret_cast<const char*>(data + at), take);
      payload.resize(selector, 'p');
      at += take;
    } else {
      char fill = at < size ? static_cast<char>(data[at++]) : 'f';
      payload.assign(std::size_t(selector - 199) * 1500, fill);
    }
    std::uint8_t opcode = first & 0x0F;
    if (opcode == ws::kTextFrame || opcode == ws::kBinaryFrame) compressing = setup.deflate && (first & 0x40);
    if (compressing && !(opcode & 0x08)) {
      if (!deflating) {
        deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        deflating = true;
      }
      out.resize(deflateBound(&z, payload.size()) + 64);
      z.next_in = reinterpret_cast<Bytef*>(payload.data());
      z.avail_in = static_cast<uInt>(payload.size());
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, Z_SYNC_FLUSH);
      out.resize(out.size() - z.avail_out);
      if ((first & 0x80) && out.size() >= 4) out.resize(out.size() - 4);
      payload.swap(out);
    }
    if (first & 0x80 && !(opcode & 0x08)) compressing = false;
    bool client = setup.role == ws::WebSocketRole::server;
    std::uint8_t key[4];
    for (std::uint8_t& k : key) k = static_cast<std::uint8_t>(random.next());
    std::uint8_t head[ws::kMaxFrameHead];
    std::size_t headSize = ws::writeWebSocketFrameHead(head, opcode, first & 0x80, first & 0x40,
                                                       payload.size(), client ? key : nullptr);
    head[0] = first;
    if (client) ws::maskWebSocketPayload(payload.data(), payload.size(), key);
    stream.append(reinterpret_cast<const char*>(head), headSize);
    stream += payload;
  }
  if (deflating) deflateEnd(&z);
}

std::string shown(const Items& items) {
  std::string text;
  for (const Item& item : items) {
    text += "  " + item.kind + " (" + std::to_string(item.data.size()) + " bytes): " +
            item.data.substr(0, 40) + "\n";
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  std::uint8_t config = data[0];
  Setup setup;
  setup.role = config & 0x01 ? ws::WebSocketRole::server : ws::WebSocketRole::client;
  setup.deflate = config & 0x02;
  // Passing is only ever turned on without the extension.
  setup.passing = !setup.deflate && (config & 0x04);
  setup.direct = !setup.passing && (config & 0x08);
  setup.splice = setup.passing && (config & 0x08);
  bool built = config & 0x10;
  static const std::size_t kMaxMessages[] = {64,    300,     1024,     4096,
                                             65536, 1 << 20, 16 << 20, ws::kDefaultMaxWebSocketMessage};
  setup.maxMessage = kMaxMessages[config >> 5];
  Random random(static_cast<std::uint32_t>(data[1]) | static_cast<std::uint32_t>(data[2]) << 8);
  static std::string stream;
  stream.clear();
  if (built) {
    buildStream(data + 3, size - 3, setup, random, stream);
  } else {
    stream.assign(reinterpret_cast<const char*>(data + 3), size - 3);
  }
  Items expected = WholeReader(setup).read(stream);
  Items actual = SplitReader(setup).read(stream, random);
  if (actual != expected) {
    std::fprintf(stderr, "The reader in pieces yields\n%sthe whole-buffer reader\n%s",
                 shown(actual).c_str(), shown(expected).c_str());
    std::abort();
  }
  return 0;
}
