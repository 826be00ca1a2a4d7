// Our WebSocket ends against an independent implementation on this machine: libsoup's
// SoupWebsocketConnection, as server (our client) and as client (our server), with and without
// permessage-deflate.

#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/http/client/client.h"
#include "platform/http/server/server.h"
#include "tests/platform/http/http_test_util.h"

namespace {

using namespace std::chrono_literals;
using httptest::await;
using httptest::receive;
using platform::Future;
using platform::http::BindAddress;
using platform::http::Client;
using platform::http::Request;
using platform::http::Response;
using platform::http::Server;
using platform::http::WebSocket;
using platform::http::WebSocketMessage;

// The messages both sides exchange: the frame lengths' edges, UTF-8, and a large one.
std::vector<WebSocketMessage> sampleMessages() {
  // The byte is the low 8 bits of the sum. i * 131 alone would repeat every 256 bytes, so i >> 9
  // shifts the pattern every 512: i = 0 gives 0, while i = 512 gives (67072 ^ 1) & 0xFF = 1. A
  // piece lost, doubled or swapped inside the large message therefore tends to show in the
  // comparison. The largest product, about 412 million, still fits an int.
  std::string pattern;
  for (int i = 0; i < 3 * 1024 * 1024; ++i) pattern += static_cast<char>((i * 131) ^ (i >> 9));
  // A frame's own 7-bit length field holds up to 125. 126 is the first size that needs the 16-bit
  // length, 65535 the last that fits it, and 65536 the first that needs the 64-bit one.
  return {
      WebSocketMessage::text(""),
      WebSocketMessage::text("zwei – ü"),
      WebSocketMessage::binary(std::string(125, '\x01')),
      WebSocketMessage::binary(std::string(126, '\x02')),
      WebSocketMessage::binary(std::string(65535, '\x03')),
      WebSocketMessage::binary(std::string(65536, '\x04')),
      WebSocketMessage::text(std::string(200000, 'a')),
      WebSocketMessage::binary(pattern),
  };
}

// Copies the payload, so the result outlives the GBytes, which stays the caller's. The size comes
// from the GBytes and not from a terminator, so zero bytes in binary data survive.
WebSocketMessage fromSoup(gint type, GBytes* bytes) {
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  return {type == SOUP_WEBSOCKET_DATA_TEXT ? WebSocketMessage::Type::text
                                           : WebSocketMessage::Type::binary,
          std::string(data, size)};
}

// g_bytes_new copies the data, so the message may be changed or moved from as soon as this
// returns.
void sendWithSoup(SoupWebsocketConnection* connection, const WebSocketMessage& message) {
  GBytes* bytes = g_bytes_new(message.data.data(), message.data.size());
  soup_websocket_connection_send_message(
      connection,
      message.type == WebSocketMessage::Type::text ? SOUP_WEBSOCKET_DATA_TEXT
                                                   : SOUP_WEBSOCKET_DATA_BINARY,
      bytes);
  g_bytes_unref(bytes);
}

// One libsoup connection and what it saw.
struct SoupEnd {
  // A reference this struct owns: adopt() takes it over and the destructor gives it back.
  SoupWebsocketConnection* connection = nullptr;
  std::vector<WebSocketMessage> received;
  bool closed = false;
  bool echo = false;

  // The handlers go before the reference does: libsoup may hold the connection longer than this
  // object lives, and a later signal would then reach a destroyed SoupEnd.
  ~SoupEnd() {
    if (connection) {
      g_signal_handlers_disconnect_by_data(connection, this);
      g_object_unref(connection);
    }
  }

  // Takes over the caller's reference without adding one. Meant for one call per SoupEnd, since an
  // earlier connection would be overwritten and not released.
  void adopt(SoupWebsocketConnection* adopted) {
    connection = adopted;
    // 0 means no limit. libsoup's default of 128 KiB would refuse the samples of 200000 bytes and
    // 3 MiB.
    soup_websocket_connection_set_max_incoming_payload_size(connection, 0);
    g_signal_connect(connection, "message", G_CALLBACK(&SoupEnd::onMessage), this);
    g_signal_connect(connection, "closed", G_CALLBACK(&SoupEnd::onClosed), this);
  }

