#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// The 66 characters that RFC 3986 leaves unreserved in URLs: A-Z, a-z, 0-9, "-", ".", "_", "~".
inline constexpr std::string_view kUrlUnreservedCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";

// `count` bytes from the kernel's cryptographically secure source (getrandom(2)). Throws
// std::system_error when the source fails.
std::string secureRandomBytes(size_t count);

// `length` characters, each drawn independently and uniformly from `alphabet` (1 to 256 distinct
// characters) with secureRandomBytes.
std::string secureRandomString(size_t length, std::string_view alphabet);

// `length` characters drawn uniformly from kUrlUnreservedCharacters (for PKCE verifiers, state
// values and the like).
std::string secureRandomUrlSafeString(size_t length);

}  // namespace platform
