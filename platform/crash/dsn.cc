/*
 * Parses a DSN string into its parts and builds from them the upload URL, the auth header and the
 * string form. parseDsn() cuts the text from left to right: scheme, authority with keys, host and
 * port, then path and project id. Each part is checked before it is stored, and the first one that
 * does not fit throws DsnError. The builders add no checks of their own and rely on those made
 * here.
 */
#include "platform/crash/dsn.h"

#include <algorithm>
#include <cctype>

namespace platform::crash {
namespace {

constexpr std::string_view kBlanks = " \t\r\n\f\v";

std::string_view trim(std::string_view text) {
  size_t begin = text.find_first_not_of(kBlanks);
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(kBlanks);
  // Both positions are inclusive, hence the + 1: for "  ab " they are 2 and 3, which gives two
  // characters.
  return text.substr(begin, end - begin + 1);
}

bool isDigits(std::string_view text) {
  // all_of is true for an empty range, so emptiness is tested separately. The unsigned char keeps
  // isdigit defined for bytes above 127.
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Keys go into a header value: letters, digits, "-", "_" and "." only.
bool isKey(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.';
  });
}

bool isHostName(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.';
  });
}

// The size test rules out "[]"; between the brackets only hex digits, colons and dots may stand.
bool isIpv6Literal(std::string_view text) {
  return text.size() > 2 && text.front() == '[' && text.back() == ']' &&
         std::all_of(text.begin() + 1, text.end() - 1,
                     [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; });
}

[[noreturn]] void fail(std::string_view why) {
  throw DsnError("Invalid DSN: " + std::string(why) + ".");
}

std::string lower(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

}  // namespace

Dsn parseDsn(std::string_view input) {
  std::string_view text = trim(input);
  if (text.empty()) fail("it is empty");
  // Blanks around the text are trimmed by now, so this finds those inside it.
  if (std::any_of(text.begin(), text.end(),
                  [](unsigned char c) { return std::iscntrl(c) || c == ' '; })) {
    fail("it contains blanks or control characters");
  }
  if (text.find_first_of("?#") != std::string_view::npos) {
    fail("it must not have a query or fragment");
  }

  Dsn dsn;
  size_t schemeEnd = text.find("://");
  if (schemeEnd == std::string_view::npos) fail("it has no scheme (expected https://...)");
  dsn.scheme = lower(text.substr(0, schemeEnd));
  if (dsn.scheme != "https" && dsn.scheme != "http") fail("the scheme must be https or http");
  text.remove_prefix(schemeEnd + 3);

  // Without a slash the whole text is the authority and `rest` stays empty, which fails below for
  // want of a project id.
  size_t authorityEnd = text.find('/');
  std::string_view authority = text.substr(0, authorityEnd);
  std::string_view rest =
      authorityEnd == std::string_view::npos ? std::string_view() : text.substr(authorityEnd + 1);

  // Splits at the last "@"; an earlier one stays in the user info, where isKey() refuses it.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) fail("it has no public key (expected <key>@<host>)");
  std::string_view userInfo = authority.substr(0, at);
  std::string_view hostPort = authority.substr(at + 1);

  // With no colon, substr(0, npos) takes the whole user info as the public key. A colon with
  // nothing after it is an error, not an absent secret.
  size_t colon = userInfo.find(':');
  std::string_view publicKey = userInfo.substr(0, colon);
  if (!isKey(publicKey))
    fail("the public key is empty or has characters other than letters, digits, -, _ and .");
  dsn.publicKey = publicKey;
  if (colon != std::string_view::npos) {
    std::string_view secretKey = userInfo.substr(colon + 1);
    if (!isKey(secretKey))
      fail("the secret key is empty or has characters other than letters, digits, -, _ and .");
    dsn.secretKey = secretKey;
  }

  std::string_view host = hostPort;
  size_t portColon = hostPort.rfind(':');
  // Colons inside an IPv6 literal are no port separator. In "[::1]" the last colon comes before
  // the bracket, so there is no port; in "[::1]:8080" it comes after it, and the port is 8080.
  if (portColon != std::string_view::npos &&
      (hostPort.front() != '[' || portColon > hostPort.rfind(']'))) {
    std::string_view port = hostPort.substr(portColon + 1);
    host = hostPort.substr(0, portColon);
    // The tests run left to right: digits only and at most five of them, so stoi can neither throw
    // nor overflow. "65536" still fails the range.
    if (!isDigits(port) || port.size() > 5 || std::stoi(std::string(port)) < 1 ||
        std::stoi(std::string(port)) > 65535) {
      fail("the port must be a number from 1 to 65535");
    }
    dsn.port = std::stoi(std::string(port));
  }
  if (host.empty()) fail("it has no host");
  if (!isHostName(host) && !isIpv6Literal(host)) fail("the host is not a valid host name");
  dsn.host = lower(host);

  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // The project id is what follows the last slash, the path all before it: "a/b/42/" loses its
  // trailing slash and gives project id "42" and path "a/b".
  size_t lastSlash = rest.rfind('/');
  std::string_view projectId =
      lastSlash == std::string_view::npos ? rest : rest.substr(lastSlash + 1);
  if (projectId.empty()) fail("it has no project id (expected .../<project id> after the host)");
  if (!isDigits(projectId)) fail("the project id must be a number");
  dsn.projectId = projectId;
  if (lastSlash != std::string_view::npos) {
    std::string_view path = rest.substr(0, lastSlash);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // Kept without outer slashes; pathPrefix() puts them back.
    dsn.path = path;
  }
  return dsn;
}

namespace {

// The port appears only when the DSN named one; no default is filled in.
std::string origin(const Dsn& dsn) {
  std::string text = dsn.scheme + "://" + dsn.host;
  if (dsn.port) text += ":" + std::to_string(*dsn.port);
  return text;
}

// Starts and ends with a slash in both cases: "/" for no path, "/a/b/" for "a/b".
std::string pathPrefix(const Dsn& dsn) { return dsn.path.empty() ? "/" : "/" + dsn.path + "/"; }

}  // namespace

std::string Dsn::toString() const {
  std::string keys = publicKey + (secretKey.empty() ? "" : ":" + secretKey);
  // The keys go between scheme and host, so the scheme and its "://" are cut from the origin: for
  // https that is 5 + 3 = 8 characters.
  return scheme + "://" + keys + "@" + origin(*this).substr(scheme.size() + 3) + pathPrefix(*this) +
         projectId;
}

// With path "a/b" and project id 42 the part after the host is "/a/b/api/42/envelope/".
std::string Dsn::envelopeUrl() const {
  return origin(*this) + pathPrefix(*this) + "api/" + projectId + "/envelope/";
}

// The keys hold only the characters isKey() allows, so they cannot break the comma-separated list;
// `clientName` goes in as given.
std::string Dsn::authHeader(std::string_view clientName) const {
  std::string header = "Sentry sentry_version=7, sentry_client=" + std::string(clientName) +
                       ", sentry_key=" + publicKey;
  if (!secretKey.empty()) header += ", sentry_secret=" + secretKey;
  return header;
}

}  // namespace platform::crash
