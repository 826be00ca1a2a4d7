// The code-server controller against the fake code-server: the command line and its password,
// the state file, restoring it, ports, one operation per project, readiness, stops that end only
// the project's own code-server, and the executable lookup.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "app/core/logger.h"
#include "platform/http/client/client.h"
#include "platform/http/server/server.h"
#include "platform/process/proc_stat.h"
#include "tests/app/services/remote_development/code_server_fixture.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/poll.h"
#include "tests/support/process_groups.h"
#include "tests/support/scoped_env.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

using CodeServerControllerTest = CodeServerFixture;

// Most tests here build a controller with controller(), drive it through start and stop against a
// fake code-server, and compare what came back with listInstances(), the state file, and the real
// processes and ports. Futures are run to their end with runUntilComplete. A new run of the app is
// played by a second controller over the same state file, which must call restorePersistedState()
// before it knows the earlier records. Settings such as readinessTimeout, stopGrace, logLimitBytes
// and environment are set before the controller() call that is to use them, and serveCodeServer's
// switches before the start they shape.
int status(const std::string& url, const std::optional<std::string>& cookie) {
  platform::http::Headers headers;
  // Without a cookie no Cookie header is sent at all, which is the case the 401 checks need.
  if (cookie) headers.add("Cookie", *cookie);
  platform::http::RequestOptions options;
  // A redirect is reported as its own status and not as that of the page it leads to, so a 302
  // can't pass for a 200.
  options.followRedirects = false;
  options.timeout = 10s;
  return platform::runUntilComplete(platform::http::Client().get(url, headers, options)).status;
}

// Every file under `folder`, read whole.
std::string everythingUnder(const fs::path& folder) {
  std::string all;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // Folders are visited but not read. is_regular_file follows a link to a file, so linked files
    // count too, while the iterator does not descend into linked folders.
    if (entry.is_regular_file()) all += testsupport::readFile(entry.path());
  }
  return all;
}

// The JSON is compared as text, so the order of the keys is part of what is checked, not only
// their values.
TEST(CodeServerInstanceTest, JsonFormAndStoppedCopy) {
  CodeServerInstance running;
  running.projectId = "42";
  running.projectSlug = "shop";
  running.upstreamPort = 9003;
  running.status = CodeServerInstance::kRunning;
  running.url = "https://h/project/shop/";
  running.workspacePath = "/w/shop";
  running.processId = 77;
  running.containerName = "box";
  EXPECT_EQ(running.toJson().dump(),
            R"({"projectId":"42","projectSlug":"shop","upstreamPort":9003,"status":"running",)"
            R"("url":"https://h/project/shop/","workspacePath":"/w/shop","lastError":null,)"
            R"("processId":77,"containerName":"box"})");
  // With no arguments copyWith gives the stopped form of a record: the status turns to "stopped",
  // the process id and container name are cleared, and the workspace path stays.
  CodeServerInstance stopped = running.copyWith();
  EXPECT_EQ(stopped.status, "stopped");
  EXPECT_EQ(stopped.processId, std::nullopt);
  EXPECT_EQ(stopped.containerName, std::nullopt);
  EXPECT_EQ(stopped.workspacePath, "/w/shop");
  // An unset workspacePath leaves its key out of the JSON, whereas lastError, processId and
  // containerName are written as null when they are empty.
  stopped.workspacePath.reset();
  EXPECT_EQ(stopped.toJson().dump(),
            R"({"projectId":"42","projectSlug":"shop","upstreamPort":9003,"status":"stopped",)"
            R"("url":"https://h/project/shop/","lastError":null,"processId":null,)"
            R"("containerName":null})");
}

