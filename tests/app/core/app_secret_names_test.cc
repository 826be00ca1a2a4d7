#include "app/core/app_secret_names.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace orvanta {
namespace {

using platform::crash::isSensitiveKey;
using platform::crash::scrubText;

// The tunnel's and the agent's handshake headers and the JSON members that carry their tokens.
TEST(AppSecretNamesTest, TheAgentsAndTheTunnelsTokensAreScrubbed) {
  const std::pair<std::string, std::string> cases[] = {
      {"X-Computer-Agent-Token: t0k3n\r\nHost: h", "X-Computer-Agent-Token: [Filtered]\r\nHost: h"},
      {"x-workspace-agent-token=ws-t0k3n", "x-workspace-agent-token=[Filtered]"},
      {"{\"agentToken\":\"t0k3n\",\"version\":\"local-client\"}",
       "{\"agentToken\":\"[Filtered]\",\"version\":\"local-client\"}"},
      {"{\"bootstrapToken\": \"b00t\", \"deviceId\": \"d\"}",
       "{\"bootstrapToken\": \"[Filtered]\", \"deviceId\": \"d\"}"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(scrubText(input, appSecretNames()), expected);
  }
  for (const char* key : {"X-Computer-Agent-Token", "x-workspace-agent-token", "agentToken",
                          "bootstrapToken", "Authorization"}) {
    EXPECT_TRUE(isSensitiveKey(key, appSecretNames())) << key;
  }
  for (const char* key : {"developer_computer_agent_token_file", "agentTokenFile", "qn_hint"}) {
    EXPECT_FALSE(isSensitiveKey(key, appSecretNames())) << key;
  }
}

}  // namespace
}  // namespace orvanta
