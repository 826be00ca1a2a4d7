// The sandbox itself: what it checks of the sign-in (so that the session tests prove something),
// its control API, and the program.

#include "tools/sandbox/sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include "platform/async/run_loop.h"
#include "platform/async/test_clock.h"
#include "platform/http/client/client.h"
#include "platform/http/server/server.h"
#include "platform/process/process.h"
#include "platform/util/base64.h"
#include "platform/util/sha256.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"

namespace orvanta::sandbox {
namespace {

namespace http = platform::http;
using nlohmann::json;
using namespace std::chrono_literals;

// Exercises a sandbox from the sides that use it: an app signing in, agents and tunnels with their
// own tokens, an installer run by a shell, and tests that script faults. Most of it runs in this
// process through a fixture whose sandbox reads a test clock, so tokens expire without waiting.
// Faults and settings go in through the control API or direct calls, and the following requests
// show their effect. The code-server tests install into temporary folders and run the result, and
// the program tests start the sandbox's executable as a child.
constexpr char kVerifier[] = "verifier-0123456789-0123456789-0123456789-0123456789";
// Nothing needs to listen here: the tests read the redirect's Location header and never follow it.
constexpr char kRedirect[] = "http://127.0.0.1:4711/auth/callback";

// The S256 method of PKCE: the SHA-256 digest, 32 bytes, in URL-safe base64 without padding, which
// gives 43 characters. With the padding kept it would not match what the server computes from the
// verifier.
std::string challengeOf(const std::string& verifier) {
  return platform::base64UrlEncode(platform::sha256(verifier), platform::Base64Padding::kWithout);
}

// Holds one started sandbox and one client for each test. Signing in goes through authorize(),
// then exchange() with the code it returned, then refresh() with a token from the answer; tests
// that are not about signing in take tokens straight from the sandbox.
class SandboxTest : public ::testing::Test {
 protected:
  // options() runs here before the sandbox exists, which works because it touches only the clock,
  // a member declared and so constructed earlier.
  SandboxTest() : sandbox(options()) { sandbox.start(); }

  // The sandbox keeps a pointer to the fixture's clock, so that clock has to outlive it. A test
  // also uses these options to make a second sandbox on the same time.
  SandboxOptions options() {
    SandboxOptions result;
    result.clock = &clock;
    return result;
  }

  http::Response get(const std::string& path, http::Headers headers = {}) {
    http::RequestOptions options;
    // Redirects have to come back as they are: the tests check the 302 and its Location, and
    // following one to the callback address would end in a connection error.
    options.followRedirects = false;
    options.timeout = 30s;  // the 20 MiB answer takes a while in the sanitizer build on a busy machine
    return platform::runUntilComplete(client.get(sandbox.baseUrl() + path, headers, options));
  }

  // Sends no headers, which suffices for the control API, the token endpoint and the heartbeats,
  // whose token is in the body. Calls that need a bearer token use the client directly.
  http::Response post(const std::string& path, http::Body body) {
    http::RequestOptions options;
    options.timeout = 10s;
    return platform::runUntilComplete(
        client.post(sandbox.baseUrl() + path, std::move(body), {}, options));
  }

  // The code of an approved authorization request.
  std::string authorize(const std::string& challenge) {
    // Plays the browser's part: a valid request is approved at once with a redirect that carries
    // the code and the unchanged state. The challenge is stored with the code and decides later
    // which verifier can redeem it.
    http::Response answer = get("/oidc/authorize?" + http::formEncode({
                                                         {"client_id", sandbox.clientId()},
                                                         {"redirect_uri", kRedirect},
                                                         {"response_type", "code"},
                                                         {"code_challenge", challenge},
                                                         {"code_challenge_method", "S256"},
                                                         {"state", "s-1"},
                                                     }));
    EXPECT_EQ(answer.status, 302);
    std::string location = answer.headers.get("Location").value_or("");
    // rfind with position 0 looks at the beginning only, so this means "starts with the redirect
    // address and a question mark".
    EXPECT_EQ(location.rfind(std::string(kRedirect) + "?", 0), 0u) << location;
    auto query = http::formDecode(location.substr(location.find('?') + 1));
    EXPECT_EQ(http::formValue(query, "state"), "s-1");
    // Without a code in the answer this gives an empty string, and the exchange that follows is
    // what fails.
    return http::formValue(query, "code").value_or("");
  }

  // Sends no client secret: the verifier is what proves that the caller is the one who began the
  // sign-in. The redirect must repeat the one given to authorize().
  http::Response exchange(const std::string& code, const std::string& verifier,
                          const std::string& redirect = kRedirect) {
    return post("/oidc/token", http::Body::form({{"grant_type", "authorization_code"},
                                                 {"client_id", sandbox.clientId()},
                                                 {"code", code},
                                                 {"redirect_uri", redirect},
                                                 {"code_verifier", verifier}}));
  }

  http::Response refresh(const std::string& token) {
    return post("/oidc/token", http::Body::form({{"grant_type", "refresh_token"},
                                                 {"client_id", sandbox.clientId()},
                                                 {"refresh_token", token}}));
  }

