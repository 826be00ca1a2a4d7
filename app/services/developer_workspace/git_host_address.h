#pragma once

// Where the git host is, in the forms the git setup needs: the name for messages, and the
// protocol and host[:port] by which git keys its credentials.

#include <optional>
#include <string>
#include <string_view>

namespace orvanta {

struct GitHostAddress {
  // The host name alone ("git.example.com", "127.0.0.1"); empty when the origin has none.
  std::string name;
  // host[:port] as git's credential helpers key it ("127.0.0.1:8080").
  std::string host;
  // "https", or "http" for an http origin on a loopback host (the one case of plain http).
  std::string protocol;
};

// The address of a web origin ("https://git.example.com", "http://127.0.0.1:8080/git"); empty
// fields when it is no URL with a host.
GitHostAddress gitHostAddress(std::string_view webOrigin);

// The password of one line of git's credential-store file when the line is a URL of `host`
// (host[:port], the line's host percent-decoded first) with a non-blank password (decoded and
// trimmed); none for any other line, one that is no URL included.
std::optional<std::string> credentialLinePassword(std::string_view line, std::string_view host);

}  // namespace orvanta
