#pragma once

// Stream<T>: a single-subscription sequence of events with one end (done or an error), fed by a
// StreamController<T>. Broadcast<T>: events for many listeners, without replay.
//
// A Stream buffers its events until it is consumed, either by pulling (`co_await stream.next()`)
// or by `listen(...)`; the two ways exclude each other. Events reach a listener from the main loop,
// never from inside StreamController::add, so a producer never runs consumer code on its stack:
// listen() delivers what is buffered on the next main-loop iteration, and later events in batches,
// one main-loop iteration after they were added. A pending next() is completed the same way.

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "platform/async/future.h"
#include "platform/async/listeners.h"
#include "platform/async/subscription.h"

namespace platform {

namespace detail {

template <class T>
class StreamState : public std::enable_shared_from_this<StreamState<T>> {
 public:
  struct Listener {
    std::function<void(T)> onData;
    std::function<void(std::exception_ptr)> onError;
    std::function<void()> onDone;
  };

  // Producer side.
  void add(T value) {
    if (ended_ || cancelled_) return;
    buffer_.push_back(std::move(value));
    scheduleDelivery();
  }
  void end(std::exception_ptr error) {
    if (ended_ || cancelled_) return;
    ended_ = true;
    error_ = std::move(error);
    scheduleDelivery();
  }
  bool isEnded() const { return ended_; }
  bool isCancelled() const { return cancelled_; }
  bool hasConsumer() const { return consumed_ && !cancelled_ && !endDelivered_; }
  void setOnCancel(std::function<void()> onCancel) { onCancel_ = std::move(onCancel); }

  // Consumer side.
  Future<std::optional<T>> next() {
    if (listener_ || listening_) throw std::logic_error("Stream::next() on a listened stream");
    if (pending_) throw std::logic_error("Stream::next() while another next() is pending");
    consumed_ = true;
    if (!buffer_.empty()) return Future<std::optional<T>>::ready(takeFront());
    if (cancelled_ || endDelivered_) return Future<std::optional<T>>::ready(std::nullopt);
    if (ended_) {
      endDelivered_ = true;
      if (error_) return Future<std::optional<T>>::failed(std::exchange(error_, nullptr));
      return Future<std::optional<T>>::ready(std::nullopt);
    }
    pending_.emplace();
    return pending_->future();
  }

  Subscription listen(Listener listener) {
    if (consumed_) throw std::logic_error("Stream has already been listened to");
    consumed_ = true;
    listening_ = true;
    listener_ = std::make_shared<Listener>(std::move(listener));
    scheduleDelivery();
    return Subscription([self = this->shared_from_this()] { self->cancel(); });
  }

  void cancel() {
    if (cancelled_ || endDelivered_) return;
    cancelled_ = true;
    buffer_.clear();
    error_ = nullptr;
    listener_.reset();
    if (pending_) scheduleDelivery();  // completes the pending next() with the end
    std::function<void()> onCancel = std::move(onCancel_);
    onCancel_ = nullptr;
    if (onCancel) invokeGuarded(onCancel);
  }

 private:
  bool hasWork() const {
    if (listener_) return !buffer_.empty() || ended_;
    return pending_.has_value();
  }

  T takeFront() {
    T value = std::move(buffer_.front());
    buffer_.pop_front();
    return value;
  }

  void scheduleDelivery() {
    if (scheduled_ || !hasWork()) return;
    scheduled_ = true;
    postToMainLoop([self = this->shared_from_this()] { self->deliver(); });
  }

  void deliver() {
    scheduled_ = false;
    if (pending_) {
      deliverToPending();
    } else if (listener_) {
      deliverToListener();
    }
  }

  void deliverToPending() {
    Promise<std::optional<T>> pending = std::move(*pending_);
    pending_.reset();
    if (!buffer_.empty()) {
      // (Moved to the awaiter, not copied.)
      std::move(pending).resolveLast(takeFront());
    } else if (cancelled_) {
      pending.resolve(std::nullopt);
    } else if (ended_) {
      endDelivered_ = true;
      if (error_) {
        pending.reject(std::exchange(error_, nullptr));
      } else {
        pending.resolve(std::nullopt);
      }
    } else {
      pending_ = std::move(pending);  // woken without an event; keep waiting
    }
  }

  void deliverToListener() {
    // Held here so that a callback may cancel (and so drop the listener) while it runs.
    std::shared_ptr<Listener> listener = listener_;
    while (listener_ == listener && !buffer_.empty()) {
      T value = takeFront();
      if (listener->onData) invokeGuarded(listener->onData, std::move(value));
    }
    if (listener_ != listener || !ended_) return;
    endDelivered_ = true;
    listener_.reset();
    onCancel_ = nullptr;
    if (std::exception_ptr error = std::exchange(error_, nullptr)) {
      if (listener->onError) {
        invokeGuarded(listener->onError, error);
      } else {
        reportUnobservedError(error);
      }
    } else if (listener->onDone) {
      invokeGuarded(listener->onDone);
    }
  }