TEST_F(CodeServerControllerTest, StartsCodeServerWithItsCommandLineAndAPasswordOnlyItsRelayKnows) {
  auto c = controller();
  int notified = 0;
  platform::Subscription subscription = c->addListener([&] { ++notified; });
  // The id and slug are padded on purpose: the record must hold "42" and "shop", and the user data
  // folder is named shop-42, so both are trimmed before anything is derived from them.
  CodeServerInstance instance = start(*c, " 42 ", " shop ");

  std::string folder = (workspace / "shop").string();
  std::string userData = (configDirectory() / "code-server-user-data/shop-42").string();
  ASSERT_EQ(editors.servedCodeServers().size(), 1u);
  testsupport::ServedCodeServer served = editors.servedCodeServers()[0];
  // ElementsAre compares the whole list in order, so an argument added to the command line fails
  // here until it is listed. The project folder comes last, and the trusted origin is the host and
  // port of the instance's URL.
  EXPECT_THAT(served.argv,
              ElementsAre("--bind-addr", "127.0.0.1:" + std::to_string(firstPort), "--auth",
                          "password", "--disable-telemetry", "--disable-workspace-trust",
                          "--trusted-origins", "127.0.0.1:9400", "--extensions-dir",
                          (configDirectory() / "code-server-extensions").string(),
                          "--user-data-dir", userData, folder));
  EXPECT_THAT(served.environmentNames, Contains("HASHED_PASSWORD"));
  // Contains compares whole names, so HASHED_PASSWORD does not count as PASSWORD. The hash is
  // handed over in the environment, where the command line does not show it.
  EXPECT_THAT(served.environmentNames, Not(Contains("PASSWORD")));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_directory(configDirectory() / "code-server-extensions"));

  EXPECT_EQ(instance.projectId, "42");
  EXPECT_EQ(instance.projectSlug, "shop");
  EXPECT_EQ(instance.upstreamPort, firstPort);
  EXPECT_TRUE(instance.isRunning());
  EXPECT_EQ(instance.url, "http://127.0.0.1:9400/project/shop/");
  EXPECT_EQ(instance.workspacePath, folder);
  EXPECT_EQ(instance.processId, served.pid);
  EXPECT_EQ(c->listInstances(), std::vector<CodeServerInstance>{instance});
  EXPECT_EQ(notified, 2) << "the stop inside the start, then the start";

  // Only the relay's cookie opens code-server; the secret is in no file.
  std::optional<std::string> cookie = c->upstreamSessionCookie("42");
  ASSERT_TRUE(cookie);
  // The cookie's value is the argon2id hash itself, percent-encoded because it holds dollar signs
  // and commas: %24 stands for a dollar sign and %2C for a comma. Only the fixed front part is
  // compared, as the rest differs between instances.
  EXPECT_THAT(*cookie, ::testing::StartsWith("code-server-session=%24argon2id%24v%3D19%24m%3D65536"
                                             "%2Ct%3D3%2Cp%3D4%24"));
  std::string base = "http://127.0.0.1:" + std::to_string(firstPort);
  EXPECT_EQ(status(base + "/?folder=x", cookie), 200);
  EXPECT_EQ(status(base + "/?folder=x", std::nullopt), 401);
  // A value of the right form but with a wrong rest is refused as well, so the fake compares the
  // value and does not merely look for the cookie.
  EXPECT_EQ(status(base + "/?folder=x", "code-server-session=%24argon2id%24guess"), 401);
  std::string secret = cookie->substr(cookie->find('=') + 1);
  // Searching for the algorithm's name finds the hash both raw and percent-encoded, since the
  // encoding leaves letters and digits as they are.
  for (const std::string& argument : served.argv) EXPECT_THAT(argument, Not(HasSubstr("argon2")));
  EXPECT_THAT(everythingUnder(home), Not(HasSubstr("argon2id")));
  EXPECT_THAT(instance.toJson().dump(), Not(HasSubstr("argon2")));

  // The state file is an array of the records' toJson texts without added white space, so it can
  // be compared byte for byte.
  EXPECT_EQ(testsupport::readFile(stateFile()),
            "[" + instance.toJson().dump() + "]");

  CodeServerInstance stopped = stop(*c, "42", "shop");
  EXPECT_EQ(notified, 3);
  EXPECT_FALSE(stopped.isRunning());
  // The leader's pid is passed as the group to wait for, which works because code-server leads a
  // process group of its own. The wait allows for processes that are still going when the stop
  // returns.
  EXPECT_TRUE(testsupport::waitForGroupGone(served.pid, 5s));
  EXPECT_FALSE(testsupport::loopbackPortListening(firstPort));
  // The cookie goes with the running instance: after a stop there is no value left for the relay
  // to send.
  EXPECT_EQ(c->upstreamSessionCookie("42"), std::nullopt);
  EXPECT_EQ(testsupport::readFile(stateFile()), "[" + stopped.toJson().dump() + "]");
  EXPECT_EQ(stopped.toJson()["processId"], nullptr);
}

// A lone 0xe9 byte is a valid file name on Linux but not valid UTF-8, which JSON text must be. The
// record in memory keeps the real bytes, so the folder is still found, while the stored text has
// U+FFFD (ef bf bd) in that byte's place.
TEST_F(CodeServerControllerTest, AFolderNamedInLatin1IsStoredWithAReplacementCharacter) {
  workspace = dir / "caf\xe9";
  auto c = controller();
  CodeServerInstance instance = start(*c, "1", "shop");
  // A hex escape takes in every hex digit that follows it. Here the slash ends it; a name going on
  // with a letter from a to f would need the literal split in two.
  EXPECT_EQ(instance.workspacePath, (dir / "caf\xe9/shop").string());
  nlohmann::json stored = nlohmann::json::parse(testsupport::readFile(stateFile()));
  EXPECT_EQ(stored[0]["workspacePath"], (dir / "caf\xef\xbf\xbd/shop").string());
  EXPECT_EQ(editors.servedCodeServers().at(0).argv.back(), (dir / "caf\xef\xbf\xbd/shop").string())
      << "the fake's own record, replaced the same way";
  stop(*c, "1", "shop");
}

