// WebSocketConnection: the data frames it reads passed to the connection on a relay's other side
// as they came, and what that side passes here written behind its own frames.

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/http/websocket/websocket_connection.h"

namespace platform::http::detail {

bool WebSocketConnection::spliceToPipe(WebSocketConnection& to, std::size_t most,
                                       std::size_t& budget, bool& passed) {
  if (!to.ensurePipe()) {
    spliceRefused_ = true;
    return true;
  }
  std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(
      {reader_.passPayloadLeft(), budget, most, to.pipeCapacity_ - to.piped_}));
  if (size == 0) {
    blockPassing();
    return false;
  }
  ssize_t got = splice(socketFd_, nullptr, to.pipe_[1], nullptr, size,
                       SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  if (got > 0) {
    activity_ += static_cast<std::size_t>(got);
    reader_.passedDirectly(static_cast<std::size_t>(got));
    to.addPiped(static_cast<std::size_t>(got));
    to.setPassFrameOpen(reader_.passedFrameOpen());
    budget -= static_cast<std::size_t>(got);
    passed = true;
    return true;
  }
  if (got == 0) {
    dropTransport();
    return false;
  }
  if (errno == EINTR) return true;
  if (errno == EAGAIN) {
    // Nothing to read (the read source says when there is), or a pipe full by its pages before
    // its bytes (what `to` writes of it says when there is room).
    if (to.piped_ > 0) blockPassing();
    return false;
  }
  // Not to be spliced: copied from here on (a failing connection fails the read as well).
  spliceRefused_ = true;
  return true;
}

bool WebSocketConnection::passFramesTo(const std::shared_ptr<WebSocketConnection>& to) {
  // Frames keep their masking only from a client to a server's peer and back; permessage-deflate
  // on either side would need them decompressed or compressed here.
  if (!to || to.get() == this || state_ != State::open || to->state_ != State::open ||
      role_ == to->role_ || inflater_ || to->inflater_) {
    return false;
  }
  // Nothing yielded yet, so that no message is on its way to `to` behind passed frames.
  if (yieldedMessage_ || !reader_.atMessageBoundary() || reader_.isPassing() ||
      !to->passFrom_.expired()) {
    return false;
  }
  reader_.passDataFrames();
  passTo_ = to;
  to->passFrom_ = weak_from_this();
  return true;
}

void WebSocketConnection::passOn(const WebSocketFrameReader::Event& event) {
  std::shared_ptr<WebSocketConnection> to = passTo_.lock();
  // A frame under way there is finished also while that side closes: its close waits for the
  // frame's end (and the bytes given here end with it, see readSome).
  if (to && to->stream_ && (to->state_ == State::open || to->passFrameOpen_)) {
    to->takePassed(event, reader_.passedFrameOpen());
    return;
  }
  // The other side is closing or gone: as with a message that can no longer be sent there, both
  // are closed, without a code, and the frames go nowhere; so nothing more is read here.
  passTo_.reset();
  if (to) {
    if (to->passFrameOpen_) to->passBroken();
    to->close(std::nullopt, {});
  }
  closeAndLeave(std::nullopt, {});
}

void WebSocketConnection::takePassed(const WebSocketFrameReader::Event& event, bool frameOpen) {
  const char* parts[2] = {reinterpret_cast<const char*>(event.passHead), event.passData};
  std::size_t sizes[2] = {event.passHeadSize, event.passSize};
  std::size_t total = sizes[0] + sizes[1];
  std::size_t piped = 0;
  // Behind bytes in the pipe, into the pipe: they go out with them.
  if (pipe_[1] >= 0 && (out_.empty() || out_.back().piped > 0) &&
      pipeCapacity_ - piped_ >= total) {
    iovec vectors[2] = {{const_cast<char*>(parts[0]), sizes[0]},
                        {const_cast<char*>(parts[1]), sizes[1]}};
    ssize_t wrote = writev(pipe_[1], vectors, 2);
    if (wrote > 0) {
      piped = static_cast<std::size_t>(wrote);
      addPiped(piped);
    }
  }
  if (piped < total) {
    if (out_.empty() || !out_.back().passed) out_.emplace_back().passed = true;
    OutFrame& frame = out_.back();
    std::size_t skip = piped;
    for (int i = 0; i < 2; ++i) {
      std::size_t from = std::min(skip, sizes[i]);
      frame.payload.append(parts[i] + from, sizes[i] - from);
      skip -= from;
    }
    frame.counted += total - piped;
    countBuffered(total - piped);
  }
  setPassFrameOpen(frameOpen);
}

void WebSocketConnection::addPiped(std::size_t bytes) {
  if (out_.empty() || out_.back().piped == 0) out_.emplace_back();
  out_.back().piped += bytes;
  out_.back().counted += bytes;
  piped_ += bytes;
  countBuffered(bytes);
}

void WebSocketConnection::setPassFrameOpen(bool open) {
  bool wasOpen = passFrameOpen_;
  passFrameOpen_ = open;
  if (open) return;
  while (!ownWaiting_.empty()) {
    bool pong = &ownWaiting_.front() == pendingPong_;
    out_.push_back(std::move(ownWaiting_.front()));
    ownWaiting_.pop_front();
    if (pong) pendingPong_ = &out_.back();
  }
  // A close that waited for the frame's end goes now.
  if (wasOpen && dropWhenFlushed_) flushUnlessWaiting();
}

// A frame passed here can no longer be completed (its sender went): the connection goes once
// what it holds is written, its own frames unsent.
void WebSocketConnection::passBroken() {
  passFrameOpen_ = false;
  for (const OutFrame& frame : ownWaiting_) {
    uncountBuffered(frame.counted);
    if (frame.control) controlUnsent_ -= frame.size();
    if (&frame == pendingPong_) pendingPong_ = nullptr;
  }
  ownWaiting_.clear();
  state_ = State::closing;
  dropWhenFlushed_ = true;
  startCloseTimer();
  flushUnlessWaiting();
}

void WebSocketConnection::blockPassing() {
  passBlocked_ = true;
  stopReading();
}

void WebSocketConnection::passDrained() {
  if (!passBlocked_) return;
  passBlocked_ = false;
  readAgain();
}

// The connection passing here may go on once this one is down to the low mark, with room in
// the pipe (or gone).
void WebSocketConnection::notifyPassSource() {
  std::shared_ptr<WebSocketConnection> from = passFrom_.lock();
  if (!from || !from->passBlocked_) return;
  if (stream_ && (bufferedAmount_ > kPassLowMark || (pipe_[0] >= 0 && piped_ >= pipeCapacity_))) {
    return;
  }
  from->passDrained();
}

bool WebSocketConnection::ensurePipe() {
  if (pipe_[0] >= 0) return true;
  if (!stream_ || pipe2(pipe_, O_NONBLOCK | O_CLOEXEC) != 0) return false;
  // Larger than its 64 KiB default where the system allows.
  fcntl(pipe_[1], F_SETPIPE_SZ, kPipeSize);
  int capacity = fcntl(pipe_[1], F_GETPIPE_SZ);
  pipeCapacity_ = capacity > 0 ? static_cast<std::size_t>(capacity) : 64 * 1024;
  return true;
}

void WebSocketConnection::closePipe() {
  for (int& end : pipe_) {
    if (end >= 0) ::close(end);
    end = -1;
  }
  piped_ = 0;
}

}  // namespace platform::http::detail