  // Must stay in front of the sandbox: members are constructed in this order and destroyed in
  // reverse, and the sandbox holds a pointer to the clock throughout its life.
  platform::TestClock clock;
  Sandbox sandbox;
  http::Client client;
};

TEST_F(SandboxTest, TheCodeExchangeChecksPkceAndTheRedirect) {
  struct Case {
    const char* what;
    std::string verifier;
    std::string redirect;
    int status;
  } cases[] = {
      {"wrong verifier", std::string(kVerifier) + "x", kRedirect, 400},
      {"other redirect", kVerifier, "http://127.0.0.1:4712/auth/callback", 400},
      {"right verifier and redirect", kVerifier, kRedirect, 200},
  };
  // Each round signs in afresh, as a code is tied to its challenge and redirect and is used up by
  // a successful exchange. The wrong verifier differs by one added character and the wrong
  // redirect only in its port, 4712 for 4711.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string code = authorize(challengeOf(kVerifier));
    http::Response answer = exchange(code, c.verifier, c.redirect);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    json body = json::parse(answer.body);
    if (c.status == 400) {
      EXPECT_EQ(body["error"], "invalid_grant");
    } else {
      EXPECT_TRUE(body["access_token"].is_string());
      EXPECT_TRUE(body["id_token"].is_string());
      EXPECT_TRUE(body["refresh_token"].is_string());
      // A code is good once.
      EXPECT_EQ(exchange(code, kVerifier).status, 400);
    }
  }
}

TEST_F(SandboxTest, AuthorizeRefusesRequestsWithoutS256OrALoopbackRedirect) {
  // Each pair names one field and the bad value that replaces the good one.
  for (const auto& [name, value] : http::FormFields{{"code_challenge_method", "plain"},
                                                    {"redirect_uri", "https://evil.example/cb"},
                                                    {"client_id", "someone-else"},
                                                    {"code_challenge", ""}}) {
    http::FormFields query{{"client_id", sandbox.clientId()},
                           {"redirect_uri", kRedirect},
                           {"response_type", "code"},
                           {"code_challenge", challengeOf(kVerifier)},
                           {"code_challenge_method", "S256"}};
    // Changes one field of a request that is otherwise valid, so that the other four cannot be the
    // reason for the refusal.
    for (auto& field : query) {
      if (field.first == name) field.second = value;
    }
    http::Response answer = get("/oidc/authorize?" + http::formEncode(query));
    EXPECT_EQ(answer.status, 400) << name;
    // A refused request must not be answered by a redirect, since the address to send it to may be
    // the very thing that was refused.
    EXPECT_FALSE(answer.headers.contains("Location")) << name;
  }
}

// Each refresh hands out a new token and uses up the old one. Offering the old one again is
// refused but does not revoke its successor, which the last line still redeems.
TEST_F(SandboxTest, RefreshTokensRotate) {
  std::string first = sandbox.issueRefreshToken("user-ada");
  http::Response answer = refresh(first);
  ASSERT_EQ(answer.status, 200) << answer.body;
  std::string second = json::parse(answer.body)["refresh_token"];
  EXPECT_NE(second, first);
  http::Response reused = refresh(first);
  EXPECT_EQ(reused.status, 400);
  EXPECT_EQ(json::parse(reused.body)["error"], "invalid_grant");
  EXPECT_EQ(refresh(second).status, 200);
}

TEST_F(SandboxTest, BearerTokensAreCheckedAgainstTheSandboxClock) {
  EXPECT_EQ(get("/auth/me").status, 401);
  // The expiry is a time on the test clock, 60 seconds ahead. Advancing by 61 puts it one second
  // in the past without any real waiting.
  std::string token = sandbox.issueAccessToken("user-ada", clock.now() + 60s);
  http::Headers bearer{{"Authorization", "Bearer " + token}};
  http::Response me = get("/auth/me", bearer);
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(json::parse(me.body)["email"], "ada@orvanta.example");
  clock.advance(61s);
  EXPECT_EQ(get("/auth/me", bearer).status, 401);

  SandboxOptions otherOptions = options();
  // Shares the clock but is never started: issuing tokens needs no server. Its token is fresh by
  // the same time and names the same user, so it is refused for its origin and not for its age.
  Sandbox other(otherOptions);
  http::Headers foreign{
      {"Authorization", "Bearer " + other.issueAccessToken("user-ada", std::nullopt)}};
  EXPECT_EQ(get("/auth/me", foreign).status, 401);
}

TEST_F(SandboxTest, TheControlApiScriptsFaultsAndCountsRequests) {
  // The fault is keyed by the path without its query and still applies to the request with
  // "?native=1". "times": 1 means that the second request gets the normal answer again.
  http::Response set =
      post("/__sandbox/faults", http::Body::json({{"path", "/auth/oidc/config"},
                                                  {"status", 503},
                                                  {"body", {{"message", "Wartung"}}},
                                                  {"times", 1}}));
  EXPECT_EQ(set.status, 204);
  http::Response failed = get("/auth/oidc/config?native=1");
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(json::parse(failed.body)["message"], "Wartung");
  EXPECT_EQ(get("/auth/oidc/config?native=1").status, 200);

  // No "times" here, so the fault would go on applying; the DELETE further down takes it away.
  post("/__sandbox/faults", http::Body::json({{"path", "/auth/oidc/config"}, {"garbage", true}}));
  http::Response garbage = get("/auth/oidc/config?native=1");
  EXPECT_EQ(garbage.status, 200);
  EXPECT_FALSE(json::accept(garbage.body));

  json counts = json::parse(get("/__sandbox/requests").body)["counts"];
  // The three are the scripted 503, the normal answer and the garbage. The count is taken before
  // the request that follows the DELETE, and calls to the control API do not add to this path.
  EXPECT_EQ(counts["/auth/oidc/config"], 3);
  EXPECT_EQ(sandbox.requestCount("/auth/oidc/config"), 3);

  platform::runUntilComplete(client.request("DELETE", sandbox.baseUrl() + "/__sandbox/faults"));
  EXPECT_EQ(get("/auth/oidc/config?native=1").status, 200);

  post("/__sandbox/config", http::Body::json({{"tokenLifetimeSeconds", 90}}));
  // The new lifetime applies to tokens made after the setting, so a refresh is enough to see it in
  // "expires_in".
  http::Response tokens = refresh(sandbox.issueRefreshToken("user-ada"));
  EXPECT_EQ(json::parse(tokens.body)["expires_in"], 90);
}

TEST_F(SandboxTest, TheControlApiScriptsDeepAndHugeAnswers) {
  // Neither "times" nor "status" is given: the fault stays until another one is set for the path,
  // and the answer has status 200 although the request carries no token.
  post("/__sandbox/faults", http::Body::json({{"path", "/auth/me"}, {"deep", "arrays"}}));
  http::Response arrays = get("/auth/me");
  EXPECT_EQ(arrays.status, 200);
  EXPECT_EQ(arrays.body, std::string(kDeepBodyLevels, '[') + std::string(kDeepBodyLevels, ']'));

  // Valid JSON whose objects, without a comma anywhere, each hold the next one.
  post("/__sandbox/faults",
       http::Body::json({{"path", "/auth/me"}, {"deep", "objects"}, {"status", 500}}));
  // The fault posted just before has taken the place of the arrays one on the same path. It also
  // shows that a deep body can be combined with a status.
  http::Response objects = get("/auth/me");
  EXPECT_EQ(objects.status, 500);
  EXPECT_TRUE(json::accept(objects.body));
  EXPECT_EQ(std::count(objects.body.begin(), objects.body.end(), '{'), kDeepBodyLevels);
  EXPECT_EQ(objects.body.find(','), std::string::npos);

  // The normal answer behind whitespace.
  const json config = json::parse(get("/auth/oidc/config?native=1").body);
  post("/__sandbox/faults", http::Body::json({{"path", "/auth/oidc/config"}, {"huge", true}}));
  http::Response huge = get("/auth/oidc/config?native=1");
  EXPECT_EQ(huge.status, 200);
  // The size counts the padding and the real answer together, so it has to come out exactly,
  // whatever the length of the answer.
  EXPECT_EQ(huge.body.size(), kHugeBodySize);
  const size_t start = huge.body.find_first_not_of(' ');
  ASSERT_NE(start, std::string::npos);
  // From the first character that is not a space, the rest must parse to the same JSON as the
  // answer fetched before the fault was set.
  EXPECT_EQ(json::parse(huge.body.substr(start)), config);

  // An unknown kind is refused when the fault is posted, so a typing error in a test shows up
  // there and not as a fault that never applies.
  EXPECT_EQ(
      post("/__sandbox/faults", http::Body::json({{"path", "/auth/me"}, {"deep", "lists"}})).status,
      400);
}

TEST_F(SandboxTest, TheReleaseHostPublishesTheExtensionAndItsPackage) {
  json manifest = json::parse(get("/homepage/vscode-plugin-version.json").body);
  EXPECT_EQ(manifest["version"], kDefaultVscodeExtensionVersion);

  // One setting moves everything that depends on the version: the manifest's version, its download
  // address and the package behind that address.
  post("/__sandbox/config", http::Body::json({{"vscodeExtensionVersion", "1.4.2"}}));
  manifest = json::parse(get("/homepage/vscode-plugin-version.json").body);
  EXPECT_EQ(manifest["version"], "1.4.2");
  EXPECT_TRUE(manifest["updated_at"].is_string());
  EXPECT_EQ(manifest["download_url"],
            sandbox.baseUrl() + "/homepage/downloads/orvanta-1.4.2.vsix");
  http::Response package = get("/homepage/downloads/orvanta-1.4.2.vsix");
  EXPECT_EQ(package.status, 200);
  EXPECT_EQ(package.body, ReleaseHost::vscodeExtensionPackage("1.4.2"));
  // The digest is checked against the bytes that were downloaded, as an updater would do it, and
  // not against a value computed by the sandbox.
  EXPECT_EQ(manifest["sha256"], platform::sha256Hex(package.body));
  EXPECT_EQ(get("/homepage/downloads/other.bin").status, 404);

  // A raw manifest in place of the default; then back; none at all without a version.
  post("/__sandbox/manifests",
       http::Body::json({{"file", "vscode-plugin-version.json"}, {"body", "[1,2]"}}));
  // The raw body is sent as it was given, even though an array is no usable manifest; that lets
  // tests feed a client broken manifests.
  EXPECT_EQ(get("/homepage/vscode-plugin-version.json").body, "[1,2]");
  post("/__sandbox/manifests",
       http::Body::json({{"file", "vscode-plugin-version.json"}, {"body", nullptr}}));
  // A null body drops the raw manifest. The version set earlier was kept in the meantime, so it is
  // 1.4.2 again and not the default.
  EXPECT_EQ(json::parse(get("/homepage/vscode-plugin-version.json").body)["version"], "1.4.2");
  sandbox.releaseHost().setVscodeExtensionVersion("");
  EXPECT_EQ(get("/homepage/vscode-plugin-version.json").status, 404);
  // The extension has a default manifest, while this one is not found, as nothing was published
  // for it in this test.
  EXPECT_EQ(get("/homepage/local-client-version.json").status, 404);
  EXPECT_EQ(get("/homepage/de/support/").status, 200);
}

// The seed's projects name their components (the tools a start asks for follow from them); one
// project, Leuchtturm, names none and so keeps the default stack for the cases that need it.
TEST_F(SandboxTest, TheSeedsProjectsNameTheirComponentsAndLeuchtturmNone) {
  const http::Headers signedIn = {
      {"Authorization", "Bearer " + sandbox.issueAccessToken("user-ada", clock.now() + 60s)}};
  // Turns a project's list into short strings of name, type and stack, such as
  // "web:frontend:nextjs", so that one comparison covers all three and the order as well.
  auto components = [&](const std::string& projectId) {
    http::Response answer =
        get("/my/local-app/projects/" + projectId + "/clone-repositories", signedIn);
    EXPECT_EQ(answer.status, 200) << answer.body;
    std::vector<std::string> found;
    const json listed = json::parse(answer.body);
    for (const json& entry : listed["repositories"]) {
      // The list can hold repositories that are not components, such as a project's local
      // configuration; they are passed over. An absent key reads as an empty string and does not
      // throw.
      if (entry.value("source", "") != "component") continue;
      found.push_back(entry.value("name", "") + ":" + entry.value("componentType", "") + ":" +
                      entry.value("techStack", ""));
    }
    return found;
  };
  EXPECT_EQ(components("proj-kompass"),
            (std::vector<std::string>{"backend:backend:nestjs", "web:frontend:nextjs"}));
  EXPECT_EQ(components("proj-windrad"), std::vector<std::string>{"api:backend:fastapi"});
  EXPECT_TRUE(components("proj-leuchtturm").empty());
}

// The editor extension's package is a real VSIX, as editors and code-server take it: a zip
// (read here by Info-ZIP's unzip) with the extension's manifest naming its id and version.
TEST_F(SandboxTest, TheExtensionPackageIsAZipThatNamesTheExtensionAndItsVersion) {
  testsupport::TempDir dir;
  http::Response package = get("/homepage/downloads/orvanta-1.4.2.vsix");
  ASSERT_EQ(package.status, 200);
  const std::filesystem::path file =
      testsupport::writeFile(dir / "orvanta-1.4.2.vsix", package.body);
  // "-Z1" prints only the names, one to a line, which fits the comparison of whole lines below.
  platform::process::Command list =
      platform::process::Command::program({"unzip", "-Z1", file.string()});
  platform::process::RunResult listed = platform::runUntilComplete(platform::process::run(list));
  ASSERT_TRUE(listed.status.success()) << listed.stderrText();
  std::vector<std::string> names = listed.stdoutLines;
  // The order of entries in the zip is not part of the check. Sorted by bytes, "[" comes before
  // the lower-case letters.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"[Content_Types].xml", "extension.vsixmanifest",
                                             "extension/package.json"}));
  // "-t" unpacks each entry in memory and compares its checksum, so this covers the contents and
  // not just the directory that the listing reads.
  platform::process::Command test =
      platform::process::Command::program({"unzip", "-tq", file.string()});
  EXPECT_TRUE(platform::runUntilComplete(platform::process::run(test)).status.success());
  platform::process::Command read =
      platform::process::Command::program({"unzip", "-p", file.string(), "extension/package.json"});
  json manifest =
      json::parse(platform::runUntilComplete(platform::process::run(read)).stdoutText());
  // An extension's id is its publisher and name joined by a dot, the form in which code-server
  // lists it.
  EXPECT_EQ(manifest["publisher"].get<std::string>() + "." + manifest["name"].get<std::string>(),
            "quendel.orvanta");
  EXPECT_EQ(manifest["version"], "1.4.2");
  EXPECT_TRUE(manifest["engines"]["vscode"].is_string());
  platform::process::Command descriptor =
      platform::process::Command::program({"unzip", "-p", file.string(), "extension.vsixmanifest"});
  const std::string xml =
      platform::runUntilComplete(platform::process::run(descriptor)).stdoutText();
  EXPECT_NE(xml.find("Id=\"orvanta\" Version=\"1.4.2\" Publisher=\"quendel\""), std::string::npos)
      << xml;
  // The same version gives the same bytes (the manifest's digest holds), another another.
  EXPECT_EQ(ReleaseHost::vscodeExtensionPackage("1.4.2"), package.body);
  EXPECT_NE(ReleaseHost::vscodeExtensionPackage("1.4.3"), package.body);
}

