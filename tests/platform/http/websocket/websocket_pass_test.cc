// WebSockets that pass their data frames to each other (passFramesTo), as a relay joins a browser's
// socket on our server to the socket our client opened to the browser's real peer. Both real
// peers are raw sockets here, so that the tests see every byte of every frame.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/client/client.h"
#include "platform/http/server/server.h"
#include "platform/http/websocket/websocket_protocol.h"
#include "tests/platform/http/http_test_util.h"

namespace {

using namespace std::chrono_literals;
using httptest::await;
using httptest::Leave;
using httptest::RawSocket;
using httptest::RawWebSocketServer;
using platform::Future;
using platform::http::BindAddress;
using platform::http::Client;
using platform::http::Request;
using platform::http::Response;
using platform::http::Server;
using platform::http::WebSocket;
using platform::http::WebSocketMessage;

constexpr std::uint8_t kBrowserKey[4] = {0x0b, 0xad, 0xf0, 0x0d};

// A frame as the browser sends it (masked with kBrowserKey) or as the upstream does (unmasked).
std::string browserFrame(std::uint8_t first, const std::string& payload) {
  return httptest::frameBytes(first, payload, kBrowserKey);
}
std::string upstreamFrame(std::uint8_t first, const std::string& payload) {
  return httptest::frameBytes(first, payload, nullptr);
}

class WebSocketPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.route("/", [this](Request) {
      return Future<Response>::ready(Response::webSocket([this](std::shared_ptr<WebSocket> socket) {
        browserSide = socket;
        onBrowser();
      }));
    });
    port = server.listen(BindAddress::loopback);
  }

  void TearDown() override {
    browserSide = upstreamSide = nullptr;
    browser.reset();
    upstream.reset();
    server.stop();
    EXPECT_TRUE(platform::pumpUntil([] { return WebSocket::liveCount() == 0; }, 10s));
  }

  // Our client's socket to a raw upstream, held unread, then `beforeBrowser`, then the raw
  // browser's socket on our server, with `extensions` offered.
  void join(const std::string& extensions = {}, const std::function<void()>& beforeBrowser = {}) {
    RawWebSocketServer raw;
    upstreamSide =
        await(Client().connectWebSocket("ws://127.0.0.1:" + std::to_string(raw.port) + "/"));
    upstreamSide->pauseReading();
    upstream = raw.take();
    ASSERT_TRUE(upstream);
    if (beforeBrowser) beforeBrowser();
    browser = std::make_unique<RawSocket>(httptest::connectLoopback(port));
    browser->sendBytes(
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
        (extensions.empty() ? "" : "Sec-WebSocket-Extensions: " + extensions + "\r\n") + "\r\n");
    std::string head = browser->receiveUntil("\r\n\r\n");
    ASSERT_NE(head.find("101 Switching Protocols"), std::string::npos) << head;
    ASSERT_TRUE(platform::pumpUntil([&] { return browserSide != nullptr; }, 5s));
  }

  Server server;
  uint16_t port = 0;
  std::shared_ptr<WebSocket> upstreamSide;
  std::shared_ptr<WebSocket> browserSide;
  // As a relay joins them.
  std::function<void()> onBrowser = [this] {
    browserPasses = browserSide->passFramesTo(upstreamSide);
    upstreamPasses = upstreamSide->passFramesTo(browserSide);
    upstreamSide->resumeReading();
  };
  bool browserPasses = false;
  bool upstreamPasses = false;
  std::unique_ptr<RawSocket> browser;
  std::unique_ptr<RawSocket> upstream;
};

