#pragma once

// What the sources of platform/http's client share (client.cc, client_send.cc); not part of its
// interface.

#include <libsoup/soup.h>

#include <memory>
#include <string>

#include "platform/http/client/client.h"
#include "platform/http/gio_support.h"
#include "platform/http/client/request_queue.h"

namespace platform::http {

namespace detail {

// The libsoup session's connection limits, which the request queue keeps to.
inline constexpr int kMaxConnections = 64;
inline constexpr int kMaxConnectionsPerHost = 16;

}  // namespace detail

struct Client::Session {
  detail::GRef<SoupSession> soup;
  // Every request waits here for a free connection before it goes to libsoup.
  detail::RequestQueue queue{detail::kMaxConnectionsPerHost, detail::kMaxConnections};
};

namespace detail {

// The size of each read of a body; the first reads of a whole answer take the smaller one, most
// answers being small.
inline constexpr gsize kReadSize = 64 * 1024;
inline constexpr gsize kFirstReadSize = 8 * 1024;
inline constexpr auto kUriFlags = static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS);

// The address for messages: scheme, host, port and path, without user info or query, which may
// hold secrets.
std::string describe(GUri* uri);
std::string toString(GUri* uri);
bool isHttpScheme(const char* scheme, bool allowWebSocket);
// Throws HttpError (protocol) for anything but an absolute http(s) (or ws(s)) address with a host.
UriPtr parseUrl(const std::string& url, bool allowWebSocket);
bool sameOrigin(GUri* a, GUri* b);
// The request queue's key of an address: scheme, host in lower case and port.
std::string originOf(GUri* uri);
// Throws HttpError (protocol) for an invalid name or value.
void checkHeaders(const Headers& headers);
// Appends `headers`, which checkHeaders has passed.
void applyHeaders(SoupMessageHeaders* target, const Headers& headers);
// Closes a body stream without anyone waiting: at its end the connection goes back to the pool,
// before it libsoup drops the connection. `session` and `ticket` (the request's place in the
// queue, which may be null) are held until the stream is closed.
void closeInBackground(GRef<GInputStream> stream, std::shared_ptr<Client::Session> session,
                       std::unique_ptr<RequestQueue::Ticket> ticket);
// A message that never follows redirects on its own, with `headers` (which checkHeaders has
// passed) and, when not empty, `body`.
GRef<SoupMessage> buildMessage(const std::string& method, GUri* uri, const Headers& headers,
                               const std::string& body);

}  // namespace detail
}  // namespace platform::http