TEST_F(SandboxTest, BodyFaultsSendTheAnswerInPiecesStallOrCutIt) {
  const std::string path = "/homepage/downloads/orvanta-1.4.2.vsix";
  const std::string body = ReleaseHost::vscodeExtensionPackage("1.4.2");
  post("/__sandbox/faults",
       http::Body::json({{"path", path}, {"pieceBytes", 512}, {"pieceDelayMs", 50}}));
  std::vector<std::string> pieces;
  http::RequestOptions options;
  options.timeout = 10s;
  // Uses download() because its callback sees the body piece by piece, whereas get() returns it
  // only as a whole.
  http::Response slow = platform::runUntilComplete(client.download(
      sandbox.baseUrl() + path, [&](std::string_view piece) { pieces.emplace_back(piece); }, {},
      options));
  EXPECT_EQ(slow.status, 200);
  // Only a minimum is checked: the network may join or split what the server sent, so the number
  // of pieces the client sees is not fixed.
  EXPECT_GE(pieces.size(), 2u);
  std::string joined;
  for (const auto& piece : pieces) joined += piece;
  EXPECT_EQ(joined, body);

  // Cut after five bytes: the chunked body never gets its last chunk (the client may read the
  // closed connection as an error or as the end of a short body, never as the whole one).
  sandbox.setFault(path, Fault::cutBody(5));
  try {
    // Both outcomes pass: a body of exactly the five bytes, or an HttpError. A longer body fails
    // the comparison.
    EXPECT_EQ(get(path).body, body.substr(0, 5));
  } catch (const http::HttpError&) {
  }

  sandbox.setFault(path, Fault::stalledBody(5));
  http::RequestOptions idle;
  // Limits the time without new data and not the whole request. The five bytes arrive, then
  // nothing more does, and this limit ends the wait.
  idle.idleTimeout = 300ms;
  try {
    platform::runUntilComplete(client.get(sandbox.baseUrl() + path, {}, idle));
    ADD_FAILURE() << "a stalled body arrived";
  } catch (const http::HttpError& error) {
    // The kind matters: a connection that was closed would also throw, but it would not show that
    // the body stalled.
    EXPECT_EQ(error.kind(), http::HttpErrorKind::timeout);
  }
}