TEST_F(WebSocketPassTest, DataFramesGoAsTheyCameWhilePingsAreAnsweredByEachSocket) {
  join();
  ASSERT_TRUE(browserPasses);
  ASSERT_TRUE(upstreamPasses);
  // Fragments with a ping between, and frames long enough to be spliced, from the browser: the
  // upstream gets the data frames byte for byte, the browser's masks included.
  std::string first = browserFrame(0x01, "Gr\xc3");
  std::string rest = browserFrame(0x00, std::string(70000, 'q')) + browserFrame(0x80, "\xbc" "e") +
                     browserFrame(0x82, std::string(300000, 'l'));
  browser->sendBytes(first + browserFrame(0x89, "are you there") + rest);
  EXPECT_EQ(browser->nextFrame(), (httptest::RawFrame{0x8A, false, "are you there"}));
  EXPECT_TRUE(upstream->receive(first.size() + rest.size()) == first + rest);
  // And the other way, unmasked as they came; our client's own pong is masked.
  std::string large = upstreamFrame(0x02, std::string(65536, 'b'));
  std::string back = upstreamFrame(0x80, "") + upstreamFrame(0x81, "text that is no UTF-8 \xff");
  upstream->sendBytes(large + upstreamFrame(0x89, "ping") + back);
  EXPECT_EQ(upstream->nextFrame(), (httptest::RawFrame{0x8A, true, "ping"}));
  EXPECT_TRUE(browser->receive(large.size() + back.size()) == large + back);
  EXPECT_EQ(WebSocket::bufferedAmountOfAll(), 0u);
}

TEST_F(WebSocketPassTest, ASocketsOwnFramesWaitUntilTheFramePassedToItIsComplete) {
  join();
  std::string frame = browserFrame(0x82, std::string(65536, 'w'));
  browser->sendBytes(frame.substr(0, 30000));
  EXPECT_EQ(upstream->receive(30000), frame.substr(0, 30000));
  // The upstream's ping is answered by our client's socket, in the middle of the browser's frame.
  upstream->sendBytes(upstreamFrame(0x89, "now"));
  for (int i = 0; i < 10; ++i) platform::pumpPending();
  browser->sendBytes(frame.substr(30000));
  EXPECT_TRUE(upstream->receive(frame.size() - 30000) == frame.substr(30000));
  EXPECT_EQ(upstream->nextFrame(), (httptest::RawFrame{0x8A, true, "now"}));
}

// A clean close from one side while a frame of the other side is half passed to it: the frame is
// finished first (its rest passes on as it comes), then the close is answered with its code. Both
// directions, small frames and spliced ones, at several points of the frame.
TEST_F(WebSocketPassTest, ACloseWhileAFrameIsHalfPassedIsAnsweredOnceTheFrameIsThrough) {
  struct Case {
    bool browserCloses;
    std::size_t size;
    std::size_t split;  // of the payload, before the close
  } cases[] = {
      {false, 200, 0},     {false, 200, 1},     {false, 200, 199},
      {false, 65536, 30000}, {false, 300000, 200000},
      {true, 200, 0},      {true, 200, 100},    {true, 65536, 1},
      {true, 300000, 299999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.browserCloses ? "the browser closes" : "the upstream closes") +
                 ", a frame of " + std::to_string(c.size) + " cut after " + std::to_string(c.split));
    join();
    RawSocket& sender = c.browserCloses ? *upstream : *browser;
    RawSocket& closer = c.browserCloses ? *browser : *upstream;
    std::string payload(c.size, 'h');
    std::string frame = c.browserCloses ? upstreamFrame(0x82, payload) : browserFrame(0x82, payload);
    std::size_t cut = frame.size() - c.size + c.split;
    sender.sendBytes(frame.substr(0, cut));
    EXPECT_TRUE(closer.receive(cut) == frame.substr(0, cut));
    std::string close = std::string("\x03\xe8", 2) + "bye";
    closer.sendBytes(c.browserCloses ? browserFrame(0x88, close) : upstreamFrame(0x88, close));
    for (int i = 0; i < 10; ++i) platform::pumpPending();
    sender.sendBytes(frame.substr(cut));
    EXPECT_TRUE(closer.receive(frame.size() - cut) == frame.substr(cut));
    // Our client's frames are masked, our server's are not.
    EXPECT_EQ(closer.nextFrame(),
              (httptest::RawFrame{0x88, !c.browserCloses, std::string("\x03\xe8", 2)}));
    WebSocket& closed = c.browserCloses ? *browserSide : *upstreamSide;
    EXPECT_TRUE(platform::pumpUntil([&] { return !closed.isOpen(); }, 5s));
    EXPECT_EQ(closed.closeCode(), 1000);
    EXPECT_EQ(closed.closeReason(), "bye");
    TearDown();
    SetUp();
  }
}

