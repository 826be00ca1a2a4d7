/*
 * Keeps the network access mode and two cloud addresses, and works out from them where servers
 * bind and which URLs lead to them. initialize copies the stored values into the fields; until
 * then the constructor's mode applies. The setters update a field, notify the listeners, and then
 * write to the settings store and flush it. The address and URL methods compute their results from
 * the fields when called, so a change needs no further refresh. baseOverviewUrl is the root from
 * which overviewUrl, codeServerUrl and serverDomainLabel build theirs.
 */
#include "app/services/remote_development/remote_development_config_service.h"

#include <glib.h>

#include <memory>
#include <utility>

#include "app/core/di.h"
#include "app/core/logger.h"
#include "app/core/state_error.h"
#include "app/models/json_fields.h"
#include "app/utils/overview_language.h"
#include "app/utils/require_env.h"
#include "platform/http/encoding.h"
#include "platform/store/settings_store.h"

namespace orvanta {
namespace {

using Access = RemoteDevelopmentNetworkAccess;

constexpr char kLoopback[] = "127.0.0.1";
constexpr char kAnyAddress[] = "0.0.0.0";

// A mode missing from this list could still be stored, but would be read back as cloud.
constexpr Access kAccessValues[] = {Access::localhost, Access::allInterfaces, Access::cloud};

// The stored name matched exactly against the values' names, in their order; cloud otherwise.
Access parseStoredAccess(const std::optional<std::string>& name) {
  if (name) {
    for (Access access : kAccessValues) {
      if (*name == networkAccessName(access)) return access;
    }
  }
  return Access::cloud;
}

// The product's local-gateway host name; none when the build leaves it out.
std::optional<std::string> localGatewayHost() {
  // Only StateError is taken to mean "not configured"; other exceptions pass through to the
  // caller.
  try {
    return requireEnvString("REMOTE_DEVELOPMENT_GATEWAY_LOCAL_HOST");
  } catch (const StateError&) {
    return std::nullopt;
  }
}

// `url` with "lang=<code>" for a supported language.
std::string withOverviewLanguage(std::string url, const std::optional<std::string>& language) {
  // An absent or unsupported language leaves the URL unchanged.
  std::optional<std::string> code = overviewLanguageCode(language);
  if (!code) return url;
  // Picks the separator: a URL ending in "/" gets "?lang=de", one ending in "?a=1" gets
  // "&lang=de", and one already ending in "?" or "&" gets just "lang=de".
  if (!url.ends_with('?') && !url.ends_with('&')) {
    url += url.find('?') == std::string::npos ? "?" : "&";
  }
  return url + "lang=" + *code;
}

struct UriDeleter {
  // g_uri_parse hands its caller a reference, which is released here. unique_ptr does not call
  // this for a null pointer, so a failed parse needs no check.
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};

// "scheme://host" with ":port" for a port other than the scheme's default; none when `url` does
// not parse as an absolute URL.
std::optional<std::string> domainLabelOf(const std::string& url) {
  std::unique_ptr<GUri, UriDeleter> uri(g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr));
  if (!uri) return std::nullopt;
  std::string scheme = g_uri_get_scheme(uri.get());
  const char* host = g_uri_get_host(uri.get());
  std::string label = scheme + "://" + (host ? host : "");
  // GLib returns -1 when the URL names no port, hence the test for 0 and above. Schemes other than
  // https are measured against 80: https with 443 gets no suffix, while http with 443 gets ":443".
  int port = g_uri_get_port(uri.get());
  int defaultPort = scheme == "https" ? 443 : 80;
  if (port >= 0 && port != defaultPort) label += ":" + std::to_string(port);
  return label;
}

}  // namespace

// These names are also the stored form of the setting. Renaming one would make parseStoredAccess
// miss values already saved and fall back to cloud.
std::string_view networkAccessName(RemoteDevelopmentNetworkAccess access) {
  switch (access) {
    case Access::localhost:
      return "localhost";
    case Access::allInterfaces:
      return "allInterfaces";
    case Access::cloud:
      return "cloud";
  }
  // Reached only by a value outside the enumerators.
  return "cloud";
}

