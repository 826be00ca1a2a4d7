/*
 * Sorts a URL by scheme and host into the transports the app distinguishes, and writes the same
 * rule as Python source. Both forms take their plain-http hosts from kLoopbackHosts, so a host
 * added there reaches both. The other checks are written out twice and have to be changed
 * together.
 */
#include "app/utils/url_transport.h"

#include <glib.h>

#include <memory>
#include <string>

namespace orvanta {
namespace {

struct UriDeleter {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};

// Gives "" for null, which lets the caller treat an absent part like an empty one. Only A to Z
// change, whatever the process locale is.
std::string lowerAscii(const char* text) {
  std::string out = text ? text : "";
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

}  // namespace

UrlTransport urlTransportOf(std::string_view url) {
  std::string text(url);
  // Blanks and control characters have no place in a URL (GLib lets some through in a host).
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return UrlTransport::malformed;
  }
  // Parsed strictly: a URL with blanks, control characters or a broken escape is malformed.
  std::unique_ptr<GUri, UriDeleter> uri(g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr));
  if (!uri) return UrlTransport::malformed;
  std::string scheme = lowerAscii(g_uri_get_scheme(uri.get()));
  std::string host = lowerAscii(g_uri_get_host(uri.get()));
  if (scheme.empty() || host.empty()) return UrlTransport::malformed;
  if (scheme == "https") return UrlTransport::https;
  if (scheme == "http") {
    for (std::string_view loopback : kLoopbackHosts) {
      if (host == loopback) return UrlTransport::loopbackHttp;
    }
  }
  return UrlTransport::refused;
}

std::string fetchableUrlPythonFunction() {
  std::string hosts;
  // The trailing comma keeps the Python parentheses a tuple even with a single host; without it
  // "in" would search for a substring.
  for (std::string_view host : kLoopbackHosts) hosts += "\"" + std::string(host) + "\", ";
  // In the script, parts.port is read for its side effect: it raises ValueError for an invalid
  // port. The regular expression is needed because urlsplit does not reject broken percent
  // escapes.
  return R"PY(
import ipaddress
import re
import urllib.parse


def fetchable_url(url):
    if not url or any(ord(c) <= 0x20 or ord(c) == 0x7f for c in url):
        return False
    if re.search(r"%(?![0-9A-Fa-f]{2})", url):
        return False
    try:
        parts = urllib.parse.urlsplit(url)
        parts.port
        raw_host = parts.hostname or ""
        host = urllib.parse.unquote(raw_host).lower()
    except ValueError:
        return False
    if "%" in raw_host:
        # An IP address may not be percent-encoded.
        try:
            ipaddress.ip_address(host)
            return False
        except ValueError:
            pass
    scheme = parts.scheme.lower()
    if not scheme or not host:
        return False
    return scheme == "https" or (scheme == "http" and host in ()PY" +
         hosts + R"PY())
)PY";
}

}  // namespace orvanta