TEST_F(SandboxTest, ADelayedAnswerLeavesNoUnobservedError) {
  std::vector<std::string> unobserved;
  // Errors of futures that nobody looked at end up in this sink. It applies to the whole process,
  // so the former one is kept and put back.
  platform::ErrorSink previous = platform::setUnobservedErrorSink([&](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      unobserved.push_back(e.what());
    }
  });
  sandbox.setFault("/auth/me", Fault::delayed(50ms));
  // The main loop runs through the delay, so whatever the request left for it has run.
  EXPECT_EQ(get("/auth/me").status, 401);
  // Has to happen before the function returns, because the sink refers to the local vector and
  // later errors would write into it after its end.
  platform::setUnobservedErrorSink(std::move(previous));
  // The message is evaluated only when the check fails, so front() is never called on an empty
  // vector.
  EXPECT_TRUE(unobserved.empty()) << unobserved.front();
}

// A held path keeps every request on it waiting, however long, until the test releases it; they
// then get their answers and later requests pass at once.
TEST_F(SandboxTest, AHeldPathAnswersOnceReleased) {
  sandbox.setFault("/auth/me", Fault::held());
  // Both requests are only started here; waiting for either would never end while the path is
  // held.
  auto first = client.get(sandbox.baseUrl() + "/auth/me");
  auto second = client.get(sandbox.baseUrl() + "/auth/me");
  // Released any earlier, the second request might arrive after the hold has gone and pass without
  // ever being held.
  ASSERT_TRUE(platform::pumpUntil([&] { return sandbox.heldRequests("/auth/me") == 2; }, 10s));
  EXPECT_EQ(get("/auth/oidc/config?native=1").status, 200);  // other paths pass
  EXPECT_FALSE(first.isDone());
  sandbox.release("/auth/me");
  // Without a token the normal answer is 401, so this shows that the request went on to its real
  // handler after the release.
  EXPECT_EQ(platform::runUntilComplete(first).status, 401);
  EXPECT_EQ(platform::runUntilComplete(second).status, 401);
  EXPECT_EQ(sandbox.heldRequests("/auth/me"), 0);
  EXPECT_EQ(get("/auth/me").status, 401);
  // The two held requests and the one after the release. The request to the other path is counted
  // under its own.
  EXPECT_EQ(sandbox.requestCount("/auth/me"), 3);
}

