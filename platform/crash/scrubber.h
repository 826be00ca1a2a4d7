#pragma once

#include <string>
#include <string_view>

#include "platform/crash/event.h"

namespace platform::crash {

// What a removed secret is replaced with.
inline constexpr std::string_view kFiltered = "[Filtered]";

// `text` with secrets replaced by kFiltered:
// - the value after an "Authorization", "Proxy-Authorization", "PRIVATE-TOKEN", "Cookie",
//   "Set-Cookie", "X-Computer-Agent-Token", "X-Workspace-Agent-Token", "agentToken" or
//   "bootstrapToken" name followed by ":" or "=" (header lines, JSON and key=value forms; names
//   in any letter case), up to the end of the line or the closing quote;
// - the token after "Bearer " (so spelt);
// - the user-info of URLs ("https://user:secret@host/" keeps "https://[Filtered]@host/");
// - the values of the query parameters token, access_token, refresh_token, id_token and code;
// - GitLab access tokens: "glpat-" and what follows it, as a whole.
// Everything else is kept as it is.
std::string scrubText(std::string_view text);

// Whether a map key names a secret (a header above or one of the query parameter names), compared
// without regard to letter case; its value is then dropped as a whole.
bool isSensitiveKey(std::string_view key);

// Scrubs everything of `event` that can carry outside text: the message, the exception value,
// tags, extras (nested values too) and the breadcrumbs' messages and data.
void scrubEvent(Event& event);

}  // namespace platform::crash
