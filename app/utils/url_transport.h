#pragma once

// Which URLs the app fetches, and over what. The app talks https to everything except a server on
// this very computer (the local sandbox, a test server), which may also be reached over plain
// http: an http URL whose host is 127.0.0.1, ::1 or localhost. This is the one place that says so;
// every download and remote that accepts plain http asks here.

#include <array>
#include <string>
#include <string_view>

namespace orvanta {

// The hosts that name this computer, as a URL's host gives them (lower case, IPv6 unbracketed).
inline constexpr std::array<std::string_view, 3> kLoopbackHosts = {"127.0.0.1", "::1", "localhost"};

enum class UrlTransport {
  // Not an absolute URL with a scheme and a host.
  malformed,
  // https with a host.
  https,
  // http to 127.0.0.1, ::1 or localhost.
  loopbackHttp,
  // Any other scheme, or http to any other host.
  refused,
};

UrlTransport urlTransportOf(std::string_view url);

// Whether the app may fetch `url`: https, or plain http to a loopback host.
inline bool isFetchableUrl(std::string_view url) {
  UrlTransport transport = urlTransportOf(url);
  return transport == UrlTransport::https || transport == UrlTransport::loopbackHttp;
}

// Whether `url` is an http URL on a loopback host (the one case of plain http).
inline bool isLoopbackHttpUrl(std::string_view url) {
  return urlTransportOf(url) == UrlTransport::loopbackHttp;
}

// The same rule for a script that learns its address when it runs: Python 3 text that defines
// `fetchable_url(url)`, true exactly where isFetchableUrl is.
std::string fetchableUrlPythonFunction();

}  // namespace orvanta
