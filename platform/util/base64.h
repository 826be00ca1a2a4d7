#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

enum class Base64Padding { kWith, kWithout };

// Base64 (RFC 4648 section 4, alphabet "+/") of `bytes`.
std::string base64Encode(std::string_view bytes, Base64Padding padding = Base64Padding::kWith);
// The length of base64Encode(bytes) with padding for `size` bytes: four for every three begun.
constexpr std::size_t base64EncodedSize(std::size_t size) { return (size + 2) / 3 * 4; }
// Appends base64Encode(bytes) to `out` (a message being built around it).
void appendBase64(std::string& out, std::string_view bytes);
// Base64url (RFC 4648 section 5, alphabet "-_") of `bytes`.
std::string base64UrlEncode(std::string_view bytes, Base64Padding padding = Base64Padding::kWith);

// The bytes that `text` encodes, or nullopt when it is not valid in that alphabet. Padding is
// optional; where it is given it must be complete and only at the end. Whitespace and characters
// of the other alphabet are invalid.
std::optional<std::string> base64Decode(std::string_view text);
std::optional<std::string> base64UrlDecode(std::string_view text);

}  // namespace platform