TEST_F(SandboxTest, AStoppedSandboxReleasesHeldRequests) {
  sandbox.setFault("/auth/me", Fault::hang());
  http::RequestOptions options;
  options.timeout = 10s;
  auto held = client.get(sandbox.baseUrl() + "/auth/me", {}, options);
  // A request is counted when it arrives and not when it is answered. Waiting for the count makes
  // sure that the sandbox is stopped while it holds the request.
  EXPECT_TRUE(platform::pumpUntil([&] { return sandbox.requestCount("/auth/me") == 1; }, 5s));
  sandbox.stop();
  // Stopping closes the connection, so the client gets an error instead of an answer; its own time
  // limit bounds the wait.
  EXPECT_THROW(platform::runUntilComplete(held), http::HttpError);
}

// The calls a computer or workspace makes with its own agent token, and the tunnel's handshake:
// each token checked, none shown to the user.
TEST_F(SandboxTest, AgentTokensAreCheckedAndKeptFromTheUser) {
  const std::string workspaceToken = sandbox.workspaceAgentToken("ws-nordlicht-1");
  ASSERT_FALSE(workspaceToken.empty());
  // No token and a wrong one both give 401. The next call has a real token but an unknown
  // workspace and gives 404.
  EXPECT_EQ(get("/workspace-agent/ws-nordlicht-1/config").status, 401);
  EXPECT_EQ(get("/workspace-agent/ws-nordlicht-1/config", {{"X-Workspace-Agent-Token", "x"}}).status,
            401);
  EXPECT_EQ(get("/workspace-agent/ws-unknown/config", {{"X-Workspace-Agent-Token", workspaceToken}})
                .status,
            404);
  http::Response configuration =
      get("/workspace-agent/ws-nordlicht-1/config", {{"X-Workspace-Agent-Token", workspaceToken}});
  ASSERT_EQ(configuration.status, 200);
  json served = json::parse(configuration.body);
  EXPECT_EQ(served["organizationId"], "org-nordlicht");
  const std::string gateway = sandbox.gatewayUrl(TunnelIdentity::workspace("ws-nordlicht-1"));
  const std::string port = gateway.substr(std::string("http://127.0.0.1:").size(),
                                          gateway.size() - std::string("http://127.0.0.1:/").size());
  EXPECT_EQ(served["workspaceStartUrl"], "http://localhost:" + port + "/");
  EXPECT_EQ(served["publicHostname"], "localhost:" + port);
  // A heartbeat carries its token in the JSON body, unlike the configuration request, which takes
  // it from a header.
  EXPECT_EQ(post("/workspace-agent/ws-nordlicht-1/heartbeat",
                 http::Body::json({{"agentToken", workspaceToken}}))
                .status,
            200);
  EXPECT_EQ(post("/workspace-agent/ws-nordlicht-1/heartbeat", http::Body::json({{"agentToken", ""}}))
                .status,
            401);
  // No computer has registered yet, so this id is unknown and the answer is 404 whatever the
  // token.
  EXPECT_EQ(post("/computer-agent/computer-1/heartbeat", http::Body::json({{"agentToken", "x"}}))
                .status,
            404);

  // The user's list of workspaces carries neither token nor configuration.
  const std::string bearer = sandbox.issueAccessToken("user-ada", clock.now() + 1h);
  http::Response workspaces = get("/my/workspaces", {{"Authorization", "Bearer " + bearer}});
  ASSERT_EQ(workspaces.status, 200);
  // Searches the raw text and not the parsed JSON, so the words are found at any depth and as part
  // of a longer key too.
  EXPECT_EQ(workspaces.body.find("agentToken"), std::string::npos);
  EXPECT_EQ(workspaces.body.find("config"), std::string::npos);

  // A computer's token is its latest registration's.
  http::RequestOptions options;
  options.timeout = 10s;
  // Registering is the user's act and needs the bearer token. The answer gives the computer's id
  // and agent token, with which the computer then speaks for itself.
  http::Response registered = platform::runUntilComplete(client.post(
      sandbox.baseUrl() + "/my/organizations/org-nordlicht/computers/register",
      http::Body::json({{"deviceId", "d-1"}}), {{"Authorization", "Bearer " + bearer}}, options));
  json answer = json::parse(registered.body);
  const std::string computerId = answer["computer"]["id"];
  EXPECT_EQ(answer["computer"]["overviewUrl"],
            "http://" + answer["computer"]["publicHostname"].get<std::string>() + "/");
  EXPECT_EQ(post("/computer-agent/" + computerId + "/heartbeat",
                 http::Body::json({{"agentToken", answer["agentToken"]}}))
                .status,
            200);
  EXPECT_EQ(sandbox.computerAgentToken(computerId), answer["agentToken"]);

  // The tunnel's handshake without the right token is refused, and counted.
  http::Client tunnelClient;
  EXPECT_THROW(platform::runUntilComplete(tunnelClient.connectWebSocket(
                   sandbox.baseUrl() + "/remote-development-tunnel?computerId=" + computerId,
                   {{"X-Computer-Agent-Token", "wrong"}})),
               http::HttpError);
  // Refused handshakes count too, so a test can wait for a client's attempts even while they all
  // fail.
  EXPECT_EQ(sandbox.tunnelHost().handshakes(TunnelIdentity::computer(computerId)), 1);
  auto socket = platform::runUntilComplete(tunnelClient.connectWebSocket(
      sandbox.baseUrl() + "/remote-development-tunnel?computerId=" + computerId,
      {{"X-Computer-Agent-Token", answer["agentToken"]}}));
  // The client may see its socket open before the sandbox has noted the tunnel, so the state is
  // polled.
  EXPECT_TRUE(platform::pumpUntil(
      [&] { return sandbox.tunnelHost().isConnected(TunnelIdentity::computer(computerId)); }, 5s));
  // A newer tunnel of the identity replaces the older.
  auto newer = platform::runUntilComplete(tunnelClient.connectWebSocket(
      sandbox.baseUrl() + "/remote-development-tunnel?computerId=" + computerId,
      {{"X-Computer-Agent-Token", answer["agentToken"]}}));
  // Waits for the older socket to be closed from the other side. Its code lies in the 4000 to 4999
  // range that WebSocket leaves to applications, which sets it apart from an ordinary close.
  platform::runUntilComplete(socket->closed());
  EXPECT_EQ(socket->closeCode(), 4000);
  EXPECT_EQ(socket->closeReason(), "replaced");
  newer->close();
}

