/*
 * Runs HTTP requests over libsoup and opens WebSocket connections over GIO, as coroutines on the
 * main loop. Client's verb methods lead through request into perform, which waits for a place in
 * the session's queue, sends, follows redirects and reads the body. connectWebSocket leads to
 * openWebSocket, which connects, sets up TLS and speaks the handshake itself. One CallControl per
 * call joins its time-outs and cancellation to the GCancellable of the awaited GIO steps. The
 * coroutines share the Session, which therefore outlives the Client while a call runs.
 */
#include "platform/http/client/client.h"

#include <libsoup/soup.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <utility>

#include "platform/async/pending_work.h"
#include "platform/async/timer.h"
#include "platform/http/client/client_support.h"
#include "platform/http/gio_support.h"
#include "platform/http/http1_codec.h"
#include "platform/http/websocket/websocket_handshake.h"
#include "platform/http/websocket/websocket_protocol.h"
#include "platform/json/bounded_json.h"

namespace platform::http {

using detail::awaitAsync;
using detail::GErrorHolder;
using detail::GRef;
using detail::RequestQueue;
using detail::UriPtr;

namespace detail {

// The address for messages: scheme, host, port and path, without user info or query, which may
// hold secrets.
std::string describe(GUri* uri) {
  std::string text = g_uri_get_scheme(uri);
  text += "://";
  // A URI may lack a host, and parseUrl describes such a URI in its error, so a missing one must
  // not reach the string as a null pointer.
  text += g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  if (g_uri_get_port(uri) > 0) text += ":" + std::to_string(g_uri_get_port(uri));
  text += g_uri_get_path(uri);
  return text;
}

std::string toString(GUri* uri) {
  char* text = g_uri_to_string(uri);
  std::string result = text;
  g_free(text);
  return result;
}

bool isHttpScheme(const char* scheme, bool allowWebSocket) {
  if (!scheme) return false;
  // An exact comparison is enough, as GLib gives a parsed URI's scheme in lower case.
  std::string_view s = scheme;
  return s == "http" || s == "https" || (allowWebSocket && (s == "ws" || s == "wss"));
}

UriPtr parseUrl(const std::string& url, bool allowWebSocket) {
  GErrorHolder error;
  UriPtr uri(g_uri_parse(url.c_str(), kUriFlags, error.out()));
  if (!uri) throw HttpError(HttpErrorKind::protocol, "Invalid URL: " + error.message());
  // A host may be missing or present but empty; both are refused. The other callers rely on this
  // and use the host without a check.
  if (!isHttpScheme(g_uri_get_scheme(uri.get()), allowWebSocket) || !g_uri_get_host(uri.get()) ||
      !*g_uri_get_host(uri.get())) {
    throw HttpError(HttpErrorKind::protocol, "Not an HTTP URL: " + describe(uri.get()));
  }
  return uri;
}

// The key under which a request queues. The host Example.com over https without a port and
// example.com with port 443 give the same text, so they count as one origin.
std::string originOf(GUri* uri) {
  std::string scheme = g_uri_get_scheme(uri);
  int port = g_uri_get_port(uri);
  if (port <= 0) port = scheme == "https" ? 443 : 80;
  char* host = g_ascii_strdown(g_uri_get_host(uri), -1);
  std::string origin = scheme + "://" + host + ":" + std::to_string(port);
  g_free(host);
  return origin;
}

// A difference in scheme, host or port makes perform drop the credentials before it follows a
// redirect. Going from http to https on one host counts as a change too.
bool sameOrigin(GUri* a, GUri* b) {
  return std::string_view(g_uri_get_scheme(a)) == g_uri_get_scheme(b) &&
         equalsIgnoringCase(g_uri_get_host(a), g_uri_get_host(b)) &&
         g_uri_get_port(a) == g_uri_get_port(b);
}

void checkHeaders(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (!isValidHeaderName(name) || !isValidHeaderValue(value)) {
      // Names the header but leaves out its value, which may be a credential.
      throw HttpError(HttpErrorKind::protocol, "Invalid request header \"" + name + "\"");
    }
  }
}

void applyHeaders(SoupMessageHeaders* target, const Headers& headers) {
  for (const auto& [name, value] : headers) {
    // Appending keeps repeated names as separate entries, where replacing would leave just the
    // last.
    soup_message_headers_append(target, name.c_str(), value.c_str());
  }
}


void closeInBackground(GRef<GInputStream> stream, std::shared_ptr<Client::Session> session,
                       std::unique_ptr<RequestQueue::Ticket> ticket) {
  // Keeps the stream, the session and the place in the queue alive until the close has finished.
  // Releasing the ticket earlier could admit the next request while this connection is still in
  // use.
  struct Closing {
    GRef<GInputStream> stream;
    std::shared_ptr<Client::Session> session;
    std::unique_ptr<RequestQueue::Ticket> ticket;
  };
  // Read out first, because the move on the next line empties stream.
  GInputStream* closing = stream.get();
  auto* keep = new Closing{std::move(stream), std::move(session), std::move(ticket)};
  g_input_stream_close_async(
      closing, G_PRIORITY_DEFAULT, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // A close error is dropped, since no caller waits for the outcome.
        g_input_stream_close_finish(G_INPUT_STREAM(source), result, nullptr);
        delete static_cast<Closing*>(data);
      },
      keep);
}

