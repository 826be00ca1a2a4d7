/*
 * Converts between raw bytes and Base64 text, in the standard alphabet and in the URL one, which
 * differs only in its last two characters. Both alphabets share one encoder and one decoder, and
 * the public functions merely choose the alphabet and padding. Encoding appends to a string, so
 * output can be built up in place. Decoding yields nullopt for malformed text; padding is optional
 * there, and empty text gives an empty result.
 */
#include "platform/util/base64.h"

#include <array>
#include <cstdint>

namespace platform {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

void appendEncoded(std::string& out, std::string_view bytes, std::string_view alphabet,
                   Base64Padding padding) {
  const std::size_t start = out.size();
  out.reserve(start + base64EncodedSize(bytes.size()));
  // Whole groups written in place (a tunnel's frames run through here).
  out.resize(start + bytes.size() / 3 * 4);
  char* to = out.data() + start;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, to += 4) {
    // The uint8_t casts keep a negative char from sign-extending into the other bytes and pushing
    // an index past 63. "Man" is 0x4D616E, split into 19, 22, 5, 46: "TWFu".
    uint32_t group = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 |
                     uint32_t(uint8_t(bytes[i + 2]));
    to[0] = alphabet[group >> 18];
    to[1] = alphabet[(group >> 12) & 63];
    to[2] = alphabet[(group >> 6) & 63];
    to[3] = alphabet[group & 63];
  }
  size_t rest = bytes.size() - i;
  // One byte left gives two characters and two '=' ("M" is "TQ=="), two give three and one ("Ma"
  // is "TWE=").
  if (rest > 0) {
    uint32_t group = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) group |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += alphabet[group >> 18];
    out += alphabet[(group >> 12) & 63];
    if (rest == 2) out += alphabet[(group >> 6) & 63];
    if (padding == Base64Padding::kWith) out.append(3 - rest, '=');
  }
}

std::string encode(std::string_view bytes, std::string_view alphabet, Base64Padding padding) {
  std::string out;
  appendEncoded(out, bytes, alphabet, padding);
  return out;
}

std::optional<std::string> decode(std::string_view text, std::string_view alphabet) {
  std::array<int8_t, 256> values{};
  values.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) values[uint8_t(alphabet[i])] = int8_t(i);

  if (size_t firstPad = text.find('='); firstPad != std::string_view::npos) {
    // Padding completes the last group of four and stands only at the end.
    if (text.size() % 4 != 0 || text.size() - firstPad > 2 ||
        text.find_first_not_of('=', firstPad) != std::string_view::npos) {
      return std::nullopt;
    }
    text = text.substr(0, firstPad);
  }
  // A lone last character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;

  // Room for the largest result: a tail of two characters adds one byte, of three adds two. The
  // final resize trims the surplus.
  std::string out(text.size() / 4 * 3 + 2, '\0');
  char* to = out.data();
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int8_t value = values[uint8_t(c)];
    if (value < 0) return std::nullopt;
    // Old bits shifted out at the top were already written; at most 12 are pending.
    buffer = (buffer << 6) | uint32_t(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *to++ = char((buffer >> bits) & 0xFF);
    }
  }
  out.resize(static_cast<size_t>(to - out.data()));
  return out;
}

}  // namespace

std::string base64Encode(std::string_view bytes, Base64Padding padding) {
  return encode(bytes, kStandard, padding);
}

void appendBase64(std::string& out, std::string_view bytes) {
  appendEncoded(out, bytes, kStandard, Base64Padding::kWith);
}

std::string base64UrlEncode(std::string_view bytes, Base64Padding padding) {
  return encode(bytes, kUrl, padding);
}

std::optional<std::string> base64Decode(std::string_view text) { return decode(text, kStandard); }

std::optional<std::string> base64UrlDecode(std::string_view text) { return decode(text, kUrl); }

}  // namespace platform
