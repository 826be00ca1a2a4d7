#pragma once

// The WebSocket opening handshake (RFC 6455, section 4): the client's side, which Client speaks
// itself on a connection of its own, and the server's checks and answer, which Server sends on
// the request's connection before it hands the socket over. Not part of platform/http's interface.

#include <gio/gio.h>

#include <string>
#include <string_view>

#include "platform/http/headers.h"

namespace platform::http::detail {

// A fresh Sec-WebSocket-Key: 16 random bytes in base64.
std::string newWebSocketKey();
// The Sec-WebSocket-Accept with which a server answers `key`.
std::string webSocketAccept(std::string_view key);

// The upgrade request for `uri` (its path and query): the caller's headers (checked; a Host among
// them replaces the address's), then the handshake's own. Offers no extension.
std::string webSocketRequestHead(GUri* uri, const Headers& headers, std::string_view key,
                                 std::string_view userAgent);

// Checks the server's answer head (up to and with its empty line) to a request with `key` and
// `headers`, and yields the subprotocol it chose ("" for none). Throws HttpError (protocol)
// naming `what`: for any status but 101 ("the server did not upgrade (status N)"), a missing or
// wrong Upgrade, Connection or Sec-WebSocket-Accept, an extension (none was offered) or a
// subprotocol that was not offered.
std::string checkWebSocketAnswer(std::string_view head, std::string_view key,
                                 const Headers& headers, const std::string& what);

// Whether a request is a handshake the server can answer: GET, "Upgrade: websocket", a
// Connection listing "upgrade", version 13 and a key of 16 bytes in base64.
bool isWebSocketHandshake(std::string_view method, const Headers& headers);

}  // namespace platform::http::detail
