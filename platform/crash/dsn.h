#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform::crash {

// A DSN that cannot be used; the message says which part is wrong.
class DsnError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The address of a project on the crash-reporting service:
// <scheme>://<public key>[:<secret key>]@<host>[:<port>][/<path>]/<project id>
struct Dsn {
  std::string scheme;     // "http" or "https"
  std::string publicKey;  // never empty
  std::string secretKey;  // empty when the DSN has none (the usual case)
  std::string host;       // never empty
  std::optional<int> port;
  std::string path;  // without leading or trailing "/", empty when the project id follows the host
  std::string projectId;  // decimal digits

  // The DSN as text, in its canonical form.
  std::string toString() const;

  // <scheme>://<host>[:port][/<path>]/api/<project id>/envelope/
  std::string envelopeUrl() const;

  // The value of the X-Sentry-Auth header for a client that calls itself `clientName`.
  std::string authHeader(std::string_view clientName) const;

  bool operator==(const Dsn&) const = default;
};

// Parses `text` (blanks around it are ignored). Throws DsnError when it is not a usable DSN.
Dsn parseDsn(std::string_view text);

}  // namespace platform::crash
