#pragma once

// A stand-in for an HTTPS server, for the client's TLS tests only: libsoup's server with a
// certificate made for the test. The app's own server (platform/http/server/server.h) speaks plain HTTP.
// Every path answers 200 "secure"; an upgrade on "/ws" opens a WebSocket that sends `greeting`
// once.

#include <cstdint>
#include <memory>
#include <string>

namespace testsupport {

class TlsTestServer {
 public:
  // Throws std::runtime_error when the certificate or its key cannot be read, or nothing can be
  // bound on 127.0.0.1.
  TlsTestServer(const std::string& certificateFile, const std::string& keyFile,
                std::string greeting);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>".
  std::string url() const;
  // Closes the listener and every connection.
  void stop();

  struct State;

 private:
  std::unique_ptr<State> state_;
  uint16_t port_ = 0;
};

}  // namespace testsupport
