/*
 * Runs a libsoup HTTPS server on a loopback port picked by the system, with a fixed text answer
 * and a WebSocket path that sends a greeting. The constructor loads the certificate, registers
 * both handlers and then listens; callbacks run from the GLib main context that was the thread
 * default at that point, so it has to be iterated. The state object is shared with the WebSocket
 * handler, which collects the open connections there for stop() to close.
 */
#include "tests/support/tls_test_server.h"

#include <libsoup/soup.h>

#include <stdexcept>
#include <vector>

namespace testsupport {

struct TlsTestServer::State {
  SoupServer* server = nullptr;
  std::string greeting;
  // The open WebSockets, closed by stop().
  std::vector<SoupWebsocketConnection*> sockets;
};

namespace {

void answer(SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer) {
  soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
  // Static memory means libsoup keeps the pointer without copying or freeing it; 6 is the length
  // of "secure" without its terminator.
  soup_server_message_set_response(message, "text/plain", SOUP_MEMORY_STATIC, "secure", 6);
}

void opened(SoupServer*, SoupServerMessage*, const char*, SoupWebsocketConnection* connection,
            gpointer data) {
  auto* state = static_cast<TlsTestServer::State*>(data);
  // Takes a reference of its own, so the connection outlives this callback; stop() gives it back.
  state->sockets.push_back(static_cast<SoupWebsocketConnection*>(g_object_ref(connection)));
  soup_websocket_connection_send_text(connection, state->greeting.c_str());
}

}  // namespace

TlsTestServer::TlsTestServer(const std::string& certificateFile, const std::string& keyFile,
                             std::string greeting)
    : state_(std::make_unique<State>()) {
  state_->greeting = std::move(greeting);
  GError* error = nullptr;
  GTlsCertificate* certificate =
      g_tls_certificate_new_from_files(certificateFile.c_str(), keyFile.c_str(), &error);
  if (!certificate) {
    std::string why = error ? error->message : "unknown error";
    g_clear_error(&error);
    throw std::runtime_error("Cannot read the TLS certificate: " + why);
  }
  state_->server = static_cast<SoupServer*>(
      g_object_new(SOUP_TYPE_SERVER, "tls-certificate", certificate, nullptr));
  g_object_unref(certificate);
  soup_server_add_handler(state_->server, nullptr, &answer, nullptr, nullptr);
  soup_server_add_websocket_handler(state_->server, "/ws", nullptr, nullptr, &opened,
                                    state_.get(), nullptr);
  GSocketAddress* address = g_inet_socket_address_new_from_string("127.0.0.1", 0);
  gboolean bound =
      soup_server_listen(state_->server, address, SOUP_SERVER_LISTEN_HTTPS, &error);
  g_object_unref(address);
  if (!bound) {
    std::string why = error ? error->message : "unknown error";
    g_clear_error(&error);
    // The destructor doesn't run when the constructor throws, so the server is released here.
    g_object_unref(state_->server);
    throw std::runtime_error("Cannot listen on 127.0.0.1: " + why);
  }
  // Port 0 was asked for, so the real one is read back from the listening socket.
  GSList* listeners = soup_server_get_listeners(state_->server);
  GSocketAddress* local = g_socket_get_local_address(G_SOCKET(listeners->data), nullptr);
  g_slist_free(listeners);
  port_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
  g_object_unref(local);
}

TlsTestServer::~TlsTestServer() {
  stop();
  g_object_unref(state_->server);
}

std::string TlsTestServer::url() const { return "https://127.0.0.1:" + std::to_string(port_); }

// Clearing the list makes a repeat call harmless to the sockets: the destructor calls this again
// after an explicit stop(), and no reference is dropped twice.
void TlsTestServer::stop() {
  for (SoupWebsocketConnection* socket : state_->sockets) {
    if (soup_websocket_connection_get_state(socket) == SOUP_WEBSOCKET_STATE_OPEN) {
      soup_websocket_connection_close(socket, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
    }
    g_object_unref(socket);
  }
  state_->sockets.clear();
  soup_server_disconnect(state_->server);
}

}  // namespace testsupport