TEST_F(SandboxTest, AGatewayWithoutATunnelAnswersForItselfAndTheControlApiReportsIt) {
  const std::string gateway = sandbox.gatewayUrl(TunnelIdentity::workspace("ws-nordlicht-1"));
  // The gateway's address already ends in a slash, so the path is appended without one.
  http::Response offline = platform::runUntilComplete(client.get(gateway + "health"));
  EXPECT_EQ(offline.status, 502);
  EXPECT_EQ(offline.body, "Tunnel offline.");
  http::Response state = get("/__sandbox/tunnel?workspaceId=ws-nordlicht-1");
  ASSERT_EQ(state.status, 200);
  json reported = json::parse(state.body);
  EXPECT_EQ(reported["connected"], false);
  EXPECT_EQ(reported["gateway"], gateway);
  // Actions are given per identity, here the workspace, and "times" limits how many handshakes are
  // refused. An unknown action gets 400, like an unknown kind of fault.
  EXPECT_EQ(post("/__sandbox/tunnel", http::Body::json({{"workspaceId", "ws-nordlicht-1"},
                                                        {"action", "refuse"},
                                                        {"times", 2}}))
                .status,
            204);
  EXPECT_EQ(post("/__sandbox/tunnel", http::Body::json({{"workspaceId", "ws-nordlicht-1"},
                                                        {"action", "explode"}}))
                .status,
            400);
}

