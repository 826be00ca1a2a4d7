// Which URLs the app fetches: https, and plain http only to this computer.

#include "app/utils/url_transport.h"

#include <gtest/gtest.h>

namespace orvanta {
namespace {

TEST(UrlTransport, Table) {
  struct Case {
    const char* url;
    UrlTransport transport;
  };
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
    EXPECT_EQ(isFetchableUrl(c.url),
              c.transport == UrlTransport::https || c.transport == UrlTransport::loopbackHttp);
  }
}

}  // namespace
}  // namespace orvanta
