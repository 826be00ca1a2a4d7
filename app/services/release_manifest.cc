#include "app/services/release_manifest.h"

#include <algorithm>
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
  if (response.status != 200) co_return std::nullopt;
  nlohmann::json value =
      platform::readJson(response.body, platform::JsonSource::network);
  if (!value.is_object()) co_return std::nullopt;
  co_return value;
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
      value = value > (kLargest - digit) / 10 ? kLargest : value * 10 + digit;
    }
    parts.push_back(whole ? value : 0);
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
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace orvanta::release_manifest
