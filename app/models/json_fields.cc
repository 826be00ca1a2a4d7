/*
 * Looks up single fields of parsed JSON and turns a value of the wrong type into a JsonFieldError
 * that names the field and the type found. The field readers share one lookup that folds a missing
 * key and null into a null pointer, so they differ only in what they make of absence. The two-key
 * readers are chains of the one-key readers.
 */
#include "app/models/json_fields.h"

namespace orvanta::json_fields {
namespace {

// The pointer points into `object`, so it is good only while that value lives and stays unchanged.
// On a value that is no object the library's find gives end(), which reads as absent here.
const nlohmann::json* find(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Being noreturn lets optionalInteger end with this call and no return value.
[[noreturn]] void wrongType(const char* key, const char* expected, const nlohmann::json& value) {
  throw JsonFieldError(std::string("Field \"") + key + "\" must be " + expected + ", not " +
                       value.type_name() + ".");
}

}  // namespace

// Hands back the reference it was given, so the caller's value must outlive the result.
const nlohmann::json& object(const nlohmann::json& value, const char* what) {
  if (!value.is_object()) {
    throw JsonFieldError(std::string(what) + " must be a JSON object, not " + value.type_name() + ".");
  }
  return value;
}

std::string string(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = find(object, key);
  if (value == nullptr) throw JsonFieldError(std::string("Field \"") + key + "\" is missing.");
  if (!value->is_string()) wrongType(key, "a string", *value);
  return value->get<std::string>();
}

std::optional<std::string> optionalString(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = find(object, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) wrongType(key, "a string", *value);
  return value->get<std::string>();
}

std::optional<std::string> optionalString(const nlohmann::json& object, const char* primary,
                                          const char* fallback) {
  // Presence decides, not content: an empty string under `primary` is returned and `fallback`
  // stays unread. A wrong type under `primary` throws before `fallback` is looked at.
  if (auto value = optionalString(object, primary)) return value;
  return optionalString(object, fallback);
}

// The parsed number kind decides, not the value: 5 is read, while 5.0 is parsed as floating point
// and fails.
std::optional<std::int64_t> optionalInteger(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = find(object, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_unsigned()) return static_cast<std::int64_t>(value->get<std::uint64_t>());
  wrongType(key, "an integer", *value);
}

std::optional<bool> optionalBoolean(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = find(object, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_boolean()) wrongType(key, "a boolean", *value);
  return value->get<bool>();
}

std::optional<bool> optionalBoolean(const nlohmann::json& object, const char* primary,
                                    const char* fallback) {
  // The condition tests the optional, not the boolean in it, so a `primary` of false is returned
  // as false.
  if (auto value = optionalBoolean(object, primary)) return value;
  return optionalBoolean(object, fallback);
}

}  // namespace orvanta::json_fields
