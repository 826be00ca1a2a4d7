#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crash/event.h"

namespace platform::crash {

// What a removed secret is replaced with.
inline constexpr std::string_view kFiltered = "[Filtered]";

// The names of an application's own secrets, beyond the generic ones below: its headers and the
// JSON members that carry its tokens. The application hands them to the scrubbing calls (and to
// the client, ClientOptions::secretNames); letter case does not matter.
class SecretNames {
 public:
  SecretNames() = default;
  SecretNames(std::initializer_list<std::string_view> names);
  // Lower-cased, in the given order.
  const std::vector<std::string>& names() const { return names_; }

 private:
  std::vector<std::string> names_;
};

// `text` with secrets replaced by kFiltered:
// - the value after an "Authorization", "Proxy-Authorization", "PRIVATE-TOKEN", "Cookie" or
//   "Set-Cookie" name, or a name of `extra`, followed by ":" or "=" (header lines, JSON and
//   key=value forms; names in any letter case), up to the end of the line or the closing quote;
// - the token after "Bearer " (so spelt);
// - the user-info of URLs ("https://user:secret@host/" keeps "https://[Filtered]@host/");
// - the values of the query parameters token, access_token, refresh_token, id_token and code;
// - GitLab access tokens: "glpat-" and what follows it, as a whole.
// Everything else is kept as it is.
std::string scrubText(std::string_view text, const SecretNames& extra = {});

// Whether a map key names a secret (a header above, a name of `extra` or one of the query parameter
// names), compared without regard to letter case; its value is then dropped as a whole.
bool isSensitiveKey(std::string_view key, const SecretNames& extra = {});

// Scrubs everything of `event` that can carry outside text: the message, the exception value,
// tags, extras (nested values too) and the breadcrumbs' messages and data, `extra` naming the
// application's own secrets.
void scrubEvent(Event& event, const SecretNames& extra = {});

}  // namespace platform::crash
