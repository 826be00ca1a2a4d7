#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

// Percent-encodes `value` as exactly one URL path segment: every byte except the unreserved
// characters of RFC 3986 (letters, digits, "-", ".", "_", "~") becomes "%XX", so "/", "?", "#",
// "%" and blanks cannot change the path or start a query. Also suitable for a single query value
// ("a b" gives "a%20b"). Throws std::invalid_argument for "." and "..": URL parsers resolve those
// as steps, in their percent-encoded forms as well, so no encoding keeps them one segment.
std::string encodePathSegment(std::string_view value);

// Decodes "%XX" escapes (either case of hex digits); "+" stays "+". Throws std::invalid_argument
// on a "%" that is not followed by two hex digits.
std::string percentDecode(std::string_view value);

// Percent-encodes `value` as one URI component, like encodeURIComponent of JavaScript: letters,
// digits and "-", "_", ".", "!", "~", "*", "'", "(", ")" stay, every other byte (a blank too)
// becomes "%XX". For the fields of a mailto: address, where "+" would not read as a blank.
std::string encodeUriComponent(std::string_view value);

// One name or value encoded as in an HTML form (application/x-www-form-urlencoded): letters,
// digits and "*", "-", ".", "_" stay, a blank becomes "+", every other byte "%XX".
std::string formEncodeComponent(std::string_view value);

// Form fields (or query parameters) in order, with repeats.
using FormFields = std::vector<std::pair<std::string, std::string>>;

// "name=value&name=value" with each part form-encoded.
std::string formEncode(const FormFields& fields);

// Parses an application/x-www-form-urlencoded text, as a query string is parsed: pieces split at
// "&" (empty ones skipped), each at its first "=" (a piece without one is a name with an empty
// value); "+" is a blank and "%XX" a byte. Malformed escapes are kept as they stand.
FormFields formDecode(std::string_view text);

// The value of the first field called `name`.
std::optional<std::string> formValue(const FormFields& fields, std::string_view name);

}  // namespace platform::http
