#include "platform/util/secure_random.h"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace platform {

std::string secureRandomBytes(size_t count) {
  std::string bytes(count, '\0');
  size_t filled = 0;
  while (filled < count) {
    ssize_t n = getrandom(bytes.data() + filled, count - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<size_t>(n);
  }
  return bytes;
}

std::string secureRandomString(size_t length, std::string_view alphabet) {
  if (alphabet.empty() || alphabet.size() > 256) {
    throw std::invalid_argument("secureRandomString: the alphabet needs 1 to 256 characters");
  }
  // Rejection sampling: bytes at or above the largest multiple of the alphabet's size are drawn
  // again, so every character is equally likely.
  const size_t limit = 256 - 256 % alphabet.size();
  std::string out;
  out.reserve(length);
  while (out.size() < length) {
    for (unsigned char byte : secureRandomBytes(length - out.size() + 8)) {
      if (byte >= limit) continue;
      out += alphabet[byte % alphabet.size()];
      if (out.size() == length) break;
    }
  }
  return out;
}

std::string secureRandomUrlSafeString(size_t length) {
  return secureRandomString(length, kUrlUnreservedCharacters);
}

}  // namespace platform
