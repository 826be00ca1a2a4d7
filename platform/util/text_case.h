#pragma once

#include <string>
#include <string_view>

namespace platform {

// `text` in lower case by Unicode's rules ("Äpfel" gives "äpfel", "ΩMEGA" gives "ωmega"), for
// sorting and matching names as people read them. Text that is not valid UTF-8 (a file name of
// Latin-1 bytes, say) has its ASCII letters lowered and every other byte kept.
std::string unicodeLowerCase(std::string_view text);

}  // namespace platform
