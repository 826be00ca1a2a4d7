// The WebSocket frames without a connection: reading in pieces of every size (also passing data
// frames on), writing frame heads, masking, close payloads and permessage-deflate.

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/http/websocket/websocket_protocol.h"

namespace {

using platform::http::WebSocketMessage;
using platform::http::detail::DeflateParameters;
using platform::http::detail::MessageDeflater;
using platform::http::detail::MessageInflater;
using platform::http::detail::WebSocketFrameReader;
using platform::http::detail::WebSocketRole;
using Event = WebSocketFrameReader::Event;

// The same mask key for each masked frame in these tests, so that a frame's bytes are the same in
// every run and can be compared as they are.
constexpr std::uint8_t kKey[4] = {0x37, 0xfa, 0x21, 0x3d};

// One frame as a peer of `sender` role sends it: masked by a client, with the head's length in
// the shortest form.
std::string frame(std::uint8_t first, const std::string& payload, WebSocketRole sender) {
  // 14 bytes is the longest head there is: 2 fixed bytes, 8 of a 64-bit length and 4 of the mask
  // key.
  std::uint8_t head[14];
  bool client = sender == WebSocketRole::client;
  // The first byte is taken apart for the writer: 0x0F is the opcode, 0x80 the final bit and 0x40
  // the compressed bit. So 0xC2 is a whole compressed binary message, and 0x41 the first fragment
  // of a compressed text one.
  std::size_t size = platform::http::detail::writeWebSocketFrameHead(
      head, first & 0x0F, first & 0x80, first & 0x40, payload.size(), client ? kKey : nullptr);
  // The writer has no argument for the bits 0x20 and 0x10, so a first byte such as 0xA1 would lose
  // its reserved bit without this. For the other values it changes nothing.
  head[0] = first;  // reserved bits as given
  std::string masked = payload;
  // The head already carries kKey, so the payload has to be masked with the same key, beginning at
  // its first byte.
  if (client) platform::http::detail::maskWebSocketPayload(masked.data(), masked.size(), kKey);
  return std::string(reinterpret_cast<const char*>(head), size) + masked;
}

// What a reader says, one line per event; the last line is "stopped" once it reads no further.
std::string describe(const Event& event) {
  // The text has to tell two events apart wherever a test cares, as the tests compare these lines
  // and not the events themselves.
  switch (event.kind) {
    case Event::Kind::none:
      return "";
    case Event::Kind::message:
      // Above 32 bytes only the size is shown, so a case with a large message checks its length
      // but not its contents. 33 bytes of text read "text 33 bytes".
      return std::string(event.message.type == WebSocketMessage::Type::text ? "text " : "binary ") +
             (event.message.data.size() > 32 ? std::to_string(event.message.data.size()) + " bytes"
                                              : event.message.data);
    case Event::Kind::ping:
      return "ping " + event.payload;
    case Event::Kind::pong:
      return "pong " + event.payload;
    case Event::Kind::close:
      // A close without a code reads "close -". One with a code and no reason keeps the space
      // after the code, as in "close 1000 ", and the expected lines have to end in it too.
      return "close " + (event.code ? std::to_string(*event.code) + " " + event.payload : "-");
    case Event::Kind::failure:
      // A failure has to carry a code, since it is read here without a check; a close may come
      // without one.
      return "failure " + std::to_string(*event.code);
    case Event::Kind::passed:
      return "passed";
  }
  return "?";
}

// Feeds `stream` to a reader of `role` in pieces of `piece` bytes (the first piece `first`
// bytes), with `direct` taking large payloads the way a connection does: straight into the
// message while the frame's rest is long enough.
std::vector<std::string> readAll(WebSocketRole role, const std::string& stream, std::size_t first,
                                 std::size_t piece, bool direct, MessageInflater* inflater = nullptr,
                                 std::size_t maxMessage = 64 * 1024 * 1024,
                                 std::size_t inflateAllowance = SIZE_MAX) {
  // The inflater belongs to the caller and may be null, in which case a frame with the compressed
  // bit set is a failure.
  WebSocketFrameReader reader(role, inflater, maxMessage);
  std::vector<std::string> events;
  std::size_t at = 0;
  std::size_t pieceSize = first;
  // A stopped reader ends the loop with bytes left over. This is how a case shows that a frame
  // after a close is not read.
  while (at < stream.size() && !reader.isStopped()) {
    std::size_t end = std::min(stream.size(), at + pieceSize);
    // Only the first round uses `first`. A split at 5 of a 20-byte stream is first = 5 and piece =
    // 20: the end is cut to the stream's, which leaves 15 bytes for the second read.
    pieceSize = piece;
    if (direct) {
      // A null space means that the reader wants these bytes through read(), for instance a
      // frame's head. The room given is at most what was asked for, so the copy stays inside the
      // piece.
      auto [space, room] = reader.directSpace(8, end - at);
      if (space) {
        std::memcpy(space, stream.data() + at, room);
        Event event;
        // The bytes are in place already; this call tells the reader how many came. The last of
        // them can complete the message, so an event may come from here as well as from read().
        reader.directRead(room, event);
        if (event.kind != Event::Kind::none) events.push_back(describe(event));
        at += room;
        // The room may be shorter than the piece. The next round then starts a new piece where
        // this one stopped, so no byte is skipped or given twice.
        continue;
      }
    }
    // One read() may take only part of what it is offered, as it gives at most one event a call.
    // It is called again from where it stopped until the piece is used up.
    while (at < end && !reader.isStopped()) {
      // A turn's allowance, each spent one followed by the next.
      if (reader.inflateAllowanceSpent() || at == 0) reader.allowInflating(inflateAllowance);
      Event event;
      // The return value is the number of bytes taken, and it alone moves the position on. With
      // its allowance spent, the reader can go on only after the renewal above.
      at += reader.read(stream.data() + at, end - at, event);
      if (event.kind != Event::Kind::none) events.push_back(describe(event));
    }
  }
  if (reader.isStopped()) events.push_back("stopped");
  return events;
}

// One stream and what a reader of the given role has to say about it. The same events are expected
// for each way of splitting the stream, so a case must not depend on where a read ends.
struct ReaderCase {
  const char* name;
  WebSocketRole reader;
  std::string stream;
  std::vector<std::string> events;
};

// The streams are built by frame() where the writer can produce them, and by hand where it can't.
// Failures of the framing expect 1002, and text or close reasons that are not UTF-8 expect 1007.
// "stopped" follows each failure and each close.
std::vector<ReaderCase> readerCases() {
  const WebSocketRole server = WebSocketRole::server;
  const WebSocketRole client = WebSocketRole::client;
  // What the peer of each reader sends.
  auto toServer = [](std::uint8_t first, const std::string& payload) {
    // The sender is the other side: what a server reads is masked as a client does it. Cases about
    // wrong masking use the other lambda on purpose.
    return frame(first, payload, WebSocketRole::client);
  };
  auto toClient = [](std::uint8_t first, const std::string& payload) {
    return frame(first, payload, WebSocketRole::server);
  };
  // Written by hand, since the writer would choose the short form for 3 bytes. 0x82 is a final
  // binary frame, and 0x7f (127, mask bit clear) says that eight length bytes follow. The explicit
  // size 8 is needed because a plain literal would end at its first zero byte.
  std::string eightBytes127 = "\x82\x7f" + std::string("\x00\x00\x00\x00\x00\x00\x00\x03", 8) + "abc";
  // Some literals are in two parts, such as "\x9f" "e": written as one, the e would be read as
  // another hex digit. Strings with zero bytes carry their size, for instance 12 for "text SEND",
  // two line feeds and the zero. In the case with a ping between fragments, the ping comes first
  // in the events, because a message is given only with its final fragment: "Gr\xc3", "\xbc\xc3"
  // and "\x9f" "e" join to one text.
  return {
      {"lengths 0, 125 and 126 (16-bit), masked to a server", server,
       toServer(0x81, "") + toServer(0x82, std::string(125, 'x')) +
           toServer(0x82, std::string(126, 'y')),
       {"text ", "binary 125 bytes", "binary 126 bytes"}},
      {"lengths 65535 (16-bit), 65536 and 300000 (64-bit), unmasked to a client", client,
       toClient(0x82, std::string(65535, 'a')) + toClient(0x82, std::string(65536, 'b')) +
           toClient(0x82, std::string(300000, 'c')),
       {"binary 65535 bytes", "binary 65536 bytes", "binary 300000 bytes"}},
      {"a short length in the 64-bit form", client, eightBytes127, {"binary abc"}},
      {"a 64-bit length with its top bit set", client,
       "\x82\x7f" + std::string("\x80\x00\x00\x00\x00\x00\x00\x01", 8), {"failure 1002", "stopped"}},
      {"fragments with a ping between them, text split inside a character", server,
       toServer(0x01, "Gr\xc3") + toServer(0x89, "are you there") + toServer(0x00, "\xbc\xc3") +
           toServer(0x8A, "") + toServer(0x80, "\x9f" "e"),
       {"ping are you there", "pong ", "text Grüße"}},
      {"binary fragments, one of them large", client,
       toClient(0x02, std::string(70000, 'q')) + toClient(0x00, "") + toClient(0x80, "end"),
       {"binary 70003 bytes"}},
      {"an unmasked frame to a server", server, toClient(0x81, "hi"), {"failure 1002", "stopped"}},
      {"a masked frame to a client", client, toServer(0x81, "hi"), {"failure 1002", "stopped"}},
      {"reserved bit 1 without the extension", server, toServer(0xC1, "hi"),
       {"failure 1002", "stopped"}},
      {"reserved bit 2", server, toServer(0xA1, "hi"), {"failure 1002", "stopped"}},
      {"reserved bit 3", client, toClient(0x91, "hi"), {"failure 1002", "stopped"}},
      {"an unknown data opcode", server, toServer(0x83, "hi"), {"failure 1002", "stopped"}},
      {"an unknown control opcode", client, toClient(0x8B, ""), {"failure 1002", "stopped"}},
      {"a control frame of 126 bytes", server, toServer(0x89, std::string(126, 'p')),
       {"failure 1002", "stopped"}},
      {"a fragmented ping", server, toServer(0x09, "a") + toServer(0x80, "b"),
       {"failure 1002", "stopped"}},
      {"a continuation without a message", client, toClient(0x80, "x"), {"failure 1002", "stopped"}},
      {"a new message inside a fragmented one", client, toClient(0x01, "a") + toClient(0x81, "b"),
       {"failure 1002", "stopped"}},
      {"invalid UTF-8", server, toServer(0x81, "ok\xff"), {"failure 1007", "stopped"}},
      // STOMP ends every frame with U+0000.
      {"U+0000 in text, also across fragments", client,
       toClient(0x81, std::string("SEND\n\n\0", 7)) + toClient(0x01, std::string("a\0", 2)) +
           toClient(0x80, std::string("\0b", 2)),
       {std::string("text SEND\n\n\0", 12), std::string("text a\0\0b", 9)}},
      {"an overlong U+0000", server, toServer(0x81, "\xc0\x80"), {"failure 1007", "stopped"}},
      {"a surrogate", server, toServer(0x81, "\xed\xa0\x80"), {"failure 1007", "stopped"}},
      {"beyond U+10FFFF", server, toServer(0x81, "\xf4\x90\x80\x80"), {"failure 1007", "stopped"}},
      {"the largest character and a four-byte one split", client,
       toClient(0x01, "\xf4\x8f\xbf") + toClient(0x80, "\xbf\xf0\x9f\x98\x80"),
       {"text \xf4\x8f\xbf\xbf\xf0\x9f\x98\x80"}},
      {"a close reason with U+0000", server,
       toServer(0x88, std::string("\x03\xe8" "a\0b", 5)),
       {std::string("close 1000 a\0b", 14), "stopped"}},
      {"invalid UTF-8 across fragments", client, toClient(0x01, "\xc3") + toClient(0x80, "A"),
       {"failure 1007", "stopped"}},
      {"a text message that ends inside a character", server, toServer(0x81, "ab\xe2\x82"),
       {"failure 1007", "stopped"}},
      {"a character cut short by the next one, across fragments", client,
       toClient(0x01, "\xe2\x82") + toClient(0x80, "\xe2\x82\xac"), {"failure 1007", "stopped"}},
      // Checked as the bytes come, failed at the message's end.
      {"invalid UTF-8 in a first fragment, a ping before the end", client,
       toClient(0x01, "ok\xff") + toClient(0x89, "still there?") + toClient(0x80, "rest"),
       {"ping still there?", "failure 1007", "stopped"}},
      {"two-byte characters in a large message", server,
       toServer(0x81, "a" + [] {
         // With the "a" in front, each two-byte character begins at an odd offset of the message,
         // so a cut at an even offset falls inside one. The size is 1 + 2 * 40000 = 80001 bytes.
         std::string text;
         for (int i = 0; i < 40000; ++i) text += "\xc3\xa4";
         return text;
       }()),
       {"text 80001 bytes"}},
      {"a close with a code", server, toServer(0x88, std::string("\x03\xe8", 2)),
       {"close 1000 ", "stopped"}},
      {"a close with a code and a reason, then nothing more is read", client,
       toClient(0x88, std::string("\x0f\xa1", 2) + "client is done") + toClient(0x81, "late"),
       {"close 4001 client is done", "stopped"}},
      {"a close without a payload", server, toServer(0x88, ""), {"close -", "stopped"}},
      {"a close of one byte", server, toServer(0x88, "\x03"), {"failure 1002", "stopped"}},
      {"a close with a code only for what happened (1005)", client,
       toClient(0x88, std::string("\x03\xed", 2)), {"failure 1002", "stopped"}},
      {"a close reason that is not UTF-8", client, toClient(0x88, std::string("\x03\xe8\xff", 3)),
       {"failure 1007", "stopped"}},
  };
}

// The whole stream in one read comes first: if that fails, the case itself or the reading is
// wrong, and not the handling of a split. The splits then have to give the very same lines.
TEST(WebSocketFrameReader, ReadsEveryStreamTheSameHoweverItIsSplit) {
  for (const ReaderCase& c : readerCases()) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(readAll(c.reader, c.stream, c.stream.size(), c.stream.size(), false), c.events);
    // Every split into two reads, or, for long streams, a spread of them.
    std::size_t step = c.stream.size() < 2048 ? 1 : c.stream.size() / 97;
    // Streams under 2048 bytes are cut at every offset, so a cut falls inside each length field,
    // key and character. A longer one is cut at about a hundred places, a 97th of its size apart.
    for (std::size_t split = 1; split < c.stream.size(); split += step) {
      for (bool direct : {false, true}) {
        ASSERT_EQ(readAll(c.reader, c.stream, split, c.stream.size(), direct), c.events)
            << "split at " << split << (direct ? ", direct" : "");
      }
    }
    // In pieces of a few sizes, also a byte at a time.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{14}, std::size_t{4096}}) {
      // Left out for the case of 65535, 65536 and 300000 bytes, which would need over 430000 reads
      // for each run. The streams of about 70000 and 80000 bytes are still read a byte at a time.
      if (piece == 1 && c.stream.size() > 100000) continue;
      for (bool direct : {false, true}) {
        ASSERT_EQ(readAll(c.reader, c.stream, piece, piece, direct), c.events)
            << "pieces of " << piece << (direct ? ", direct" : "");
      }
    }
  }
}