RemoteDevelopmentConfigService::RemoteDevelopmentConfigService(
    RemoteDevelopmentNetworkAccess networkAccess, platform::store::SettingsStore* settings)
    : networkAccess_(networkAccess), settings_(settings) {}

platform::store::SettingsStore& RemoteDevelopmentConfigService::settings() const {
  // A null pointer means the registry's store, looked up at each call.
  return settings_ ? *settings_ : di.get<platform::store::SettingsStore>();
}

platform::Future<void> RemoteDevelopmentConfigService::initialize() {
  platform::store::SettingsStore& store = settings();
  // Replaces the constructor's mode even when nothing is stored; the mode is then cloud. Listeners
  // are not notified here. The two addresses below are taken over untrimmed, which is why the
  // methods that use them trim again.
  networkAccess_ = parseStoredAccess(store.getString(kNetworkAccessKey));
  cloudPublicHostname_ = store.getString(kPublicHostnameKey);
  cloudOverviewUrl_ = store.getString(kOverviewUrlKey);
  return platform::Future<void>::ready();
}

platform::Future<void> RemoteDevelopmentConfigService::setNetworkAccess(
    RemoteDevelopmentNetworkAccess access) {
  // Choosing the current mode again neither notifies nor writes.
  if (access == networkAccess_) return platform::Future<void>::ready();
  // The field changes before the notification, so listeners that read the service see the new
  // mode. Storing comes last: if it throws, the caller gets a failed future while the new mode
  // stays in effect in memory.
  networkAccess_ = access;
  notifyListeners();
  try {
    settings().setString(kNetworkAccessKey, std::string(networkAccessName(access)));
  } catch (...) {
    return platform::Future<void>::failed(std::current_exception());
  }
  return settings().flush();
}

namespace {

// The setters of the two cloud values: trimmed, compared, stored (empty as absent), notified,
// then written or removed.
platform::Future<void> setCloudValue(platform::Notifier& notifier,
                                     platform::store::SettingsStore& store,
                                     std::optional<std::string>& field, const char* key,
                                     const std::string& value) {
  std::string trimmed = json_fields::trimmed(value);
  // Compared after trimming: with "pc1" held, setting " pc1 " changes nothing. A value loaded with
  // blanks around it does differ from its trimmed form and is stored anew.
  if (field && *field == trimmed) return platform::Future<void>::ready();
  field = trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
  notifier.notifyListeners();
  try {
    // An empty value removes the key, which matches the field being reset to no value above.
    if (trimmed.empty()) {
      store.remove(key);
    } else {
      store.setString(key, trimmed);
    }
  } catch (...) {
    return platform::Future<void>::failed(std::current_exception());
  }
  return store.flush();
}

}  // namespace

platform::Future<void> RemoteDevelopmentConfigService::setCloudPublicHostname(std::string hostname) {
  return setCloudValue(*this, settings(), cloudPublicHostname_, kPublicHostnameKey, hostname);
}

platform::Future<void> RemoteDevelopmentConfigService::setCloudOverviewUrl(std::string overviewUrl) {
  return setCloudValue(*this, settings(), cloudOverviewUrl_, kOverviewUrlKey, overviewUrl);
}

std::string RemoteDevelopmentConfigService::bindAddress() const {
  // Cloud binds to loopback just as localhost does; only allInterfaces opens the other interfaces.
  // serverBindAddress makes the same choice in the HTTP server's own type, so the two must change
  // together.
  return networkAccess_ == Access::allInterfaces ? kAnyAddress : kLoopback;
}

platform::http::BindAddress RemoteDevelopmentConfigService::serverBindAddress() const {
  return networkAccess_ == Access::allInterfaces ? platform::http::BindAddress::allInterfaces
                                                 : platform::http::BindAddress::loopback;
}