// Goes the whole way of a real installation: fetch the script from the sandbox, run it with a
// prefix, then start the installed program and ask it over HTTP.
TEST(SandboxCodeServer, TheInstallerInstallsTheFakeCodeServerThatRunsForBindAddr) {
  testsupport::TempDir dir;
  SandboxOptions options;
  options.fakeCodeServer = testsupport::testPath("ORVANTA_FAKE_CODE_SERVER");
  Sandbox sandbox(options);
  sandbox.start();
  std::string prefix = (dir / "home/.local").string();
  platform::process::Command install = platform::process::Command::bash(
      "set -e; curl -fsS \"$1/thirdparty/code-server/install.sh\" -o \"$2/install.sh\"; "
      "sh \"$2/install.sh\" --method standalone --prefix \"$3\"; \"$3/bin/code-server\" --version");
  // The first argument after a bash script becomes $0, so "install" only fills that place; the
  // address is then $1, the temporary folder $2 and the prefix $3. Passed this way, the values
  // need no quoting inside the script.
  install.argv.insert(install.argv.end(), {"install", sandbox.baseUrl(), dir.path().string(), prefix});
  platform::process::RunOptions limit;
  limit.timeout = 60s;
  platform::process::RunResult installed =
      platform::runUntilComplete(platform::process::run(install, limit));
  ASSERT_TRUE(installed.status.success()) << installed.stderrText();
  // The installer may print lines of its own, so only the last one, from "--version", is compared.
  EXPECT_EQ(installed.stdoutLines.back(), "4.96.4 sandbox");

  // Given --bind-addr, the installed code-server is the fake: it listens and answers.
  std::string port;
  {
    http::Server probe;  // a free port, released again
    // The system picks a free port and the end of the block gives it back, so that code-server can
    // bind it. The number has to be copied out before that.
    port = std::to_string(probe.listen(http::BindAddress::loopback));
  }
  platform::process::Process server = platform::process::start(platform::process::Command::program(
      {prefix + "/bin/code-server", "--bind-addr", "127.0.0.1:" + port, "--auth", "none",
       (dir / "project").string()}));
  http::RequestOptions once;
  once.timeout = 2s;
  std::optional<int> status;
  // The server needs time to start, so a refused connection is expected and simply tried again.
  // Each attempt has 2 seconds and all together have 30.
  platform::pumpUntil(
      [&] {
        try {
          status = platform::runUntilComplete(
                       http::Client().get("http://127.0.0.1:" + port + "/healthz", {}, once))
                       .status;
        } catch (const http::HttpError&) {
        }
        return status.has_value();
      },
      30s);
  // An optional without a value is not equal to 200, so this also fails when no attempt got an
  // answer.
  EXPECT_EQ(status, 200);
  ASSERT_TRUE(server.signal(SIGTERM));
  // Waits for the end so that the child is reaped and no longer uses the temporary folder when
  // that is deleted.
  platform::runUntilComplete(server.exitStatus());
}

// The installed code-server keeps an extension list as code-server does, so the editor
// extension can be installed into it (and the remote development prerequisite holds).
TEST(SandboxCodeServer, TheInstalledCodeServerKeepsAnExtensionList) {
  testsupport::TempDir dir;
  Sandbox sandbox;
  sandbox.start();
  const std::string home = (dir / "home").string();
  const std::string prefix = home + "/.local";
  platform::process::Command install = platform::process::Command::bash(
      "set -e; curl -fsS \"$1/thirdparty/code-server/install.sh\" -o \"$2/install.sh\"; "
      "sh \"$2/install.sh\" --method standalone --prefix \"$3\"");
  install.argv.insert(install.argv.end(), {"install", sandbox.baseUrl(), dir.path().string(), prefix});
  platform::process::RunOptions limit;
  limit.timeout = 60s;
  ASSERT_TRUE(platform::runUntilComplete(platform::process::run(install, limit)).status.success());
  // Two versions of the real package, to see one replace the other, and a plain text file that
  // only bears the ending of a package.
  testsupport::writeFile(dir / "v1.vsix", ReleaseHost::vscodeExtensionPackage("2.1.0"));
  testsupport::writeFile(dir / "v2.vsix", ReleaseHost::vscodeExtensionPackage("2.2.0"));
  testsupport::writeFile(dir / "text.vsix", "orvanta-vsix 2.3.0\n");
  const std::string shared = (dir / "shared").string();
  struct Call {
    std::vector<std::string> arguments;
    bool succeeds;
    std::string output;  // its standard output, lines joined by "|"
  };
  // The calls run in this order and each builds on the lists left by those before it. The shared
  // folder goes from empty to 2.1.0 and 2.2.0, stays there through the two refused installs and
  // ends empty. The default folder gets 2.1.0 and still has it at the end. Removing works whatever
  // the case of the id, and the message repeats the id as it was typed.
  const std::vector<Call> calls = {
      {{"--list-extensions", "--show-versions"}, true, ""},
      {{"--extensions-dir", shared, "--install-extension", (dir / "v1.vsix").string(), "--force"},
       true, "Extension 'orvanta.vsix' was successfully installed."},
      {{"--extensions-dir", shared, "--list-extensions", "--show-versions"}, true,
       "quendel.orvanta@2.1.0"},
      // The default folder is another list.
      {{"--list-extensions", "--show-versions"}, true, ""},
      {{"--install-extension", (dir / "v1.vsix").string()}, true,
       "Extension 'orvanta.vsix' was successfully installed."},
      {{"--extensions-dir", shared, "--install-extension", (dir / "v2.vsix").string(), "--force"},
       true, "Extension 'orvanta.vsix' was successfully installed."},
      {{"--extensions-dir", shared, "--list-extensions", "--show-versions"}, true,
       "quendel.orvanta@2.2.0"},
      {{"--extensions-dir", shared, "--list-extensions"}, true, "quendel.orvanta"},
      {{"--extensions-dir", shared, "--install-extension", (dir / "none.vsix").string()}, false,
       ""},
      // What is no VSIX is refused, as code-server refuses it.
      {{"--extensions-dir", shared, "--install-extension", (dir / "text.vsix").string()}, false,
       ""},
      {{"--extensions-dir", shared, "--list-extensions", "--show-versions"}, true,
       "quendel.orvanta@2.2.0"},
      {{"--extensions-dir", shared, "--uninstall-extension", "Quendel.Orvanta"}, true,
       "Extension 'Quendel.Orvanta' was successfully uninstalled!"},
      {{"--extensions-dir", shared, "--list-extensions", "--show-versions"}, true, ""},
      {{"--extensions-dir", shared, "--uninstall-extension", "quendel.orvanta"}, false, ""},
      {{"--list-extensions", "--show-versions"}, true, "quendel.orvanta@2.1.0"},
      {{"--version"}, true, "4.96.4 sandbox"},
  };
  for (const Call& call : calls) {
    std::vector<std::string> argv{prefix + "/bin/code-server"};
    argv.insert(argv.end(), call.arguments.begin(), call.arguments.end());
    platform::process::Command command = platform::process::Command::program(argv);
    // Without "--extensions-dir" the list is kept in the default folder, which follows HOME; this
    // keeps it inside the temporary folder and the same for all calls.
    command.environment = {{"HOME", home}};
    platform::process::RunResult result =
        platform::runUntilComplete(platform::process::run(command, limit));
    std::string output;
    // Puts the bar only between lines, so no output gives an empty string and a single line stays
    // as it is.
    for (const std::string& line : result.stdoutLines) output += (output.empty() ? "" : "|") + line;
    SCOPED_TRACE(::testing::PrintToString(call.arguments));
    EXPECT_EQ(result.status.success(), call.succeeds) << result.stderrText();
    EXPECT_EQ(output, call.output);
  }
}