// A large frame's message is moved once at most while its bytes come (from the room made when the
// frame began to room for all of its rest): grown a step at a time, it was copied each time, up
// to half of it in one read of the main loop's.
TEST(WebSocketFrameReader, ALargeFramesMessageMovesOnceAtMostWhileItComes) {
  // 20 MiB, so that the message takes at least 80 reads of a quarter MiB and growing step by step
  // would show as many different addresses.
  constexpr std::size_t kSize = 20u << 20;
  const std::string stream = frame(0x82, std::string(kSize, 'p'), WebSocketRole::server);
  WebSocketFrameReader reader(WebSocketRole::client, nullptr);
  Event event;
  // Exactly the head: 2 bytes and the 64-bit length, without a key as a server sends it. From here
  // on only payload is left, so the whole message can go through directSpace().
  std::size_t at = reader.read(stream.data(), 10, event);
  ASSERT_EQ(at, 10u);
  // Where the message's first byte lies, read by read by a quarter MiB.
  std::set<const char*> buffers;
  while (at < stream.size()) {
    // Asking with 1 in place of the 8 of readAll() keeps the space coming down to the last byte,
    // so that the loop needs no read() for the rest.
    auto [space, room] = reader.directSpace(1, 256 * 1024);
    ASSERT_TRUE(space);
    // `at - 10` payload bytes lie before the space, so this is the address of the message's first
    // byte. After 262144 bytes of payload the space is 262144 past it. If the buffer stayed where
    // it was, the set gains nothing.
    buffers.insert(space - (at - 10));
    std::memcpy(space, stream.data() + at, room);
    // The event is used again for each read; the last one leaves the finished message in it, which
    // is checked after the loop.
    reader.directRead(room, event);
    at += room;
  }
  ASSERT_EQ(event.kind, Event::Kind::message);
  EXPECT_EQ(event.message.data.size(), kSize);
  // Two addresses are one move: the room made at the frame's beginning and the room for all of its
  // rest.
  EXPECT_LE(buffers.size(), 2u) << "the message moved " << buffers.size() - 1 << " times";
}