// What the workspace agent's relay and its tests rely on of the fake code-server.
TEST_F(CodeServerControllerTest, TheFakeCodeServerAnswersLikeCodeServer) {
  auto c = controller();
  CodeServerInstance instance = start(*c, "1", "shop");
  std::string base = "http://127.0.0.1:" + std::to_string(instance.upstreamPort);
  std::optional<std::string> cookie = c->upstreamSessionCookie("1");
  platform::http::Client client;
  platform::http::RequestOptions plain;
  // The fake's redirects are themselves under test, so the client must hand back the 302 and 307
  // instead of following them.
  plain.followRedirects = false;
  plain.timeout = 10s;
  auto get = [&](const std::string& path, bool withCookie) {
    platform::http::Headers headers;
    // The session cookie comes second behind another one, so the fake has to pick it out of a
    // list, as it must when a browser's own cookies are relayed along.
    if (withCookie) headers.add("Cookie", "other=1; " + *cookie);
    return platform::runUntilComplete(client.get(base + path, headers, plain));
  };

  // The health path answers without a cookie, while /echo asks for one.
  EXPECT_EQ(get("/healthz", false).status, 200);
  EXPECT_EQ(get("/echo", false).status, 401);
  platform::http::Response root = get("/", true);
  EXPECT_EQ(root.status, 302);
  // Without a folder in the query the root sends the client to the workspace folder, by a relative
  // address that also holds under the agent's /project/shop/ prefix. Once a folder is given the
  // page itself is served.
  EXPECT_EQ(root.headers.get("Location"),
            "./?folder=" + platform::http::encodeUriComponent(*instance.workspacePath));
  EXPECT_THAT(get("/?folder=x", true).body, HasSubstr("<head>"));

  platform::http::Headers headers{{"Cookie", *cookie}, {"X-Test", "a"}};
  platform::http::Response echo = platform::runUntilComplete(client.post(
      base + "/echo/deep?q=1", platform::http::Body::raw("hi", "text/plain"), headers, plain));
  nlohmann::json echoed = nlohmann::json::parse(echo.body);
  EXPECT_EQ(echoed["method"], "POST");
  EXPECT_EQ(echoed["path"], "/echo/deep");
  EXPECT_EQ(echoed["query"], "q=1");
  EXPECT_EQ(echoed["body"], "hi");
  // Headers come back as pairs of name and value and not as an object, so repeated names and their
  // spelling would survive.
  EXPECT_THAT(echoed["headers"], Contains(nlohmann::json::array({"X-Test", "a"})));

  platform::http::Response redirect = get("/redirect?to=%2Fthere&status=307", true);
  EXPECT_EQ(redirect.status, 307);
  EXPECT_EQ(redirect.headers.get("Location"), "/there");
  // Each "set" parameter becomes a Set-Cookie header of its own. The values are form-decoded: in
  // b%3D2%3B+Path%3D%2F the %3B turns into a semicolon and the plus into a space, which gives
  // "b=2; Path=/".
  EXPECT_THAT(get("/cookies?set=a%3D1&set=b%3D2%3B+Path%3D%2F", true).headers.getAll("Set-Cookie"),
              ElementsAre("a=1", "b=2; Path=/"));
  platform::http::Response bytes = get("/bytes?n=100000", true);
  EXPECT_EQ(bytes.body.size(), 100000u);
  EXPECT_EQ(bytes.headers.get("Content-Length"), "100000");
  // The body starts by counting through the digits, so position 10 is 0 again and position 11 is
  // 1. Lost or shifted bytes at the start would break the pattern.
  EXPECT_EQ(bytes.body.substr(0, 12), "012345678901");

  platform::http::Headers handshake{{"Cookie", *cookie}};
  std::shared_ptr<platform::http::WebSocket> socket = platform::runUntilComplete(
      client.connectWebSocket("ws://127.0.0.1:" + std::to_string(instance.upstreamPort) + "/any",
                              handshake));
  // The stream is taken before the first send, so the echo can't arrive ahead of its reader.
  platform::Stream<platform::http::WebSocketMessage> messages = socket->messages();
  socket->sendText("hallo");
  EXPECT_EQ(platform::runUntilComplete(messages.next()),
            platform::http::WebSocketMessage::text("hallo"));
  // The fake echoes ordinary text but takes this form as an order to close: the number becomes the
  // close code and the rest the reason.
  socket->sendText("close 4001 genug");
  platform::runUntilComplete(socket->closed());
  EXPECT_EQ(socket->closeCode(), 4001);
  EXPECT_EQ(socket->closeReason(), "genug");
  EXPECT_THROW(platform::runUntilComplete(client.connectWebSocket(
                   "ws://127.0.0.1:" + std::to_string(instance.upstreamPort) + "/any")),
               platform::http::HttpError)
      << "no cookie, no WebSocket";
  stop(*c, "1", "shop");
}

// The slug is trimmed first, so two spaces count as empty. The check comes before any effect: no
// record is added and not even the configuration folder is made.
TEST_F(CodeServerControllerTest, AnEmptySlugChangesNothing) {
  auto c = controller();
  EXPECT_THROW(start(*c, "1", "  "), std::invalid_argument);
  EXPECT_TRUE(c->listInstances().empty());
  EXPECT_FALSE(fs::exists(configDirectory()));
}

// A restored record is always stopped: the stored status "running" and process id 5 are dropped,
// since they speak of an earlier run. A missing id falls back to the trimmed slug, a missing port
// to the first one, and a missing url is built from port and slug. Values that are present, such
// as the id " 1 " with its spaces, are kept as stored.
TEST_F(CodeServerControllerTest, RestoresRecordsAsStopped) {
  struct Case {
    const char* name;
    std::string state;
    // Whether the restore tells its listeners, which it does once for the whole file and not once
    // per record.
    bool notifies;
    std::vector<std::string> expected;  // toJson of each record
  };
  auto url = [this](int port, const std::string& slug) {
    return config->codeServerUrl(port, slug);
  };
  std::string first = std::to_string(firstPort);
  // Entries that are not objects, or whose slug is blank, are skipped. Of two entries with the
  // same key the later one wins but keeps the earlier one's place: a at 9003, b, a at 9004 gives a
  // at 9004, then b. A slug of the wrong type ends the reading there, so a stays and c is never
  // reached. Broken JSON still notifies with no records, whereas an object at the top does not
  // notify.
  const Case cases[] = {
      {"a trimmed slug, no id, no port", R"([{"projectSlug":"  web  "}])", true,
       {R"({"projectId":"web","projectSlug":"web","upstreamPort":)" + first +
        R"(,"status":"stopped","url":")" + url(firstPort, "web") +
        R"(","lastError":null,"processId":null,"containerName":null})"}},
      {"everything stored", R"([1,"x",{"projectSlug":"a","projectId":" 1 ","upstreamPort":9005,"url":"u","workspacePath":"/w","containerName":"c","status":"running","processId":5}])",
       true,
       {R"({"projectId":" 1 ","projectSlug":"a","upstreamPort":9005,"status":"stopped","url":"u","workspacePath":"/w","lastError":null,"processId":null,"containerName":"c"})"}},
      {"a later entry of a key in the earlier one's place",
       R"([{"projectSlug":"a","upstreamPort":9003},{"projectSlug":"b"},{"projectSlug":"a","upstreamPort":9004,"url":"u"},{"projectSlug":" "}])",
       true,
       {R"({"projectId":"a","projectSlug":"a","upstreamPort":9004,"status":"stopped","url":"u","lastError":null,"processId":null,"containerName":null})",
        R"({"projectId":"b","projectSlug":"b","upstreamPort":)" + first +
            R"(,"status":"stopped","url":")" + url(firstPort, "b") +
            R"(","lastError":null,"processId":null,"containerName":null})"}},
      {"an object", R"({"projectSlug":"a"})", false, {}},
      {"bad JSON", R"([{"projectSlug":"a")", true, {}},
      {"a wrong type keeps what came before",
       R"([{"projectSlug":"a","url":"u"},{"projectSlug":5},{"projectSlug":"c"}])", true,
       {R"({"projectId":"a","projectSlug":"a","upstreamPort":)" + first +
        R"(,"status":"stopped","url":"u","lastError":null,"processId":null,"containerName":null})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeState(c.state);
    auto controllerUnderTest = controller();
    int notified = 0;
    platform::Subscription subscription = controllerUnderTest->addListener([&] { ++notified; });
    platform::runUntilComplete(controllerUnderTest->restorePersistedState());
    EXPECT_EQ(notified, c.notifies ? 1 : 0);
    std::vector<std::string> records;
    for (const CodeServerInstance& record : controllerUnderTest->listInstances()) {
      records.push_back(record.toJson().dump());
    }
    EXPECT_THAT(records, ElementsAreArray(c.expected));
  }
  // A restored record is found under its trimmed project id.
  writeState(R"([{"projectId":" 1 ","projectSlug":"a","upstreamPort":)" +
             std::to_string(firstPort + 5) + "}]");
  auto restored = controller();
  platform::runUntilComplete(restored->restorePersistedState());
  // The slug "other" matches no record, so only the id can have led to this one. The port
  // firstPort + 5 shows it is the restored record, and the count of one that no second record was
  // added.
  EXPECT_EQ(stop(*restored, "1", "other").upstreamPort, firstPort + 5);
  EXPECT_EQ(restored->listInstances().size(), 1u);

  fs::remove(stateFile());
  auto nothing = controller();
  int notified = 0;
  platform::Subscription subscription = nothing->addListener([&] { ++notified; });
  platform::runUntilComplete(nothing->restorePersistedState());
  // A missing file differs from a broken one: there was nothing to restore, so listeners hear
  // nothing.
  EXPECT_EQ(notified, 0) << "no file";
}