  static void onMessage(SoupWebsocketConnection* connection, gint type, GBytes* bytes,
                        gpointer data) {
    auto* self = static_cast<SoupEnd*>(data);
    WebSocketMessage message = fromSoup(type, bytes);
    // A command and not a sample: it is neither echoed nor recorded, so received holds just the
    // messages under test.
    if (message.data == "close-please") {
      soup_websocket_connection_close(connection, 4000, "replaced by a newer connection");
      return;
    }
    // The echo comes first because the next line moves the message away.
    if (self->echo) sendWithSoup(connection, message);
    self->received.push_back(std::move(message));
  }
  // Only notes the event. The tests read code and reason from the connection afterwards, which the
  // held reference keeps alive.
  static void onClosed(SoupWebsocketConnection*, gpointer data) {
    static_cast<SoupEnd*>(data)->closed = true;
  }
};

// libsoup's server echoes what our client sends.
class OurClientAgainstLibsoupServer : public ::testing::Test {
 protected:
  void SetUp() override {
    soup_ = soup_server_new(nullptr, nullptr);
    soup_server_add_websocket_handler(soup_, "/echo", nullptr, nullptr, &onSocket, this, nullptr);
    GError* error = nullptr;
    // Port 0 lets the system pick a free one, which is then read back from the server's URIs.
    ASSERT_TRUE(soup_server_listen_local(soup_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error));
    GSList* uris = soup_server_get_uris(soup_);
    port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
    // The caller owns both the list and each URI in it.
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  }
  void TearDown() override {
    peer.reset();
    soup_server_disconnect(soup_);
    g_object_unref(soup_);
  }

  static void onSocket(SoupServer*, SoupServerMessage* message, const char*,
                       SoupWebsocketConnection* connection, gpointer data) {
    auto* self = static_cast<OurClientAgainstLibsoupServer*>(data);
    self->peer = std::make_unique<SoupEnd>();
    self->peer->echo = true;
    // The handler's connection is only borrowed, and SoupEnd drops a reference at its end, so it
    // needs one of its own.
    self->peer->adopt(SOUP_WEBSOCKET_CONNECTION(g_object_ref(connection)));
    // Null when the response has no such header. The string belongs to the message's headers and
    // is not copied, so the test only compares the pointer with null.
    self->extensions = soup_message_headers_get_one(
        soup_server_message_get_response_headers(message), "Sec-WebSocket-Extensions");
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/echo"; }

  SoupServer* soup_ = nullptr;
  int port_ = 0;
  std::unique_ptr<SoupEnd> peer;
  const char* extensions = nullptr;
};

TEST_F(OurClientAgainstLibsoupServer, MessagesGoBothWaysAndCloseCodesArriveBothWays) {
  auto socket = await(Client().connectWebSocket(url()));
  // The client can finish its handshake before onSocket has run on the server side, so the peer is
  // waited for separately.
  ASSERT_TRUE(platform::pumpUntil([&] { return peer != nullptr; }, 5s));
  // Our client offers no extension, so libsoup's server negotiates none.
  EXPECT_EQ(extensions, nullptr);
  std::vector<WebSocketMessage> sent = sampleMessages();
  for (const WebSocketMessage& message : sent) socket->send(message);
  EXPECT_EQ(await(receive(socket, sent.size()), 20s), sent);
  // Needs no wait of its own: onMessage records a message in the same call that echoes it, and all
  // echoes are back.
  EXPECT_EQ(peer->received, sent);

  // Our client closes with a code and a reason.
  socket->close(4001, "client is done");
  await(socket->closed());
  ASSERT_TRUE(platform::pumpUntil([&] { return peer->closed; }, 5s));
  EXPECT_EQ(soup_websocket_connection_get_close_code(peer->connection), 4001);
  EXPECT_STREQ(soup_websocket_connection_get_close_data(peer->connection), "client is done");
  EXPECT_EQ(socket->closeCode(), 4001);

  // libsoup's server closes.
  peer.reset();
  socket = await(Client().connectWebSocket(url()));
  // The old peer was cleared before connecting, so a non-null one belongs to this connection.
  ASSERT_TRUE(platform::pumpUntil([&] { return peer != nullptr; }, 5s));
  socket->sendText("close-please");
  await(socket->closed());
  EXPECT_EQ(socket->closeCode(), 4000);
  EXPECT_EQ(socket->closeReason(), "replaced by a newer connection");
  ASSERT_TRUE(platform::pumpUntil([&] { return peer->closed; }, 5s));

  // A close without a code: libsoup sees none.
  peer.reset();
  socket = await(Client().connectWebSocket(url()));
  ASSERT_TRUE(platform::pumpUntil([&] { return peer != nullptr; }, 5s));
  socket->close();
  ASSERT_TRUE(platform::pumpUntil([&] { return peer->closed; }, 5s));
  // This code never travels in a frame; libsoup reports it locally when the close frame carried no
  // code.
  EXPECT_EQ(soup_websocket_connection_get_close_code(peer->connection),
            SOUP_WEBSOCKET_CLOSE_NO_STATUS);
  await(socket->closed());
}

// libsoup's client against our server, which echoes and closes on request.
class LibsoupClientAgainstOurServer : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    server.route("/echo", [this](Request) {
      return Future<Response>::ready(Response::webSocket([this](std::shared_ptr<WebSocket> socket) {
        // Kept for the tests to inspect, and the sign connect() waits for that the server side is
        // up.
        serverSocket = socket;
        spawn(httptest::echoMessages(socket));
      }));
    });
    port = server.listen(BindAddress::loopback);
    session = soup_session_new();
    // With its extension manager libsoup's client offers permessage-deflate, without it none.
    soup_session_remove_feature_by_type(session, SOUP_TYPE_WEBSOCKET_EXTENSION_MANAGER);
    // The manager was removed first in both cases, so the parameter alone decides whether the
    // extension is offered.
    if (GetParam()) soup_session_add_feature_by_type(session, SOUP_TYPE_WEBSOCKET_EXTENSION_MANAGER);
  }
  void TearDown() override {
    peer.reset();
    serverSocket.reset();
    server.stop();
    g_object_unref(session);
  }

