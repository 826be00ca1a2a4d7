#include "platform/util/sha256.h"

#include <glib.h>

#include <stdexcept>

namespace platform {

Sha256::Sha256() : checksum_(g_checksum_new(G_CHECKSUM_SHA256)) {}

Sha256::~Sha256() { g_checksum_free(checksum_); }

Sha256& Sha256::update(std::string_view bytes) {
  if (finished_) throw std::logic_error("Sha256::update after finish");
  // g_checksum_update takes a gssize length; feed very large inputs in pieces.
  constexpr size_t kPiece = size_t{1} << 30;
  while (!bytes.empty()) {
    size_t n = bytes.size() < kPiece ? bytes.size() : kPiece;
    g_checksum_update(checksum_, reinterpret_cast<const guchar*>(bytes.data()),
                      static_cast<gssize>(n));
    bytes.remove_prefix(n);
  }
  return *this;
}

std::string Sha256::finish() {
  if (finished_) throw std::logic_error("Sha256::finish called twice");
  finished_ = true;
  std::string digest(kDigestSize, '\0');
  gsize length = digest.size();
  g_checksum_get_digest(checksum_, reinterpret_cast<guint8*>(digest.data()), &length);
  digest.resize(length);
  return digest;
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
