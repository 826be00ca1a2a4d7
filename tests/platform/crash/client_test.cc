#include "platform/crash/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>

#include "platform/async/run_loop.h"
#include "platform/crash/http_transport.h"
#include "tests/support/fake_ingest.h"
#include "tests/support/temp_dir.h"

namespace platform::crash {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::FakeIngest;

constexpr char kToken[] = "glpat-PLANTED0secret9";

class ClientTest : public ::testing::Test {
 protected:
  std::unique_ptr<Client> makeClient(const std::string& dsn) {
    ClientOptions options;
    options.dsn = parseDsn(dsn);
    options.release = "app@1.2.3";
    options.environment = "test";
    options.cacheFolder = folder_;
    options.sdk = {"example.native", "1.0.0"};
    options.secretNames = {"X-Example-Token"};
    return std::make_unique<Client>(std::move(options), std::make_unique<HttpTransport>());
  }

  std::vector<std::filesystem::path> stored() const { return EnvelopeQueue(folder_).pending(); }

  testsupport::TempDir dir_;
  std::filesystem::path folder_ = dir_.path() / "cache" / "crash-reports";
};

std::exception_ptr runtimeError(const std::string& what) {
  return std::make_exception_ptr(std::runtime_error(what));
}

TEST_F(ClientTest, SendsOneEnvelopePerCapturedError) {
  FakeIngest ingest;
  auto client = makeClient(ingest.dsn("42"));
  Breadcrumb crumb;
  crumb.category = "navigation";
  crumb.message = "opened /home";
  client->addBreadcrumb(crumb);

  runUntilComplete(client->captureException(runtimeError("first failure")));
  runUntilComplete(
      client->captureException(std::make_exception_ptr(42), std::nullopt,
                               [](Scope& scope) { scope.extra["qn_hint"] = "[Test] second"; }));

  ASSERT_EQ(ingest.envelopes().size(), 2u);
  const auto& first = ingest.envelopes()[0];
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.path, "/api/42/envelope/");
  EXPECT_EQ(first.headers.get("Content-Type"), "application/x-sentry-envelope");
  EXPECT_THAT(first.headers.get("X-Sentry-Auth").value_or(""),
              HasSubstr(std::string("sentry_version=7, sentry_client=example.native/1.0.0, "
                                    "sentry_key=") +
                        FakeIngest::kPublicKey));
  const nlohmann::json& event = first.event;
  EXPECT_EQ(event["event_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(first.header["event_id"], event["event_id"]);
  EXPECT_EQ(first.itemHeader["type"], "event");
  EXPECT_EQ(event["platform"], "native");
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["release"], "app@1.2.3");
  EXPECT_EQ(event["environment"], "test");
  EXPECT_TRUE(event["timestamp"].is_number());
  EXPECT_EQ(event["exception"]["values"][0]["type"], "std::runtime_error");
  EXPECT_EQ(event["exception"]["values"][0]["value"], "first failure");
  EXPECT_FALSE(event["exception"]["values"][0]["stacktrace"]["frames"].empty());
  EXPECT_EQ(event["breadcrumbs"]["values"][0]["message"], "opened /home");
  EXPECT_FALSE(event.contains("extra"));

  const nlohmann::json& second = ingest.envelopes()[1].event;
  EXPECT_EQ(second["exception"]["values"][0]["type"], "int");
  EXPECT_EQ(second["extra"]["qn_hint"], "[Test] second");
  EXPECT_NE(second["event_id"], event["event_id"]);

  // Sent envelopes do not stay on disk.
  EXPECT_TRUE(stored().empty());
}

TEST_F(ClientTest, SecretsNeverLeaveTheProcessNorReachTheDisk) {
  std::string unreachable = testsupport::unreachableDsn();
  auto offline = makeClient(unreachable);
  Breadcrumb crumb;
  crumb.message = std::string("GET /cb?code=") + kToken;
  crumb.data["url"] = std::string("https://oauth2:") + kToken + "@git.example/g.git";
  offline->addBreadcrumb(crumb);
  runUntilComplete(offline->captureException(
      runtimeError(std::string("PRIVATE-TOKEN: ") + kToken), std::nullopt, [](Scope& scope) {
        scope.extra["qn_hint"] = std::string("Authorization: Bearer ") + kToken;
        // A secret only the application names.
        scope.extra["x-example-token"] = "PLANTED-app-secret";
      }));

  std::vector<std::filesystem::path> files = stored();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_THAT(testsupport::readFile(files[0]), Not(HasSubstr("PLANTED")));

  FakeIngest ingest;
  auto online = makeClient(ingest.dsn());
  runUntilComplete(online->start());
  ASSERT_EQ(ingest.envelopes().size(), 1u);
  EXPECT_THAT(ingest.allBodies(), Not(HasSubstr("PLANTED")));
  EXPECT_EQ(ingest.envelopes()[0].event["extra"]["qn_hint"], "Authorization: [Filtered]");
  EXPECT_EQ(ingest.envelopes()[0].event["extra"]["x-example-token"], "[Filtered]");
}

TEST_F(ClientTest, UnsentEventIsSentAtTheNextStart) {
  std::string eventId;
  {
    auto offline = makeClient(testsupport::unreachableDsn());
    runUntilComplete(offline->captureException(runtimeError("while offline")));
    std::vector<std::filesystem::path> files = stored();
    ASSERT_EQ(files.size(), 1u);
    struct stat info {};
    ASSERT_EQ(::stat(folder_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(files[0].c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    eventId = testsupport::parseEventEnvelope(testsupport::readFile(files[0])).header["event_id"];
  }

  FakeIngest ingest;
  auto client = makeClient(ingest.dsn());
  runUntilComplete(client->start());
  ASSERT_EQ(ingest.envelopes().size(), 1u);
  EXPECT_EQ(ingest.envelopes()[0].event["event_id"], eventId);
  EXPECT_EQ(ingest.envelopes()[0].event["exception"]["values"][0]["value"], "while offline");
  EXPECT_TRUE(stored().empty());

  // Sent once only.
  runUntilComplete(client->start());
  EXPECT_EQ(ingest.envelopes().size(), 1u);
}

TEST_F(ClientTest, AStartRemovesWhatAKilledStoreLeftAndSendsTheRest) {
  {
    auto offline = makeClient(testsupport::unreachableDsn());
    runUntilComplete(offline->captureException(runtimeError("while offline")));
  }
  std::vector<std::filesystem::path> files = stored();
  ASSERT_EQ(files.size(), 1u);
  // A store killed before its rename: half an envelope under a temporary name.
  const std::filesystem::path interrupted =
      folder_ / ("." + files[0].filename().string() + ".tmp-Zz09Yy");
  testsupport::writeFile(interrupted, testsupport::readFile(files[0]).substr(0, 40));

  FakeIngest ingest;
  auto client = makeClient(ingest.dsn());
  runUntilComplete(client->start());
  EXPECT_EQ(ingest.envelopes().size(), 1u);
  EXPECT_TRUE(stored().empty());
  EXPECT_FALSE(std::filesystem::exists(interrupted));
}

TEST_F(ClientTest, BusyServiceKeepsTheEventAndARejectionDropsIt) {
  FakeIngest ingest;
  auto client = makeClient(ingest.dsn());
  ingest.answerWith(503);
  runUntilComplete(client->captureException(runtimeError("busy")));
  EXPECT_EQ(stored().size(), 1u);
  ingest.answerWith(429);
  runUntilComplete(client->flush());
  EXPECT_EQ(stored().size(), 1u);

  ingest.answerWith(400);
  runUntilComplete(client->flush());
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(ingest.envelopes().size(), 3u);

  ingest.answerWith(200);
  runUntilComplete(client->flush());
  EXPECT_EQ(ingest.envelopes().size(), 3u);
}

TEST_F(ClientTest, EventStoredForTheNextStartIsNotSentNow) {
  FakeIngest ingest;
  {
    auto client = makeClient(ingest.dsn());
    Event event;
    event.level = Level::fatal;
    event.message = "about to end";
    client->storeForNextStart(event);
    EXPECT_EQ(stored().size(), 1u);
  }
  EXPECT_FALSE(ingest.waitFor(1, std::chrono::milliseconds(100)));

  auto next = makeClient(ingest.dsn());
  runUntilComplete(next->start());
  ASSERT_EQ(ingest.envelopes().size(), 1u);
  EXPECT_EQ(ingest.envelopes()[0].event["level"], "fatal");
  EXPECT_EQ(ingest.envelopes()[0].event["message"]["formatted"], "about to end");
  EXPECT_FALSE(ingest.envelopes()[0].event["stacktrace"]["frames"].empty());
}

TEST_F(ClientTest, WithoutCacheFolderAnUnsentEventIsDropped) {
  ClientOptions options;
  options.dsn = parseDsn(testsupport::unreachableDsn());
  Client client(std::move(options), std::make_unique<HttpTransport>());
  runUntilComplete(client.captureException(runtimeError("lost")));
  EXPECT_FALSE(std::filesystem::exists(folder_));
}

}  // namespace
}  // namespace platform::crash
