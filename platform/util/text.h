#pragma once

#include <string>
#include <string_view>

namespace platform {

// An ASCII digit, 0 to 9 (whatever the locale).
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// `text` without the spaces and tabs at either end (HTTP's optional white space).
std::string_view trimmedView(std::string_view text);

// A copy of `text` without ASCII white space (blank, tab, CR, LF, form feed, vertical tab) at
// either end.
std::string trimmed(std::string_view text);

// `text` for HTML: "&", "<", ">" and the double quotation mark as entities (so also for an
// attribute between double quotation marks); every other byte as it is.
std::string escapeHtml(std::string_view text);

}  // namespace platform
