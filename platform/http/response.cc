/*
 * Builds the answers handlers return; the server chooses how to send one by whether bodySource or
 * webSocketHandler is set.
 */
#include "platform/http/response.h"

#include "platform/json/bounded_json.h"

namespace platform::http {

Response Response::text(int status, std::string body, std::string contentType) {
  Response response;
  response.status = status;
  response.headers.add("Content-Type", std::move(contentType));
  response.body = std::move(body);
  return response;
}

Response Response::json(int status, const nlohmann::json& value) {
  return text(status, dumpJson(value), "application/json; charset=utf-8");
}

// With streamedLength left unset the body goes out chunked, unless the caller sets it afterwards.
Response Response::streamed(int status, Headers headers, BodySource source) {
  Response response;
  response.status = status;
  response.headers = std::move(headers);
  response.bodySource = std::move(source);
  return response;
}

Response Response::webSocket(WebSocketHandler onOpen) {
  Response response;
  // The server sets 101 or 400 itself after checking the handshake.
  response.status = 101;
  response.webSocketHandler = std::move(onOpen);
  return response;
}

}  // namespace platform::http
