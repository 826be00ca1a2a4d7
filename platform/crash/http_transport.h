#pragma once

#include <chrono>

#include "platform/crash/transport.h"
#include "platform/http/client/client.h"

namespace platform::crash {

// Uploads over platform::http, each with a time-out.
class HttpTransport : public Transport {
 public:
  explicit HttpTransport(platform::http::Client client = platform::http::Client(),
                         std::chrono::milliseconds timeout = std::chrono::seconds(15));

  Future<int> send(UploadRequest request) override;

 private:
  platform::http::Client client_;
  std::chrono::milliseconds timeout_;
};

}  // namespace platform::crash
