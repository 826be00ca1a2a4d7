#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct gcry_md_handle;

namespace platform {

// SHA-256, fed in pieces: `update` any number of times, then `finish` or `finishHex` once.
// Updating or finishing again after the end is a programming error (std::logic_error). Computed
// by libgcrypt, whose assembly (AVX2, or the SHA instructions where the processor has them) runs
// at about twice the speed of GLib's; libsecret loads it into the process anyway. One object is
// used by one thread at a time.
class Sha256 {
 public:
  static constexpr size_t kDigestSize = 32;

  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Sha256& update(std::string_view bytes);
  // The 32 digest bytes.
  std::string finish();
  // The digest as 64 lower-case hexadecimal digits.
  std::string finishHex();

 private:
  gcry_md_handle* handle_ = nullptr;
  bool finished_ = false;
};

// The 32 digest bytes of `bytes`.
std::string sha256(std::string_view bytes);
// The digest of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

// `bytes` as lower-case hexadecimal digits, two per byte.
std::string hexEncode(std::string_view bytes);

}  // namespace platform