// The backend's browser session leads on to the page it was asked for when that lies behind one
// of the tunnel's gateways, and nowhere else.
TEST_F(SandboxTest, TheBrowserSessionPageLeadsOnToAGatewaysPage) {
  // The computer has not been registered here; its gateway has an address all the same.
  const std::string gateway = sandbox.gatewayUrl(TunnelIdentity::computer("computer-1"));
  const std::string port = gateway.substr(gateway.rfind(':') + 1, gateway.size() - gateway.rfind(':') - 2);
  struct Case {
    std::string returnUrl;
    bool redirected;
  };
  // The gateway counts under both loopback names, with any path or query. Two refused addresses
  // begin just like the gateway's but go on with another digit or a longer host name, so comparing
  // the beginning of the text would not be enough.
  const std::vector<Case> cases = {
      {gateway + "?lang=en", true},
      {gateway + "project/kompass/", true},
      {"http://localhost:" + port + "/", true},
      {"http://127.0.0.1:" + port, true},
      {"http://127.0.0.1:" + port + "0/", false},
      {"http://127.0.0.1:" + port + ".evil.example/", false},
      {"https://evil.example/", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.returnUrl);
    // Encoding keeps a "?lang=en" inside the returnUrl value; it would otherwise mix with the
    // query of this request.
    http::Response answer =
        get("/remote-development/establish?" + http::formEncode({{"returnUrl", c.returnUrl}}));
    if (c.redirected) {
      EXPECT_EQ(answer.status, 302);
      EXPECT_EQ(answer.headers.get("Location"), c.returnUrl);
    } else {
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(answer.headers.get("Location"), std::nullopt);
    }
  }
}

TEST(SandboxProgram, PrintsItsAddressServesTheSeedAndStopsOnSigterm) {
  testsupport::TempDir dir;
  // Starts from the built-in seed and changes one value, so that finding that value in the answer
  // proves the file was read.
  json seed = defaultSeed();
  seed["clientId"] = "custom-client";
  testsupport::writeFile(dir / "seed.json", seed.dump());
  // Port 0 lets the system choose a free one. The test learns it from the first line the program
  // prints, which therefore has to be the address.
  auto process = platform::process::start(platform::process::Command::program(
      {testsupport::testPath("ORVANTA_SANDBOX_EXECUTABLE"), "--port", "0", "--seed", (dir / "seed.json").string(),
       "--git-root", (dir / "git-root").string()}));
  auto lines = process.stdoutLines();
  // Waits for the first line; it is empty if the output ends without one, which the next line
  // turns into a failure.
  std::optional<std::string> url = platform::runUntilComplete(lines.next());
  ASSERT_TRUE(url);
  EXPECT_EQ(url->rfind("http://127.0.0.1:", 0), 0u) << *url;

  http::RequestOptions options;
  options.timeout = 10s;
  http::Response config = platform::runUntilComplete(
      http::Client().get(*url + "/auth/oidc/config?native=1", {}, options));
  ASSERT_EQ(config.status, 200);
  EXPECT_EQ(json::parse(config.body)["clientId"], "custom-client");
  // The token address is built from the port actually bound and not from the 0 on the command
  // line.
  EXPECT_EQ(json::parse(config.body)["tokenUrl"], *url + "/oidc/token");

  ASSERT_TRUE(process.signal(SIGTERM));
  platform::process::ExitStatus status = platform::runUntilComplete(process.exitStatus());
  // A process killed by the signal would not count as a success, so this shows that the program
  // caught SIGTERM and ended by itself.
  EXPECT_TRUE(status.success()) << status.value;
  EXPECT_TRUE(std::filesystem::is_directory(dir / "git-root"));  // the git root it was given stays
}

TEST(SandboxProgram, RefusesUnknownArguments) {
  auto result = platform::runUntilComplete(platform::process::run(
      platform::process::Command::program({testsupport::testPath("ORVANTA_SANDBOX_EXECUTABLE"), "--bogus"})));
  // The program has to end by itself on a wrong argument, with a status of its own, instead of
  // starting a server without it.
  EXPECT_EQ(result.status.value, 2);
}

}  // namespace
}  // namespace orvanta::sandbox
