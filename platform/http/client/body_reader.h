#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/async/cancellation.h"
#include "platform/async/future.h"
#include "platform/http/response.h"

namespace platform::http {

// The options of Client::send. Declares a constructor (no aggregates in co_await expressions under
// g++ 12).
struct SendOptions {
  SendOptions() = default;

  // Limit for the answer's status line and headers.
  std::optional<std::chrono::milliseconds> headTimeout;
  // Longest silence between two pieces of the body.
  std::optional<std::chrono::milliseconds> idleTimeout;
  // Cancelling fails the call, or the read in progress, with HttpErrorKind::cancelled.
  CancellationToken cancel;
};

// A body read piece by piece: an answer's of Client::send (or LocalClient::send), or a request's
// on the server (Request::bodyReader), which a LocalRequest can send on as it comes. Nothing is
// read before next() asks, so a slow reader holds back the peer. Dropping a client's reader before
// the end closes the connection, which ends the request for the server as well. Each client, and
// the server, has its own reader behind this interface.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;

  // The next piece (at most 64 KiB), none once the body has ended. Fails with HttpError when the
  // connection breaks, the idle limit runs out or the call is cancelled. One read at a time.
  // Bytes that have arrived already are yielded at once: the future is complete on return.
  virtual Future<std::optional<std::string>> next() = 0;

  // The next piece only when it has arrived already: a piece, or an empty optional at the end;
  // none while the next bytes are still to come (next() waits for them). Fails as next() does.
  virtual std::optional<std::optional<std::string>> nextArrived() = 0;

  // True once the end of the body has been read (next() yields nothing more).
  virtual bool atEnd() const = 0;

  // Gives up the rest of the body: a read under way fails with HttpError (cancelled) and so does
  // every later one. A client's reader closes its connection, as dropping it does (a read under
  // way fails from the main loop); the server's fails that read at once, and the rest of the body
  // is the server's again, read and dropped after the answer within its bounds or closed on.
  virtual void cancel() = 0;

 protected:
  BodyReader() = default;
};

// An answer whose body has not been read yet.
struct StreamedResponse {
  StreamedResponse() = default;

  // Status, headers and address; the body is empty.
  Response head;
  // The body's length where its framing gives one (a Content-Length without a transfer coding);
  // none for a chunked or close-delimited body, and from Client.
  std::optional<std::uint64_t> bodyLength;
  // Never null.
  std::shared_ptr<BodyReader> body;
};

}  // namespace platform::http