TEST_F(WebSocketPassTest, FramesPassOnlyWhereNoPeerCanTellTheDifference) {
  // The browser's side with permessage-deflate: its frames are no frames for the upstream.
  join("permessage-deflate");
  EXPECT_FALSE(browserPasses);
  EXPECT_FALSE(upstreamPasses);
  TearDown();
  SetUp();
  // The upstream's side yielded a message before: only the browser's frames pass.
  join({}, [this] {
    upstream->sendBytes(upstreamFrame(0x81, "first"));
    upstreamSide->resumeReading();
    EXPECT_EQ(await(upstreamSide->messages().next()), WebSocketMessage::text("first"));
  });
  EXPECT_TRUE(browserPasses);
  EXPECT_FALSE(upstreamPasses);
  // Not to itself, nor to a side of the same role, nor to one that closed.
  EXPECT_FALSE(browserSide->passFramesTo(browserSide));
  EXPECT_FALSE(upstreamSide->passFramesTo(nullptr));
  upstreamSide->close(1000, "");
  EXPECT_FALSE(upstreamSide->passFramesTo(browserSide));
}

TEST_F(WebSocketPassTest, AFrameTheOtherSideCanNoLongerTakeClosesBothWithoutACode) {
  join();
  upstreamSide->close(4000, "bye");
  EXPECT_EQ(upstream->nextFrame(),
            (httptest::RawFrame{0x88, true, std::string("\x0f\xa0", 2) + "bye"}));
  browser->sendBytes(browserFrame(0x82, "too late"));
  EXPECT_EQ(browser->nextFrame(), (httptest::RawFrame{0x88, false, ""}));
  // The upstream saw nothing after the close; once it answers, our client lets go.
  upstream->sendBytes(upstreamFrame(0x88, std::string("\x0f\xa0", 2)));
  EXPECT_TRUE(upstream->closesWithNothingMore());
}

TEST_F(WebSocketPassTest, ASideThatDropsInsideAFrameDropsTheOtherWithWhatCameOfIt) {
  for (bool fromBrowser : {true, false}) {
    SCOPED_TRACE(fromBrowser ? "the browser drops" : "the upstream drops");
    join();
    RawSocket& sender = fromBrowser ? *browser : *upstream;
    RawSocket& receiver = fromBrowser ? *upstream : *browser;
    std::string frame = fromBrowser ? browserFrame(0x82, std::string(65536, 'd'))
                                    : upstreamFrame(0x82, std::string(65536, 'd'));
    std::string part = frame.substr(0, 30000);
    sender.sendBytes(part);
    EXPECT_EQ(receiver.receive(part.size()), part);
    sender.closeNow();
    // No close frame after the part: it would be read as payload.
    EXPECT_TRUE(receiver.closesWithNothingMore());
    TearDown();
    SetUp();
  }
}

}  // namespace

namespace {

// A sequence of frames as one side sends them, with what of it passes: data frames, byte for
// byte; control frames are answered by the socket that reads them.
struct Sent {
  std::string bytes;
  // Each data frame's start, head size and whole size.
  struct DataFrame {
    std::size_t at, head, size;
  };
  std::vector<DataFrame> data;