TEST(WebSocketFrameReader, AMessageBeyondTheMaximumFailsAsSoonAsThatShows) {
  // Small enough that a message one byte over the maximum is cheap to build, and large enough that
  // its length takes the 16-bit form.
  constexpr std::size_t kMost = 1000;
  auto toServer = [](std::uint8_t first, const std::string& payload) {
    return frame(first, payload, WebSocketRole::client);
  };
  // A new compressor for each message, so no case depends on what another one compressed before
  // it. The 15 is the window bits, and false keeps the context.
  auto compressed = [](const std::string& text) { return MessageDeflater(15, false).compress(text); };
  // One compressor for a message in two fragments (each piece flushed: the second continues the
  // first's stream).
  MessageDeflater shared(15, true);
  std::string firstHalf, secondHalf;
  // 600 and 401 bytes make 1001, one more than the maximum, while each half alone stays below it.
  // The failure can thus only come from counting across the fragments. The flag is false for the
  // first half, since the message goes on, and true for the second.
  shared.compress(std::string(600, 'h'), false, firstHalf);
  shared.compress(std::string(401, 'h'), true, secondHalf);
  // 1001 bytes need the 16-bit length, so the masked head is 2 + 2 + 4 = 8 bytes. The first 8
  // bytes used below are therefore the head alone, without any payload.
  std::string longFrame = toServer(0x82, std::string(kMost + 1, 'l'));
  // The cases expect 1009 for what is too large. The head with 2^62 has the top bit of its length
  // clear, so it is a valid length and must fail for its size, not as a broken frame with 1002.
  // The frame of 1 MiB is cut after 60 bytes, far before its end: deflate shrinks at most about
  // 1032 to 1, so its payload takes over 1000 bytes.
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> events;
  } cases[] = {
      {"exactly the maximum", toServer(0x82, std::string(kMost, 'm')), {"binary 1000 bytes"}},
      // Nothing of its payload is needed, nor held.
      {"a frame's head that announces more", longFrame.substr(0, 8), {"failure 1009", "stopped"}},
      {"a head that announces 2^62 bytes",
       "\x82\xff" + std::string("\x40\x00\x00\x00\x00\x00\x00\x00", 8) + "mask",
       {"failure 1009", "stopped"}},
      {"fragments that add up to more",
       toServer(0x02, std::string(600, 'f')) + toServer(0x89, "between") +
           toServer(0x80, std::string(401, 'f')).substr(0, 8),
       {"ping between", "failure 1009", "stopped"}},
      {"compressed, inflating to exactly the maximum", toServer(0xC2, compressed(std::string(kMost, 'z'))),
       {"binary 1000 bytes"}},
      {"compressed, inflating to a byte more", toServer(0xC2, compressed(std::string(kMost + 1, 'z'))),
       {"failure 1009", "stopped"}},
      // A bomb fails before its frame has even ended.
      {"a compressed frame that inflates to 1 MiB, cut off", toServer(0xC2, compressed(std::string(1 << 20, 'b'))).substr(0, 60),
       {"failure 1009", "stopped"}},
      {"compressed fragments that inflate to more together",
       toServer(0x42, firstHalf) + toServer(0x89, "between") + toServer(0x80, secondHalf),
       {"ping between", "failure 1009", "stopped"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An allowance of 1 byte makes the reader stop and go on within a message again and again;
    // SIZE_MAX sets no bound. The maximum has to hit at the same event for both.
    for (std::size_t allowance : {std::size_t{1}, std::size_t{100}, std::size_t{4096}, SIZE_MAX}) {
      for (std::size_t piece : {std::size_t{1}, std::size_t{7}, c.stream.size()}) {
        // A new one for each run, as an inflater keeps the window of the messages before, and each
        // run starts the stream anew.
        MessageInflater inflater;
        // Only the runs with pieces of 7 bytes ask for direct space; the others go through read()
        // alone.
        ASSERT_EQ(readAll(WebSocketRole::server, c.stream, piece, piece, piece == 7, &inflater, kMost,
                          allowance),
                  c.events)
            << "pieces of " << piece << ", allowance " << allowance;
      }
    }
  }
}

// A small compressed input can inflate to a lot, so the work of one read() has to be bounded by
// the output and not by the input. The number of calls a message needs shows that it is.
TEST(WebSocketFrameReader, ACompressedMessageInflatesAtMostTheAllowanceACall) {
  std::string plain(1 << 20, 'a');
  std::string stream = frame(0xC2, MessageDeflater(15, false).compress(plain), WebSocketRole::client);
  MessageInflater inflater;
  WebSocketFrameReader reader(WebSocketRole::server, &inflater);
  constexpr std::size_t kAllowance = 16 * 1024;
  std::size_t at = 0;
  int calls = 0;
  Event event;
  while (event.kind == Event::Kind::none && !reader.isStopped()) {
    // Set anew before each call, with the whole rest of the stream on offer. What ends a call
    // early is then the allowance and not a lack of input.
    reader.allowInflating(kAllowance);
    at += reader.read(stream.data() + at, stream.size() - at, event);
    ++calls;
  }
  ASSERT_EQ(describe(event), "binary 1048576 bytes");
  EXPECT_EQ(event.message.data, plain);
  // The message may be given only when its frame is used up: a byte left over here would be taken
  // for the next frame's head.
  EXPECT_EQ(at, stream.size());
  // (A call may give a few hundred bytes more: what a step leaves in the stream comes out.)
  EXPECT_GE(calls, static_cast<int>(plain.size() / (kAllowance + 1024)));
}

// What a reader that passes data frames hands on, and what else it says, fed in pieces as
// readAll feeds; `spliced` takes the rest of a long payload the way a connection splices it. At
// every step, what was handed on must end inside a frame exactly when the reader says so.
struct Passed {
  // Heads and payloads in the order they were handed on, just as they would go to the other end.
  std::string bytes;
  std::vector<std::string> events;
};

Passed passAll(WebSocketRole role, const std::string& stream, std::size_t first, std::size_t piece,
               bool spliced, const std::set<std::size_t>& frameEnds) {
  // A maximum of a few bytes: passed frames hold nothing, so none counts.
  WebSocketFrameReader reader(role, nullptr, 64);
  // Set before the first read, so that the first data frame is handed on as well.
  reader.passDataFrames();
  Passed passed;
  auto check = [&] {
    bool atEnd = frameEnds.contains(passed.bytes.size());
    // The reader should say "open" exactly when the bytes handed on do not end at a frame's end,
    // so equal values are the wrong ones. This adds a failure and lets the run go on, so the
    // comparison of all bytes still follows.
    if (reader.passedFrameOpen() == atEnd) {
      ADD_FAILURE() << "after " << passed.bytes.size() << " bytes handed on, the reader says "
                    << (atEnd ? "a frame is open" : "no frame is open");
    }
  };
  std::size_t at = 0;
  std::size_t pieceSize = first;
  while (at < stream.size() && !reader.isStopped()) {
    std::size_t end = std::min(stream.size(), at + pieceSize);
    pieceSize = piece;
    // The payload goes around the reader here, which learns only the count. With fewer than 8
    // bytes left it goes through read(), so one frame can take both ways.
    if (spliced && reader.passPayloadLeft() >= 8) {
      // The smaller of the frame's rest and the piece's: taking more would run into the next
      // frame's head, which the reader has to see. The minimum is taken in 64 bits, as a frame's
      // length may not fit into size_t before that.
      std::size_t take =
          static_cast<std::size_t>(std::min<std::uint64_t>(reader.passPayloadLeft(), end - at));
      passed.bytes.append(stream, at, take);
      // Without this the reader would still wait for these bytes and take the next head for
      // payload.
      reader.passedDirectly(take);
      check();
      at += take;
      continue;
    }
    while (at < end && !reader.isStopped()) {
      Event event;
      at += reader.read(stream.data() + at, end - at, event);
      if (event.kind == Event::Kind::passed) {
        // The head goes before the data, as one event can carry both. The payload has to stay
        // masked as it came, because the result is compared with the bytes of the sent frames and
        // their heads still hold the key.
        passed.bytes.append(reinterpret_cast<const char*>(event.passHead), event.passHeadSize);
        passed.bytes.append(event.passData, event.passSize);
        // Checked after each event that hands something on, not only at the end, so a wrong answer
        // in the middle of a frame shows as well.
        check();
      } else if (event.kind != Event::Kind::none) {
        // Control frames and failures come as their own events and add nothing to the bytes.
        passed.events.push_back(describe(event));
      }
    }
  }
  if (reader.isStopped()) passed.events.push_back("stopped");
  return passed;
}

// Data frames have to come out byte for byte while control frames between them are kept back. The
// frames of a case are marked one by one, from which the stream, the expected bytes and the ends
// of the frames are derived.
TEST(WebSocketFrameReader, PassesDataFramesAsTheyCameHoweverTheStreamIsSplit) {
  auto toServer = [](std::uint8_t first, const std::string& payload) {
    return frame(first, payload, WebSocketRole::client);
  };
  auto toClient = [](std::uint8_t first, const std::string& payload) {
    return frame(first, payload, WebSocketRole::server);
  };
  struct Frame {
    std::string bytes;
    bool passes;  // else read here (a control frame), or not read at all (after the end)
  };
  struct Case {
    const char* name;
    WebSocketRole reader;
    std::vector<Frame> frames;
    std::vector<std::string> events;
  } cases[] = {
      {"lengths 0, 125, 126 and 65536, masked to a server", WebSocketRole::server,
       {{toServer(0x81, ""), true}, {toServer(0x82, std::string(125, 'x')), true},
        {toServer(0x82, std::string(126, 'y')), true},
        {toServer(0x82, std::string(65536, 'z')), true}},
       {}},
      {"a large frame and a short one, unmasked to a client", WebSocketRole::client,
       {{toClient(0x82, std::string(300000, 'c')), true}, {toClient(0x81, "after"), true}},
       {}},
      {"fragments with a ping and a pong between them, read here", WebSocketRole::server,
       {{toServer(0x01, "Gr\xc3"), true},
        {toServer(0x89, "are you there"), false},
        {toServer(0x00, std::string(70000, 'q')), true},
        {toServer(0x8A, ""), false},
        {toServer(0x80, "\xbc" "e"), true}},
       {"ping are you there", "pong "}},
      // The receiving end checks what only a whole message shows.
      {"text that is no UTF-8 passes", WebSocketRole::server, {{toServer(0x81, "ok\xff"), true}},
       {}},
      {"a close after data ends it, and nothing after is read", WebSocketRole::client,
       {{toClient(0x82, "data"), true},
        {toClient(0x88, std::string("\x0f\xa0", 2) + "replaced"), false},
        {toClient(0x82, "late"), false}},
       {"close 4000 replaced", "stopped"}},
      {"an unmasked frame to a server after a good one", WebSocketRole::server,
       {{toServer(0x82, "good"), true}, {toClient(0x82, "bad"), false}},
       {"failure 1002", "stopped"}},
      {"a compressed frame without the extension", WebSocketRole::server,
       {{toServer(0xC1, "hi"), false}}, {"failure 1002", "stopped"}},
      {"a new message inside a fragmented one", WebSocketRole::client,
       {{toClient(0x01, "a"), true}, {toClient(0x81, "b"), false}},
       {"failure 1002", "stopped"}},
      {"a continuation without a message", WebSocketRole::client, {{toClient(0x80, "x"), false}},
       {"failure 1002", "stopped"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stream;
    std::string expected;
    // 0 is in it because no frame is open before the first byte is handed on.
    std::set<std::size_t> frameEnds = {0};
    for (const Frame& f : c.frames) {
      stream += f.bytes;
      // A frame that does not pass is still part of the stream, but adds neither bytes nor an end.
      if (!f.passes) continue;
      expected += f.bytes;
      // The offsets count what was handed on, not the stream. In the case with a ping and a pong,
      // the three fragments take 6 + 3, 14 + 70000 and 6 + 2 bytes, so the ends are 0, 9, 70023
      // and 70031; the ping between them moves none of these.
      frameEnds.insert(expected.size());
    }
    std::size_t step = stream.size() < 2048 ? 1 : stream.size() / 97;
    // Pairs of the first read's size and that of the later ones. The first pair is the whole
    // stream in one read.
    std::vector<std::pair<std::size_t, std::size_t>> splits = {{stream.size(), stream.size()}};
    for (std::size_t split = 1; split < stream.size(); split += step) {
      splits.emplace_back(split, stream.size());
    }
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{14}, std::size_t{4096}}) {
      // A byte at a time is left out only for streams of 100000 bytes and more, here the one with
      // a payload of 300000.
      if (piece > 1 || stream.size() < 100000) splits.emplace_back(piece, piece);
    }
    for (auto [first, piece] : splits) {
      for (bool spliced : {false, true}) {
        Passed passed = passAll(c.reader, stream, first, piece, spliced, frameEnds);
        // The bytes are compared before the events, so a case that fails partway also shows that
        // the frame at fault was not handed on and the good ones before it were.
        ASSERT_EQ(passed.bytes, expected) << first << "/" << piece << (spliced ? ", spliced" : "");
        ASSERT_EQ(passed.events, c.events) << first << "/" << piece << (spliced ? ", spliced" : "");
      }
    }
  }
}

// The lengths lie on both sides of each change of form: up to 125 in the second byte, from 126 as
// two bytes after 0x7e, from 65536 as eight bytes after 0x7f, the highest byte first. The last
// length is above 32 bits, so a length cut to 32 bits would show.
TEST(WebSocketFrameWriter, WritesTheShortestLengthAndTheMaskKey) {
  struct Case {
    std::uint64_t length;
    std::string head;  // without the key
  } cases[] = {
      {0, std::string("\x82\x00", 2)},
      {125, "\x82\x7d"},
      {126, std::string("\x82\x7e\x00\x7e", 4)},
      {65535, "\x82\x7e\xff\xff"},
      {65536, std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
      {0x123456789aULL, std::string("\x82\x7f\x00\x00\x00\x12\x34\x56\x78\x9a", 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::uint8_t head[14];
    // A null key leaves the mask bit clear and writes no key, so the head ends with the length.
    std::size_t size = platform::http::detail::writeWebSocketFrameHead(
        head, platform::http::detail::kBinaryFrame, true, false, c.length, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(head), size), c.head);
    size = platform::http::detail::writeWebSocketFrameHead(
        head, platform::http::detail::kBinaryFrame, true, false, c.length, kKey);
    std::string masked = c.head;
    // A masked head differs in two ways only: the top bit of the second byte is set, so 0x7d
    // becomes 0xfd, and the four key bytes follow the length.
    masked[1] = static_cast<char>(masked[1] | 0x80);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(head), size),
              masked + std::string(reinterpret_cast<const char*>(kKey), 4));
  }
  // A non-final compressed text frame.
  std::uint8_t head[14];
  platform::http::detail::writeWebSocketFrameHead(head, platform::http::detail::kTextFrame, false,
                                                  true, 3, nullptr);
  // 0x01 for text and 0x40 for compressed, with 0x80 clear as more fragments follow.
  EXPECT_EQ(head[0], 0x41);
}

TEST(WebSocketMasking, MatchesTheBytewiseDefinitionAtEveryOffsetAndLength) {
  std::string data;
  // Times 7 plus 3 runs through all 256 byte values before it repeats, so a byte taken from a
  // wrong place is very unlikely to go unseen.
  for (int i = 0; i < 300; ++i) data += static_cast<char>(i * 7 + 3);
  // Mostly lengths just below, at and above 16 and 64, where masking in blocks would pass from
  // whole blocks to a remainder; 0 has to leave everything alone.
  for (std::size_t length : {0, 1, 7, 15, 16, 17, 63, 64, 65, 200, 300}) {
    for (std::size_t offset = 0; offset < 4; ++offset) {
      std::string expected = data.substr(0, length);
      // The definition itself, a byte at a time: byte i takes key byte (offset + i) % 4. With
      // offset 3 the first byte takes the last key byte and the second the first.
      for (std::size_t i = 0; i < length; ++i) expected[i] ^= static_cast<char>(kKey[(offset + i) % 4]);
      // Whole, and in two pieces of which the second continues the key where the first left it.
      std::string whole = data.substr(0, length);
      platform::http::detail::maskWebSocketPayload(whole.data(), whole.size(), kKey, offset);
      EXPECT_EQ(whole, expected) << length << " at " << offset;
      std::string pieces = data.substr(0, length);
      // One more than half, but at most the length: 0 stays 0, 1 gives 1, and 16 gives 9. The
      // second piece then starts at an uneven place in the key.
      std::size_t half = length / 2 + 1 > length ? length : length / 2 + 1;
      platform::http::detail::maskWebSocketPayload(pieces.data(), half, kKey, offset);
      // The offset counts on by what was masked before. With 0 here the key would start over, and
      // the bytes would come out wrong unless offset + half is a multiple of 4.
      platform::http::detail::maskWebSocketPayload(pieces.data() + half, length - half, kKey,
                                                   offset + half);
      EXPECT_EQ(pieces, expected) << length << " at " << offset << " in pieces";
    }
  }
}

TEST(WebSocketClosePayload, CarriesCodeAndReasonCutAtACharacter) {
  using platform::http::detail::webSocketClosePayload;
  // Without a code there is no place for a reason, as the first two bytes of a payload are the
  // code; so the payload is empty.
  EXPECT_EQ(webSocketClosePayload(std::nullopt, "ignored"), "");
  EXPECT_EQ(webSocketClosePayload(1000, ""), std::string("\x03\xe8", 2));
  // 4000 is 0x0fa0, the high byte first. The literal is in two parts because the b would otherwise
  // be read as a hex digit.
  EXPECT_EQ(webSocketClosePayload(4000, "bye"), "\x0f\xa0" "bye");
  // 122 ASCII bytes and a two-byte character do not fit into 123: the character goes whole.
  std::string reason = std::string(122, 'r') + "ü" + "tail";
  EXPECT_EQ(webSocketClosePayload(4000, reason), "\x0f\xa0" + std::string(122, 'r'));
}

TEST(WebSocketDeflate, NegotiatesTheFirstOfferTheServerCanTake) {
  struct Case {
    // A list of offers separated by commas, tried in order. An offer that can't be met is passed
    // over and the next one tried: server_max_window_bits=8 is refused, and the plain offer after
    // it is answered.
    const char* offers;
    // Empty when none of the offers can be taken. An unknown, repeated or wrongly valued parameter
    // rules out its offer. client_max_window_bits may come without a value and
    // server_max_window_bits may not.
    std::optional<std::string> answer;
    // In the order: no context takeover for the server, then for the client, then window bits for
    // the server, then for the client. It is compared only when there is an answer.
    DeflateParameters parameters;
  } cases[] = {
      {"permessage-deflate", "permessage-deflate", {}},
      {"permessage-deflate; client_max_window_bits", "permessage-deflate", {}},
      {"permessage-deflate; server_no_context_takeover; client_no_context_takeover",
       "permessage-deflate; server_no_context_takeover; client_no_context_takeover",
       {true, true, 15, 15}},
      {"permessage-deflate; server_max_window_bits=10; client_max_window_bits=\"12\"",
       "permessage-deflate; server_max_window_bits=10; client_max_window_bits=12",
       {false, false, 10, 12}},
      {"x-webkit-deflate-frame, permessage-deflate; server_max_window_bits=8, "
       "permessage-deflate; client_no_context_takeover",
       "permessage-deflate; client_no_context_takeover",
       {false, true, 15, 15}},
      {"permessage-deflate; unknown_parameter", std::nullopt, {}},
      {"permessage-deflate; server_no_context_takeover; server_no_context_takeover", std::nullopt,
       {}},
      {"permessage-deflate; server_max_window_bits=16", std::nullopt, {}},
      {"permessage-deflate; server_max_window_bits", std::nullopt, {}},
      {"permessage-deflate; server_no_context_takeover=1", std::nullopt, {}},
      {"x-something-else", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offers);
    auto negotiated = platform::http::detail::negotiateDeflate(c.offers);
    ASSERT_EQ(negotiated.has_value(), c.answer.has_value());
    // A refused offer has no parameters to look at, and reading them would be undefined.
    if (!negotiated) continue;
    EXPECT_EQ(negotiated->second, *c.answer);
    EXPECT_EQ(negotiated->first.serverNoContextTakeover, c.parameters.serverNoContextTakeover);
    EXPECT_EQ(negotiated->first.clientNoContextTakeover, c.parameters.clientNoContextTakeover);
    EXPECT_EQ(negotiated->first.serverMaxWindowBits, c.parameters.serverMaxWindowBits);
    EXPECT_EQ(negotiated->first.clientMaxWindowBits, c.parameters.clientMaxWindowBits);
  }
}

TEST(WebSocketDeflate, CompressedMessagesComeBackWholeWithAndWithoutContextTakeover) {
  // The last of these repeats an earlier text, so with context takeover it can refer back to a
  // message before it. The empty message has to come back as well.
  std::vector<std::string> messages = {"", "hello hello hello hello", std::string(200000, 'z'),
                                       "hello hello hello hello again"};
  std::string random;
  // Unsigned arithmetic wraps at 32 bits, so the bytes look random but are the same in each run.
  for (int i = 0; i < 100000; ++i) random += static_cast<char>((i * 2654435761u) >> 13);
  messages.push_back(random);
  for (bool noContextTakeover : {false, true}) {
    SCOPED_TRACE(noContextTakeover ? "no context takeover" : "context takeover");
    // One pair for all messages, as with context takeover each message may build on the ones
    // before. Both sides have to see the same messages in the same order.
    MessageDeflater deflater(15, noContextTakeover);
    MessageInflater inflater;
    for (const std::string& message : messages) {
      std::string compressed = deflater.compress(message);
      // Holds for the 200000 equal bytes alone, which have to shrink below 20000. The short texts
      // are too small for such a bound, and the mixed bytes need not shrink.
      if (message.size() > 1000 && message != random) {
        EXPECT_LT(compressed.size(), message.size() / 10);
      }
      EXPECT_EQ(inflater.decompress(compressed), message);
    }
  }
  // A compressed message read from frames: its first fragment says so.
  MessageDeflater deflater(15, false);
  std::string compressed = deflater.compress("Grüße, Grüße, Grüße");
  // Only the first fragment has the compressed bit (0x41); the last one is a plain 0x80. The ping
  // between them is not compressed and must not reach the inflater. The cut after 3 bytes falls
  // inside the compressed data.
  std::string stream = frame(0x41, compressed.substr(0, 3), WebSocketRole::client) +
                       frame(0x89, "between", WebSocketRole::client) +
                       frame(0x80, compressed.substr(3), WebSocketRole::client);
  // For the garbage below the loop only. A byte 0xff opens with block type 3, which deflate
  // reserves, so inflating fails and the reader gives 1007.
  MessageInflater inflater;
  for (std::size_t piece : {std::size_t{1}, stream.size()}) {
    // Each run reads the same first message of a stream, so the window must be empty again.
    MessageInflater fresh;
    EXPECT_EQ(readAll(WebSocketRole::server, stream, piece, piece, false, &fresh),
              (std::vector<std::string>{"ping between", "text Grüße, Grüße, Grüße"}));
  }
  // Garbage that claims to be compressed.
  EXPECT_EQ(readAll(WebSocketRole::server, frame(0xC2, "\xff\xff\xff\xff", WebSocketRole::client),
                    100, 100, false, &inflater),
            (std::vector<std::string>{"failure 1007", "stopped"}));
}

}  // namespace