GRef<SoupMessage> buildMessage(const std::string& method, GUri* uri, const Headers& headers,
                               const std::string& body) {
  auto message = GRef<SoupMessage>::adopt(soup_message_new_from_uri(method.c_str(), uri));
  if (!message) throw HttpError(HttpErrorKind::protocol, "Invalid request to " + describe(uri));
  // perform follows redirects itself, to apply its own limit, choice of method and removal of
  // credentials.
  soup_message_add_flags(message.get(), SOUP_MESSAGE_NO_REDIRECT);
  applyHeaders(soup_message_get_request_headers(message.get()), headers);
  if (!body.empty()) {
    // Setting the body also sets the Content-Type header, so the caller's value has to be passed
    // again here or it would be overwritten.
    std::string contentType = headers.get("Content-Type").value_or("application/octet-stream");
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    soup_message_set_request_body_from_bytes(message.get(), contentType.c_str(), bytes);
    g_bytes_unref(bytes);
  }
  return message;
}

}  // namespace detail

namespace {

using detail::buildMessage;
using detail::checkHeaders;
using detail::collectHeaders;
using detail::describe;
using detail::isHttpScheme;
using detail::kMaxConnections;
using detail::kMaxConnectionsPerHost;
using detail::kReadSize;
using detail::kUriFlags;
using detail::originOf;
using detail::parseUrl;
using detail::sameOrigin;
using detail::toString;

// Counts redirects that are followed: the fifth still is, and an answer asking for a sixth fails
// the call.
constexpr int kMaxRedirects = 5;

// The redirect target of a followable answer: a Location that resolves to an http(s) address.
UriPtr redirectTarget(SoupMessage* message, GUri* base) {
  const char* location =
      soup_message_headers_get_one(soup_message_get_response_headers(message), "Location");
  // Null means there is nothing to follow, and perform then returns the redirect answer itself to
  // the caller.
  if (!location || !*location) return nullptr;
  // A relative Location is resolved against the current address: "../b" at the path /x/y/z leads
  // to /x/b.
  UriPtr target(g_uri_parse_relative(base, location, kUriFlags, nullptr));
  if (!target || !isHttpScheme(g_uri_get_scheme(target.get()), false) ||
      !g_uri_get_host(target.get())) {
    return nullptr;
  }
  return target;
}

// The time-outs and the cancellation of one call. Whichever ends the call first cancels its
// GCancellable (or withdraws it from the request queue) and decides the error that the call
// fails with.
class CallControl {
 public:
  CallControl(std::string what, const CancellationToken& token)
      : what_(std::move(what)), cancellable_(GRef<GCancellable>::adopt(g_cancellable_new())) {
    cancelSubscription_ =
        token.onCancel([this] { abort(HttpErrorKind::cancelled, what_ + " was cancelled"); });
  }
  // The timers and the token's callback hold this object's address, so it must neither move nor be
  // copied.
  CallControl(const CallControl&) = delete;
  CallControl& operator=(const CallControl&) = delete;

