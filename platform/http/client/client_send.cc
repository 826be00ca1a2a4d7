// Client::send: the head of an answer first, its body read piece by piece on demand.

#include <libsoup/soup.h>

#include <memory>
#include <stdexcept>
#include <utility>

#include "platform/async/timer.h"
#include "platform/http/client/client.h"
#include "platform/http/client/client_support.h"
#include "platform/http/gio_support.h"

namespace platform::http {

using detail::awaitAsync;
using detail::GErrorHolder;
using detail::GRef;
using detail::RequestQueue;
using detail::UriPtr;

namespace {

// One call from its start to the end (or the drop) of its body: the operation's GCancellable, the
// current time limit, the token's subscription, the error that a limit or the token decided, and
// its place in the request queue, held until the body is closed.
struct SoupBodyState {
  SoupBodyState(std::string what, const CancellationToken& token,
        std::optional<std::chrono::milliseconds> idleTimeout)
      : what(std::move(what)),
        idleTimeout(idleTimeout),
        cancellable(GRef<GCancellable>::adopt(g_cancellable_new())) {
    cancelSubscription =
        token.onCancel([this] { abortWith(HttpErrorKind::cancelled, this->what + " was cancelled"); });
  }
  SoupBodyState(const SoupBodyState&) = delete;
  SoupBodyState& operator=(const SoupBodyState&) = delete;

  void limit(std::optional<std::chrono::milliseconds> duration, std::string waitingFor) {
    timer.cancel();
    if (!duration) return;
    std::chrono::milliseconds value = *duration;
    timer = Timer(value, [this, value, waitingFor] {
      abortWith(HttpErrorKind::timeout, what + " timed out after " + std::to_string(value.count()) +
                                            " ms waiting for " + waitingFor);
    });
  }

  void abortWith(HttpErrorKind kind, std::string message) {
    if (abort) return;
    abort.emplace(kind, std::move(message));
    // Withdrawing ends the waiting call at once and may destroy this state: nothing after it.
    if (RequestQueue::Ticket* waiting = std::exchange(queued, nullptr)) {
      waiting->withdraw(std::make_exception_ptr(*abort));
      return;
    }
    GRef<GCancellable> keep = cancellable;
    g_cancellable_cancel(keep.get());
  }

  void throwIfAborted() const {
    if (abort) throw *abort;
  }

  HttpError errorFor(const GError* error) const {
    if (abort) return *abort;
    return HttpError(detail::kindOf(error), what + " failed: " + (error ? error->message : ""));
  }

  // Closes the body stream: at its end the connection goes back to the pool; before it libsoup
  // drops the connection. The request's place in the queue goes once the stream is closed.
  void closeStream() {
    if (!stream) return;
    detail::closeInBackground(std::move(stream), session, std::move(ticket));
  }

  std::string what;
  std::optional<std::chrono::milliseconds> idleTimeout;
  GRef<GCancellable> cancellable;
  std::optional<HttpError> abort;
  Timer timer;
  Subscription cancelSubscription;
  // Kept for the life of the body: a call in flight outlives every copy of its client.
  std::shared_ptr<Client::Session> session;
  std::unique_ptr<RequestQueue::Ticket> ticket;
  // The ticket while it waits for a connection.
  RequestQueue::Ticket* queued = nullptr;
  GRef<SoupMessage> message;
  GRef<GInputStream> stream;
  // Whether the stream can be read without blocking (libsoup's body streams can).
  bool pollable = false;
  // Where each read goes, for the life of the body.
  std::unique_ptr<char[]> buffer;
  bool reading = false;
  bool ended = false;
  bool dropped = false;
};

std::shared_ptr<BodyReader> makeSoupBodyReader(std::shared_ptr<SoupBodyState> state);

Future<StreamedResponse> sendRequest(std::shared_ptr<Client::Session> session, std::string method,
                                     std::string url, Headers headers, std::string body,
                                     SendOptions options) {
  UriPtr uri = detail::parseUrl(url, false);
  detail::checkHeaders(headers);
  auto state = std::make_shared<SoupBodyState>(method + " " + detail::describe(uri.get()),
                                                   options.cancel, options.idleTimeout);
  state->throwIfAborted();
  state->session = session;
  // It waits for a free connection first; its time-outs start when it is sent.
  state->ticket =
      std::make_unique<RequestQueue::Ticket>(session->queue, detail::originOf(uri.get()));
  if (!state->ticket->isAdmitted()) {
    state->queued = state->ticket.get();
    co_await state->ticket->admitted();
    state->queued = nullptr;
  }
  state->message = detail::buildMessage(method, uri.get(), headers, body);
  state->limit(options.headTimeout, "the answer");
  Future<GRef<GAsyncResult>> sending = awaitAsync([&](GAsyncReadyCallback done, gpointer data) {
    soup_session_send_async(session->soup.get(), state->message.get(), G_PRIORITY_DEFAULT,
                            state->cancellable.get(), done, data);
  });
  GRef<GAsyncResult> sent = co_await sending;
  GErrorHolder error;
  state->stream = GRef<GInputStream>::adopt(
      soup_session_send_finish(session->soup.get(), sent.get(), error.out()));
  if (!state->stream) throw state->errorFor(error.get());
  state->pollable = G_IS_POLLABLE_INPUT_STREAM(state->stream.get()) &&
                    g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(state->stream.get()));
  state->buffer = std::make_unique_for_overwrite<char[]>(detail::kReadSize);
  if (state->abort) {
    state->closeStream();
    state->throwIfAborted();
  }
  state->limit(std::nullopt, "");

