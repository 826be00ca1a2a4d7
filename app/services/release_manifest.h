#pragma once

// What the version checks of the app, of the command-line tool `orv` and of the editor extension
// share: fetching a release manifest from the product's homepage, and the dotted comparison of
// version texts.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/future.h"
#include "platform/http/client/client.h"

namespace orvanta::release_manifest {

// How long a version check waits for the whole answer.
inline constexpr std::chrono::milliseconds kFetchTimeout{8'000};

// GETs `url` with `client`, waiting at most `timeout` for the whole answer. Yields the JSON object
// of a 200 answer; none for any other status or for a JSON value that is no object. Errors are
// raised: a time-out, a failed connection, a body that is no JSON (or beyond the bounded reader's
// limits).
platform::Future<std::optional<nlohmann::json>> fetch(platform::http::Client client,
                                                      std::string url,
                                                      std::chrono::milliseconds timeout);

// Manifest fields. A key read as a string that holds another JSON type (a number, an object, true
// or false) throws JsonFieldError; null counts as absent.
// The string at `key` (else at `fallback` when `key` is absent or null), trimmed; none when absent.
std::optional<std::string> trimmedString(const nlohmann::json& map, const char* key,
                                         const char* fallback = nullptr);
// An integer taken as it is, or a text holding a decimal integer (blanks around allowed); any
// other value, a text that does not parse, or absence gives 0. `fallback` as above.
std::int64_t integerOrDecimalText(const nlohmann::json& map, const char* key,
                                  const char* fallback = nullptr);

// The parts of a dotted version: "1.2.3-beta" gives 1, 2, 0. Each part, trimmed, is read as a
// whole decimal number; a part that is none (a letter, a sign, "3-beta", "") counts as 0. Parts
// beyond the range of the type count as its largest value.
std::vector<std::uint64_t> parseSemverParts(std::string_view text);

// Negative when `a` is lower, positive when it is higher, 0 when equal; compared part by part
// from the left, the shorter list padded with zeros (1.2 equals 1.2.0, 1.10.0 is above 1.9.9).
int compareSemver(std::string_view a, std::string_view b);

}  // namespace orvanta::release_manifest
