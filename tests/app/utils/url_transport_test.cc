// Which URLs the app fetches: https, and plain http only to this computer.

#include "app/utils/url_transport.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace orvanta {
namespace {

// Asks the script form of the rule (with this machine's python3) about each URL: true or false.
std::vector<bool> fetchableInPython(const std::vector<std::string>& urls) {
  // The function's source goes first so that the loop appended after it can call fetchable_url by
  // name. Each URL is one command-line argument and gives one printed line, so the answers come
  // back in the order of the arguments.
  const std::string program = fetchableUrlPythonFunction() +
                              "\nimport sys\n"
                              "for url in sys.argv[1:]:\n"
                              "    print(1 if fetchable_url(url) else 0)\n";
  // These pointers borrow the buffers of program and urls, so both must stay alive and unchanged
  // until the spawn returns.
  std::vector<gchar*> argv = {const_cast<gchar*>("python3"), const_cast<gchar*>("-c"),
                              const_cast<gchar*>(program.c_str())};
  for (const std::string& url : urls) argv.push_back(const_cast<gchar*>(url.c_str()));
  // The null pointer ends the list for g_spawn_sync. An empty URL does not end it early, because
  // it is still a pointer to an empty string.
  argv.push_back(nullptr);
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  // Success here only means that python3 was found on the PATH and started; how the script ended
  // is in status.
  EXPECT_TRUE(g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                           &out, &err, &status, nullptr));
  // A non-zero exit fails the test, with the script's error output as the message.
  EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << (err ? err : "");
  std::vector<bool> answers;
  // If the spawn failed, out is still null and there are no answers, which the caller notices by
  // comparing sizes.
  std::istringstream lines(out ? out : "");
  for (std::string line; std::getline(lines, line);) answers.push_back(line == "1");
  g_free(out);
  g_free(err);
  return answers;
}

TEST(UrlTransport, Table) {
  struct Case {
    const char* url;
    UrlTransport transport;
  };
  // Upper-case schemes and hosts are accepted, a port is optional, and a host that merely begins
  // with a loopback name is refused. A URL with no host, such as the file one, counts as malformed
  // rather than refused.
  const Case cases[] = {
      {"https://downloads.orvanta.example/orvanta.vsix", UrlTransport::https},
      {"HTTPS://Downloads.Example/x", UrlTransport::https},
      {"http://127.0.0.1:28080/homepage/downloads/orvanta-1.0.0.vsix", UrlTransport::loopbackHttp},
      {"http://localhost/x", UrlTransport::loopbackHttp},
      {"http://LOCALHOST:8080/x", UrlTransport::loopbackHttp},
      {"http://[::1]:8080/x", UrlTransport::loopbackHttp},
      {"http://downloads.example/orvanta.vsix", UrlTransport::refused},
      // The host is what counts, not what stands before an "@".
      {"http://127.0.0.1@downloads.example/x", UrlTransport::refused},
      {"http://127.0.0.2/x", UrlTransport::refused},
      {"http://localhost.example/x", UrlTransport::refused},
      {"ftp://127.0.0.1/x", UrlTransport::refused},
      {"file:///usr/share/quendel/orvanta.vsix", UrlTransport::malformed},
      {"", UrlTransport::malformed},
      {"downloads.example/orvanta.vsix", UrlTransport::malformed},
      {"https://exa mple/x", UrlTransport::malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(urlTransportOf(c.url), c.transport);
    // Ties the yes-or-no check to the classification, so the two cannot drift apart.
    EXPECT_EQ(isFetchableUrl(c.url),
              c.transport == UrlTransport::https || c.transport == UrlTransport::loopbackHttp);
  }
}

// The rule's script form answers as the app does, also where parsers tend to differ.
TEST(UrlTransport, TheScriptFormAgrees) {
  const std::vector<std::string> urls = {
      "https://downloads.orvanta.example/orvanta.vsix", "HTTPS://Downloads.Example/x",
      "http://127.0.0.1:28080/homepage/downloads/orv", "http://localhost/x",
      "http://LOCALHOST:8080/x", "http://[::1]:8080/x", "HTTP://127.0.0.1/x",
      "http://downloads.example/orv", "http://127.0.0.1@downloads.example/x",
      "http://downloads.example#@127.0.0.1/x", "http://127.0.0.2/x", "http://localhost./x",
      "http://localhost.example/x", "http://%6cocalhost/x", "ftp://127.0.0.1/x",
      "file:///etc/passwd", "", "downloads.example/orv", "https://exa mple/x", "https:///x",
      "http://[::1/x", "https://h/%zz", "https://h/%4", "https://h/\xc3\xbc", "https://h:abc/x",
      "https://user:secret@h/x", "https://h/a\tb", "https://h/\x7f", "javascript:alert(1)",
      "https:h/x", "http://127.0.0.1:99999/x", "http://127.0.0.1:0/x", "http://127.0.0.1:/x",
      "http://%31%32%37.0.0.1/x", "http://%3A%3A1/x", "http://LocalHost/x",
      "http://LOCALHOST%2e/x", "http://%6C%6F%63%61%6C%68%6F%73%74/x"};
  std::vector<bool> python = fetchableInPython(urls);
  // This has to stop the test, since the loop below indexes python by positions in urls.
  ASSERT_EQ(python.size(), urls.size());
  for (size_t i = 0; i < urls.size(); ++i) {
    EXPECT_EQ(python[i], isFetchableUrl(urls[i])) << urls[i];
  }
}

}  // namespace
}  // namespace orvanta
