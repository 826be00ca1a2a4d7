/*
 * Bridges GLib's callbacks to the futures, error kinds and header lists used on the C++ side.
 * Callables and promises cross the C interface as heap objects behind a gpointer, and the callback
 * side frees them. An operation started by awaitAsync ends in resolveWithResult, which completes
 * the future.
 */
#include "platform/http/gio_support.h"

#include <libsoup/soup.h>

namespace platform::http::detail {

namespace {

void resolveWithResult(GObject*, GAsyncResult* result, gpointer data) {
  auto* promise = static_cast<Promise<GRef<GAsyncResult>>*>(data);
  // The heap promise is freed before resolve runs, so the callback must arrive only once per
  // start. The result is retained because the future may outlive this call.
  Promise<GRef<GAsyncResult>> local = *promise;
  delete promise;
  local.resolve(GRef<GAsyncResult>::retain(result));
}

gboolean runPosted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

// As the source's destroy notify, this frees the callable even if the source is removed before it
// has run.
void deletePosted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void deferToMainLoop(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, &runPosted, new std::function<void()>(std::move(fn)),
                  &deletePosted);
}

Future<GRef<GAsyncResult>> awaitAsync(const AsyncStart& start) {
  auto* promise = new Promise<GRef<GAsyncResult>>();
  // The future is taken first, since the callback deletes `promise`.
  Future<GRef<GAsyncResult>> result = promise->future();
  start(&resolveWithResult, promise);
  return result;
}

HttpErrorKind kindOf(const GError* error) {
  if (!error) return HttpErrorKind::protocol;
  // Error codes are unique only within their domain, so the domain is compared before any code.
  if (error->domain == G_TLS_ERROR) return HttpErrorKind::tls;
  if (error->domain == G_RESOLVER_ERROR) return HttpErrorKind::connectFailed;
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_CANCELLED:
        return HttpErrorKind::cancelled;
      case G_IO_ERROR_TIMED_OUT:
        return HttpErrorKind::timeout;
      case G_IO_ERROR_CONNECTION_REFUSED:
      case G_IO_ERROR_HOST_NOT_FOUND:
      case G_IO_ERROR_HOST_UNREACHABLE:
      case G_IO_ERROR_NETWORK_UNREACHABLE:
      case G_IO_ERROR_ADDRESS_IN_USE:
      case G_IO_ERROR_PROXY_FAILED:
      case G_IO_ERROR_PROXY_NOT_ALLOWED:
      case G_IO_ERROR_PROXY_AUTH_FAILED:
        return HttpErrorKind::connectFailed;
      default:
        break;
    }
  }
  return HttpErrorKind::protocol;
}

Headers collectHeaders(SoupMessageHeaders* source) {
  Headers headers;
  SoupMessageHeadersIter iter;
  const char* name;
  const char* value;
  soup_message_headers_iter_init(&iter, source);
  while (soup_message_headers_iter_next(&iter, &name, &value)) headers.add(name, value);
  return headers;
}

}  // namespace platform::http::detail
