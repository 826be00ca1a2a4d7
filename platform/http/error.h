#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace platform::http {

// Why an HTTP or WebSocket exchange failed below the level of HTTP statuses. An answer with an
// error status (404, 500, …) is no HttpError: it is a Response like any other.
enum class HttpErrorKind {
  connectFailed,  // no connection: refused, unreachable, name not resolved, address not bindable
  timeout,        // one of the call's time-outs ran out
  cancelled,      // the call's CancellationToken was cancelled
  tls,            // TLS handshake or certificate failure
  protocol,       // a broken or unexpected exchange: malformed answer, connection lost midway,
                  // too many redirects, refused WebSocket upgrade, invalid URL
};

// The name of `kind` for logs and test output ("connect failed", "timeout", …).
inline const char* toString(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::connectFailed:
      return "connect failed";
    case HttpErrorKind::timeout:
      return "timeout";
    case HttpErrorKind::cancelled:
      return "cancelled";
    case HttpErrorKind::tls:
      return "TLS";
    case HttpErrorKind::protocol:
      break;
  }
  return "protocol";
}

class HttpError : public std::runtime_error {
 public:
  HttpError(HttpErrorKind kind, const std::string& message,
            std::optional<int> refusedStatus = std::nullopt)
      : std::runtime_error(message), kind_(kind), refusedStatus_(refusedStatus) {}

  HttpErrorKind kind() const { return kind_; }
  // The status a server answered a WebSocket handshake with instead of upgrading (401, 503, …).
  std::optional<int> refusedStatus() const { return refusedStatus_; }

 private:
  HttpErrorKind kind_;
  std::optional<int> refusedStatus_;
};

// A request body that the server could not read through its client's doing: malformed (answered
// 400), ended before its framing said (400), paused longer than the server's body time-out (408),
// or cut off with its connection (no status: nobody is left to read an answer). A route that lets
// it reach the server is answered its status; a relay answers it so instead of blaming its
// upstream.
class RequestBodyError : public HttpError {
 public:
  RequestBodyError(HttpErrorKind kind, const std::string& message, std::optional<int> status)
      : HttpError(kind, message), status_(status) {}

  // 400 or 408; none once the connection has ended.
  std::optional<int> status() const { return status_; }

 private:
  std::optional<int> status_;
};

}  // namespace platform::http
