/*
 * Stopping changes no state and returns an already completed future.
 */
#include "app/services/remote_development_tunnel_service.h"

namespace orvanta {

platform::Future<void> RemoteDevelopmentTunnelService::stop() { return platform::Future<void>::ready(); }

}  // namespace orvanta
