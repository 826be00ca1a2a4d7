#include "app/utils/url_transport.h"

#include <glib.h>

#include <memory>
#include <string>

namespace orvanta {
namespace {

struct UriDeleter {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};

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
  if (scheme == "http" && (host == "127.0.0.1" || host == "::1" || host == "localhost")) {
    return UrlTransport::loopbackHttp;
  }
  return UrlTransport::refused;
}

}  // namespace orvanta