  void add(std::uint8_t first, const std::string& payload, bool fromBrowser, bool passes = true) {
    std::string frame = fromBrowser ? browserFrame(first, payload) : upstreamFrame(first, payload);
    if (passes && !(first & 0x08)) {
      data.push_back({bytes.size(), frame.size() - payload.size(), frame.size()});
    }
    bytes += frame;
  }
  // The data frames' bytes among the first `end` (a head cut at `end` passes only once whole).
  std::string passedUpTo(std::size_t end) const {
    std::string passed;
    for (const DataFrame& frame : data) {
      if (end < frame.at + frame.head) break;
      passed += bytes.substr(frame.at, std::min(end, frame.at + frame.size) - frame.at);
    }
    return passed;
  }
};

struct FrameSpec {
  std::uint8_t first;
  std::string payload;
  // A close, or a frame that breaks a rule: nothing from here on passes.
  bool ends = false;
};

std::vector<FrameSpec> repeated(int count, std::uint8_t first, std::size_t size) {
  return std::vector<FrameSpec>(count, FrameSpec{first, std::string(size, 'r')});
}

std::vector<FrameSpec> operator+(std::vector<FrameSpec> a, const std::vector<FrameSpec>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

// Sequences of frames through the joined sockets, each way: the data frames arrive byte for byte
// (sent in pieces, each taken before the next goes, so that runs meet the ends of what the network
// holds at every kind of place), pings are answered by the socket that read them, and a close or
// a frame that breaks the rules ends what passes.
TEST_F(WebSocketPassTest, SequencesOfFramesPassByteForByteInRuns) {
  const std::string closeNormal = std::string("\x03\xe8", 2);
  std::string ping126(126, 'p');
  std::vector<FrameSpec> everyHeadForm;
  for (std::size_t size : {0, 1, 125, 126, 127, 65535, 65536, 70000}) {
    everyHeadForm.push_back({0x82, std::string(size, 'f')});
  }
  struct Case {
    const char* name;
    std::vector<FrameSpec> frames;
    std::size_t piece;  // bytes sent at a time
    // What the sender gets back (pongs, the close or its answer to a broken rule).
    std::vector<std::pair<std::uint8_t, std::string>> answers;
    std::optional<std::uint16_t> closeCode;
  } cases[] = {
      {"many small frames", repeated(600, 0x82, 1024), 65536, {}, {}},
      {"small frames in odd pieces",
       repeated(300, 0x81, 100) + repeated(100, 0x82, 3000),
       4097,
       {},
       {}},
      {"every head form", everyHeadForm, 1000, {}, {}},
      {"large frames", repeated(40, 0x82, 65536), 300000, {}, {}},
      {"one huge frame split across reads", repeated(1, 0x82, 3 << 20), 100003, {}, {}},
      {"ping, pong and close in a run",
       repeated(20, 0x82, 65536) + std::vector<FrameSpec>{{0x89, "a"}} + repeated(20, 0x82, 1024) +
           std::vector<FrameSpec>{{0x8A, "b"}} + repeated(10, 0x82, 65536) +
           std::vector<FrameSpec>{{0x88, closeNormal + "bye", true}},
       200000,
       {{0x8A, "a"}, {0x88, closeNormal}},
       1000},
      {"a fragmented message with a ping inside",
       std::vector<FrameSpec>{{0x01, "Gr\xc3"},
                              {0x00, std::string(70000, 'q')},
                              {0x89, "x"},
                              {0x00, std::string(500, 's')},
                              {0x80, "\xbc\x65"}} +
           repeated(3, 0x82, 65536),
       30000,
       {{0x8A, "x"}},
       {}},
      {"a control frame over 125 bytes in a run",
       repeated(10, 0x82, 65536) + std::vector<FrameSpec>{{0x89, ping126, true}} +
           repeated(2, 0x82, 1024),
       0,
       {{0x88, std::string("\x03\xea", 2)}},
       {}},
      {"a message inside a fragmented one in a run",
       std::vector<FrameSpec>{{0x02, std::string(65536, 'm')}, {0x82, "new", true}},
       0,
       {{0x88, std::string("\x03\xea", 2)}},
       {}},
  };
  for (bool fromBrowser : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (fromBrowser ? ", from the browser" : ", to it"));
      join();
      RawSocket& sender = fromBrowser ? *browser : *upstream;
      RawSocket& receiver = fromBrowser ? *upstream : *browser;
      Sent sent;
      bool ends = false;
      for (const FrameSpec& frame : c.frames) {
        sent.add(frame.first, frame.payload, fromBrowser, !frame.ends);
        if ((ends = frame.ends)) break;
      }
      // What follows the end is sent, and does not pass.
      std::string all = sent.bytes;
      if (ends) all += fromBrowser ? browserFrame(0x82, "after") : upstreamFrame(0x82, "after");
      std::size_t piece = c.piece ? c.piece : all.size();
      std::string got;
      for (std::size_t at = 0; at < all.size(); at += piece) {
        std::size_t end = std::min(all.size(), at + piece);
        sender.sendBytes(std::string_view(all).substr(at, end - at));
        std::string expected = sent.passedUpTo(std::min(end, sent.bytes.size()));
        got += receiver.receive(expected.size() - got.size());
        ASSERT_EQ(got.size(), expected.size());
      }
      EXPECT_TRUE(got == sent.passedUpTo(sent.bytes.size()));
      for (const auto& [first, payload] : c.answers) {
        EXPECT_EQ(sender.nextFrame(), (httptest::RawFrame{first, !fromBrowser, payload}));
      }
      WebSocket& senderSide = fromBrowser ? *browserSide : *upstreamSide;
      WebSocket& receiverSide = fromBrowser ? *upstreamSide : *browserSide;
      if (c.closeCode) {
        EXPECT_TRUE(platform::pumpUntil([&] { return !senderSide.isOpen(); }, 5s));
        EXPECT_EQ(senderSide.closeCode(), c.closeCode);
      }
      // Nothing more passed: the receiver's side closes next.
      receiverSide.close(4000, "");
      EXPECT_EQ(receiver.nextFrame(),
                (httptest::RawFrame{0x88, fromBrowser, std::string("\x0f\xa0", 2)}));
      EXPECT_TRUE(platform::pumpUntil([] { return WebSocket::bufferedAmountOfAll() == 0; }, 5s));
      TearDown();
      SetUp();
    }
  }
}

