#include "platform/http/client/request_queue.h"

#include <utility>

namespace platform::http::detail {

RequestQueue::RequestQueue(std::size_t perOrigin, std::size_t total)
    : perOrigin_(perOrigin), total_(total) {}

void RequestQueue::enter(Ticket& ticket) {
  Origin& origin = ticket.origin_->second;
  // Waiting tickets of this origin go first; those of other origins wait for `total` only when
  // it is used up, and then this one cannot pass them either.
  if (origin.waiting.empty() && origin.inFlight < perOrigin_ && inFlight_ < total_) {
    admit(ticket);
    return;
  }
  ticket.position_ = origin.waiting.insert(origin.waiting.end(), &ticket);
}

void RequestQueue::admit(Ticket& ticket) {
  ticket.state_ = Ticket::State::admitted;
  ++ticket.origin_->second.inFlight;
  ++inFlight_;
  ticket.admission_.resolve();
}

void RequestQueue::leave(Ticket& ticket) {
  Origins::iterator origin = ticket.origin_;
  switch (std::exchange(ticket.state_, Ticket::State::left)) {
    case Ticket::State::waiting:
      origin->second.waiting.erase(ticket.position_);
      dropIfIdle(origin);
      return;
    case Ticket::State::admitted:
      --origin->second.inFlight;
      --inFlight_;
      dropIfIdle(origin);
      admitWaiting();
      return;
    case Ticket::State::left:
      return;
  }
}

void RequestQueue::admitWaiting() {
  if (admitting_) {
    admitAgain_ = true;
    return;
  }
  admitting_ = true;
  do {
    admitAgain_ = false;
    for (auto& [key, origin] : origins_) {
      while (!origin.waiting.empty() && origin.inFlight < perOrigin_ && inFlight_ < total_) {
        Ticket* next = origin.waiting.front();
        origin.waiting.pop_front();
        admit(*next);
      }
    }
  } while (admitAgain_);
  admitting_ = false;
  for (auto it = origins_.begin(); it != origins_.end();) dropIfIdle(it++);
}

void RequestQueue::dropIfIdle(Origins::iterator origin) {
  // While admitting, the loop above walks the origins; it drops the idle ones when it is done.
  if (admitting_) return;
  if (origin->second.inFlight == 0 && origin->second.waiting.empty()) origins_.erase(origin);
}

RequestQueue::Ticket::Ticket(RequestQueue& queue, std::string origin)
    : queue_(queue), origin_(queue.origins_.try_emplace(std::move(origin)).first) {
  queue_.enter(*this);
}

RequestQueue::Ticket::~Ticket() { queue_.leave(*this); }

void RequestQueue::Ticket::withdraw(std::exception_ptr error) {
  if (state_ != State::waiting) return;
  queue_.leave(*this);
  // Resumes the waiting request, which may end and destroy this ticket: nothing after this.
  admission_.reject(std::move(error));
}

}  // namespace platform::http::detail
