/*
 * Builds and checks both ends of the WebSocket opening handshake as plain text and header values;
 * nothing here reads or writes a socket. On the client's side one key ties the steps together: it
 * goes into the request head, and the same key, with the same caller's headers, must be given
 * again when the answer is checked. On the server's side a request is tested first, and the accept
 * value is then derived from its key. No state is kept between calls.
 */
#include "platform/http/websocket/websocket_handshake.h"

#include "platform/http/error.h"
#include "platform/http/http1_codec.h"
#include "platform/util/secure_random.h"

namespace platform::http::detail {

namespace {

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// The handshake's own headers, which the caller's headers do not replace.
bool isHandshakeHeader(std::string_view name) {
  // A caller's header with one of these names is left out silently, not refused.
  // Sec-WebSocket-Protocol is not among them, so a caller offers subprotocols through its own
  // headers.
  for (std::string_view own : {"Upgrade", "Connection", "Sec-WebSocket-Key",
                               "Sec-WebSocket-Version", "Sec-WebSocket-Extensions"}) {
    if (equalsIgnoringCase(name, own)) return true;
  }
  return false;
}

std::string base64(const guchar* data, gsize size) {
  // GLib allocates the encoded text, so it is copied and then released with g_free.
  gchar* encoded = g_base64_encode(data, size);
  std::string text = encoded;
  g_free(encoded);
  return text;
}


}  // namespace

std::string newWebSocketKey() {
  // From the system's secure source (RFC 6455, section 10.3).
  std::string random = secureRandomBytes(16);
  return base64(reinterpret_cast<const guchar*>(random.data()), random.size());
}

std::string webSocketAccept(std::string_view key) {
  // The key is hashed as the text it was sent as, not decoded first: 24 characters and the 36 of
  // the GUID make 60 bytes, whose 20-byte SHA-1 digest becomes 28 characters of base64.
  std::string joined = std::string(key) + std::string(kAcceptGuid);
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA1);
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(joined.data()),
                    static_cast<gssize>(joined.size()));
  guint8 digest[20];
  // Goes in as the buffer's size and comes back as the digest's length.
  gsize length = sizeof digest;
  g_checksum_get_digest(checksum, digest, &length);
  g_checksum_free(checksum);
  return base64(digest, length);
}

std::string webSocketRequestHead(GUri* uri, const Headers& headers, std::string_view key,
                                 std::string_view userAgent) {
  // Checked before any of the head is built, including headers that are dropped further down.
  for (const auto& [name, value] : headers) {
    if (!isValidHeaderName(name) || !isValidHeaderValue(value)) {
      throw HttpError(HttpErrorKind::protocol, "Invalid request header \"" + name + "\"");
    }
  }
  std::string target = g_uri_get_path(uri);
  // A request target cannot be empty, so an address without a path asks for "/".
  if (target.empty()) target = "/";
  if (const char* query = g_uri_get_query(uri)) target += std::string("?") + query;
  std::string head = "GET " + target + " HTTP/1.1\r\n";
  if (!headers.contains("Host")) {
    std::string host = g_uri_get_host(uri);
    // GUri gives an IPv6 host without its brackets; they go back on so that its colons are not
    // taken for the port's: "::1" with port 8080 becomes "[::1]:8080".
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    // GUri reports -1 where the address names no port.
    if (g_uri_get_port(uri) > 0) host += ":" + std::to_string(g_uri_get_port(uri));
    head += "Host: " + host + "\r\n";
  }
  if (!userAgent.empty() && !headers.contains("User-Agent")) {
    head += "User-Agent: " + std::string(userAgent) + "\r\n";
  }
  for (const auto& [name, value] : headers) {
    if (!isHandshakeHeader(name)) head += name + ": " + value + "\r\n";
  }
  head += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + std::string(key) +
          "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  return head;
}

std::string checkWebSocketAnswer(std::string_view head, std::string_view key,
                                 const Headers& headers, const std::string& what) {
  const char* why = "";
  std::optional<ResponseHead> answer = parseResponseHead(head, why);
  if (!answer) {
    throw HttpError(HttpErrorKind::protocol, what + ": the server's answer is no HTTP answer");
  }
  if (answer->status != 101) {
    throw HttpError(HttpErrorKind::protocol,
                    what + ": the server did not upgrade (status " +
                        std::to_string(answer->status) + ")",
                    answer->status);
  }
  // Only builds the error; each check throws it itself.
  auto invalid = [&](const std::string& why) {
    return HttpError(HttpErrorKind::protocol, what + ": invalid handshake answer (" + why + ")");
  };
  const Headers& fields = answer->headers;
  std::optional<std::string> upgrade = fields.get("Upgrade");
  if (!upgrade || !equalsIgnoringCase(*upgrade, "websocket")) throw invalid("Upgrade");
  if (!listsToken(fields, "Connection", "upgrade")) throw invalid("Connection");
  std::optional<std::string> accept = fields.get("Sec-WebSocket-Accept");
  // Compared exactly, since case matters in base64.
  if (!accept || webSocketAccept(key) != *accept) throw invalid("Sec-WebSocket-Accept");
  if (fields.contains("Sec-WebSocket-Extensions")) {
    throw invalid("an extension that was not offered");
  }
  std::optional<std::string> protocol = fields.get("Sec-WebSocket-Protocol");
  // Looked up in the request's headers, not the answer's. An answer naming no subprotocol passes
  // even if some were offered.
  if (protocol && !listsToken(headers, "Sec-WebSocket-Protocol", *protocol)) {
    throw invalid("a subprotocol that was not offered");
  }
  return protocol.value_or("");
}

bool isWebSocketHandshake(std::string_view method, const Headers& headers) {
  if (method != "GET") return false;
  std::optional<std::string> upgrade = headers.get("Upgrade");
  if (!upgrade || !listsToken(*upgrade, "websocket")) return false;
  // A missing version compares unequal to "13" and is refused too.
  if (!listsToken(headers, "Connection", "upgrade") ||
      headers.get("Sec-WebSocket-Version") != "13") {
    return false;
  }
  std::optional<std::string> key = headers.get("Sec-WebSocket-Key");
  // The length alone does not settle it: 24 characters of base64 hold 18 bytes unpadded, 17 with
  // one "=" and 16 with two, so the decoded size is checked as well.
  if (!key || key->size() != 24) return false;
  gsize size = 0;
  guchar* decoded = g_base64_decode(key->c_str(), &size);
  g_free(decoded);
  return size == 16;
}

}  // namespace platform::http::detail
