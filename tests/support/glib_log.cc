// GLib's log writer of the test programs: hands each message to the running GlibLogCapture, keeps
// the warnings and criticals of the toolkit for the case they come in, and passes every message on
// to GLib's default writer.

#include <execinfo.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/glib_warnings.h"
#include "tests/support/toolkit_messages.h"

namespace testsupport {

struct GlibLogWriter {
  std::mutex mutex;
  GlibLogCapture* capture = nullptr;
  // The toolkit's messages since the last report, each with the stack it was logged from.
  std::vector<std::string> complaints;

  static GlibLogWriter& instance() {
    static GlibLogWriter* writer = new GlibLogWriter();  // lives to the process's very end
    return *writer;
  }

  static void install() {
    static std::once_flag once;
    std::call_once(once, [] { g_log_set_writer_func(&write, nullptr, nullptr); });
  }

  static GLogWriterOutput write(GLogLevelFlags flags, const GLogField* fields, gsize count,
                                gpointer data) {
    const LogMessage message = readLogFields(flags, fields, count);
    const auto [level, domain, text] = message;
    GlibLogWriter& writer = instance();
    {
      std::lock_guard<std::mutex> lock(writer.mutex);
      if (writer.capture != nullptr) {
        writer.capture->messages_.push_back(
            {level, domain ? std::optional<std::string>(domain) : std::nullopt, text});
      }
      if (failsTheCase(level, domain, text)) {
        writer.complaints.push_back(describe(message) + stack());
      }
    }
    return g_log_writer_default(flags, fields, count, data);
  }

  // Where the message came from: the frames below the writer, as module and offset (the test
  // programs are linked at a fixed address, so addr2line -e <program> reads their lines).
  static std::string stack() {
    void* frames[24];
    const int depth = backtrace(frames, 24);
    char** names = backtrace_symbols(frames, depth);
    if (names == nullptr) return {};
    std::string text = "\n  logged from:";
    for (int i = 2; i < depth; ++i) text += std::string("\n    ") + names[i];
    std::free(names);
    return text;
  }

  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(complaints, {});
  }
};

namespace {

class ToolkitMessageListener : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    std::vector<std::string> before = GlibLogWriter::instance().take();
    for (const std::string& message : before) {
      ADD_FAILURE() << "GLib's log had, between the previous case's end and this one's start:\n"
                    << message;
    }
  }
  void OnTestEnd(const ::testing::TestInfo&) override { reportToolkitMessages(); }
};

}  // namespace

GlibLogCapture::GlibLogCapture() {
  GlibLogWriter::install();
  GlibLogWriter& writer = GlibLogWriter::instance();
  std::lock_guard<std::mutex> lock(writer.mutex);
  writer.capture = this;
}

GlibLogCapture::~GlibLogCapture() {
  GlibLogWriter& writer = GlibLogWriter::instance();
  std::lock_guard<std::mutex> lock(writer.mutex);
  if (writer.capture == this) writer.capture = nullptr;
}

void watchToolkitMessages() {
  GlibLogWriter::install();
  static std::once_flag once;
  std::call_once(once, [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ToolkitMessageListener());
  });
}

bool reportToolkitMessages() {
  std::vector<std::string> messages = GlibLogWriter::instance().take();
  for (const std::string& message : messages) {
    ADD_FAILURE() << "GLib's log had a warning or critical of the toolkit (the known messages of "
                     "the platform are in tests/support/toolkit_messages.h):\n"
                  << message;
  }
  return !messages.empty();
}

bool reportToolkitMessagesOutsideCases() {
  std::vector<std::string> messages = GlibLogWriter::instance().take();
  for (const std::string& message : messages) {
    std::fprintf(stderr, "GLib's log had, after the last case:\n%s\n", message.c_str());
  }
  return !messages.empty();
}

}  // namespace testsupport
