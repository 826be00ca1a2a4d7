#pragma once

#include <glib.h>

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
// message still goes on to the default writer. The writer is the test support's own (one per
// process, see watchToolkitMessages); outside a capture it only hands messages on.
class GlibLogCapture {
 public:
  struct Message {
    GLogLevelFlags level;
    std::optional<std::string> domain;  // none for a message without a domain
    std::string text;
  };

  GlibLogCapture();
  ~GlibLogCapture();
  GlibLogCapture(const GlibLogCapture&) = delete;
  GlibLogCapture& operator=(const GlibLogCapture&) = delete;

  const std::vector<Message>& messages() const { return messages_; }

 private:
  friend struct GlibLogWriter;
  std::vector<Message> messages_;
};

// The watch over GLib's log that fails a case for a warning or critical of GLib, GTK or a library
// under them (tests/support/toolkit_messages.h says which), installed by the test programs' main
// before any case runs: GLib's log writer for the process, and a listener that adds a failure to
// the case for each such message logged while it ran (from any thread), naming the message.
void watchToolkitMessages();
// Adds a failure to the running case now for each such message logged since the last report, and
// forgets them; whether there was one. (The listener calls it at the end of every case; a test of
// the watch itself calls it inside EXPECT_NONFATAL_FAILURE.)
bool reportToolkitMessages();
// The messages logged after the last case ended, printed to standard error; whether there were
// any (main then fails the program).
bool reportToolkitMessagesOutsideCases();

}  // namespace testsupport
