#pragma once

// The one reader and the one writer of JSON texts.
//
// readJson: every JSON text from outside the program goes through it: backend and provider
// answers, the files the app reads, token payloads and channel messages.
//
// nlohmann's parser itself keeps its nesting on the heap, and so does the destructor, but copying,
// comparing and dumping a value recurse once per level: a value nested 100,000 levels deep that
// reached them would overflow the stack. This reader never builds such a value. A text nested
// deeper than kJsonMaxDepth, or a network text longer than kJsonMaxNetworkSize, fails exactly as
// malformed text does: readJson throws nlohmann::json::parse_error, readJsonOrDiscarded yields a
// discarded value.

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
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
// limits of `source`. `maxSize`, when given, is the longest text accepted in place of the
// source's size limit (a channel with a larger limit of its own, such as a tunnel's messages).
// Json is nlohmann::json or nlohmann::ordered_json.
template <class Json = nlohmann::json>
Json readJson(std::string_view text, JsonSource source = JsonSource::local,
              std::optional<std::size_t> maxSize = std::nullopt);

// As readJson, with a discarded value (is_discarded()) instead of the error.
template <class Json = nlohmann::json>
Json readJsonOrDiscarded(std::string_view text, JsonSource source = JsonSource::local,
                         std::optional<std::size_t> maxSize = std::nullopt);

// Reads a text whose value is a list one entry at a time: `onEntry` gets each entry of the
// top-level array as soon as the parser has read it, and the entry is not kept, so the whole list
// is never built (a list of a thousand records goes straight into the records). Limits and
// errors as readJson's; an exception that `onEntry` throws ends the read and reaches the caller.
// False, and no entry given, when the text's value is not an array.
bool readJsonList(std::string_view text, JsonSource source,
                  const std::function<void(nlohmann::json& entry)>& onEntry);

// The text of `value`, as nlohmann's dump(indent) writes it, except that a string holding bytes
// that are not valid UTF-8 never fails the write: each such byte sequence becomes U+FFFD.
//
// Values that come from outside the program may hold such bytes: a folder named in Latin-1 on
// PATH, HOME or GOPATH, a name on the command line, a process's output. dump() throws
// type_error 316 on them, so a cache, a settings file or a request body holding one would never
// be written at all. Every JSON text the program writes (files, settings, caches, state files,
// request and response bodies, channel and tunnel messages) is made here. `indent` as dump's:
// negative for one line, else the spaces per level.
std::string dumpJson(const nlohmann::json& value, int indent = -1);
std::string dumpJson(const nlohmann::ordered_json& value, int indent = -1);

}  // namespace platform
