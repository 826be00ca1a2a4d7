#pragma once

// RemoteDevelopmentTunnelService: the tunnel that lets the product's backend reach this
// computer's workspace agent over one WebSocket. This build holds only its state, which stays
// disconnected: nothing connects yet.

#include "platform/async/future.h"
#include "platform/async/notifier.h"

namespace orvanta {

enum class RemoteDevelopmentTunnelConnectionState { disconnected, connecting, connected, reconnecting };

class RemoteDevelopmentTunnelService : public platform::Notifier {
 public:
  RemoteDevelopmentTunnelService() = default;

  RemoteDevelopmentTunnelConnectionState connectionState() const { return connectionState_; }

  // Ends the tunnel; completes at once while none runs.
  platform::Future<void> stop();

 private:
  RemoteDevelopmentTunnelConnectionState connectionState_ =
      RemoteDevelopmentTunnelConnectionState::disconnected;
};

}  // namespace orvanta
