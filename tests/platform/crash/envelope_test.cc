#include "platform/crash/envelope.h"

#include <gtest/gtest.h>

#include "platform/crash/envelope_queue.h"
#include "platform/crash/stack_trace.h"
#include "platform/util/file_lock.h"
#include "tests/support/fake_ingest.h"
#include "tests/support/temp_dir.h"

namespace platform::crash {
namespace {

TEST(EnvelopeTest, ItemLengthCountsBytesAndBadUtf8IsReplaced) {
  Event event;
  event.eventId = newEventId();
  event.message = "Klonen fehlgeschlagen … \xff\xfe";
  event.exception = ExceptionInfo{"E", "\xc3", {{0x1234, "f()", "/lib/x.so", 0x1200, 0x1000}}};
  std::string body = serializeEnvelope(event, parseDsn("https://k@h.example/9"), {"sdk", "2"});

  testsupport::ReceivedEnvelope parsed = testsupport::parseEventEnvelope(body);
  EXPECT_EQ(parsed.header["dsn"], "https://k@h.example/9");
  EXPECT_EQ(parsed.header["sdk"]["name"], "sdk");
  EXPECT_EQ(parsed.itemHeader["content_type"], "application/json");
  // The payload is the rest of the body but its final line end.
  EXPECT_EQ(parsed.itemHeader["length"].get<size_t>() + 1,
            body.size() - body.find('\n', body.find('\n') + 1) - 1);
  EXPECT_EQ(parsed.event["event_id"], event.eventId);
  EXPECT_EQ(parsed.event["sdk"]["version"], "2");
  std::string message = parsed.event["message"]["formatted"];
  EXPECT_TRUE(message.starts_with("Klonen fehlgeschlagen … "));
  const nlohmann::json& frame = parsed.event["exception"]["values"][0]["stacktrace"]["frames"][0];
  EXPECT_EQ(frame["instruction_addr"], "0x1234");
  EXPECT_EQ(frame["function"], "f()");
  EXPECT_EQ(frame["package"], "/lib/x.so");
}

TEST(EnvelopeTest, StackFramesGoOutermostFirst) {
  Event event;
  event.stackTrace = {{0x1, "inner", "", 0, 0}, {0x2, "outer", "", 0, 0}};
  nlohmann::json frames = toJson(event)["stacktrace"]["frames"];
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["function"], "outer");
  EXPECT_EQ(frames[1]["function"], "inner");
}

TEST(StackTraceTest, ReadsBacktraceSymbolLines) {
  struct Case {
    const char* line;
    StackFrame expected;
  };
  const Case cases[] = {
      {"/lib/libfoo.so(_ZN3foo3barEv+0x1a)[0x7f0000001a1a]",
       {0x7f0000001a1a, "foo::bar()", "/lib/libfoo.so", 0x7f0000001a00, 0}},
      {"./app(+0xe1ebe)[0x564cf8cd7ebe]", {0x564cf8cd7ebe, "", "./app", 0, 0x564cf8bf6000}},
      {"/lib/libc.so.6(__libc_start_main+0x85)[0x7f1446845305]",
       {0x7f1446845305, "__libc_start_main", "/lib/libc.so.6", 0x7f1446845280, 0}},
      {"[0x1234]", {0x1234, "", "", 0, 0}},
      {"garbage", {0, "", "garbage", 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parseBacktraceSymbolLine(c.line), c.expected);
  }
}

TEST(StackTraceTest, CapturesTheCallersStack) {
  StackTrace trace = captureStackTrace();
  ASSERT_GT(trace.size(), 2u);
  EXPECT_NE(trace[0].instructionAddress, 0u);
  // gtest's runner lies in the executable; its frames have a module at least.
  EXPECT_FALSE(trace[0].module.empty());
}

TEST(EnvelopeQueueTest, KeepsTheNewestUpToItsCapacity) {
  testsupport::TempDir dir;
  EnvelopeQueue queue(dir.path() / "q", 3);
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(newEventId());
    queue.store(ids.back(), "envelope " + std::to_string(i));
  }
  std::vector<std::filesystem::path> files = queue.pending();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(testsupport::readFile(files[0]), "envelope 2");
  EXPECT_EQ(testsupport::readFile(files[2]), "envelope 4");

  EXPECT_THROW(queue.store("../../etc/passwd", "x"), std::invalid_argument);
  EXPECT_EQ(queue.pending().size(), 3u);
}

TEST(EnvelopeQueueTest, RemovesInterruptedStoresOnlyWhileNoStoreIsUnderWay) {
  testsupport::TempDir dir;
  EnvelopeQueue queue(dir.path() / "q");
  std::filesystem::path stored = queue.store(newEventId(), "whole envelope");
  const std::string name = stored.filename().string();
  const std::filesystem::path interrupted = queue.folder() / ("." + name + ".tmp-Ab12Cd");
  const std::filesystem::path notOurs = queue.folder() / ".notes.txt.tmp-Ef34Gh";
  testsupport::writeFile(interrupted, "half an env");
  testsupport::writeFile(notOurs, "");
  {
    // A store of another process under way.
    platform::FileLock store(queue.folder() / ".lock", platform::FileLock::Mode::shared);
    EXPECT_EQ(queue.removeInterruptedStores(), 0u);
    EXPECT_TRUE(std::filesystem::exists(interrupted));
  }
  EXPECT_EQ(queue.removeInterruptedStores(), 1u);
  EXPECT_FALSE(std::filesystem::exists(interrupted));
  EXPECT_TRUE(std::filesystem::exists(notOurs));
  EXPECT_EQ(queue.pending(), std::vector<std::filesystem::path>{stored});
}

}  // namespace
}  // namespace platform::crash
