// Downloads and uploads through the tunnel as a browser makes them: curl through the gateway of
// the sandbox program (the backend in a process of its own, as a real one is), the app's tunnel and
// the real agent, to a recording upstream. An answer becomes one large message, which is made and
// sent while the main loop (the window's) keeps its turns; an upload comes as one, which is read
// and decoded so too.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/http/websocket/websocket.h"
#include "platform/json/bounded_json.h"
#include "platform/process/process.h"
#include "tests/app/services/remote_development/agent_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/loop_gaps.h"
#include "tests/support/test_paths.h"

namespace orvanta {
namespace {

using namespace std::chrono_literals;
using agenttest::await;
namespace http = platform::http;

constexpr char kWorkspace[] = "ws-nordlicht-1";

class TunnelTransfers : public agenttest::AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    start();
    upstream = std::make_unique<agenttest::RecordingUpstream>();
    runInstance("app", upstream->port());
    backend = platform::process::start(platform::process::Command::program(
        {testsupport::testPath("ORVANTA_SANDBOX_EXECUTABLE"), "--port", "0"}));
    lines = backend->stdoutLines();
    std::optional<std::string> address = await(lines->next());
    ASSERT_TRUE(address && address->rfind("http://127.0.0.1:", 0) == 0)
        << address.value_or("no address");
    backendUrl = *address;
    await(tunnel.startForWorkspace("sandbox-workspace-agent-token", backendUrl, kWorkspace));
    ASSERT_EQ(tunnel.connectionState(), RemoteDevelopmentTunnelConnectionState::connected);
    http::Response state =
        await(client.get(backendUrl + "/__sandbox/tunnel?workspaceId=" + kWorkspace));
    gateway = platform::readJson(state.body).value("gateway", "");
    ASSERT_FALSE(gateway.empty()) << state.body;
  }
  void TearDown() override {
    await(tunnel.stop());
    if (backend && backend->signal(SIGTERM)) await(backend->exitStatus());
    upstream.reset();
    AgentFixture::TearDown();
  }

  // curl's status and bytes for `path` on the gateway, the main loop running meanwhile;
  // `whileRunning` is called on it until curl has ended.
  std::string download(const std::string& path, const std::function<void()>& whileRunning) {
    return curl({"-w", "%{http_code} %{size_download}"}, path, whileRunning);
  }
  // The same for a POST of the file `body`: curl's status and the bytes it sent.
  std::string upload(const std::filesystem::path& body, const std::string& path,
                     const std::function<void()>& whileRunning) {
    return curl({"-w", "%{http_code} %{size_upload}", "-H",
                 "Content-Type: application/octet-stream", "--data-binary", "@" + body.string()},
                path, whileRunning);
  }
  std::string curl(std::vector<std::string> arguments, const std::string& path,
                   const std::function<void()>& whileRunning) {
    const std::filesystem::path written = home.path() / "curl.out";
    std::filesystem::remove(written);
    gchar* program = g_find_program_in_path("curl");
    if (!program) throw std::runtime_error("curl is missing: ./x test installs it");
    std::vector<std::string> command{program, "-s", "-o", "/dev/null"};
    g_free(program);
    command.insert(command.end(), arguments.begin(), arguments.end());
    command.push_back(gateway + path);
    testsupport::ChildProcess curl(command, {}, written);
    platform::pumpUntil(
        [&] {
          whileRunning();
          return curl.waitForExit(0ms).has_value();
        },
        120s);
    std::ifstream output(written);
    std::stringstream text;
    text << output.rdbuf();
    return text.str();
  }

  std::unique_ptr<agenttest::RecordingUpstream> upstream;
  std::optional<platform::process::Process> backend;
  std::optional<platform::Stream<std::string>> lines;
  std::string backendUrl;
  std::string gateway;
};

// 20 MiB become a message of 27 MiB (base64 inside JSON), made on a worker thread and masked and
// written a slice a turn: a timer at the window's redraw priority keeps ticking meanwhile, until
// the message is out (the backend then takes its time to read it, with the app idle).
TEST_F(TunnelTransfers, TwentyMiBThroughTheTunnelLeaveTheMainLoopItsTurns) {
  constexpr std::size_t kBytes = 20 * 1024 * 1024;
  upstream->bigBytes = kBytes;
  testsupport::LoopGaps gaps;
  std::size_t mostBuffered = 0;
  std::optional<std::chrono::microseconds> longest;
  std::optional<std::chrono::microseconds> held;
  EXPECT_EQ(download("project/app/big",
                     [&] {
                       const std::size_t buffered = http::WebSocket::bufferedAmountOfAll();
                       mostBuffered = std::max(mostBuffered, buffered);
                       if (!longest && mostBuffered > kBytes && buffered == 0) {
                         longest = gaps.longest();
                         held = gaps.longestHeld();
                       }
                     }),
            "200 " + std::to_string(kBytes));
  EXPECT_GT(mostBuffered, kBytes * 4 / 3);
  ASSERT_TRUE(longest) << "the message did not go out";
  EXPECT_LT(*held, 100ms) << "the main loop held for " << held->count()
                          << " us of CPU (its longest gap " << longest->count() << " us)";
  EXPECT_LT(*longest, 2s) << "the main loop waited (" << longest->count() << " us)";
  EXPECT_EQ(tunnel.connectionState(), RemoteDevelopmentTunnelConnectionState::connected);
}

// 20 MiB from a browser come as a message of 27 MiB, which is parsed and its base64 decoded on a
// worker thread: the timer keeps ticking while the upload goes through to the upstream, whole.
TEST_F(TunnelTransfers, TwentyMiBUploadedThroughTheTunnelLeaveTheMainLoopItsTurns) {
  constexpr std::size_t kBytes = 20 * 1024 * 1024;
  // Bytes of every value, as a file's are.
  std::string bytes(kBytes, '\0');
  for (std::size_t i = 0; i < kBytes; ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
  const std::filesystem::path body = home.path() / "upload";
  std::ofstream(body, std::ios::binary) << bytes;
  testsupport::LoopGaps gaps;
  EXPECT_EQ(upload(body, "project/app/upload", [] {}), "200 " + std::to_string(kBytes));
  const std::chrono::microseconds held = gaps.longestHeld();
  const std::chrono::microseconds longest = gaps.longest();
  RecordProperty("longestGapUs", std::to_string(longest.count()));
  ASSERT_FALSE(upstream->seen().empty());
  const agenttest::Seen& seen = upstream->seen().back();
  EXPECT_EQ(seen.path, "/upload");
  EXPECT_EQ(seen.body.size(), kBytes);
  EXPECT_TRUE(seen.body == bytes) << "the upload arrived changed";
  EXPECT_LT(held, 100ms) << "the main loop held for " << held.count()
                         << " us of CPU (its longest gap " << longest.count() << " us)";
  EXPECT_LT(longest, 2s) << "the main loop waited (" << longest.count() << " us)";
  EXPECT_EQ(tunnel.connectionState(), RemoteDevelopmentTunnelConnectionState::connected);
}

}  // namespace
}  // namespace orvanta
