#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/async/future.h"
#include "platform/http/encoding.h"
#include "platform/http/error.h"
#include "platform/http/headers.h"
#include "platform/http/response.h"
#include "platform/http/websocket.h"

namespace platform::http {

// One request as the server received it, body included.
// Like the structs of client.h, these declare a constructor (no aggregates in co_await
// expressions under g++ 12).
struct Request {
  Request() = default;

  std::string method;
  // The path as it arrived: percent-encoded, with literal "." and ".." segments resolved. Decode
  // segments with percentDecode when you need their values.
  std::string path;
  // The text after "?", as it arrived; none when the target has no "?" ("/a?" gives "").
  std::optional<std::string> query;
  Headers headers;
  std::string body;
  std::string remoteAddress;  // the peer's IP address, "127.0.0.1"
  uint16_t remotePort = 0;
  std::string scheme;  // "http" or "https"
  // A valid WebSocket handshake: GET with "Connection: upgrade", "Upgrade: websocket",
  // version 13 and a key.
  bool isWebSocketUpgrade = false;

  // The query decoded as form fields (empty without a query).
  FormFields queryParameters() const { return query ? formDecode(*query) : FormFields(); }
};

// Answers one request. Called for each request as it arrives, without waiting for earlier ones.
// A handler that throws (or whose future fails) is answered 500 with an empty body, and the error
// goes to the unobserved-error sink.
using Handler = std::function<Future<Response>(Request)>;

enum class BindAddress {
  loopback,       // 127.0.0.1
  allInterfaces,  // 0.0.0.0
};

struct ServerOptions {
  ServerOptions() = default;

  // PEM files of the certificate and its key; when set, the server speaks HTTPS.
  std::string tlsCertificateFile;
  std::string tlsKeyFile;
};

// HTTP/1.1 server with WebSocket upgrade on libsoup, IPv4 only.
class Server {
 public:
  Server();
  explicit Server(ServerOptions options);
  // Stops listening and closes every connection.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Routes requests whose path is `path` or lies below it ("/api" takes "/api" and "/api/x", not
  // "/apix") to `handler`; the longest matching route wins, "/" takes all the others. Requests
  // that no route takes are answered 404.
  void route(std::string path, Handler handler);

  // Binds `address` on `port` (0: a free port the system picks) and returns the bound port.
  // Throws HttpError (connectFailed) when the address cannot be bound, for example when the port
  // is taken. Listening again while listening throws std::logic_error.
  uint16_t listen(BindAddress address, uint16_t port = 0);

  // Closes the listener and every connection, WebSockets included (code 1001). Handlers still
  // running finish, but their answers go nowhere. The server can listen again afterwards.
  void stop();

  bool isListening() const;
  // The bound port (0 while not listening).
  uint16_t port() const;
  // "http://127.0.0.1:<port>" (or https): the address of the server on this machine.
  std::string localUrl() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::http