  StreamedResponse response;
  response.head.status = static_cast<int>(soup_message_get_status(state->message.get()));
  response.head.headers =
      detail::collectHeaders(soup_message_get_response_headers(state->message.get()));
  response.head.url = detail::toString(uri.get());
  response.body = makeSoupBodyReader(state);
  co_return response;
}

// The end of the body: the connection goes back to the pool.
void finishBody(SoupBodyState& state) {
  state.ended = true;
  state.timer.cancel();
  state.closeStream();
}

// A read that fails the body, whatever ended it.
[[noreturn]] void failBody(SoupBodyState& state, const GError* error) {
  HttpError failure = state.errorFor(error);
  state.timer.cancel();
  state.closeStream();
  throw failure;
}

// What has arrived already, taken without a trip through the main loop: a piece, or the end
// (an empty piece); none when the next bytes are still to come.
std::optional<std::optional<std::string>> readArrived(SoupBodyState& state) {
  if (!state.pollable) return std::nullopt;
  GErrorHolder error;
  gssize size = g_pollable_input_stream_read_nonblocking(
      G_POLLABLE_INPUT_STREAM(state.stream.get()), state.buffer.get(), detail::kReadSize,
      state.cancellable.get(), error.out());
  if (size > 0) return std::string(state.buffer.get(), static_cast<std::size_t>(size));
  if (size == 0) {
    finishBody(state);
    return std::optional<std::string>();
  }
  if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) return std::nullopt;
  failBody(state, error.get());
}

Future<std::optional<std::string>> readPiece(std::shared_ptr<SoupBodyState> state) {
  if (state->ended) co_return std::nullopt;
  if (state->reading) throw std::logic_error("BodyReader::next while a read is in progress");
  state->throwIfAborted();
  if (std::optional<std::optional<std::string>> arrived = readArrived(*state)) {
    co_return std::move(*arrived);
  }
  state->reading = true;
  state->limit(state->idleTimeout, "the body");
  Future<GRef<GAsyncResult>> pending = awaitAsync([&](GAsyncReadyCallback done, gpointer data) {
    g_input_stream_read_async(state->stream.get(), state->buffer.get(), detail::kReadSize,
                              G_PRIORITY_DEFAULT, state->cancellable.get(), done, data);
  });
  GRef<GAsyncResult> result = co_await pending;
  state->reading = false;
  GErrorHolder error;
  gssize size = g_input_stream_read_finish(state->stream.get(), result.get(), error.out());
  if (size < 0 || state->abort || state->dropped) failBody(*state, error.get());
  if (size == 0) {
    finishBody(*state);
    co_return std::nullopt;
  }
  co_return std::string(state->buffer.get(), static_cast<std::size_t>(size));
}

// The body of one answer of libsoup's.
class SoupBodyReader final : public BodyReader {
 public:
  explicit SoupBodyReader(std::shared_ptr<SoupBodyState> state) : state_(std::move(state)) {}

  ~SoupBodyReader() override { giveUp("the body was dropped"); }

  Future<std::optional<std::string>> next() override { return readPiece(state_); }

  std::optional<std::optional<std::string>> nextArrived() override {
    if (state_->ended) return std::optional<std::string>();
    if (state_->reading) {
      throw std::logic_error("BodyReader::nextArrived while a read is in progress");
    }
    state_->throwIfAborted();
    return readArrived(*state_);
  }

  bool atEnd() const override { return state_->ended; }

  void cancel() override { giveUp("the body was cancelled"); }

 private:
  void giveUp(const char* why) {
    if (state_->ended) return;
    state_->dropped = true;
    state_->timer.cancel();
    state_->abortWith(HttpErrorKind::cancelled, state_->what + ": " + why);
    // A read in flight fails on the cancellation and closes the stream itself.
    if (!state_->reading) state_->closeStream();
  }

  std::shared_ptr<SoupBodyState> state_;
};

std::shared_ptr<BodyReader> makeSoupBodyReader(std::shared_ptr<SoupBodyState> state) {
  return std::make_shared<SoupBodyReader>(std::move(state));
}

}  // namespace

Future<StreamedResponse> Client::send(std::string method, std::string url, Headers headers,
                                      std::string body, SendOptions options) const {
  return sendRequest(session_, std::move(method), std::move(url), std::move(headers),
                     std::move(body), std::move(options));
}

}  // namespace platform::http
