#include "platform/json/bounded_json.h"

#include <string>

namespace platform {
namespace {

// Thrown by the parser callback to stop the parser at the first level beyond the limit.
struct NestedTooDeep {};

template <class Json>
Json fail(const std::string& message, std::size_t byte, bool allowExceptions) {
  if (!allowExceptions) return Json(Json::value_t::discarded);
  throw Json::parse_error::create(101, byte, message, nullptr);
}

// Whether no array or object in `text` opens deeper than kJsonMaxDepth, counting brackets as the
// parser's lexer reads them: not inside strings, where a backslash escapes the next character.
// Up to the first fault of a malformed text the two read it alike, and the parser stops there,
// so a text that passes never nests deeper in the parser either.
bool nestsWithinLimit(std::string_view text) {
  std::size_t depth = 0;
  const char* at = text.data();
  const char* end = at + text.size();
  while (at < end) {
    switch (*at++) {
      case '"':
        // To the closing quote.
        while (at < end) {
          const char c = *at++;
          if (c == '"') break;
          if (c == '\\' && at < end) ++at;
        }
        break;
      case '[':
      case '{':
        if (++depth > kJsonMaxDepth) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

// The longest text `source` accepts (`maxSize` in its place when given); none for no limit.
std::optional<std::size_t> sizeLimitOf(JsonSource source, std::optional<std::size_t> maxSize) {
  if (maxSize) return maxSize;
  if (source == JsonSource::network) return kJsonMaxNetworkSize;
  return std::nullopt;
}

template <class Json>
Json failTooLong(std::size_t size, std::size_t limit, bool allowExceptions) {
  return fail<Json>("text of " + std::to_string(size) + " bytes is longer than the limit of " +
                        std::to_string(limit) + " bytes",
                    limit + 1, allowExceptions);
}

template <class Json>
Json failTooDeep(bool allowExceptions) {
  return fail<Json>("nested deeper than " + std::to_string(kJsonMaxDepth) + " levels", 0,
                    allowExceptions);
}

template <class Json>
bool opensBeyondLimit(int depth, typename Json::parse_event_t event) {
  const bool opens =
      event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
  return opens && depth >= static_cast<int>(kJsonMaxDepth);
}

template <class Json>
Json parseWithinLimits(std::string_view text, JsonSource source,
                       std::optional<std::size_t> maxSize, bool allowExceptions) {
  const std::optional<std::size_t> limit = sizeLimitOf(source, maxSize);
  if (limit && text.size() > *limit) return failTooLong<Json>(text.size(), *limit, allowExceptions);
  // Most texts nest far less than the limit: they go to the parser as they are. Otherwise the
  // parser asks before it builds an array or an object, telling how many levels enclose it; one
  // beyond the limit stops it there, so no value deeper than the limit is ever built.
  if (nestsWithinLimit(text)) {
    return Json::parse(text.begin(), text.end(), nullptr, allowExceptions);
  }
  typename Json::parser_callback_t nesting = [](int depth, typename Json::parse_event_t event,
                                                Json&) {
    if (opensBeyondLimit<Json>(depth, event)) throw NestedTooDeep();
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), nesting, allowExceptions);
  } catch (const NestedTooDeep&) {
    return failTooDeep<Json>(allowExceptions);
  }
}

}  // namespace

template <class Json>
Json readJson(std::string_view text, JsonSource source, std::optional<std::size_t> maxSize) {
  return parseWithinLimits<Json>(text, source, maxSize, true);
}

template <class Json>
Json readJsonOrDiscarded(std::string_view text, JsonSource source,
                         std::optional<std::size_t> maxSize) {
  return parseWithinLimits<Json>(text, source, maxSize, false);
}

bool readJsonList(std::string_view text, JsonSource source,
                  const std::function<void(nlohmann::json& entry)>& onEntry) {
  using Json = nlohmann::json;
  const std::size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || text[start] != '[') {
    readJson(text, source);  // the error of a text that is no JSON value, or beyond the limits
    return false;
  }
  const std::optional<std::size_t> limit = sizeLimitOf(source, std::nullopt);
  if (limit && text.size() > *limit) failTooLong<Json>(text.size(), *limit, true);
  // An entry of the top-level array is complete at its end (an object's or an array's) or as a
  // plain value, one level down; it goes to `onEntry` and is left out of the array.
  Json::parser_callback_t entries = [&onEntry](int depth, Json::parse_event_t event,
                                               Json& parsed) {
    if (opensBeyondLimit<Json>(depth, event)) throw NestedTooDeep();
    if (depth != 1) return true;
    if (event != Json::parse_event_t::object_end && event != Json::parse_event_t::array_end &&
        event != Json::parse_event_t::value) {
      return true;
    }
    onEntry(parsed);
    return false;
  };
  try {
    // What is left of the top level (the entries taken out) is not needed.
    [[maybe_unused]] const Json rest = Json::parse(text.begin(), text.end(), entries);
  } catch (const NestedTooDeep&) {
    failTooDeep<Json>(true);
  }
  return true;
}

std::string dumpJson(const nlohmann::json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dumpJson(const nlohmann::ordered_json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

template nlohmann::json readJson<nlohmann::json>(std::string_view, JsonSource,
                                                 std::optional<std::size_t>);
template nlohmann::ordered_json readJson<nlohmann::ordered_json>(std::string_view, JsonSource,
                                                                 std::optional<std::size_t>);
template nlohmann::json readJsonOrDiscarded<nlohmann::json>(std::string_view, JsonSource,
                                                            std::optional<std::size_t>);
template nlohmann::ordered_json readJsonOrDiscarded<nlohmann::ordered_json>(
    std::string_view, JsonSource, std::optional<std::size_t>);

}  // namespace platform