std::string RemoteDevelopmentConfigService::clientHost() const {
  switch (networkAccess_) {
    case Access::localhost:
      return kLoopback;
    case Access::allInterfaces:
      return g_get_host_name();
    case Access::cloud: {
      std::string host = json_fields::trimmed(cloudPublicHostname_.value_or(""));
      return host.empty() ? kLoopback : host;
    }
  }
  return kLoopback;
}

std::string RemoteDevelopmentConfigService::fallbackCloudOverviewUrl(
    const std::string& host) const {
  std::optional<std::string> gateway = localGatewayHost();
  // The gateway's name may stand anywhere in the host: with gateway "gw" and host "pc1.gw" the
  // configured port is added. Without a configured gateway the port is not looked up, so its
  // absence cannot raise an error.
  if (gateway && host.find(*gateway) != std::string::npos) {
    return "https://" + host + ":" + std::to_string(requireEnvInt()) + "/";
  }
  return "https://" + host + "/";
}

std::string RemoteDevelopmentConfigService::baseOverviewUrl() const {
  // In cloud mode the stored URL wins over one formed from the host name. With neither, the code
  // falls through to the plain http form, where clientHost gives loopback.
  if (networkAccess_ == Access::cloud) {
    std::string url = json_fields::trimmed(cloudOverviewUrl_.value_or(""));
    if (!url.empty()) return url;
    std::string host = json_fields::trimmed(cloudPublicHostname_.value_or(""));
    if (!host.empty()) return fallbackCloudOverviewUrl(host);
  }
  return "http://" + clientHost() + ":" + std::to_string(kWorkspaceAgentPort) + "/";
}

std::vector<std::string> RemoteDevelopmentConfigService::cloudGatewayOverviewUrls() const {
  // Collected whatever the current mode is: the stored URL first, then the one formed from the
  // host name. The list can be empty, and both entries can be equal because duplicates are not
  // filtered.
  std::vector<std::string> urls;
  std::string url = json_fields::trimmed(cloudOverviewUrl_.value_or(""));
  if (!url.empty()) urls.push_back(std::move(url));
  std::string host = json_fields::trimmed(cloudPublicHostname_.value_or(""));
  if (!host.empty()) {
    try {
      urls.push_back(fallbackCloudOverviewUrl(host));
    } catch (const StateError&) {
      // The gateway's port is not configured: no URL of that host can be formed.
    }
  }
  return urls;
}

std::string RemoteDevelopmentConfigService::overviewUrl(std::optional<std::string> language) const {
  return withOverviewLanguage(baseOverviewUrl(), language);
}

std::string RemoteDevelopmentConfigService::codeServerUrl(int port, std::string slug) const {
  // Asked for without a language, because the project path is appended to the end of this URL.
  std::string url = json_fields::trimmed(overviewUrl());
  std::string trimmedSlug = json_fields::trimmed(slug);
  // baseOverviewUrl does not return a blank URL, so in practice a blank slug is what leads to the
  // direct address with the port below.
  if (!url.empty() && !trimmedSlug.empty()) {
    if (!url.ends_with('/')) url += '/';
    // The slug is encoded as one path component: "a b/c" becomes "a%20b%2Fc".
    return url + "project/" + platform::http::encodeUriComponent(trimmedSlug) + "/";
  }
  return "http://" + clientHost() + ":" + std::to_string(port) + "/";
}

std::string RemoteDevelopmentConfigService::serverDomainLabel() const {
  std::string url = overviewUrl();
  if (std::optional<std::string> label = domainLabelOf(url)) return *label;
  // A stored URL that does not parse: shown as it is rather than failing every panel build.
  if (!reportedUnparsableOverviewUrl_) {
    reportedUnparsableOverviewUrl_ = true;
    QnLogger::info("[RemoteDevelopment] overview URL does not parse: " + url);
  }
  return json_fields::trimmed(url);
}

}  // namespace orvanta
