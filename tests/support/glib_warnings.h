#pragma once

#include <glib.h>

#include <cstring>
#include <optional>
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

// Collects every message that reaches GLib's log writer while it lives (one at a time), at every
// level, also those GLib's default writer drops (debug messages without G_MESSAGES_DEBUG). Each
// message still goes on to the default writer. GLib takes one writer per process: the first
// capture installs it for good, and outside a capture it only hands messages on.
class GlibLogCapture {
 public:
  struct Message {
    GLogLevelFlags level;
    std::optional<std::string> domain;  // none for a message without a domain
    std::string text;
  };

  GlibLogCapture() {
    static const bool installed = [] {
      g_log_set_writer_func(&write, nullptr, nullptr);
      return true;
    }();
    (void)installed;
    active() = &messages_;
  }
  ~GlibLogCapture() { active() = nullptr; }
  GlibLogCapture(const GlibLogCapture&) = delete;
  GlibLogCapture& operator=(const GlibLogCapture&) = delete;

  const std::vector<Message>& messages() const { return messages_; }

 private:
  static std::vector<Message>*& active() {
    static std::vector<Message>* messages = nullptr;
    return messages;
  }

  static GLogWriterOutput write(GLogLevelFlags level, const GLogField* fields, gsize count,
                                gpointer data) {
    if (std::vector<Message>* messages = active()) {
      Message message{static_cast<GLogLevelFlags>(level & G_LOG_LEVEL_MASK), std::nullopt, ""};
      for (gsize i = 0; i < count; ++i) {
        const GLogField& field = fields[i];
        if (field.length >= 0) continue;  // only text fields are of interest here
        if (std::strcmp(field.key, "MESSAGE") == 0) {
          message.text = static_cast<const char*>(field.value);
        } else if (std::strcmp(field.key, "GLIB_DOMAIN") == 0) {
          message.domain = static_cast<const char*>(field.value);
        }
      }
      messages->push_back(std::move(message));
    }
    return g_log_writer_default(level, fields, count, data);
  }

  std::vector<Message> messages_;
};

}  // namespace testsupport