  GCancellable* cancellable() const { return cancellable_.get(); }
  const std::string& what() const { return what_; }
  void setWhat(std::string what) { what_ = std::move(what); }

  void startDeadline(std::optional<std::chrono::milliseconds> limit) {
    // The empty text leaves "waiting for" out of the message, since this limit covers the whole
    // call and no single step.
    if (limit) deadline_ = timeoutTimer(*limit, "");
  }
  // Limits the wait for the next step (the head, a body piece); replaces the previous limit.
  void limitStep(std::optional<std::chrono::milliseconds> limit, const char* waitingFor) {
    // Cancelled even when no new limit follows: readBody passes none to stop the clock between
    // waits.
    step_.cancel();
    if (limit) step_ = timeoutTimer(*limit, waitingFor);
  }

  // Waits until `ticket` lets the request be sent; an abort meanwhile withdraws it, and the wait
  // fails with the abort's error.
  Future<void> admission(RequestQueue::Ticket& ticket) {
    // Remembered for abort: while the request is queued no GIO step is running, so cancelling the
    // GCancellable would not end the wait.
    queued_ = &ticket;
    return ticket.admitted();
  }
  // Has to be called once the wait is over. Otherwise a later abort would withdraw the ticket,
  // which by then may be gone, instead of cancelling the request.
  void admitted() { queued_ = nullptr; }

  // Throws when a time-out or the token has ended the call already.
  void throwIfAborted() const {
    if (abort_) throw *abort_;
  }
  // The error for a failed GIO step.
  HttpError errorFor(const GError* error) const {
    // GIO reports a time-out and a cancelled token alike as a cancelled operation; the stored
    // abort tells which it was.
    if (abort_) return *abort_;
    return HttpError(detail::kindOf(error), what_ + " failed: " + (error ? error->message : ""));
  }

 private:
  Timer timeoutTimer(std::chrono::milliseconds limit, std::string waitingFor) {
    return Timer(limit, [this, limit, waitingFor] {
      std::string message = what_ + " timed out after " + std::to_string(limit.count()) + " ms";
      if (!waitingFor.empty()) message += " waiting for " + waitingFor;
      abort(HttpErrorKind::timeout, message);
    });
  }

  void abort(HttpErrorKind kind, std::string message) {
    // The first cause wins: a deadline that passes after the token was cancelled does not change
    // the error.
    if (abort_) return;
    abort_.emplace(kind, message);
    // Withdrawing or cancelling may complete the call at once and so destroy this object.
    if (RequestQueue::Ticket* queued = std::exchange(queued_, nullptr)) {
      // queued_ is already cleared at this point, since no member may be touched after withdraw
      // returns.
      queued->withdraw(std::make_exception_ptr(*abort_));
      return;
    }
    // A reference of its own keeps the cancellable alive through its callbacks, even when the call
    // and this object end inside them.
    GRef<GCancellable> cancellable = cancellable_;
    g_cancellable_cancel(cancellable.get());
  }

