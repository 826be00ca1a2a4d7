#include "app/models/developer_computer_models.h"

#include "app/models/json_fields.h"

namespace orvanta {

namespace jf = json_fields;

DeveloperComputerRegistration parseDeveloperComputerRegistration(const nlohmann::json& json) {
  jf::object(json, "Computer registration");
  static const nlohmann::json kEmptyObject = nlohmann::json::object();
  const nlohmann::json* computer = &kEmptyObject;
  if (auto it = json.find("computer"); it != json.end() && !it->is_null()) {
    computer = &jf::object(*it, "Field \"computer\"");
  }
  DeveloperComputerRegistration registration{
      .computerId = jf::optionalString(*computer, "id").value_or(""),
      .agentToken = jf::optionalString(json, "agentToken").value_or(""),
      .randomHostname = jf::optionalString(*computer, "randomHostname").value_or(""),
      .publicHostname = jf::optionalString(*computer, "publicHostname").value_or(""),
      .overviewUrl = jf::optionalString(*computer, "overviewUrl").value_or(""),
  };
  if (registration.overviewUrl.empty() && !registration.publicHostname.empty()) {
    registration.overviewUrl = "https://" + registration.publicHostname + "/";
  }
  return registration;
}

}  // namespace orvanta
