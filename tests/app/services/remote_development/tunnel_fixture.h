#pragma once

// The tunnel against the in-process sandbox's tunnel endpoint, replaying to the real agent (on a
// free port, with a recording upstream as a running code-server), its timers on the test clock.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/services/remote_development/remote_development_tunnel_service.h"
#include "tests/app/services/remote_development/agent_fixture.h"
#include "tools/sandbox/sandbox.h"

namespace orvanta::tunneltest {

class TunnelFixture : public agenttest::AgentFixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Replaces the tunnel under test by one with `options` (tunnelOptions() and changes).
  void makeRemote(RemoteDevelopmentTunnelOptions options);
  // The seeded workspace and its agent token.
  static sandbox::TunnelIdentity identity() {
    return sandbox::TunnelIdentity::workspace("ws-nordlicht-1");
  }
  std::string token() const { return sandbox.workspaceAgentToken("ws-nordlicht-1"); }
  // Starts the tunnel for the workspace; returns once its first attempt has ended.
  void startWorkspace();
  // A computer registered in the sandbox for Ada, as the registration answers it.
  DeveloperComputerRegistration registerComputer();
  int handshakes() { return sandbox.tunnelHost().handshakes(identity()); }
  static sandbox::TunnelFault refusing(int times);

  static bool pumpUntil(const std::function<bool()>& done,
                        std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Lets the main loop run a little, for what must not happen.
  static void pumpBriefly();
  bool waitForState(RemoteDevelopmentTunnelConnectionState state);

  // The app's messages on the workspace's tunnel of `type`.
  std::vector<nlohmann::ordered_json> sent(const std::string& type) const;
  // A ping, and its pong.
  void pingAndWait();
  // A "ws_connect" to the recording upstream's echo (the running instance "app"), sent raw;
  // returns its id once the app answered "ws_open".
  std::string openEchoStream();
  // A text frame on stream `id`, and the text of the frame that comes back.
  std::string echo(const std::string& id, const std::string& text);
  // The decoded payloads of the app's frames on stream `id`.
  std::vector<std::string> framesOf(const std::string& id) const;

  sandbox::Sandbox sandbox;
  std::unique_ptr<agenttest::RecordingUpstream> upstream;
  std::unique_ptr<RemoteDevelopmentTunnelService> remote;
  int notifications = 0;
  platform::Subscription listening;
  agenttest::LogLines logs;
  int lastStream = 0;
};

}  // namespace orvanta::tunneltest
