#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/async/future.h"

namespace platform::crash {

// One envelope upload. Not an aggregate: g++ 12 destroys aggregate temporaries in a co_await
// expression twice.
struct UploadRequest {
  UploadRequest() = default;
  UploadRequest(std::string url, std::vector<std::pair<std::string, std::string>> headers,
                std::string body)
      : url(std::move(url)), headers(std::move(headers)), body(std::move(body)) {}

  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Carries uploads to the service. The client owns one; tests may give it another.
class Transport {
 public:
  virtual ~Transport() = default;
  // POSTs the request; yields the HTTP status, or fails when no answer came (connection refused,
  // time-out, ...).
  virtual Future<int> send(UploadRequest request) = 0;
};

}  // namespace platform::crash