TEST_F(CodeServerControllerTest, ACodeServerLeftByAnEarlierRunIsEndedByTheNextStartOnItsPort) {
  auto earlier = controller();
  CodeServerInstance first = start(*earlier, "7", "shop");
  earlier.reset();  // the app ends; code-server goes on
  // Destroying the controller must not end its code-server; otherwise the rest of the test would
  // have nothing left to sweep.
  ASSERT_TRUE(testsupport::processAlive(*first.processId));

  auto later = controller();
  platform::runUntilComplete(later->restorePersistedState());
  ASSERT_EQ(later->listInstances().size(), 1u);
  EXPECT_FALSE(later->listInstances()[0].isRunning());
  // The secret is in no file, so a later run can't talk to the old code-server even though it
  // still listens. This is why the next start replaces it instead of taking it over.
  EXPECT_EQ(later->upstreamSessionCookie("7"), std::nullopt);

  CodeServerInstance again = start(*later, "7", "shop");
  EXPECT_TRUE(testsupport::waitForGroupGone(*first.processId, 5s));
  // The old code-server has to be gone before the port is judged free, or the start would move on
  // to another port. The fake's list counts launches, so it holds both, the ended one included.
  EXPECT_EQ(again.upstreamPort, first.upstreamPort);
  EXPECT_NE(again.processId, first.processId);
  EXPECT_EQ(editors.servedCodeServers().size(), 2u);
  stop(*later, "7", "shop");
}

TEST_F(CodeServerControllerTest, PortsSkipRecordsAndListenersAndARecordedPortComesBack) {
  // The records hold firstPort, +2 and +5, and the stranger listens on +3. That leaves +1 for b
  // and +4 for d, while r gets its own +5 back because nothing listens there.
  writeState(R"([{"projectSlug":"a","upstreamPort":)" + std::to_string(firstPort) +
             R"(},{"projectSlug":"c","upstreamPort":)" + std::to_string(firstPort + 2) +
             R"(},{"projectSlug":"r","upstreamPort":)" + std::to_string(firstPort + 5) + "}]");
  platform::http::Server stranger;
  stranger.listen(platform::http::BindAddress::loopback, static_cast<uint16_t>(firstPort + 3));
  auto c = controller();
  platform::runUntilComplete(c->restorePersistedState());

  EXPECT_EQ(start(*c, "", "b").upstreamPort, firstPort + 1) << "between two records";
  EXPECT_EQ(start(*c, "", "d").upstreamPort, firstPort + 4) << "past a listener";
  EXPECT_EQ(start(*c, "", "r").upstreamPort, firstPort + 5) << "its recorded port";
  // A given port is taken even when a record holds it.
  EXPECT_EQ(start(*c, "", "e", firstPort + 2).upstreamPort, firstPort + 2);
  platform::runUntilComplete(c->stopAllLocal());
  // The stranger listens inside the test's own process, so a sweep that went by port alone would
  // hit the test itself.
  EXPECT_TRUE(stranger.isListening());
}

// Stopping a project that was never started makes a stopped record for it, with its id taken from
// the slug. That record is given the first port even while another project's code-server listens
// there, so the stop must not treat whatever holds the port as its own.
TEST_F(CodeServerControllerTest, APlaceholderRecordTakesTheFirstPortWithoutSignallingAnything) {
  auto c = controller();
  CodeServerInstance a = start(*c, "", "a");
  ASSERT_EQ(a.upstreamPort, firstPort);
  CodeServerInstance placeholder = stop(*c, std::nullopt, "p");
  EXPECT_EQ(placeholder.upstreamPort, firstPort);
  EXPECT_EQ(placeholder.projectId, "p");
  EXPECT_EQ(placeholder.url, config->codeServerUrl(firstPort, "p"));
  EXPECT_TRUE(testsupport::loopbackPortListening(firstPort)) << "a's code-server is left alone";
  // The placeholder's port is a's: p gets another one.
  EXPECT_EQ(start(*c, "", "p").upstreamPort, firstPort + 1);
  platform::runUntilComplete(c->stopAllLocal());

  // Alone, the placeholder's port is used.
  auto alone = controller();
  fs::remove(stateFile());
  // Nothing listens on firstPort now, so the start that follows keeps the port this stop recorded,
  // where p above had to move to the next one.
  stop(*alone, "9", "q");
  EXPECT_EQ(start(*alone, "9", "q").upstreamPort, firstPort);
  stop(*alone, "9", "q");
}