  std::string what_;
  GRef<GCancellable> cancellable_;
  std::optional<HttpError> abort_;
  RequestQueue::Ticket* queued_ = nullptr;
  // The timers and the subscription are declared last and so destroyed first, while the members
  // that their callbacks use still exist.
  Timer deadline_;
  Timer step_;
  Subscription cancelSubscription_;
};

// Reads `stream` to its end, handing each piece to `sink` (none: the pieces are dropped), then
// closes it in the background: the connection goes back to the pool, and the request's place in
// the queue (`ticket`) goes with the close. Bytes that have arrived already are taken without a
// trip through the main loop, a few reads in a row at most, so that a fast long body still
// lets the loop take its turns; the idle limit runs only while a read waits. The first reads go
// into a small buffer, a larger one once a read fills it.
Future<void> readBody(GRef<GInputStream> stream, std::shared_ptr<CallControl> control,
                      std::optional<std::chrono::milliseconds> idleTimeout, ChunkCallback sink,
                      std::shared_ptr<Client::Session> session,
                      std::unique_ptr<RequestQueue::Ticket> ticket) {
  // The head's limit ends here; the idle limit covers each read that has to wait.
  control->limitStep(std::nullopt, "");
  gsize size = detail::kFirstReadSize;
  auto buffer = std::make_unique_for_overwrite<char[]>(size);
  // Stays null for a stream that cannot be polled; each read then waits through the main loop.
  GPollableInputStream* pollable =
      G_IS_POLLABLE_INPUT_STREAM(stream.get()) &&
              g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(stream.get()))
          ? G_POLLABLE_INPUT_STREAM(stream.get())
          : nullptr;
  constexpr int kArrivedReadsInARow = 4;
  int arrivedInARow = 0;
  for (;;) {
    gssize read = -1;
    GErrorHolder error;
    // Four immediate reads may follow one another. The fifth takes the asynchronous path even when
    // bytes are ready, which gives the loop its turn.
    if (pollable && arrivedInARow++ < kArrivedReadsInARow) {
      read = g_pollable_input_stream_read_nonblocking(pollable, buffer.get(), size,
                                                      control->cancellable(), error.out());
      // Would-block is no failure: read stays negative and the waiting read below takes over.
      if (read < 0 && !g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
        throw control->errorFor(error.get());
      }
    }
    if (read < 0) {
      GErrorHolder waited;
      control->limitStep(idleTimeout, "the body");
      Future<GRef<GAsyncResult>> pending = awaitAsync([&](GAsyncReadyCallback done, gpointer data) {
        g_input_stream_read_async(stream.get(), buffer.get(), size, G_PRIORITY_DEFAULT,
                                  control->cancellable(), done, data);
      });
      GRef<GAsyncResult> result = co_await pending;
      // The wait has given the loop its turn, so a new run of immediate reads may begin.
      arrivedInARow = 0;
      control->limitStep(std::nullopt, "");
      read = g_input_stream_read_finish(stream.get(), result.get(), waited.out());
      if (read < 0) throw control->errorFor(waited.get());
    }
    // A read can succeed although a limit or the token has just ended the call; checking before
    // the sink keeps pieces from being delivered after that.
    control->throwIfAborted();
    if (read == 0) break;
    if (sink) sink(std::string_view(buffer.get(), static_cast<size_t>(read)));
    // A filled buffer suggests a long body. It is replaced only after the sink has returned,
    // because the sink's view points into the old one.
    if (static_cast<gsize>(read) == size && size < kReadSize) {
      size = kReadSize;
      buffer = std::make_unique_for_overwrite<char[]>(size);
    }
  }
  // Reached only at the end of the body. When a read or the sink throws, the stream and the ticket
  // are released with the coroutine instead.
  detail::closeInBackground(std::move(stream), std::move(session), std::move(ticket));
}

