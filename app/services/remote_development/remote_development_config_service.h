#pragma once

// RemoteDevelopmentConfigService: the computer's three remote-development settings (how far the
// workspace agent is reachable, and the public host name and overview URL the backend assigned
// for the cloud access mode) and every address derived from them: the agent's and code-server's
// bind addresses, the host clients use, the overview page's URL (with its language), a project's
// public code-server URL and the short domain label of the remote development panel.
//
// One process-wide service, built with `cloud` and initialised at start-up before the code-server
// controller and the workspace agent. The values change only through the setters, which notify
// the listeners first and then write the per-user settings store; a failed write reaches the
// caller after the in-memory value and the notification. A new access mode applies to the agent
// and code-server at their next start.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/future.h"
#include "platform/async/notifier.h"
#include "platform/http/server/server.h"

namespace platform::store {
class SettingsStore;
}  // namespace platform::store

namespace orvanta {

// How far the workspace agent is reachable. The order is the panel selector's.
enum class RemoteDevelopmentNetworkAccess {
  // Only this computer.
  localhost,
  // Every device of the local network.
  allInterfaces,
  // The backend, through the tunnel.
  cloud,
};

// "localhost", "allInterfaces", "cloud": the stored form.
std::string_view networkAccessName(RemoteDevelopmentNetworkAccess access);

// The workspace agent's fixed port.
inline constexpr int kWorkspaceAgentPort = 9400;

class RemoteDevelopmentConfigService : public platform::Notifier {
 public:
  // Settings-store keys. The last two are shared with the developer computer's stored
  // registration, which writes them directly.
  static constexpr char kNetworkAccessKey[] = "remote_development_network_access";
  static constexpr char kPublicHostnameKey[] = "developer_computer_public_hostname";
  static constexpr char kOverviewUrlKey[] = "developer_computer_overview_url";

  // `settings`: the store initialize() and the setters use; the registry's (looked up at first
  // use) when null. It must outlive the service.
  explicit RemoteDevelopmentConfigService(
      RemoteDevelopmentNetworkAccess networkAccess = RemoteDevelopmentNetworkAccess::cloud,
      platform::store::SettingsStore* settings = nullptr);

  RemoteDevelopmentNetworkAccess networkAccess() const { return networkAccess_; }
  // As stored: never an empty text once set through a setter; untrimmed when read at
  // initialize().
  const std::optional<std::string>& cloudPublicHostname() const { return cloudPublicHostname_; }
  const std::optional<std::string>& cloudOverviewUrl() const { return cloudOverviewUrl_; }

  // Reads the three keys. A missing or unknown access name (matched exactly) gives `cloud`; the
  // host name and URL are taken as stored. Notifies nobody.
  platform::Future<void> initialize();

  // A different value: set, notify, then store its name. An equal one changes and writes nothing.
  platform::Future<void> setNetworkAccess(RemoteDevelopmentNetworkAccess access);
  // Trimmed; when it differs from the field (absent differs from every text): stored (empty as
  // absent), notify, then written (empty: the key removed).
  platform::Future<void> setCloudPublicHostname(std::string hostname);
  platform::Future<void> setCloudOverviewUrl(std::string overviewUrl);

  // "0.0.0.0" for allInterfaces, else "127.0.0.1". The agent names it in its start log line;
  // code-server itself always listens on 127.0.0.1 (only the agent faces the network).
  std::string bindAddress() const;
  // The agent's bind address: all IPv4 interfaces for allInterfaces, else loopback.
  platform::http::BindAddress serverBindAddress() const;
  // "127.0.0.1"; the computer's host name for allInterfaces; in cloud the stored public host
  // name trimmed, "127.0.0.1" when it is absent or blank.
  std::string clientHost() const;

  // The overview page's URL for the current mode: in cloud the stored overview URL (trimmed),
  // else "https://<public host>/" (":<gateway port>" after the host when it contains the
  // product's local-gateway host name), else "http://<client host>:9400/". With a supported
  // `language` (overviewLanguageCode), "lang=<code>" is added as a query parameter. Throws the
  // build-value errors when the gateway port is needed and not configured or no integer.
  std::string overviewUrl(std::optional<std::string> language = std::nullopt) const;
  // A project's public code-server URL: the overview URL, "/" unless it ends with one,
  // "project/", the trimmed slug as a URI component and "/"; for an empty slug
  // "http://<client host>:<port>/".
  std::string codeServerUrl(int port, std::string slug) const;
  // The product gateway's overview URLs in every form overviewUrl() gives in cloud, whatever the
  // mode: the stored overview URL (trimmed) and the one the public host name gives without it.
  // Blank ones are left out, and so is the host name's when its gateway port is not configured.
  std::vector<std::string> cloudGatewayOverviewUrls() const;
  // Scheme and host of the overview URL, ":<port>" only for a port other than the scheme's
  // default (443 for https, 80 otherwise). An overview URL that does not parse gives itself,
  // trimmed (logged once).
  std::string serverDomainLabel() const;

 private:
  platform::store::SettingsStore& settings() const;
  std::string baseOverviewUrl() const;
  std::string fallbackCloudOverviewUrl(const std::string& host) const;

  RemoteDevelopmentNetworkAccess networkAccess_;
  platform::store::SettingsStore* settings_;
  std::optional<std::string> cloudPublicHostname_;
  std::optional<std::string> cloudOverviewUrl_;
  mutable bool reportedUnparsableOverviewUrl_ = false;
};

}  // namespace orvanta