  // Connects libsoup's client; the test fails when it cannot.
  void connect() {
    // Replaces the previous end, if any. The caller clears serverSocket before a second call;
    // otherwise the last wait here would be satisfied by the old socket.
    peer = std::make_unique<SoupEnd>();
    SoupMessage* message = soup_message_new(
        "GET", ("ws://127.0.0.1:" + std::to_string(port) + "/echo").c_str());
    struct Connecting {
      SoupWebsocketConnection* connection = nullptr;
      bool done = false;
    } connecting;
    soup_session_websocket_connect_async(
        session, message, nullptr, nullptr, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* state = static_cast<Connecting*>(data);
          // The error is not collected, so a failed connect shows as a null connection. The flag
          // done is separate so that a failure ends the wait too.
          state->connection =
              soup_session_websocket_connect_finish(SOUP_SESSION(source), result, nullptr);
          state->done = true;
        },
        &connecting);
    ASSERT_TRUE(platform::pumpUntil([&] { return connecting.done; }, 5s));
    g_object_unref(message);
    ASSERT_NE(connecting.connection, nullptr);
    // The finish call hands over a reference of its own, so unlike in onSocket none is added.
    peer->adopt(connecting.connection);
    ASSERT_TRUE(platform::pumpUntil([&] { return serverSocket != nullptr; }, 5s));
  }

  Server server;
  uint16_t port = 0;
  SoupSession* session = nullptr;
  std::unique_ptr<SoupEnd> peer;
  std::shared_ptr<WebSocket> serverSocket;
};

TEST_P(LibsoupClientAgainstOurServer, MessagesComeBackAndCloseCodesArriveBothWays) {
  connect();
  // The list stays the connection's and is not freed here; null means that no extension is in use.
  GList* extensions = soup_websocket_connection_get_extensions(peer->connection);
  // Checks both directions: with the parameter true something must be negotiated, with false
  // nothing may be.
  EXPECT_EQ(extensions != nullptr, GetParam()) << "permessage-deflate negotiated";
  std::vector<WebSocketMessage> sent = sampleMessages();
  for (const WebSocketMessage& message : sent) sendWithSoup(peer->connection, message);
  // At least as many, so that a surplus message ends the wait and fails the comparison below
  // instead of running into the timeout.
  ASSERT_TRUE(platform::pumpUntil([&] { return peer->received.size() >= sent.size(); }, 20s));
  EXPECT_EQ(peer->received, sent);

  // libsoup's client closes with a code and a reason.
  soup_websocket_connection_close(peer->connection, 4001, "client is done");
  await(serverSocket->closed());
  EXPECT_EQ(serverSocket->closeCode(), 4001);
  EXPECT_EQ(serverSocket->closeReason(), "client is done");
  ASSERT_TRUE(platform::pumpUntil([&] { return peer->closed; }, 5s));

  // Our server closes.
  serverSocket.reset();
  connect();
  // 12 is the text's length without its terminator. The literal is used in place, not copied,
  // which is fine for static storage.
  GBytes* bytes = g_bytes_new_static("close-please", 12);
  soup_websocket_connection_send_message(peer->connection, SOUP_WEBSOCKET_DATA_TEXT, bytes);
  g_bytes_unref(bytes);
  ASSERT_TRUE(platform::pumpUntil([&] { return peer->closed; }, 5s));
  EXPECT_EQ(soup_websocket_connection_get_close_code(peer->connection), 4000);
  EXPECT_STREQ(soup_websocket_connection_get_close_data(peer->connection),
               "replaced by a newer connection");
  await(serverSocket->closed());
  EXPECT_FALSE(serverSocket->isOpen());
}

// Bool() runs the test with false and with true. The names given here replace the numbers 0 and 1
// in the test's name, and GoogleTest accepts only letters, digits and underscores in them.
INSTANTIATE_TEST_SUITE_P(Deflate, LibsoupClientAgainstOurServer, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "WithPermessageDeflate" : "Plain";
                         });

}  // namespace
