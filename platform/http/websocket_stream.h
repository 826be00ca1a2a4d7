#pragma once

// The connection under a WebSocket: a GIOStream of our own around the real one (a socket, TLS, or
// what the server hands over after the upgrade), so that the WebSocket can pause its reads and
// knows how much of what it sent has gone out. libsoup's connection reads whatever has arrived
// before it returns to the main loop and cannot pause; through this stream it reads at most a
// turn's worth at a time, nothing while paused, and its writes are counted in whole messages.
// Not part of platform/http's interface.

#include <gio/gio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace platform::http::detail {

// Counts the data messages that a byte stream of WebSocket frames completes, as it is written.
// A message is a final text, binary or continuation frame; control frames (close, ping, pong)
// count for nothing.
class FrameCounter {
 public:
  // The number of messages whose last byte is in `data`.
  std::size_t consume(const std::uint8_t* data, std::size_t size);

 private:
  std::uint8_t header_[14] = {};
  std::size_t headerSize_ = 0;
  std::size_t headerNeeded_ = 2;
  std::uint64_t payloadLeft_ = 0;
  bool endsMessage_ = false;
};

// What a WebSocket controls of its stream, and what the stream keeps for it.
class StreamFlow {
 public:
  // At most this much is read in one main-loop turn, so that one busy connection cannot hold up
  // the others.
  static constexpr std::size_t kTurnBudget = 256 * 1024;

  StreamFlow() = default;
  StreamFlow(const StreamFlow&) = delete;
  StreamFlow& operator=(const StreamFlow&) = delete;
  ~StreamFlow();

  // While paused, reads answer "would block" and the stream's sources stay unready, so that what
  // the peer sends waits in the network buffers.
  void pauseReading() { paused_ = true; }
  void resumeReading();
  bool isReadingPaused() const { return paused_; }

  // Called, inside the write, with the number of messages that a write completed.
  void setOnMessagesWritten(std::function<void(std::size_t)> callback) {
    onMessagesWritten_ = std::move(callback);
  }

  // For the stream: whether a read may take `size` more bytes in this turn (a new turn begins
  // with each source the reader waits on), and the bookkeeping of reads, sources and writes.
  bool mayRead() const { return !paused_ && turnRead_ < kTurnBudget; }
  void countRead(std::size_t size) { turnRead_ += size; }
  void beginTurn() { turnRead_ = 0; }
  void park(GSource* source);
  void countWritten(const void* data, std::size_t size);

 private:
  bool paused_ = false;
  std::size_t turnRead_ = 0;
  std::vector<GSource*> parked_;
  FrameCounter written_;
  std::function<void(std::size_t)> onMessagesWritten_;
};

// A new stream over `base` (which it holds a reference on and closes with itself). `alreadyRead`
// (what a handshake read past its end) is read first.
GIOStream* newFlowStream(GIOStream* base, std::string_view alreadyRead = {});
// The flow of a stream made by newFlowStream; null for any other stream.
StreamFlow* streamFlowOf(GIOStream* stream);

}  // namespace platform::http::detail
