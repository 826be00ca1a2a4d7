/*
 * Sets up and drives a tunnel between a sandbox playing the backend and a local agent. Tests send
 * raw messages through the sandbox's tunnel host and read the app's replies from the messages the
 * sandbox recorded. Waiting is done by pumping the main loop until a condition on that record or
 * on the connection state holds. SetUp builds the tunnel but does not connect it; startWorkspace
 * does.
 */
#include "tests/app/services/remote_development/tunnel_fixture.h"

#include "platform/http/client/client.h"
#include "platform/json/bounded_json.h"
#include "platform/util/base64.h"

namespace orvanta::tunneltest {

namespace http = platform::http;
using nlohmann::json;

void TunnelFixture::SetUp() {
  AgentFixture::SetUp();
  sandbox.start();
  start();
  // The upstream has to exist before runInstance, which registers its port for "app".
  upstream = std::make_unique<agenttest::RecordingUpstream>();
  runInstance("app", upstream->port());
  makeRemote(tunnelOptions());
}

void TunnelFixture::TearDown() {
  // The tunnel stops first, while the agent and the sandbox it talks to are still up; remote is
  // null if SetUp ended early.
  if (remote) agenttest::await(remote->stop());
  AgentFixture::TearDown();
  sandbox.stop();
}

void TunnelFixture::makeRemote(RemoteDevelopmentTunnelOptions options) {
  if (remote) agenttest::await(remote->stop());
  // Drops the old subscription before the assignment below destroys the service it came from. The
  // count then starts at zero for the new tunnel.
  listening = platform::Subscription();
  remote = std::make_unique<RemoteDevelopmentTunnelService>(std::move(options));
  notifications = 0;
  listening = remote->addListener([this] { ++notifications; });
}

void TunnelFixture::startWorkspace() {
  agenttest::await(remote->startForWorkspace(token(), sandbox.baseUrl(), "ws-nordlicht-1"));
}

DeveloperComputerRegistration TunnelFixture::registerComputer() {
  http::Client client;
  const std::string bearer = sandbox.issueAccessToken(
      "user-ada", std::chrono::system_clock::now() + std::chrono::hours(1));
  http::Response answer = agenttest::await(
      client.post(sandbox.baseUrl() + "/my/organizations/org-nordlicht/computers/register",
                  http::Body::json({{"deviceId", "tunnel-test-device"}}),
                  {{"Authorization", "Bearer " + bearer}}));
  // A failed expectation does not return, so the body is parsed whatever the status.
  EXPECT_EQ(answer.status, 200) << answer.body;
  return parseDeveloperComputerRegistration(platform::readJson(answer.body));
}

sandbox::TunnelFault TunnelFixture::refusing(int times) {
  sandbox::TunnelFault fault;
  fault.refuseHandshakes = times;
  return fault;
}

bool TunnelFixture::pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return platform::pumpUntil(done, limit);
}

void TunnelFixture::pumpBriefly() {
  // The condition is never true, so this runs for the whole 50 ms.
  platform::pumpUntil([] { return false; }, std::chrono::milliseconds(50));
}

bool TunnelFixture::waitForState(RemoteDevelopmentTunnelConnectionState state) {
  // Returns at once if the state already holds: after a drop, wait for reconnecting before
  // connected.
  return pumpUntil([&] { return remote->connectionState() == state; });
}

std::vector<nlohmann::ordered_json> TunnelFixture::sent(const std::string& type) const {
  std::vector<nlohmann::ordered_json> matching;
  for (const nlohmann::ordered_json& message : sandbox.tunnelMessages(identity())) {
    if (message.value("type", "") == type) matching.push_back(message);
  }
  return matching;
}

void TunnelFixture::pingAndWait() {
  // Counted beforehand, so an earlier pong cannot end the wait.
  const std::size_t pongs = sent("pong").size();
  sandbox.tunnelHost().ping(identity());
  EXPECT_TRUE(pumpUntil([&] { return sent("pong").size() == pongs + 1; }));
}

std::string TunnelFixture::openEchoStream() {
  // makeRemote leaves lastStream alone, so ids stay distinct across tunnels within a test: echo-1,
  // then echo-2.
  const std::string id = "echo-" + std::to_string(++lastStream);
  sandbox.tunnelHost().sendRaw(
      identity(), http::WebSocketMessage::text(platform::dumpJson(
                      json{{"type", "ws_connect"}, {"id", id}, {"path", "/project/app/echo"}})));
  EXPECT_TRUE(pumpUntil([&] {
    for (const nlohmann::ordered_json& open : sent("ws_open")) {
      if (open["id"] == id) return true;
    }
    return false;
  }));
  return id;
}

std::vector<std::string> TunnelFixture::framesOf(const std::string& id) const {
  std::vector<std::string> payloads;
  for (const nlohmann::ordered_json& frame : sent("ws_frame")) {
    if (frame["id"] == id) {
      // An undecodable payload becomes "?" and keeps its place, so counts and positions still
      // match the frames sent.
      payloads.push_back(platform::base64Decode(frame["payload"].get<std::string>()).value_or("?"));
    }
  }
  return payloads;
}

std::string TunnelFixture::echo(const std::string& id, const std::string& text) {
  const std::size_t before = framesOf(id).size();
  nlohmann::ordered_json frame{{"type", "ws_frame"},
                               {"id", id},
                               {"opcode", "text"},
                               {"payload", platform::base64Encode(text)}};
  sandbox.tunnelHost().sendRaw(identity(), http::WebSocketMessage::text(platform::dumpJson(frame)));
  // With two frames already there, this waits for a third and returns it. A timeout gives ""
  // without failing the test itself, so callers compare the result.
  if (!pumpUntil([&] { return framesOf(id).size() > before; })) return "";
  return framesOf(id).back();
}

}  // namespace orvanta::tunneltest
