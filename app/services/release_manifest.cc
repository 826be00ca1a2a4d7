/*
 * Fetches a JSON object over HTTP, reads single fields out of it and orders dotted version texts.
 * The object that fetch yields has the form the field readers take, and compareSemver splits both
 * its texts through parseSemverParts before it compares numbers. Nothing is kept between calls, so
 * no order of calls is needed.
 */
#include "app/services/release_manifest.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "app/models/json_fields.h"
#include "platform/json/bounded_json.h"

namespace orvanta::release_manifest {

platform::Future<std::optional<nlohmann::json>> fetch(platform::http::Client client,
                                                      std::string url,
                                                      std::chrono::milliseconds timeout) {
  platform::http::RequestOptions options;
  options.timeout = timeout;
  platform::Future<platform::http::Response> answer =
      client.get(std::move(url), platform::http::Headers(), std::move(options));
  platform::http::Response response = co_await answer;
  // Checked before parsing, so the body of an error answer never raises a JSON error.
  if (response.status != 200) co_return std::nullopt;
  nlohmann::json value =
      platform::readJson(response.body, platform::JsonSource::network);
  if (!value.is_object()) co_return std::nullopt;
  co_return value;
}

namespace {

// The value at `key`, else at `fallback`, when present and not null.
const nlohmann::json* present(const nlohmann::json& map, const char* key, const char* fallback) {
  // A null at `key` falls through to `fallback` just as a missing one does. The pointer returned
  // points into `map` and holds only while that lives unchanged.
  auto it = map.find(key);
  if (it != map.end() && !it->is_null()) return &*it;
  if (!fallback) return nullptr;
  it = map.find(fallback);
  if (it != map.end() && !it->is_null()) return &*it;
  return nullptr;
}

}  // namespace

std::optional<std::string> trimmedString(const nlohmann::json& map, const char* key,
                                         const char* fallback) {
  std::optional<std::string> value = fallback ? json_fields::optionalString(map, key, fallback)
                                              : json_fields::optionalString(map, key);
  // Trimming may leave an empty string, which is still a value and not none.
  if (value) *value = json_fields::trimmed(*value);
  return value;
}

std::int64_t integerOrDecimalText(const nlohmann::json& map, const char* key,
                                  const char* fallback) {
  const nlohmann::json* value = present(map, key, fallback);
  if (!value) return 0;
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_unsigned()) {
    std::uint64_t number = value->get<std::uint64_t>();
    return number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(number);
  }
  if (!value->is_string()) return 0;
  std::string text = json_fields::trimmed(value->get<std::string>());
  std::int64_t number = 0;
  const char* end = text.data() + text.size();
  auto [rest, error] = std::from_chars(text.data(), end, number);
  // from_chars stops at the first character that doesn't fit, so "12a" leaves `rest` short of
  // `end` and gives 0, as does a number out of range.
  if (text.empty() || error != std::errc() || rest != end) return 0;
  return number;
}

std::vector<std::uint64_t> parseSemverParts(std::string_view text) {
  constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::uint64_t> parts;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    std::string part =
        json_fields::trimmed(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    std::uint64_t value = 0;
    bool whole = !part.empty();
    for (char c : part) {
      if (c < '0' || c > '9') {
        whole = false;
        break;
      }
      std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
      // Tested before multiplying, since unsigned arithmetic would wrap silently. Once at
      // kLargest, the value stays there for all further digits.
      value = value > (kLargest - digit) / 10 ? kLargest : value * 10 + digit;
    }
    parts.push_back(whole ? value : 0);
    // Leaving only after the push means that even an empty text gives one part, 0.
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

int compareSemver(std::string_view a, std::string_view b) {
  std::vector<std::uint64_t> left = parseSemverParts(a);
  std::vector<std::uint64_t> right = parseSemverParts(b);
  size_t length = std::max(left.size(), right.size());
  for (size_t i = 0; i < length; ++i) {
    std::uint64_t x = i < left.size() ? left[i] : 0;
    std::uint64_t y = i < right.size() ? right[i] : 0;
    // Compared rather than subtracted, as an unsigned difference would wrap. "1.2.3-beta" against
    // "1.2.3" meets 0 and 3 in the third part and gives -1.
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace orvanta::release_manifest
