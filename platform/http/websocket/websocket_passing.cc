// WebSocketConnection: the data frames it reads passed to the connection on a relay's other side
// as they came, and what that side passes here written behind its own frames.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/http/websocket/websocket_connection.h"

namespace platform::http::detail {

// The heads of the frames in a run are learnt by peeking (recv with MSG_PEEK, from where the
// frames known so far end, SO_PEEK_OFF), so that the run goes into the pipe in one splice and
// nothing of it passes through this process: no head is read on its own and written into the
// pipe before its payload. The reader then takes exactly what the splice took.
WebSocketConnection::RunStep WebSocketConnection::spliceRun(WebSocketConnection& to,
                                                            std::size_t most, std::size_t& budget,
                                                            bool& passed) {
  using Verdict = WebSocketFrameReader::PassableHead::Verdict;
  if (!to.ensurePipe()) {
    spliceRefused_ = true;
    return RunStep::more;
  }
  const std::size_t waited = headWaitedWith_;
  stopWaitingForHead();
  const std::size_t limit = std::min({budget, most, to.pipeCapacity_ - to.piped_});
  if (limit == 0) {
    blockPassing();
    return RunStep::stop;
  }
  // The rest of the frame under way, then the frames behind it as their heads are found; none
  // beyond it while frames of `to`'s own wait for its end.
  std::uint64_t planned = reader_.passPayloadLeft();
  bool learn = planned == 0 || to.ownWaiting_.empty();
  bool inMessage = reader_.messageContinues();
  std::size_t want =
      reader_.lastDataFrameLength() >= kDirectReadLeast ? kMaxFrameHead : kRunPeekWindow;
  // What peekWindow_ holds: `windowSize` bytes from `windowAt` on.
  std::uint64_t windowAt = 0;
  std::size_t windowSize = 0;
  // The network held nothing at all (a peek found nothing to read).
  bool empty = false;
  runHeads_.clear();
  while (learn && planned < limit) {
    WebSocketFrameReader::PassableHead head;
    if (planned >= windowAt && planned < windowAt + windowSize) {
      head = reader_.passableHead(peekWindow_.get() + (planned - windowAt),
                                  static_cast<std::size_t>(windowAt + windowSize - planned),
                                  inMessage);
    }
    // A head the window ends in (or that lies past it) is looked at anew from its start.
    if (head.verdict == Verdict::incomplete &&
        !(windowSize > 0 && windowAt == planned && windowSize >= want)) {
      ssize_t got = peekAt(static_cast<std::size_t>(planned), want);
      if (got <= 0) {
        empty = planned == 0 && got < 0 && errno == EAGAIN;
        break;
      }
      windowAt = planned;
      windowSize = static_cast<std::size_t>(got);
      head = reader_.passableHead(peekWindow_.get(), windowSize, inMessage);
      // A head not all there yet: reading waits for the rest of it (SO_RCVLOWAT), rather than
      // take its first bytes now and write the head into the pipe once it is whole. (Once only
      // where the socket woke without more bytes: there its start is read as without runs.)
      if (head.verdict == Verdict::incomplete && planned == 0 && windowSize > waited) {
        int least = static_cast<int>(std::max<std::size_t>(head.headSize, 2));
        if (setsockopt(socketFd_, SOL_SOCKET, SO_RCVLOWAT, &least, sizeof least) == 0) {
          headWaitedWith_ = windowSize;
          return RunStep::stop;
        }
      }
    }
    if (head.verdict != Verdict::passes) break;
    RunHead& run = runHeads_.emplace_back();
    std::memcpy(run.bytes, peekWindow_.get() + (planned - windowAt), head.headSize);
    run.size = head.headSize;
    run.length = head.length;
    planned += head.headSize + head.length;
    want = head.length >= kDirectReadLeast ? kMaxFrameHead : kRunPeekWindow;
  }
  if (planned == 0) return empty ? RunStep::stop : RunStep::read;

  std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(planned, limit));
  ssize_t got =
      splice(socketFd_, nullptr, to.pipe_[1], nullptr, size, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  if (got == 0) {
    dropTransport();
    return RunStep::stop;
  }
  if (got < 0) {
    if (errno == EINTR) return RunStep::more;
    if (errno == EAGAIN) {
      // A pipe full by its pages before its bytes (what `to` writes of it says when there is
      // room).
      if (to.piped_ > 0) blockPassing();
      return RunStep::stop;
    }
    // Not to be spliced: copied from here on (a failing connection fails the read as well).
    spliceRefused_ = true;
    return RunStep::more;
  }
  const std::size_t taken = static_cast<std::size_t>(got);
  activity_ += taken;
  budget -= taken;
  to.addPiped(taken);
  passed = true;
  // The reader takes what the splice took: the rest of the frame under way, then the run's
  // frames, the last one maybe in part.
  std::size_t left = taken;
  auto takePayload = [&] {
    std::size_t part =
        static_cast<std::size_t>(std::min<std::uint64_t>(reader_.passPayloadLeft(), left));
    if (part > 0) reader_.passedDirectly(part);
    left -= part;
  };
  takePayload();
  for (const RunHead& head : runHeads_) {
    if (left == 0) break;
    if (left < head.size) {
      // The splice ended inside a head (the pipe's pages ran out): the rest of it, which the
      // network holds (it was peeked at), follows by hand, behind what went into the pipe.
      WebSocketFrameReader::Event rest;
      rest.kind = WebSocketFrameReader::Event::Kind::passed;
      rest.passHeadSize = head.size - left;
      std::memcpy(rest.passHead, head.bytes + left, rest.passHeadSize);
      reader_.passedHead(head.bytes, head.size);
      ssize_t read = recv(socketFd_, rest.passHead, rest.passHeadSize, MSG_DONTWAIT);
      if (read != static_cast<ssize_t>(rest.passHeadSize) ||
          std::memcmp(rest.passHead, head.bytes + left, rest.passHeadSize) != 0) {
        // (What went into the pipe ends inside a head: `to` goes once it is written.)
        passTo_.reset();
        to.passBroken();
        fail("a frame head went missing from the network");
        return RunStep::stop;
      }
      activity_ += rest.passHeadSize;
      budget -= std::min(budget, rest.passHeadSize);
      to.takePassed(rest, reader_.passedFrameOpen());
      return RunStep::more;
    }
    reader_.passedHead(head.bytes, head.size);
    left -= head.size;
    takePayload();
  }
  to.setPassFrameOpen(reader_.passedFrameOpen());
  return RunStep::more;
}

void WebSocketConnection::stopWaitingForHead() {
  if (headWaitedWith_ == 0) return;
  headWaitedWith_ = 0;
  int one = 1;
  setsockopt(socketFd_, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
}

ssize_t WebSocketConnection::peekAt(std::size_t at, std::size_t size) {
  if (!peekWindow_) peekWindow_ = std::make_unique_for_overwrite<char[]>(kRunPeekWindow);
  if (!peekOffsetRefused_) {
    int offset = static_cast<int>(at);
    if (setsockopt(socketFd_, SOL_SOCKET, SO_PEEK_OFF, &offset, sizeof offset) != 0) {
      peekOffsetRefused_ = true;
    }
  }
  // Without an offset a peek sees the first bytes only.
  if (peekOffsetRefused_ && at > 0) {
    errno = EOPNOTSUPP;
    return -1;
  }
  ssize_t got;
  do {
    got =
        recv(socketFd_, peekWindow_.get(), std::min(size, kRunPeekWindow), MSG_PEEK | MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  return got;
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
// what it holds is written, its own frames unsent. Nothing once it has gone.
void WebSocketConnection::passBroken() {
  if (!stream_) return;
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