// The recorded port is firstPort + 1 and a foreign code-server holds it. The start neither fails
// nor ends that one, but falls back to the first free port, firstPort. Only a port given by the
// caller is binding.
TEST_F(CodeServerControllerTest, ARecordedPortThatSomethingElseHoldsIsReplacedAndThatOneSurvives) {
  int recorded = firstPort + 1;
  writeState(R"([{"projectSlug":"shop","projectId":"7","upstreamPort":)" +
             std::to_string(recorded) + "}]");
  pid_t foreign = startForeignCodeServer(recorded);
  // The foreign process opens its port some time after it is launched. Without this wait the start
  // could find the port still free and take it.
  ASSERT_TRUE(testsupport::pollUntil([&] { return testsupport::loopbackPortListening(recorded); }, 10s));
  auto c = controller();
  platform::runUntilComplete(c->restorePersistedState());

  CodeServerInstance instance = start(*c, "7", "shop");
  EXPECT_EQ(instance.upstreamPort, firstPort);
  EXPECT_TRUE(testsupport::processAlive(foreign)) << "another project's code-server";
  EXPECT_TRUE(testsupport::loopbackPortListening(recorded));

  // Its stop sweeps its port only.
  stop(*c, "7", "shop");
  EXPECT_TRUE(testsupport::processAlive(foreign));
}

// Two things have to survive the stop: a listener on the recorded port that is no code-server, and
// a code-server that is not on this port. The record comes from the file alone, so the controller
// has no process of its own to end and relies on the sweep.
TEST_F(CodeServerControllerTest, AStopSweepsItsPortButLeavesAStrangerListeningThere) {
  writeState(R"([{"projectSlug":"shop","upstreamPort":)" + std::to_string(firstPort) + "}]");
  platform::http::Server stranger;
  stranger.listen(platform::http::BindAddress::loopback, static_cast<uint16_t>(firstPort));
  pid_t foreign = startForeignCodeServer(firstPort + 1);
  auto c = controller();
  platform::runUntilComplete(c->restorePersistedState());
  stop(*c, std::nullopt, "shop");
  EXPECT_TRUE(stranger.isListening());
  EXPECT_TRUE(testsupport::loopbackPortListening(firstPort));
  EXPECT_TRUE(testsupport::processAlive(foreign));
}

// A port the caller asks for is not swapped for a free one. The start fails before anything is
// launched, and the project stays listed as stopped. The message is compared word for word.
TEST_F(CodeServerControllerTest, AGivenPortThatIsTakenFailsTheStart) {
  platform::http::Server stranger;
  stranger.listen(platform::http::BindAddress::loopback, static_cast<uint16_t>(firstPort + 4));
  auto c = controller();
  EXPECT_EQ(startFailure(*c, "1", "shop", firstPort + 4),
            "Port " + std::to_string(firstPort + 4) + " ist bereits belegt.");
  ASSERT_EQ(c->listInstances().size(), 1u);
  EXPECT_FALSE(c->listInstances()[0].isRunning());
  EXPECT_TRUE(editors.servedCodeServers().empty());
}

// Both starts are under way before either is awaited, so neither code-server needs to be listening
// when the second port is chosen. The first start has to hold its port from the moment it picks
// it, or both would settle on firstPort.
TEST_F(CodeServerControllerTest, TwoProjectsStartedTogetherGetTwoPorts) {
  auto c = controller();
  platform::Future<CodeServerInstance> a = c->startLocal("1", "", "a", {}, workspace.string());
  platform::Future<CodeServerInstance> b = c->startLocal("2", "", "b", {}, workspace.string());
  CodeServerInstance first = platform::runUntilComplete(a);
  CodeServerInstance second = platform::runUntilComplete(b);
  EXPECT_NE(first.upstreamPort, second.upstreamPort);
  EXPECT_EQ(editors.servedCodeServers().size(), 2u);
  EXPECT_NE(c->upstreamSessionCookie("1"), c->upstreamSessionCookie("2"));
  platform::runUntilComplete(c->stopAllLocal());
  for (const CodeServerInstance& record : c->listInstances()) EXPECT_FALSE(record.isRunning());
  EXPECT_FALSE(testsupport::loopbackPortListening(first.upstreamPort));
  EXPECT_FALSE(testsupport::loopbackPortListening(second.upstreamPort));
}

// The second start joins the one under way and gets the same record. The stop names the project by
// slug only and must still queue behind starts made under id "1"; if it ran at once it would find
// nothing to end, and the code-server would outlive it.
TEST_F(CodeServerControllerTest, TwoStartsOfOneProjectShareOneCodeServerAndAStopWaitsForThem) {
  auto c = controller();
  platform::Future<CodeServerInstance> first = c->startLocal("1", "", "a", {}, workspace.string());
  platform::Future<CodeServerInstance> second = c->startLocal("1", "", "a", {}, workspace.string());
  platform::Future<CodeServerInstance> stopped = c->stopLocal(std::nullopt, "a");
  EXPECT_EQ(platform::runUntilComplete(first), platform::runUntilComplete(second));
  EXPECT_FALSE(platform::runUntilComplete(stopped).isRunning());
  ASSERT_EQ(editors.servedCodeServers().size(), 1u);
  EXPECT_TRUE(testsupport::waitForGroupGone(editors.servedCodeServers()[0].pid, 5s));
  EXPECT_FALSE(c->listInstances().at(0).isRunning());
}

TEST_F(CodeServerControllerTest, WaitsUntilThePortAnswers) {
  testsupport::FakeCodeServerSwitches slow;
  slow.listenAfterMs = 1000;
  editors.serveCodeServer(slow);
  auto c = controller();
  auto began = std::chrono::steady_clock::now();
  CodeServerInstance instance = start(*c, "1", "slow");
  // The fake opens its port only after 1000 ms, so a start that took less would have returned on
  // the launch alone and not on an answer.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1s);
  EXPECT_TRUE(instance.isRunning());
  stop(*c, "1", "slow");
}

