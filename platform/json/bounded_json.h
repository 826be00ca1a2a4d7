#pragma once

// The one reader for JSON texts from outside the program: backend and provider answers, the files
// the app reads, token payloads and channel messages.
//
// nlohmann's parser itself keeps its nesting on the heap, and so does the destructor, but copying,
// comparing and dumping a value recurse once per level: a value nested 100,000 levels deep that
// reached them would overflow the stack. This reader never builds such a value. A text nested
// deeper than kJsonMaxDepth, or a network text longer than kJsonMaxNetworkSize, fails exactly as
// malformed text does: readJson throws nlohmann::json::parse_error, readJsonOrDiscarded yields a
// discarded value.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

namespace platform {

// Arrays and objects may nest this many levels; the 513th level fails.
inline constexpr std::size_t kJsonMaxDepth = 512;
// Longest text, in bytes, that comes over the network.
inline constexpr std::size_t kJsonMaxNetworkSize = 16 * 1024 * 1024;

enum class JsonSource {
  // Files, channel messages, token payloads: the nesting limit.
  local,
  // Bodies that came over the network: the nesting limit and the size limit.
  network,
};

// The value of `text`; throws nlohmann::json::parse_error where it is malformed or beyond the
// limits of `source`. Json is nlohmann::json or nlohmann::ordered_json.
template <class Json = nlohmann::json>
Json readJson(std::string_view text, JsonSource source = JsonSource::local);

// As readJson, with a discarded value (is_discarded()) instead of the error.
template <class Json = nlohmann::json>
Json readJsonOrDiscarded(std::string_view text, JsonSource source = JsonSource::local);

}  // namespace platform