// A head split by what the network holds, at every byte, in runs of small and large frames: the
// bytes pass exactly, the head once it is whole.
TEST_F(WebSocketPassTest, AHeadSplitAtEveryByteStillPassesExactly) {
  for (bool fromBrowser : {true, false}) {
    SCOPED_TRACE(fromBrowser ? "from the browser" : "to it");
    join();
    RawSocket& sender = fromBrowser ? *browser : *upstream;
    RawSocket& receiver = fromBrowser ? *upstream : *browser;
    Sent sent;
    for (std::size_t size : {1024, 70000, 200, 65536, 100, 0, 300000}) {
      sent.add(0x82, std::string(size, static_cast<char>('a' + size % 26)), fromBrowser);
    }
    for (const Sent::DataFrame& frame : sent.data) {
      for (std::size_t cut = frame.at + 1; cut < frame.at + frame.head; ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        sender.sendBytes(std::string_view(sent.bytes).substr(0, cut));
        std::string expected = sent.passedUpTo(cut);
        std::string got = receiver.receive(expected.size());
        // The connection reads what came before the rest is sent.
        for (int i = 0; i < 10; ++i) platform::pumpPending();
        sender.sendBytes(std::string_view(sent.bytes).substr(cut));
        got += receiver.receive(sent.bytes.size() - expected.size());
        ASSERT_TRUE(got == sent.bytes);
      }
    }
    TearDown();
    SetUp();
  }
}

namespace {

// The write system calls (write, writev: the kernel's count) this thread made so far.
std::uint64_t writeCallsOfThisThread() {
  std::ifstream io("/proc/thread-self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "syscw:") return value;
  }
  return 0;
}

std::int64_t cpuMicrosecondsOfThisThread() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL + usage.ru_utime.tv_usec +
         usage.ru_stime.tv_usec;
}

}  // namespace

