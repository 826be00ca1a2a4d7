#include "app/services/developer_workspace/outside_json.h"

namespace orvanta {

nlohmann::ordered_json parseOutsideJson(std::string_view text) {
  return nlohmann::ordered_json::parse(text);
}

}  // namespace orvanta