// A missing limit counts as endless: none and 5 s give 5 s, 2 s and 5 s give 2 s, and two missing
// ones give none.
std::optional<std::chrono::milliseconds> earliest(std::optional<std::chrono::milliseconds> a,
                                                  std::optional<std::chrono::milliseconds> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// Everything is taken by value, since the coroutine outlives the caller's expression. method,
// headers and body are also changed between rounds when a redirect calls for it.
Future<Response> perform(std::shared_ptr<Client::Session> session, std::string method,
                         std::string url, Headers headers, std::string body,
                         RequestOptions options) {
  PendingWork pending;
  UriPtr uri = parseUrl(url, false);
  checkHeaders(headers);
  auto control = std::make_shared<CallControl>(method + " " + describe(uri.get()), options.cancel);
  // A bad URL, a bad header or a token cancelled beforehand ends the call before it asks for a
  // place in the queue.
  control->throwIfAborted();
  for (int redirects = 0;; ++redirects) {
    if (redirects > 0) control->setWhat(method + " " + describe(uri.get()));
    // Each send waits for a free connection first; the call's time-outs start when it is sent.
    auto ticket = std::make_unique<RequestQueue::Ticket>(session->queue, originOf(uri.get()));
    // The ticket is made anew in each round, as a redirect may lead to another origin and readBody
    // has taken the previous one.
    if (!ticket->isAdmitted()) {
      co_await control->admission(*ticket);
      control->admitted();
    }
    // Started once, so that the limit spans the redirects as well, including their waits in the
    // queue; the first wait is not counted.
    if (redirects == 0) control->startDeadline(options.timeout);
    GRef<SoupMessage> message = buildMessage(method, uri.get(), headers, body);
    // The silence before the head counts as idle time too, so the shorter limit applies: 30 s for
    // the head and 10 s idle give 10 s.
    control->limitStep(earliest(options.headTimeout, options.idleTimeout), "the answer");
    Future<GRef<GAsyncResult>> sending = awaitAsync([&](GAsyncReadyCallback done, gpointer data) {
      soup_session_send_async(session->soup.get(), message.get(), G_PRIORITY_DEFAULT,
                              control->cancellable(), done, data);
    });
    GRef<GAsyncResult> sent = co_await sending;
    GErrorHolder error;
    auto stream = GRef<GInputStream>::adopt(
        soup_session_send_finish(session->soup.get(), sent.get(), error.out()));
    if (!stream) throw control->errorFor(error.get());
    // The send may have succeeded just as a limit ran out; the abort still decides.
    control->throwIfAborted();

    int status = static_cast<int>(soup_message_get_status(message.get()));
    std::optional<std::string> nextMethod =
        options.followRedirects ? redirectMethod(method, status) : std::nullopt;
    // Following takes both a status that allows it for this method and a usable Location. If
    // either is missing, this answer is the call's result.
    UriPtr target = nextMethod ? redirectTarget(message.get(), uri.get()) : nullptr;
    if (target) {
      // The redirect's own body is read and dropped, so that its connection and ticket are given
      // back. Keeping the ticket could leave the next round waiting for a place that this call
      // holds.
      co_await readBody(stream, control, options.idleTimeout, nullptr, session, std::move(ticket));
      if (redirects == kMaxRedirects) {
        throw HttpError(HttpErrorKind::protocol, control->what() + ": more than " +
                                                     std::to_string(kMaxRedirects) + " redirects");
      }
      if (!sameOrigin(uri.get(), target.get())) {
        // Credentials meant for one origin are not handed to another.
        headers.remove("Authorization");
        headers.remove("Proxy-Authorization");
        headers.remove("Cookie");
      }
      // Only a 303 leads here: a POST goes on as a GET, without its body and the headers that
      // described it.
      if (*nextMethod != method) {
        method = *nextMethod;
        body.clear();
        headers.remove("Content-Type");
        headers.remove("Content-Length");
      }
      uri = std::move(target);
      continue;
    }

    Response response;
    response.status = status;
    response.headers = collectHeaders(soup_message_get_response_headers(message.get()));
    // The address of the last round, which after a redirect is not the one the caller gave.
    response.url = toString(uri.get());
    // Called once, for the final answer and with the body still empty; the redirects followed on
    // the way are not reported.
    if (options.onHead) options.onHead(response);
    ChunkCallback sink = options.onChunk;
    if (!sink) {
      // response lives in the coroutine's frame, so the pointer stays valid while readBody waits.
      // With a caller's onChunk the body stays empty.
      std::string* into = &response.body;
      sink = [into](std::string_view chunk) { into->append(chunk); };
    }
    co_await readBody(stream, control, options.idleTimeout, sink, session, std::move(ticket));
    co_return response;
  }
}

// The longest handshake answer head a server may send.
constexpr std::size_t kMaxHandshakeHead = 64 * 1024;

// Opens the connection itself (a socket, TLS for wss) and speaks the handshake on it, so that the
// WebSocket's frames run on it (websocket_protocol.h).
Future<std::shared_ptr<WebSocket>> openWebSocket(std::shared_ptr<Client::Session> session,
                                                 std::string url, Headers headers,
                                                 WebSocketConnectOptions options) {
  UriPtr uri = parseUrl(url, true);
  std::string scheme = g_uri_get_scheme(uri.get());
  bool secure = scheme == "wss" || scheme == "https";
  // An explicit port wins; without one, wss gives 443 and ws gives 80.
  int port = g_uri_get_port(uri.get()) > 0 ? g_uri_get_port(uri.get()) : secure ? 443 : 80;
  std::string key = detail::newWebSocketKey();
  const char* userAgent = soup_session_get_user_agent(session->soup.get());
  std::string request =
      detail::webSocketRequestHead(uri.get(), headers, key, userAgent ? userAgent : "");
  auto control = std::make_shared<CallControl>("WebSocket " + describe(uri.get()), options.cancel);
  control->throwIfAborted();
  // Runs from the start, as there is no queue to wait in, and covers connecting, TLS and the
  // handshake together.
  control->startDeadline(options.timeout);

  GErrorHolder error;
  auto socketClient = GRef<GSocketClient>::adopt(g_socket_client_new());
  // The session's proxy choice holds here too. A session without a resolver connects directly,
  // whereas a new GSocketClient would use the system's proxy unless told otherwise.
  if (GProxyResolver* resolver = soup_session_get_proxy_resolver(session->soup.get())) {
    g_socket_client_set_proxy_resolver(socketClient.get(), resolver);
  } else {
    g_socket_client_set_enable_proxy(socketClient.get(), FALSE);
  }
  // By its http(s) address, as the proxy settings name it.
  UriPtr httpUri(g_uri_build(G_URI_FLAGS_NONE, secure ? "https" : "http", nullptr,
                             g_uri_get_host(uri.get()), port, "/", nullptr, nullptr));
  // Also given to the TLS connection below as the server's identity, so the certificate is checked
  // against this host.
  auto address = GRef<GSocketConnectable>::adopt(g_network_address_parse_uri(
      toString(httpUri.get()).c_str(), static_cast<guint16>(port), error.out()));
  if (!address) throw control->errorFor(error.get());
  Future<GRef<GAsyncResult>> connecting = awaitAsync([&](GAsyncReadyCallback done, gpointer data) {
    g_socket_client_connect_async(socketClient.get(), address.get(), control->cancellable(), done,
                                  data);
  });
  GRef<GAsyncResult> connected = co_await connecting;
  auto connection = GRef<GIOStream>::adopt(G_IO_STREAM(
      g_socket_client_connect_finish(socketClient.get(), connected.get(), error.out())));
  if (!connection) throw control->errorFor(error.get());
  control->throwIfAborted();
  // Messages go out as they are sent (an echo's round trip must not wait for Nagle).
  GSocket* tcp = g_socket_connection_get_socket(G_SOCKET_CONNECTION(connection.get()));
  g_socket_set_option(tcp, IPPROTO_TCP, TCP_NODELAY, 1, nullptr);
  if (options.tcpKeepAlive) {
    // The kernel refuses zero, hence the lower bounds of 1. A count of 30 starts probing after 30
    // s of silence, repeats every 10 s and gives up after three unanswered probes.
    const int idle = static_cast<int>(std::max<std::int64_t>(1, options.tcpKeepAlive->count()));
    g_socket_set_keepalive(tcp, TRUE);
    g_socket_set_option(tcp, IPPROTO_TCP, TCP_KEEPIDLE, idle, nullptr);
    g_socket_set_option(tcp, IPPROTO_TCP, TCP_KEEPINTVL, std::max(1, idle / 3), nullptr);
    g_socket_set_option(tcp, IPPROTO_TCP, TCP_KEEPCNT, 3, nullptr);
  }
  if (options.tcpUserTimeout) {
    // Zero would select the system's default, so the least is 1; the upper bound keeps the cast to
    // int from overflowing.
    const auto milliseconds = std::clamp<std::int64_t>(options.tcpUserTimeout->count(), 1, INT_MAX);
    g_socket_set_option(tcp, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(milliseconds),
                        nullptr);
  }

  if (secure) {
    auto tls = GRef<GIOStream>::adopt(
        g_tls_client_connection_new(connection.get(), address.get(), error.out()));
    if (!tls) throw control->errorFor(error.get());
    // Carries over the CA file given to the Client; without a database the connection keeps GLib's
    // default.
    if (GTlsDatabase* database = soup_session_get_tls_database(session->soup.get())) {
      g_tls_connection_set_database(G_TLS_CONNECTION(tls.get()), database);
    }
    Future<GRef<GAsyncResult>> shaking = awaitAsync([&](GAsyncReadyCallback done, gpointer data) {
      g_tls_connection_handshake_async(G_TLS_CONNECTION(tls.get()), G_PRIORITY_DEFAULT,
                                       control->cancellable(), done, data);
    });
    GRef<GAsyncResult> shaken = co_await shaking;
    if (!g_tls_connection_handshake_finish(G_TLS_CONNECTION(tls.get()), shaken.get(),
                                           error.out())) {
      throw control->errorFor(error.get());
    }
    control->throwIfAborted();
    // From here on the streams are the encrypted ones. The TLS connection holds its own reference
    // to the TCP connection, so replacing ours does not close it.
    connection = std::move(tls);
  }

  GOutputStream* output = g_io_stream_get_output_stream(connection.get());
  // GIO writes from the given memory without copying it; request lives in the coroutine's frame
  // until the write has finished.
  Future<GRef<GAsyncResult>> writing = awaitAsync([&](GAsyncReadyCallback done, gpointer data) {
    g_output_stream_write_all_async(output, request.data(), request.size(), G_PRIORITY_DEFAULT,
                                    control->cancellable(), done, data);
  });
  GRef<GAsyncResult> written = co_await writing;
  if (!g_output_stream_write_all_finish(output, written.get(), nullptr, error.out())) {
    throw control->errorFor(error.get());
  }
  control->throwIfAborted();

  // The answer's head; what follows it is the server's first frames.
  GInputStream* input = g_io_stream_get_input_stream(connection.get());
  std::string head;
  std::size_t headEnd = std::string::npos;
  auto buffer = std::make_unique_for_overwrite<char[]>(4096);
  while (headEnd == std::string::npos) {
    Future<GRef<GAsyncResult>> reading = awaitAsync([&](GAsyncReadyCallback done, gpointer data) {
      g_input_stream_read_async(input, buffer.get(), 4096, G_PRIORITY_DEFAULT,
                                control->cancellable(), done, data);
    });
    GRef<GAsyncResult> read = co_await reading;
    gssize size = g_input_stream_read_finish(input, read.get(), error.out());
    if (size < 0) throw control->errorFor(error.get());
    control->throwIfAborted();
    if (size == 0) {
      throw HttpError(HttpErrorKind::protocol,
                      control->what() + ": the connection closed during the handshake");
    }
    // The end of the head may be split between two reads, so the search backs up two bytes: with
    // 100 bytes held it starts at 98.
    std::size_t searchFrom = head.size() < 2 ? 0 : head.size() - 2;
    head.append(buffer.get(), static_cast<std::size_t>(size));
    headEnd = detail::findHeadEnd(head, searchFrom);
    // Tested after the search, so that only a head whose end has not come yet can be too long;
    // frames that arrived behind it do not count.
    if (headEnd == std::string::npos && head.size() > kMaxHandshakeHead) {
      throw HttpError(HttpErrorKind::protocol, control->what() + ": the handshake answer is too long");
    }
  }
  detail::checkWebSocketAnswer(std::string_view(head).substr(0, headEnd), key, headers,
                               control->what());
  // A plain TCP connection (no TLS, no proxy's wrapper) may be spliced.
  int socketFd =
      G_OBJECT_TYPE(connection.get()) == G_TYPE_TCP_CONNECTION
          ? g_socket_get_fd(g_socket_connection_get_socket(G_SOCKET_CONNECTION(connection.get())))
          : -1;
  // Bytes read past the head have already left the socket, so they are handed over, or the first
  // frames would be lost. The deadline ends with control on return and does not limit the open
  // connection.
  co_return detail::newWebSocket(connection.get(), detail::WebSocketRole::client,
                                 std::string_view(head).substr(headEnd), std::nullopt,
                                 socketFd, true, options.maxMessageSize);
}

}  // namespace

