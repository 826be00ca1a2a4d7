#pragma once

// The one place where the developer workspace's code parses JSON it reads from outside (settings
// values, editor settings files), so all of it goes through the same reader.

#include <nlohmann/json.hpp>
#include <string_view>

namespace orvanta {

// The JSON value of `text`, keys in their order. Throws nlohmann::json::parse_error for text that
// is not JSON (its `byte` is where reading stopped).
nlohmann::ordered_json parseOutsideJson(std::string_view text);

}  // namespace orvanta
