/*
 * Checks how the backend's answer to a computer registration is flattened into one record. The
 * computer's fields come from a nested object and the agent token from the top level. Absent and
 * null values become empty strings, while values of another type raise JsonFieldError.
 */
#include "app/models/developer_computer_models.h"

#include <gtest/gtest.h>

#include "app/models/json_fields.h"

namespace orvanta {
namespace {

using nlohmann::json;

TEST(DeveloperComputerRegistration, ReadsTheNestedComputerAndTheAgentToken) {
  struct Case {
    const char* what;
    json answer;
    // Filled by position: id, agent token, random hostname, public hostname, overview URL.
    // Reordering the struct's string fields would still compile but shift these values.
    DeveloperComputerRegistration expected;
  } cases[] = {
      {"everything named",
       {{"computer",
         {{"id", "c-1"},
          {"publicHostname", "dev-1.gateway.example"},
          {"overviewUrl", "https://overview.example/c-1"},
          {"randomHostname", "dev-1"}}},
        {"agentToken", "agent-secret"}},
       {"c-1", "agent-secret", "dev-1", "dev-1.gateway.example", "https://overview.example/c-1"}},
      {"overview derived from the public host",
       {{"computer", {{"id", "c-2"}, {"publicHostname", "dev-2.gateway.example"}}}},
       {"c-2", "", "", "dev-2.gateway.example", "https://dev-2.gateway.example/"}},
      {"empty overview derived too",
       {{"computer", {{"publicHostname", "h.example"}, {"overviewUrl", ""}}}},
       {"", "", "", "h.example", "https://h.example/"}},
      {"no computer", {{"agentToken", "t"}}, {"", "t", "", "", ""}},
      {"null computer and nulls", {{"computer", nullptr}, {"agentToken", nullptr}}, {}},
      {"null fields inside",
       {{"computer", {{"id", nullptr}, {"publicHostname", nullptr}, {"overviewUrl", nullptr}}}},
       {}},
      {"empty object", json::object(), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseDeveloperComputerRegistration(c.answer), c.expected) << c.what;
  }
}

TEST(DeveloperComputerRegistration, OtherTypesFail) {
  // Each row breaks one value, at the top level or inside the computer, and the last two are no
  // objects. Numbers and booleans are not converted to text.
  const json cases[] = {
      {{"computer", "c-1"}},
      {{"computer", json::array()}},
      {{"computer", {{"id", 7}}}},
      {{"computer", {{"publicHostname", true}}}},
      {{"computer", {{"overviewUrl", json::object()}}}},
      {{"computer", {{"randomHostname", 1.5}}}},
      {{"agentToken", 42}},
      json::array(),
      "text",
  };
  for (const auto& answer : cases) {
    EXPECT_THROW(parseDeveloperComputerRegistration(answer), JsonFieldError) << answer.dump();
  }
}

}  // namespace
}  // namespace orvanta