Body Body::json(const nlohmann::json& value) { return Body("application/json", dumpJson(value)); }

Body Body::form(const FormFields& fields) {
  return Body("application/x-www-form-urlencoded", formEncode(fields));
}

Body Body::raw(std::string data, std::string contentType) {
  return Body(std::move(contentType), std::move(data));
}

// Decides how a redirect is followed; none means that it is not. A POST goes on only after a 303,
// as a GET. After 301, 302, 307 or 308 it is not repeated, and the caller gets that answer.
std::optional<std::string> redirectMethod(std::string_view method, int status) {
  if (status == 303) return std::string(method == "HEAD" ? "HEAD" : "GET");
  bool followable = status == 301 || status == 302 || status == 307 || status == 308;
  if (followable && (method == "GET" || method == "HEAD")) return std::string(method);
  return std::nullopt;
}

Client::Client() : Client(ClientOptions()) {}

Client::Client(ClientOptions options) : session_(std::make_shared<Session>()) {
  // A null in place of an empty user agent is the property's value here and does not end the
  // argument list.
  session_->soup = GRef<SoupSession>::adopt(soup_session_new_with_options(
      "max-conns", kMaxConnections, "max-conns-per-host", kMaxConnectionsPerHost, "user-agent",
      options.userAgent.empty() ? nullptr : options.userAgent.c_str(), nullptr));
  if (!options.useSystemProxy) {
    // A null resolver means direct connections; openWebSocket reads the same setting from the
    // session.
    soup_session_set_proxy_resolver(session_->soup.get(), nullptr);
  }
  if (!options.caFile.empty()) {
    GErrorHolder error;
    GTlsDatabase* database = g_tls_file_database_new(options.caFile.c_str(), error.out());
    // An unreadable CA file fails the construction instead of quietly leaving the default
    // authorities in force.
    if (!database) {
      throw HttpError(HttpErrorKind::tls,
                      "Cannot read the CA file " + options.caFile + ": " + error.message());
    }
    soup_session_set_tls_database(session_->soup.get(), database);
    // The session has taken its own reference, so this one is dropped.
    g_object_unref(database);
  }
}

