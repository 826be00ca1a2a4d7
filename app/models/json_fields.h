#pragma once

// Strict readers for fields of backend JSON objects. A field that holds a value of another type
// fails the whole read with JsonFieldError; "absent" means no key or null.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/util/text.h"

namespace orvanta {

class JsonFieldError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace json_fields {

// The object itself; anything else fails.
const nlohmann::json& object(const nlohmann::json& value, const char* what);

// A string; absent or another type fails.
std::string string(const nlohmann::json& object, const char* key);

// A string, or nothing for no key or null; another type fails.
std::optional<std::string> optionalString(const nlohmann::json& object, const char* key);

// `primary`, else `fallback` when `primary` is absent or null.
std::optional<std::string> optionalString(const nlohmann::json& object, const char* primary,
                                          const char* fallback);

// An integer (a number with a fraction fails), or nothing for no key or null.
std::optional<std::int64_t> optionalInteger(const nlohmann::json& object, const char* key);

// A boolean, or nothing for no key or null.
std::optional<bool> optionalBoolean(const nlohmann::json& object, const char* key);
std::optional<bool> optionalBoolean(const nlohmann::json& object, const char* primary,
                                    const char* fallback);

// Blanks (space, tab, CR, LF, FF, VT) removed at both ends: platform/util's.
using platform::trimmed;

}  // namespace json_fields
}  // namespace orvanta
