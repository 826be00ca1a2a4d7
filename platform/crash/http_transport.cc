#include "platform/crash/http_transport.h"

namespace platform::crash {
namespace {

Future<int> post(platform::http::Client client, UploadRequest request,
                 std::chrono::milliseconds timeout) {
  platform::http::Headers headers;
  for (auto& [name, value] : request.headers) headers.add(name, value);
  std::string contentType = headers.get("Content-Type").value_or("application/octet-stream");
  platform::http::RequestOptions options;
  options.timeout = timeout;
  options.followRedirects = false;
  platform::http::Response response = co_await client.post(
      std::move(request.url),
      platform::http::Body::raw(std::move(request.body), std::move(contentType)),
      std::move(headers), std::move(options));
  co_return response.status;
}

}  // namespace

HttpTransport::HttpTransport(platform::http::Client client, std::chrono::milliseconds timeout)
    : client_(std::move(client)), timeout_(timeout) {}

Future<int> HttpTransport::send(UploadRequest request) {
  return post(client_, std::move(request), timeout_);
}

}  // namespace platform::crash
