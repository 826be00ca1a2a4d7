#pragma once

#include <glib.h>

#include <string>
#include <vector>

namespace testsupport {

// Collects the warnings sent to GLib's log without a domain while it lives (one at a time).
class DomainlessWarnings {
 public:
  DomainlessWarnings() {
    handler_ = g_log_set_handler(nullptr, G_LOG_LEVEL_WARNING, record, &messages_);
  }
  ~DomainlessWarnings() { g_log_remove_handler(nullptr, handler_); }
  DomainlessWarnings(const DomainlessWarnings&) = delete;
  DomainlessWarnings& operator=(const DomainlessWarnings&) = delete;

  const std::vector<std::string>& messages() const { return messages_; }

 private:
  static void record(const gchar*, GLogLevelFlags, const gchar* message, gpointer data) {
    static_cast<std::vector<std::string>*>(data)->push_back(message);
  }

  guint handler_ = 0;
  std::vector<std::string> messages_;
};

}  // namespace testsupport
