#pragma once

// The client's admission of requests to libsoup; not part of platform/http's interface.
//
// A request is handed to libsoup only once a connection can take it: at most `perOrigin` requests
// in flight to one origin (scheme, host and port) and `total` in all, the limits of the libsoup
// session. The others wait here in the order they came, each a small entry with no GLib source,
// no timer and no libsoup message, so that thousands of waiting requests cost next to nothing
// and a request's time-outs start only when it is sent.

#include <cstddef>
#include <exception>
#include <list>
#include <map>
#include <string>

#include "platform/async/future.h"

namespace platform::http::detail {

class RequestQueue {
 public:
  RequestQueue(std::size_t perOrigin, std::size_t total);
  RequestQueue(const RequestQueue&) = delete;
  RequestQueue& operator=(const RequestQueue&) = delete;

  class Ticket;

 private:
  struct Origin {
    std::size_t inFlight = 0;
    std::list<Ticket*> waiting;
  };
  using Origins = std::map<std::string, Origin>;

  void enter(Ticket& ticket);
  void leave(Ticket& ticket);
  // Admits waiting tickets while the limits allow, first come first served within an origin.
  // Admitting resumes the request inline; a ticket that leaves meanwhile only marks the queue
  // for another pass, so that a run of requests does not nest on the stack.
  void admitWaiting();
  void admit(Ticket& ticket);
  void dropIfIdle(Origins::iterator origin);

  std::size_t perOrigin_;
  std::size_t total_;
  std::size_t inFlight_ = 0;
  Origins origins_;
  bool admitting_ = false;
  bool admitAgain_ = false;
};

// One request's place in the queue, for one send (a redirect takes a new ticket). Leaving it
// (destruction) gives its slot to the next waiting request, or withdraws it from the queue.
class RequestQueue::Ticket {
 public:
  Ticket(RequestQueue& queue, std::string origin);
  ~Ticket();
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;

  bool isAdmitted() const { return state_ == State::admitted; }
  // Completes once the request may be sent (at once when a slot was free); fails with the error
  // given to withdraw().
  Future<void> admitted() const { return admission_.future(); }
  // Leaves the queue while still waiting; admitted() then fails with `error`. Does nothing once
  // admitted.
  void withdraw(std::exception_ptr error);

 private:
  friend class RequestQueue;
  enum class State { waiting, admitted, left };

  RequestQueue& queue_;
  Origins::iterator origin_;
  std::list<Ticket*>::iterator position_;
  State state_ = State::waiting;
  Promise<void> admission_;
};

}  // namespace platform::http::detail