// 64 KiB frames between the peers' own threads, the sockets on the test's: whole frames are
// spliced, heads and payloads together, so the passing thread writes next to nothing itself (a
// head read and written into the pipe before its payload made one write a frame; splices do not
// count as writes). Its CPU time per MiB is printed beside (it swings with the machine's load;
// the write count does not).
TEST_F(WebSocketPassTest, LargeFramesPassWithoutAWriteOfTheirOwn) {
  constexpr std::size_t kFrames = 1024;
  for (bool fromBrowser : {true, false}) {
    SCOPED_TRACE(fromBrowser ? "from the browser" : "to it");
    join();
    const std::string frame = fromBrowser ? browserFrame(0x82, std::string(65536, 'z'))
                                          : upstreamFrame(0x82, std::string(65536, 'z'));
    const std::size_t total = frame.size() * kFrames;
    const int from = (fromBrowser ? browser : upstream)->fd();
    const int to = (fromBrowser ? upstream : browser)->fd();
    std::atomic<bool> done = false;
    std::atomic<bool> exact = true;
    std::uint64_t writes = writeCallsOfThisThread();
    std::int64_t cpu = cpuMicrosecondsOfThisThread();
    std::thread sender([&] {
      for (std::size_t i = 0; i < kFrames; ++i) {
        std::string_view rest = frame;
        while (!rest.empty()) {
          ssize_t sent = send(from, rest.data(), rest.size(), MSG_NOSIGNAL);
          if (sent <= 0) return;
          rest.remove_prefix(static_cast<std::size_t>(sent));
        }
      }
    });
    std::thread receiver([&] {
      std::string buffer(frame.size(), '\0');
      for (std::size_t got = 0; got < total;) {
        // Frame by frame, each compared with what was sent.
        std::size_t at = got % frame.size();
        ssize_t n = recv(to, buffer.data() + at, frame.size() - at, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
        if (got % frame.size() == 0 && buffer != frame) exact = false;
      }
      done = true;
      g_main_context_wakeup(nullptr);
    });
    EXPECT_TRUE(platform::pumpUntil([&] { return done.load(); }, 120s));
    writes = writeCallsOfThisThread() - writes;
    cpu = cpuMicrosecondsOfThisThread() - cpu;
    if (!done) (fromBrowser ? browser : upstream)->closeNow();
    sender.join();
    receiver.join();
    EXPECT_TRUE(exact);
    const double mebibytes = static_cast<double>(total) / (1 << 20);
    std::printf("  %s: %.2f writes and %.2f ms of CPU per MiB\n",
                fromBrowser ? "from the browser" : "to it", static_cast<double>(writes) / mebibytes,
                static_cast<double>(cpu) / 1000.0 / mebibytes);
    // A write a frame made 16 to 17 a MiB. GLib's own wake-ups of its loop (an eventfd write
    // each time a socket's source comes or goes, as reading waits for the other side to drain)
    // make 0.2 to 8 a MiB, the more the busier the machine.
    EXPECT_LT(static_cast<double>(writes) / mebibytes, 12.0);
    TearDown();
    SetUp();
  }
}

// A 16 MiB frame under way each way, 1 MiB of each read by our sockets, when one side's connection ends: both
// sockets go (each tells the other its frame can no longer be completed, once), and an end that is
// left gets what passed of the frame towards it, then its connection's end. The ends read what
// passed before, or only after, the other leaves.
TEST_F(WebSocketPassTest, ASideThatEndsWhileFramesAreUnderWayBothWaysEndsBoth) {
  constexpr std::size_t kFrame = 16 << 20;
  constexpr std::size_t kPart = 1 << 20;
  // The rest of what passed of `part` to `end`, of which it got `got` before, then the end.
  auto endsAfterPart = [](RawSocket& end, const std::string& part, std::string& got) {
    got += end.receive(kPart - got.size());
    EXPECT_TRUE(part.starts_with(got)) << got.size() << " bytes that were not sent";
    EXPECT_TRUE(end.closesWithNothingMore());
  };
  for (bool readFirst : {true, false}) {
    for (bool browserLeaves : {false, true}) {
      for (Leave how : httptest::kEveryLeave) {
        SCOPED_TRACE(std::string(browserLeaves ? "the browser" : "the upstream") + " leaves, " +
                     nameOf(how) + (readFirst ? ", all that passed read" : ", nothing read"));
        join();
        std::string toUpstream = browserFrame(0x82, std::string(kFrame, 'u')).substr(0, kPart);
        std::string toBrowser = upstreamFrame(0x82, std::string(kFrame, 'b')).substr(0, kPart);
        browser->sendBytes(toUpstream);
        upstream->sendBytes(toBrowser);
        // Held until our sockets have read both parts.
        ASSERT_TRUE(platform::pumpUntil(
            [&] { return browser->readByPeer() && upstream->readByPeer(); }, 5s));
        std::string atUpstream, atBrowser;
        if (readFirst) {
          atUpstream = upstream->receive(kPart);
          atBrowser = browser->receive(kPart);
          ASSERT_TRUE(atUpstream == toUpstream);
          ASSERT_TRUE(atBrowser == toBrowser);
        }
        RawSocket& leaver = browserLeaves ? *browser : *upstream;
        leaver.leave(how);
        if (!browserLeaves || how == Leave::halfClose) endsAfterPart(*browser, toBrowser, atBrowser);
        if (browserLeaves || how == Leave::halfClose) {
          endsAfterPart(*upstream, toUpstream, atUpstream);
        }
        EXPECT_TRUE(platform::pumpUntil(
            [&] { return !browserSide->isOpen() && !upstreamSide->isOpen(); }, 5s));
        EXPECT_EQ(WebSocket::bufferedAmountOfAll(), 0u);
        TearDown();
        SetUp();
      }
    }
  }
}
