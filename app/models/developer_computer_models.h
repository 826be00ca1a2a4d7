#pragma once

// Records of this computer's registration for remote development.

#include <nlohmann/json.hpp>
#include <string>

namespace orvanta {

// A registered developer computer; every field is empty when the backend did not name it.
struct DeveloperComputerRegistration {
  std::string computerId;
  std::string agentToken;
  std::string randomHostname;
  std::string publicHostname;
  std::string overviewUrl;

  bool operator==(const DeveloperComputerRegistration&) const = default;
};

// Reads the answer of a computer registration: the nested "computer" object ("id",
// "publicHostname", "overviewUrl", "randomHostname") and the top-level "agentToken". Without an
// overview URL but with a public host name, the overview URL is "https://<public host name>/".
// A key of another type, or a "computer" that is no object, fails with JsonFieldError.
DeveloperComputerRegistration parseDeveloperComputerRegistration(const nlohmann::json& json);

}  // namespace orvanta