  std::deque<T> buffer_;
  bool ended_ = false;
  bool endDelivered_ = false;
  bool cancelled_ = false;
  bool consumed_ = false;
  bool listening_ = false;
  bool scheduled_ = false;
  std::exception_ptr error_;
  std::shared_ptr<Listener> listener_;
  std::optional<Promise<std::optional<T>>> pending_;
  std::function<void()> onCancel_;
};

// Shared by all copies of one controller; the last copy ends an unfinished stream with
// BrokenPromise.
template <class T>
class StreamProducer {
 public:
  StreamProducer() : state(std::make_shared<StreamState<T>>()) {}
  StreamProducer(const StreamProducer&) = delete;
  StreamProducer& operator=(const StreamProducer&) = delete;
  ~StreamProducer() {
    state->end(std::make_exception_ptr(BrokenPromise("stream controller dropped before close")));
  }

  std::shared_ptr<StreamState<T>> state;
};

}  // namespace detail

template <class T>
class StreamController;

// The consumer's handle on a single-subscription stream. Copies share the one subscription.
template <class T>
class Stream {
 public:
  // An empty handle; using it is a logic error.
  Stream() = default;

  // The next event; empty once the stream has ended (or was cancelled); fails with the stream's
  // error once, at the error end. At most one next() may be pending at a time.
  Future<std::optional<T>> next() const { return checked().next(); }

  // Subscribes; exactly one of onDone and onError is called at the end (none after cancel). An
  // error end without onError goes to the unobserved-error sink. Throws std::logic_error when the
  // stream is already consumed.
  Subscription listen(std::function<void(T)> onData,
                      std::function<void(std::exception_ptr)> onError = {},
                      std::function<void()> onDone = {}) const {
    return checked().listen({std::move(onData), std::move(onError), std::move(onDone)});
  }

  // Stops consuming: drops what is buffered, ends a pending next() with an empty result and tells
  // the producer (StreamController::setOnCancel). Nothing happens after the end was delivered.
  void cancel() const { checked().cancel(); }

  bool valid() const { return state_ != nullptr; }

 private:
  friend class StreamController<T>;
  explicit Stream(std::shared_ptr<detail::StreamState<T>> state) : state_(std::move(state)) {}

  detail::StreamState<T>& checked() const {
    if (!state_) throw std::logic_error("use of an empty Stream");
    return *state_;
  }

  std::shared_ptr<detail::StreamState<T>> state_;
};

// The producer's side of a Stream. Copies share one stream. Events after the end, or after the
// consumer cancelled, are dropped. When the last copy goes before close() or addError(), the
// stream ends with a BrokenPromise error.
template <class T>
class StreamController {
 public:
  StreamController() = default;

  Stream<T> stream() const { return Stream<T>(producer_->state); }

  void add(T value) const { producer_->state->add(std::move(value)); }
  // Ends the stream with `error`.
  void addError(std::exception_ptr error) const { producer_->state->end(std::move(error)); }
  // Ends the stream normally. Only the first end counts.
  void close() const { producer_->state->end(nullptr); }

  bool isClosed() const { return producer_->state->isEnded(); }
  // True once the consumer cancelled: the producer may stop its work.
  bool isCancelled() const { return producer_->state->isCancelled(); }
  // True while someone consumes the stream and has not yet seen its end or cancelled.
  bool hasListener() const { return producer_->state->hasConsumer(); }
  // Called once, inline, when the consumer cancels before the end was delivered.
  void setOnCancel(std::function<void()> onCancel) const {
    producer_->state->setOnCancel(std::move(onCancel));
  }

 private:
  std::shared_ptr<detail::StreamProducer<T>> producer_ =
      std::make_shared<detail::StreamProducer<T>>();
};

// Events for any number of listeners, delivered synchronously inside add() in listen order, with
// no replay: a listener gets only what is added while it is subscribed. Listeners may subscribe
// and cancel from inside a delivery (see Notifier). addError() and close() end the broadcast; a
// listener that subscribes after the end gets nothing.
template <class T>
class Broadcast {
 public:
  Broadcast() = default;
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;
  ~Broadcast() { listeners_->clear(); }

  Subscription listen(std::function<void(const T&)> onData,
                      std::function<void(std::exception_ptr)> onError = {},
                      std::function<void()> onDone = {}) {
    if (closed_) return Subscription();
    return listeners_->add([onData = std::move(onData), onError = std::move(onError),
                            onDone = std::move(onDone)](const Event& event) {
      if (event.value) {
        if (onData) onData(*event.value);
      } else if (event.error) {
        if (onError) onError(event.error);
      } else if (onDone) {
        onDone();
      }
    });
  }

  void add(const T& value) {
    if (!closed_) listeners_->notify(Event{&value, nullptr});
  }
  void addError(std::exception_ptr error) { end(Event{nullptr, std::move(error)}); }
  void close() { end(Event{nullptr, nullptr}); }

  bool hasListeners() const { return !listeners_->empty(); }
  bool isClosed() const { return closed_; }

 private:
  struct Event {
    const T* value;
    std::exception_ptr error;
  };

  void end(Event event) {
    if (closed_) return;
    closed_ = true;
    // A local handle: a listener may destroy this Broadcast while it is notified.
    std::shared_ptr<detail::ListenerList<Event>> listeners = listeners_;
    listeners->notify(event);
    listeners->clear();
  }

  bool closed_ = false;
  std::shared_ptr<detail::ListenerList<Event>> listeners_ = detail::ListenerList<Event>::create();
};

}  // namespace platform
