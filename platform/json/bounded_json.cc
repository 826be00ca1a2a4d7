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

template <class Json>
Json parseWithinLimits(std::string_view text, JsonSource source,
                       std::optional<std::size_t> maxSize, bool allowExceptions) {
  std::optional<std::size_t> sizeLimit = maxSize;
  if (!sizeLimit && source == JsonSource::network) sizeLimit = kJsonMaxNetworkSize;
  if (sizeLimit && text.size() > *sizeLimit) {
    return fail<Json>("text of " + std::to_string(text.size()) +
                          " bytes is longer than the limit of " + std::to_string(*sizeLimit) +
                          " bytes",
                      *sizeLimit + 1, allowExceptions);
  }
  // Most texts nest far less than the limit: they go to the parser as they are. Otherwise the
  // parser asks before it builds an array or an object, telling how many levels enclose it; one
  // beyond the limit stops it there, so no value deeper than the limit is ever built.
  if (nestsWithinLimit(text)) {
    return Json::parse(text.begin(), text.end(), nullptr, allowExceptions);
  }
  typename Json::parser_callback_t limit = [](int depth, typename Json::parse_event_t event,
                                              Json&) {
    const bool opens =
        event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    if (opens && depth >= static_cast<int>(kJsonMaxDepth)) throw NestedTooDeep();
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), limit, allowExceptions);
  } catch (const NestedTooDeep&) {
    return fail<Json>("nested deeper than " + std::to_string(kJsonMaxDepth) + " levels", 0,
                      allowExceptions);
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
