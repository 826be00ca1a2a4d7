/*
 * Escapes and unescapes text for URLs and HTML forms, one byte at a time. Each encoder copies the
 * bytes its own predicate accepts and passes the rest to appendEscaped, except that form encoding
 * turns a blank into "+". Decoding in both flavours runs through decode, whose flags separate
 * strict percent text from lenient form text.
 */
#include "platform/http/encoding.h"

#include <stdexcept>

namespace platform::http {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool isAlphaNumeric(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isUnreserved(unsigned char c) {
  return isAlphaNumeric(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isUriComponentSafe(unsigned char c) {
  return isUnreserved(c) || c == '!' || c == '*' || c == '\'' || c == '(' || c == ')';
}

// Lacks the "~" of the URI sets, so a form carries that character as "%7E".
bool isFormSafe(unsigned char c) {
  return isAlphaNumeric(c) || c == '*' || c == '-' || c == '.' || c == '_';
}

// `c` is unsigned so that the shift gives 0 to 15 for bytes above 0x7F too; "/" is 0x2F and
// becomes "%2F".
void appendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes escapes; `plusIsBlank` for form text; `strict` throws on a malformed escape instead of
// keeping it.
std::string decode(std::string_view value, bool plusIsBlank, bool strict) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '%') {
      // A digit past the end counts as invalid, so an escape cut short is not read beyond the
      // text.
      int high = i + 1 < value.size() ? hexValue(value[i + 1]) : -1;
      int low = i + 2 < value.size() ? hexValue(value[i + 2]) : -1;
      if (high >= 0 && low >= 0) {
        // The byte goes straight to `out` and is not looked at again, so "%2B" gives "+" even
        // where a bare "+" means a blank.
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
      if (strict) {
        throw std::invalid_argument("Invalid percent escape in \"" + std::string(value) + "\"");
      }
    } else if (c == '+' && plusIsBlank) {
      c = ' ';
    }
    // A malformed escape kept in lenient mode gives up only its "%" here; what follows passes
    // through the loop as usual, so "%4+" in form text becomes "%4" and a blank.
    out += c;
  }
  return out;
}

}  // namespace

std::string encodePathSegment(std::string_view value) {
  if (value == "." || value == "..") {
    throw std::invalid_argument("\"" + std::string(value) + "\" cannot be a path segment");
  }
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (isUnreserved(c)) {
      out += static_cast<char>(c);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string percentDecode(std::string_view value) { return decode(value, false, true); }

std::string encodeUriComponent(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (isUriComponentSafe(c)) {
      out += static_cast<char>(c);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string formEncodeComponent(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (isFormSafe(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string formEncode(const FormFields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // Each field adds at least its "=", so `out` is empty only before the first field, even when
    // names are empty.
    if (!out.empty()) out += '&';
    out += formEncodeComponent(name);
    out += '=';
    out += formEncodeComponent(value);
  }
  return out;
}

FormFields formDecode(std::string_view text) {
  FormFields fields;
  while (!text.empty()) {
    size_t amp = text.find('&');
    // Splitting comes before decoding, so an escaped "%26" or "%3D" stays inside its name or
    // value.
    std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    fields.emplace_back(decode(name, true, false), decode(value, true, false));
  }
  return fields;
}

std::optional<std::string> formValue(const FormFields& fields, std::string_view name) {
  for (const auto& [n, v] : fields) {
    if (n == name) return v;
  }
  return std::nullopt;
}

}  // namespace platform::http
