#pragma once

// libsoup 3 used directly, on the same default main context and with the session options of
// platform::http::Client (64 connections, 16 per host): the peer the HTTP benchmarks compare the
// client with.

#include <libsoup/soup.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace bench {

class BareSoup {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  BareSoup()
      : session_(
            soup_session_new_with_options("max-conns", 64, "max-conns-per-host", 16, nullptr)) {}
  ~BareSoup() { g_object_unref(session_); }
  BareSoup(const BareSoup&) = delete;
  BareSoup& operator=(const BareSoup&) = delete;

  // GETs every address of `urls` with `headers`, at most `inFlight` at a time, each answer read
  // whole (soup_session_send_and_read_async); runs the main context until all have answered.
  // Throws on a failed request or a status outside 200..299. Returns the bytes of all bodies.
  std::size_t getAll(const std::vector<std::string>& urls, const Headers& headers,
                     std::size_t inFlight) {
    Run run{this, &urls, &headers, inFlight};
    run.startMore();
    while (run.done < urls.size() && run.error.empty()) g_main_context_iteration(nullptr, TRUE);
    // Requests still in flight after a failure finish before `run` goes.
    while (run.active > 0) g_main_context_iteration(nullptr, TRUE);
    if (!run.error.empty()) throw std::runtime_error("bare libsoup: " + run.error);
    return run.bytes;
  }

 private:
  struct Run {
    BareSoup* owner;
    const std::vector<std::string>* urls;
    const Headers* headers;
    std::size_t inFlight;
    std::size_t next = 0;
    std::size_t active = 0;
    std::size_t done = 0;
    std::size_t bytes = 0;
    std::string error;

    void startMore() {
      while (error.empty() && active < inFlight && next < urls->size()) {
        SoupMessage* message = soup_message_new("GET", (*urls)[next++].c_str());
        if (!message) {
          error = "invalid address";
          return;
        }
        SoupMessageHeaders* requestHeaders = soup_message_get_request_headers(message);
        for (const auto& [name, value] : *headers) {
          soup_message_headers_append(requestHeaders, name.c_str(), value.c_str());
        }
        ++active;
        soup_session_send_and_read_async(owner->session_, message, G_PRIORITY_DEFAULT, nullptr,
                                         &Run::answered, this);
        g_object_unref(message);
      }
    }

    static void answered(GObject* source, GAsyncResult* result, gpointer data) {
      auto* run = static_cast<Run*>(data);
      GError* failure = nullptr;
      GBytes* body = soup_session_send_and_read_finish(SOUP_SESSION(source), result, &failure);
      SoupMessage* message = soup_session_get_async_result_message(SOUP_SESSION(source), result);
      --run->active;
      ++run->done;
      if (!body) {
        if (run->error.empty()) run->error = failure ? failure->message : "request failed";
        g_clear_error(&failure);
        return;
      }
      guint status = soup_message_get_status(message);
      if ((status < 200 || status > 299) && run->error.empty()) {
        run->error = "status " + std::to_string(status);
      }
      run->bytes += g_bytes_get_size(body);
      g_bytes_unref(body);
      run->startMore();
    }
  };

  SoupSession* session_;
};

}  // namespace bench
