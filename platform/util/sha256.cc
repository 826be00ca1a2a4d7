#include "platform/util/sha256.h"

#include <gcrypt.h>

#include <stdexcept>

namespace platform {

namespace {

// libgcrypt sets itself up in its first version check. Its initialisation is left unfinished:
// libsecret, in the same process, finishes it with its own settings (secure memory, handlers).
void checkGcrypt() {
  static const bool checked = gcry_check_version(nullptr) != nullptr;
  if (!checked) throw std::runtime_error("libgcrypt is not usable");
}

}  // namespace

Sha256::Sha256() {
  checkGcrypt();
  if (gcry_error_t error = gcry_md_open(&handle_, GCRY_MD_SHA256, 0); error != 0) {
    throw std::runtime_error(std::string("Cannot start a SHA-256 digest: ") + gcry_strerror(error));
  }
}

Sha256::~Sha256() { gcry_md_close(handle_); }

Sha256& Sha256::update(std::string_view bytes) {
  if (finished_) throw std::logic_error("Sha256::update after finish");
  if (!bytes.empty()) gcry_md_write(handle_, bytes.data(), bytes.size());
  return *this;
}

std::string Sha256::finish() {
  if (finished_) throw std::logic_error("Sha256::finish called twice");
  finished_ = true;
  const unsigned char* digest = gcry_md_read(handle_, GCRY_MD_SHA256);
  return std::string(reinterpret_cast<const char*>(digest), kDigestSize);
}

std::string Sha256::finishHex() { return hexEncode(finish()); }

std::string sha256(std::string_view bytes) { return Sha256().update(bytes).finish(); }

std::string sha256Hex(std::string_view bytes) { return Sha256().update(bytes).finishHex(); }

std::string hexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0F];
  }
  return hex;
}

}  // namespace platform