// The start gives up after 600 ms and reports failure, but leaves the process running. That
// process never listens, so a sweep by port can't find it: the controller has to remember what it
// launched for the next stop to end it.
TEST_F(CodeServerControllerTest, ACodeServerThatNeverAnswersTimesOutAndTheNextStopEndsIt) {
  testsupport::FakeCodeServerSwitches silent;
  silent.neverListen = true;
  editors.serveCodeServer(silent);
  readinessTimeout = 600ms;
  auto c = controller();
  EXPECT_EQ(startFailure(*c, "1", "quiet"),
            "Code-Server hat nicht rechtzeitig geantwortet (Port " + std::to_string(firstPort) +
                ").");
  EXPECT_FALSE(c->listInstances().at(0).isRunning());
  pid_t pid = editors.servedCodeServers().at(0).pid;
  EXPECT_TRUE(testsupport::processAlive(pid));
  stop(*c, "1", "quiet");
  EXPECT_TRUE(testsupport::waitForGroupGone(pid, 5s));
}

TEST_F(CodeServerControllerTest, ACodeServerThatEndsAtOnceFailsAtOnceWithWhatItSaid) {
  testsupport::FakeCodeServerSwitches broken;
  broken.exitAtOnce = true;
  editors.serveCodeServer(broken);
  auto c = controller();
  // Declared before the subscription whose callback writes to it by reference, so it is destroyed
  // after it.
  std::vector<std::string> logged;
  platform::Subscription logs =
      QnLogger::records().listen([&](const LogRecord& record) { logged.push_back(record.message); });
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(startFailure(*c, "1", "broken"),
            "Code-Server hat nicht rechtzeitig geantwortet (Port " + std::to_string(firstPort) +
                ").\nerror fake code-server: told to end at once");
  // The default wait would be 20 s. Staying below 10 s shows that the end of the process breaks
  // off the wait, and not the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << "not the whole 20 s";
  EXPECT_THAT(logged, Contains(HasSubstr("ended before it answered; its last output:\nerror fake "
                                         "code-server: told to end at once")));
  fs::path log = Peer::logFile(*c, "1", "broken");
  EXPECT_EQ(testsupport::readFile(log), "error fake code-server: told to end at once\n");
  // The log is readable and writable by its owner only. Masking with perms::all leaves out the
  // set-id and sticky bits, so just the access bits are compared.
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// code-server's output goes to its log in the project's user data folder: the last start's is
// kept beside it, and a full log is set aside once more, so the two never hold more than twice
// the limit.
TEST_F(CodeServerControllerTest, CodeServersOutputGoesToABoundedLogThatEachStartSetsAside) {
  logLimitBytes = 1000;
  auto c = controller();
  start(*c, "1", "shop");
  fs::path log = Peer::logFile(*c, "1", "shop");
  // The start returns when the port answers, and the output may reach the log a little later,
  // hence the polling.
  ASSERT_TRUE(testsupport::pollUntil([&] { return fs::exists(log) && fs::file_size(log) > 0; }, 10s));
  EXPECT_THAT(testsupport::readFile(log), HasSubstr("HTTP server listening on"));
  stop(*c, "1", "shop");

  testsupport::FakeCodeServerSwitches talkative;
  // Five times the limit, so the log fills and is set aside several times in one run, each time
  // replacing the piece set aside before.
  talkative.outputBytes = 5000;
  editors.serveCodeServer(talkative);
  start(*c, "1", "shop");
  stop(*c, "1", "shop");
  // The tail of the output may still be on its way into the log after the stop has returned, so
  // the sizes are read only once the last line has arrived.
  ASSERT_TRUE(testsupport::pollUntil(
      [&] { return testsupport::readFile(log).find("HTTP server listening") != std::string::npos; },
      10s));
  EXPECT_LE(fs::file_size(log), 1000u);
  EXPECT_EQ(fs::file_size(log.string() + ".1"), 1000u) << "a full log, set aside";
  // The older piece goes first. A line cut in two where the log was changed is whole again only in
  // this order and only if no byte was lost between the pieces.
  std::string both = testsupport::readFile(log.string() + ".1") + testsupport::readFile(log);
  EXPECT_THAT(both, HasSubstr("\n000000000000000000000000000000000000000000000000000000000004992\n"))
      << "the end of the output, in order";

  // The next start sets the last one's log aside and begins a new one.
  std::string last = testsupport::readFile(log);
  editors.serveCodeServer();
  start(*c, "1", "shop");
  stop(*c, "1", "shop");
  // The piece set aside earlier is replaced, not kept as well: there is a single ".1" file.
  EXPECT_EQ(testsupport::readFile(log.string() + ".1"), last);
  EXPECT_THAT(testsupport::readFile(log), ::testing::StartsWith("info  HTTP server listening"));
}

// Wherever the install puts code-server, a stop ends the project's own: identified by the user
// data folder the controller gave it, not by the program's name (the standalone release runs
// ".../lib/code-server-4.100.3/lib/node", in which no segment is "code-server").
TEST_F(CodeServerControllerTest, StopEndsTheCodeServerOfEveryInstallLayout) {
  using testsupport::CodeServerLayout;
  fs::path debRoot = dir / "debian";
  fs::path prefix = home / ".local";
  fs::path release = prefix / "lib/code-server-4.100.3";
  struct Case {
    CodeServerLayout layout;
    std::vector<std::string> leader;  // its program and first argument
  };
  const Case cases[] = {
      {CodeServerLayout::standalone, {(release / "lib/node").string(), release.string()}},
      {CodeServerLayout::deb,
       {(debRoot / "usr/lib/code-server/lib/node").string(),
        (debRoot / "usr/lib/code-server").string()}},
      {CodeServerLayout::npm, {"node", (prefix / "bin/code-server").string()}},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(testsupport::codeServerLayoutName(t.layout));
    // The standalone and npm layouts share this prefix, and ~/.local/bin is the first place looked
    // in. What the fixture or the previous case put there must go, or the lookup would find that
    // one.
    fs::remove(prefix / "bin/code-server");
    fs::remove_all(prefix / "lib");
    fs::path nodeFolder;
    fs::path program = editors.layOutFakeCodeServer(
        t.layout, t.layout == CodeServerLayout::deb ? debRoot : prefix, &nodeFolder);
    // The deb layout lies in a folder that is none of the fixed candidates, so it is found through
    // PATH alone. The node folder is listed because npm's launcher runs plain "node".
    environment["PATH"] = nodeFolder.string() + ":" + program.parent_path().string() + ":/usr/bin:/bin";

    auto c = controller();
    CodeServerInstance instance = start(*c, "42", "shop");
    // Read from /proc and not from the fake's record, as this is the command line that a sweep in
    // a later run has to go by.
    std::vector<std::string> arguments = platform::process::readProcCommandLine(*instance.processId);
    // The iterator begin() + 3 is valid only with at least three arguments, so the test ends here
    // if there are fewer.
    ASSERT_GE(arguments.size(), 3u);
    EXPECT_THAT(std::vector<std::string>(arguments.begin(), arguments.begin() + 3),
                ElementsAre(t.leader[0], t.leader[1], "--bind-addr"));
    stop(*c, "42", "shop");
    EXPECT_TRUE(testsupport::waitForGroupGone(*instance.processId, 5s));
    EXPECT_FALSE(testsupport::loopbackPortListening(instance.upstreamPort));

    // Left by an earlier run: the sweep of the next run's stop ends it.
    CodeServerInstance left = start(*c, "42", "shop");
    c.reset();
    auto later = controller();
    platform::runUntilComplete(later->restorePersistedState());
    // The restored record already counts as stopped, yet stopAllLocal must still sweep its port;
    // skipping stopped records would leave this code-server running.
    platform::runUntilComplete(later->stopAllLocal());
    EXPECT_TRUE(testsupport::waitForGroupGone(*left.processId, 5s));
    EXPECT_FALSE(testsupport::loopbackPortListening(left.upstreamPort));
  }
}

// A start that gives up on a code-server records the port it launched it on, so a code-server
// that answers late is ended by the project's next stop, in a later run as well.
TEST_F(CodeServerControllerTest, AStartThatTimesOutRecordsItsPortForALaterStop) {
  auto c = controller();
  start(*c, "1", "first");
  testsupport::FakeCodeServerSwitches late;
  late.listenAfterMs = 1500;
  editors.serveCodeServer(late);
  // The start gives up after 300 ms, while the fake opens its port at 1500 ms, so the port is
  // opened only after the failure has been reported.
  readinessTimeout = 300ms;
  auto impatient = controller();
  platform::runUntilComplete(impatient->restorePersistedState());
  EXPECT_THAT(startFailure(*impatient, "2", "late"), HasSubstr("nicht rechtzeitig"));
  // The restored record "first" is at index 0 and holds firstPort, so the late project comes
  // second and was launched on firstPort + 1.
  CodeServerInstance record = impatient->listInstances().at(1);
  EXPECT_EQ(record.projectSlug, "late");
  EXPECT_EQ(record.upstreamPort, firstPort + 1);
  nlohmann::json stored = nlohmann::json::parse(testsupport::readFile(stateFile()));
  EXPECT_EQ(stored[1]["upstreamPort"], firstPort + 1);
  // With this controller gone its memory of the process is lost too, and only the port in the
  // state file can lead a later run to it.
  impatient.reset();
  ASSERT_TRUE(testsupport::pollUntil([&] { return testsupport::loopbackPortListening(firstPort + 1); },
                                  10s));

  auto later = controller();
  platform::runUntilComplete(later->restorePersistedState());
  stop(*later, "2", "late");
  pid_t latePid = editors.servedCodeServers().at(1).pid;
  EXPECT_TRUE(testsupport::waitForGroupGone(latePid, 5s));
  EXPECT_FALSE(testsupport::loopbackPortListening(firstPort + 1));
  // The first controller still runs its own code-server, which the stop of "late" must not have
  // touched, so it is ended here.
  stop(*c, "1", "first");
}

// The sweep needs no helper program (a user's machine may have no lsof, and none on PATH): the
// listeners come from /proc.
TEST_F(CodeServerControllerTest, TheSweepEndsALeftCodeServerWithoutAnyProgramOnPath) {
  auto earlier = controller();
  CodeServerInstance left = start(*earlier, "7", "shop");
  earlier.reset();
  auto later = controller();
  platform::runUntilComplete(later->restorePersistedState());
  {
    // The bare PATH covers only the stop. The start above needed the usual one to get the fake
    // running.
    testsupport::ScopedEnv nothing("PATH", (dir / "no-programs").string());
    stop(*later, "7", "shop");
  }
  EXPECT_TRUE(testsupport::waitForGroupGone(*left.processId, 5s));
  EXPECT_FALSE(testsupport::loopbackPortListening(left.upstreamPort));
}

// A state file that cannot be written fails the stop, after the code-server has been ended.
TEST_F(CodeServerControllerTest, AStopWhoseStateFileCannotBeWrittenStillEndsTheCodeServer) {
  auto c = controller();
  CodeServerInstance instance = start(*c, "1", "shop");
  fs::remove(stateFile());
  // A folder with a file in it now stands at the state file's path. It can neither be opened for
  // writing nor be replaced by renaming a file over it, and unlike a missing write permission this
  // holds for root too.
  testsupport::writeFile(stateFile() / "in-the-way", "");
  EXPECT_ANY_THROW(stop(*c, "1", "shop"));
  EXPECT_TRUE(testsupport::waitForGroupGone(*instance.processId, 5s));
  EXPECT_FALSE(testsupport::loopbackPortListening(instance.upstreamPort));
  // The record in memory is stopped even though the stop threw, so it agrees with the processes
  // and not with what could be stored.
  EXPECT_FALSE(c->listInstances().at(0).isRunning());
}

TEST_F(CodeServerControllerTest, ACodeServerIgnoringSigtermIsKilledAfterTheGrace) {
  testsupport::FakeCodeServerSwitches stubborn;
  stubborn.ignoreSigterm = true;
  editors.serveCodeServer(stubborn);
  stopGrace = 500ms;
  auto c = controller();
  CodeServerInstance instance = start(*c, "1", "stubborn");
  auto began = std::chrono::steady_clock::now();
  stop(*c, "1", "stubborn");
  // The lower bound shows that the full grace was given before the kill. Without it, a stop that
  // killed at once would pass as well.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 500ms);
  EXPECT_TRUE(testsupport::waitForGroupGone(*instance.processId, 5s));
  EXPECT_FALSE(testsupport::loopbackPortListening(instance.upstreamPort));
}

// With no id the slug, trimmed, is compared with the records. Finding id 42 and still a single
// record shows that no placeholder named "shop" was made.
TEST_F(CodeServerControllerTest, StopFindsTheRecordBySlug) {
  auto c = controller();
  start(*c, "42", "shop");
  CodeServerInstance stopped = stop(*c, std::nullopt, " shop ");
  EXPECT_EQ(stopped.projectId, "42");
  EXPECT_EQ(c->listInstances().size(), 1u);
  EXPECT_FALSE(c->listInstances()[0].isRunning());
}

TEST_F(CodeServerControllerTest, WithoutCodeServerTheStartFailsAfterPreparingTheFiles) {
  // These candidates are absolute paths outside the test's home folder, so the test can't hide a
  // code-server installed there and has to be skipped.
  for (const char* fixed : {"/opt/homebrew/bin/code-server", "/usr/local/bin/code-server",
                            "/home/linuxbrew/.linuxbrew/bin/code-server", "/usr/bin/code-server"}) {
    if (fs::exists(fixed)) GTEST_SKIP() << fixed << " is installed on this machine";
  }
  fs::remove(home / ".local/bin/code-server");
  auto c = controller();
  EXPECT_FALSE(platform::runUntilComplete(c->isCodeServerInstalled()));
  EXPECT_EQ(startFailure(*c, "1", "shop"), CodeServerControllerService::kNotInstalledMessage);
  // The workspace file is written before the program is looked up, so it exists although nothing
  // could be launched. The project is listed as stopped.
  EXPECT_TRUE(fs::exists(Peer::workspaceFile(*c, "1", "shop")));
  EXPECT_FALSE(c->listInstances().at(0).isRunning());
}

TEST_F(CodeServerControllerTest, LooksCodeServerUpInItsCandidatesThenOnPath) {
  auto c = controller();
  std::string h = home.string();
  // The order is the order of preference, with the user's own install first. The bare name at the
  // end stands for the search on PATH.
  EXPECT_THAT(Peer::candidates(*c),
              ElementsAre(h + "/.local/bin/code-server", "/opt/homebrew/bin/code-server",
                          "/usr/local/bin/code-server", "/home/linuxbrew/.linuxbrew/bin/code-server",
                          h + "/.linuxbrew/bin/code-server", "/usr/bin/code-server",
                          "code-server"));
  EXPECT_EQ(Peer::executable(*c), h + "/.local/bin/code-server");

  // A file that cannot be run does not count; one on PATH does.
  fs::remove(home / ".local/bin/code-server");
  testsupport::writeFile(home / ".local/bin/code-server", "#!/bin/sh\n");
  // The file exists but has no execute permission, so a lookup that asked only whether it exists
  // would stop here and never reach PATH.
  fs::permissions(home / ".local/bin/code-server", fs::perms::owner_read | fs::perms::owner_write);
  fs::path elsewhere = dir / "elsewhere";
  editors.place("code-server", elsewhere);
  environment["PATH"] = elsewhere.string() + ":/usr/bin:/bin";
  auto onPath = controller();
  EXPECT_EQ(Peer::executable(*onPath), (elsewhere / "code-server").string());
  EXPECT_TRUE(platform::runUntilComplete(onPath->isCodeServerInstalled()));
}

// The scheme's default port is left out (443 for https, 80 for http), as browsers leave it out of
// the Origin header; other ports are kept and the path is ignored. For a text that is no URL the
// option is missing altogether, not given with an empty value.
TEST_F(CodeServerControllerTest, TrustedOriginsFollowTheOverviewUrl) {
  struct Case {
    std::string url;
    std::vector<std::string> arguments;
  };
  for (const Case& t : {Case{"https://dev.example/", {"--trusted-origins", "dev.example"}},
                        Case{"https://dev.example:443/x", {"--trusted-origins", "dev.example"}},
                        Case{"http://dev.example:9400/", {"--trusted-origins", "dev.example:9400"}},
                        Case{"http://dev.example:80/", {"--trusted-origins", "dev.example"}},
                        Case{"https://dev.example:8443/", {"--trusted-origins", "dev.example:8443"}},
                        Case{"no url", {}}}) {
    SCOPED_TRACE(t.url);
    platform::runUntilComplete(config->setCloudOverviewUrl(t.url));
    auto c = controller();
    EXPECT_EQ(Peer::trustedOrigins(*c), t.arguments);
  }
}

// Adopting makes a record count as running without launching anything, so there is nothing to stop
// at the end.
TEST_F(CodeServerControllerTest, AnAdoptedInstanceRunsWithTheGivenSecret) {
  auto c = controller();
  CodeServerInstance upstream;
  upstream.projectId = "5";
  upstream.projectSlug = "web";
  upstream.upstreamPort = firstPort;
  upstream.url = "u";
  c->adoptRunningInstanceForTesting(upstream, "a,b$");
  ASSERT_EQ(c->listInstances().size(), 1u);
  EXPECT_TRUE(c->listInstances()[0].isRunning());
  EXPECT_EQ(CodeServerControllerService::instanceKeyOf(c->listInstances()[0]), "5");
  // The given secret is encoded like a real one: in "a,b$" the comma becomes %2C and the dollar
  // sign %24. The cookie is looked up by the instance's key, which is the project id when there is
  // one, so asking by the slug "web" gives nothing.
  EXPECT_EQ(c->upstreamSessionCookie("5"), "code-server-session=a%2Cb%24");
  EXPECT_EQ(c->upstreamSessionCookie("web"), std::nullopt);
}

}  // namespace
}  // namespace orvanta
