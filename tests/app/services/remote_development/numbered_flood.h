#pragma once

// Numbered messages for the flow tests that check order and backpressure: each message is
// kMessageSize bytes with its number in its first bytes, and a flooding sender holds at most
// kStalled of its own unsent.

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include "platform/async/future.h"
#include "platform/http/websocket/websocket.h"

namespace orvanta::flowtest {

inline constexpr std::size_t kMessageSize = 64 * 1024;
inline constexpr std::size_t kStalled = 4 * 1024 * 1024;

// A message numbered `index` in its first bytes.
inline std::string numbered(int index) {
  std::string payload(kMessageSize, 'f');
  std::memcpy(payload.data(), &index, sizeof index);
  return payload;
}

inline int numberOf(const std::string& payload) {
  int index = -1;
  if (payload.size() >= sizeof index) std::memcpy(&index, payload.data(), sizeof index);
  return index;
}

// Sends `count` numbered messages (counting them in `sent` when given), waiting while more than
// kStalled of them are unsent.
inline platform::Future<void> flood(std::shared_ptr<platform::http::WebSocket> socket, int count,
                                    std::shared_ptr<int> sent = nullptr) {
  for (int i = 0; i < count && socket->isOpen(); ++i) {
    socket->sendBinary(numbered(i));
    if (sent) ++*sent;
    if (socket->bufferedAmount() > kStalled) co_await socket->drained(kStalled / 4);
  }
}

}  // namespace orvanta::flowtest