Future<Response> Client::request(std::string method, std::string url, Headers headers,
                                 std::string body, RequestOptions options) const {
  return perform(session_, std::move(method), std::move(url), std::move(headers), std::move(body),
                 std::move(options));
}

Future<Response> Client::get(std::string url, Headers headers, RequestOptions options) const {
  return request("GET", std::move(url), std::move(headers), {}, std::move(options));
}

Future<Response> Client::head(std::string url, Headers headers, RequestOptions options) const {
  return request("HEAD", std::move(url), std::move(headers), {}, std::move(options));
}

namespace {

Headers withContentType(Headers headers, const Body& body) {
  // A Content-Type among the caller's headers takes precedence over the body's own.
  if (!body.contentType.empty() && !headers.contains("Content-Type")) {
    headers.add("Content-Type", body.contentType);
  }
  return headers;
}

}  // namespace

Future<Response> Client::post(std::string url, Body body, Headers headers,
                              RequestOptions options) const {
  // The order in which the arguments are evaluated does not matter: withContentType reads only the
  // body's contentType, and the move empties only its data.
  return request("POST", std::move(url), withContentType(std::move(headers), body),
                 std::move(body.data), std::move(options));
}

Future<Response> Client::patch(std::string url, Body body, Headers headers,
                               RequestOptions options) const {
  return request("PATCH", std::move(url), withContentType(std::move(headers), body),
                 std::move(body.data), std::move(options));
}

Future<Response> Client::download(std::string url, ChunkCallback onChunk, Headers headers,
                                  RequestOptions options) const {
  // Replaces an onChunk already in options. An empty callback leaves no sink, and perform then
  // collects the body in the response as for get.
  options.onChunk = std::move(onChunk);
  return get(std::move(url), std::move(headers), std::move(options));
}

Future<std::shared_ptr<WebSocket>> Client::connectWebSocket(std::string url, Headers headers,
                                                            WebSocketConnectOptions options) const {
  // Takes no ticket, so a long-lived WebSocket does not occupy a place in the request queue.
  return openWebSocket(session_, std::move(url), std::move(headers), std::move(options));
}

}  // namespace platform::http
