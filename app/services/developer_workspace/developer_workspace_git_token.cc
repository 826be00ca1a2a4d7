// The git host's public configuration, the access token the backend prepares for this computer,
// git's credential store that keeps it, and the token check against the git host's API.
//
// The token never reaches a log line, an argument vector, a URL or an error text: it goes to git
// on standard input and to the git host in the PRIVATE-TOKEN header.

#include <glib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "app/core/logger.h"
#include "app/models/json_fields.h"
#include "app/services/auth_session_service.h"
#include "app/services/developer_workspace/developer_workspace_service.h"
#include "app/services/developer_workspace/git_host_address.h"
#include "app/services/developer_workspace/process_exception.h"
#include "app/utils/gitlab_public_config_env.h"
#include "app/utils/url_transport.h"
#include "platform/http/encoding.h"
#include "platform/json/bounded_json.h"
#include "platform/process/process.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
namespace http = platform::http;

std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return text;
}

bool isSchemeText(std::string_view scheme) {
  if (scheme.empty() || !g_ascii_isalpha(scheme.front())) return false;
  for (char c : scheme) {
    if (!g_ascii_isalnum(c) && c != '+' && c != '.' && c != '-') return false;
  }
  return true;
}

// The authority of "scheme://authority/…", or none for a text that is no such URL.
std::optional<std::string_view> authorityOf(std::string_view url) {
  size_t separator = url.find("://");
  if (separator == std::string_view::npos || !isSchemeText(url.substr(0, separator))) {
    return std::nullopt;
  }
  std::string_view rest = url.substr(separator + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

bool isSuccess(int status) { return status >= 200 && status <= 299; }

std::string withoutTrailingSlashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// A "YYYY-MM-DD" date is local midnight; any other ISO 8601 date-time as it reads.
std::optional<std::chrono::system_clock::time_point> parseExpiry(const std::string& text) {
  bool dateOnly = text.size() == 10 && text[4] == '-' && text[7] == '-';
  for (size_t i = 0; dateOnly && i < text.size(); ++i) {
    dateOnly = i == 4 || i == 7 || g_ascii_isdigit(text[i]);
  }
  return tryParseIsoDateTime(dateOnly ? text + "T00:00:00" : text);
}

}  // namespace

GitHostAddress gitHostAddress(std::string_view webOrigin) {
  std::string origin = json_fields::trimmed(webOrigin);
  std::optional<std::string_view> authority = authorityOf(origin);
  if (!authority) return {};
  std::string_view hostPort = authority->substr(authority->rfind('@') == std::string_view::npos
                                                    ? 0
                                                    : authority->rfind('@') + 1);
  std::string_view name = hostPort;
  std::string_view port;
  if (!hostPort.empty() && hostPort.front() == '[') {
    size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return {};
    name = hostPort.substr(0, close + 1);
    if (close + 1 < hostPort.size()) {
      if (hostPort[close + 1] != ':') return {};
      port = hostPort.substr(close + 2);
    }
  } else if (size_t colon = hostPort.rfind(':'); colon != std::string_view::npos) {
    name = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
  }
  if (name.empty()) return {};
  GitHostAddress address;
  address.name = lowerAscii(std::string(name));
  address.host = port.empty() ? address.name : address.name + ":" + std::string(port);
  address.protocol = isLoopbackHttpUrl(origin) ? "http" : "https";
  return address;
}

std::optional<std::string> credentialLinePassword(std::string_view line, std::string_view host) {
  std::string text = json_fields::trimmed(line);
  std::optional<std::string_view> authority = authorityOf(text);
  if (!authority) return std::nullopt;
  size_t at = authority->rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  try {
    // git writes the port as ":<port>" or "%3a<port>".
    std::string lineHost = lowerAscii(http::percentDecode(authority->substr(at + 1)));
    if (lineHost != lowerAscii(std::string(host))) return std::nullopt;
    std::string_view userInfo = authority->substr(0, at);
    size_t colon = userInfo.find(':');
    if (colon == std::string_view::npos || colon + 1 >= userInfo.size()) return std::nullopt;
    std::string password = json_fields::trimmed(http::percentDecode(userInfo.substr(colon + 1)));
    if (password.empty()) return std::nullopt;
    return password;
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

platform::Future<GitlabPublicConfig> DeveloperWorkspaceService::ensureGitlabPublicConfigLoaded() {
  if (gitlabPublicConfig_) co_return *gitlabPublicConfig_;
  GitlabPublicConfig config = co_await fetchGitlabPublicConfig();
  gitlabPublicConfig_ = config;
  co_return config;
}

GitlabPublicConfig DeveloperWorkspaceService::gitlabPublicConfig() const {
  return gitlabPublicConfig_ ? *gitlabPublicConfig_ : gitlabPublicConfigFromEnv();
}

platform::Future<GitlabPublicConfig> DeveloperWorkspaceService::fetchGitlabPublicConfig() {
  try {
    std::string url = json_fields::trimmed(session().backendUrl()) + "/auth/gitlab/config";
    http::Headers headers;
    headers.set("Content-Type", "application/json");
    http::RequestOptions options;
    options.timeout = gitHostRequestTimeout_;
    http::Response response = co_await gitHttp_.get(std::move(url), std::move(headers), options);
    if (isSuccess(response.status)) {
      nlohmann::json body = platform::readJson(response.body, platform::JsonSource::network);
      if (body.is_object()) {
        GitlabPublicConfig config = GitlabPublicConfig::fromJson(body);
        if (config.isValid()) co_return config;
      }
    }
  } catch (...) {
    // Any failure of the request or the answer: the build value below.
  }
  co_return gitlabPublicConfigFromEnv();
}

platform::Future<NativeAppGitTokenResult> DeveloperWorkspaceService::ensureNativeAppGitToken() {
  // Signed in.
  if (json_fields::trimmed(session().bearerToken().value_or("")).empty()) {
    throw BackendRequestException("Nicht angemeldet.");
  }
  // Whether this computer has a token stored already; the request says so.
  bool hasLocalToken = co_await hasLocalGitAccessToken();
  co_return co_await requestNativeAppGitToken(hasLocalToken);
}

platform::Future<std::optional<std::string>> DeveloperWorkspaceService::renewGitAccessToken(
    std::string userName) {
  NativeAppGitTokenResult result = co_await requestNativeAppGitToken(false);
  const std::string token = json_fields::trimmed(result.token.value_or(""));
  if (token.empty()) co_return std::nullopt;
  co_await storeGitAccessTokenLocally(token, std::move(userName));
  co_return token;
}

platform::Future<NativeAppGitTokenResult> DeveloperWorkspaceService::requestNativeAppGitToken(
    bool hasLocalToken) {
  // The session's token, as it is (no refresh, no retry).
  AuthSessionService& account = session();
  const std::string accessToken = json_fields::trimmed(account.bearerToken().value_or(""));
  if (accessToken.empty()) throw BackendRequestException("Nicht angemeldet.");
  const std::string url =
      json_fields::trimmed(account.backendUrl()) + "/my/gitlab-tokens/ensure-native-app";
  // The request: this computer's name and whether it has a token.
  nlohmann::ordered_json body;
  body["hostname"] = g_get_host_name();
  body["hasLocalToken"] = hasLocalToken;
  http::Headers headers;
  headers.set("Content-Type", "application/json");
  headers.set("Authorization", "Bearer " + accessToken);
  http::RequestOptions options;
  options.timeout = gitHostRequestTimeout_;
  http::Response response = co_await gitHttp_.post(
      url, http::Body::raw(platform::dumpJson(body), "application/json"), std::move(headers), options);
  // A success: the backend's answer.
  if (isSuccess(response.status)) {
    nlohmann::json answer = platform::readJson(response.body, platform::JsonSource::network);
    if (!answer.is_object()) throw BackendRequestException("Unerwartete Backend-Antwort.");
    co_return NativeAppGitTokenResult::fromJson(answer);
  }
  // A JSON object's message, else the status; a body that is no JSON fails as it reads.
  if (!response.body.empty()) {
    nlohmann::json answer = platform::readJson(response.body, platform::JsonSource::network);
    if (answer.is_object()) {
      auto message = answer.find("message");
      if (message != answer.end() && message->is_string() &&
          !json_fields::trimmed(message->get<std::string>()).empty()) {
        throw BackendRequestException(message->get<std::string>(), response.status);
      }
    }
  }
  throw BackendRequestException("GitLab Token konnte nicht vorbereitet werden (HTTP " +
                                    std::to_string(response.status) + ").",
                                response.status);
}

platform::Future<std::optional<std::string>> DeveloperWorkspaceService::loadLocalGitAccessToken() {
  // No credentials file: no token.
  const fs::path file = orvantaGitCredentialsPath();
  std::error_code error;
  if (!fs::exists(file, error)) co_return std::nullopt;
  // The git host's name, without which no line can be matched.
  GitlabPublicConfig config = co_await ensureGitlabPublicConfigLoaded();
  const std::string host = gitHostAddress(config.webOrigin).host;
  if (host.empty()) co_return std::nullopt;
  // The first line of the host with a password; lines that are no URL are skipped.
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    throw fs::filesystem_error("Die Git-Zugangsdaten können nicht gelesen werden", file,
                               std::make_error_code(std::errc::permission_denied));
  }
  std::string line;
  while (std::getline(in, line)) {
    if (std::optional<std::string> password = credentialLinePassword(line, host)) {
      co_return password;
    }
  }
  co_return std::nullopt;
}

platform::Future<bool> DeveloperWorkspaceService::hasLocalGitAccessToken() {
  std::optional<std::string> token = co_await loadLocalGitAccessToken();
  co_return token && !json_fields::trimmed(*token).empty();
}

platform::Future<void> DeveloperWorkspaceService::storeGitAccessTokenLocally(std::string token,
                                                                             std::string userName) {
  // The git to run.
  std::optional<std::string> git = co_await resolveGitExecutable();
  if (!git) throw ProcessException("git", {"config"}, 127, "Git wurde nicht gefunden.");
  // The product's git configuration folder and file.
  ensureOrvantaGitConfigDirectory();
  const std::string configFile = orvantaGitConfigPath();
  // The credential helper.
  const std::string helper = gitCredentialHelper();
  co_await setGitConfigFileValue(*git, configFile, "credential.helper", helper);
  // The git host's name, without which no line can be matched.
  GitlabPublicConfig config = co_await ensureGitlabPublicConfigLoaded();
  const std::string origin = withoutTrailingSlashes(json_fields::trimmed(config.webOrigin));
  const GitHostAddress address = gitHostAddress(config.webOrigin);
  if (address.host.empty()) {
    throw ProcessException("git", {"config"}, 1, "GitLab Web-Origin konnte nicht gelesen werden.");
  }
  const std::string user = json_fields::trimmed(userName);
  // The user name for the host, pull.rebase, the hook and the include block.
  co_await setGitConfigFileValue(*git, configFile, "credential." + origin + ".username", user);
  co_await configureOrvantaGitPullRebase(configFile, *git);
  co_await configureOrvantaGitHooks(configFile, *git);
  co_await syncWorkspaceGitScope();
  // The token in the credential store.
  co_await storeGitCredential(helper, *git, address.protocol, address.host,
                              json_fields::trimmed(token), user);
}

platform::Future<void> DeveloperWorkspaceService::storeGitCredential(std::string helper,
                                                                     std::string git,
                                                                     std::string protocol,
                                                                     std::string host,
                                                                     std::string password,
                                                                     std::string userName) {
  const std::vector<std::string> reported{"credential", "approve"};
  // A line break would start another attribute of the credential.
  for (const std::string* value : {&host, &password, &userName}) {
    if (value->find_first_of(std::string_view("\n\0", 2)) != std::string::npos) {
      throw ProcessException(git, reported, 1,
                             "GitLab Zugangsdaten konnten nicht in Git gespeichert werden.");
    }
  }
  // Only the product's helper gets the credential: the empty value first clears the helpers of
  // the user's own configuration. Run in the product folder, outside any repository.
  std::vector<std::string> argv{git, "-c", "credential.helper="};
  if (!json_fields::trimmed(helper).empty()) {
    argv.push_back("-c");
    argv.push_back("credential.helper=" + helper);
  }
  argv.insert(argv.end(), reported.begin(), reported.end());
  platform::process::Command command = platform::process::Command::program(std::move(argv));
  command.environment = childEnvironment();
  command.workingDirectory = orvantaGitConfigDirectory();
  platform::process::RunOptions options;
  options.input = "protocol=" + protocol + "\nhost=" + host + "\nusername=" + userName +
                  "\npassword=" + password + "\n\n";
  platform::process::RunResult result =
      co_await platform::process::run(std::move(command), std::move(options));
  if (!result.status.success()) {
    std::string message = json_fields::trimmed(result.stderrText());
    if (message.empty()) message = "GitLab Zugangsdaten konnten nicht in Git gespeichert werden.";
    throw ProcessException(git, reported, result.status.exitCode().value_or(-1), message);
  }
  // The file holds the token: readable by its owner only.
  const std::string credentials = orvantaGitCredentialsPath();
  struct stat info {};
  if (::stat(credentials.c_str(), &info) == 0 && (info.st_mode & 0777) != 0600) {
    ::chmod(credentials.c_str(), 0600);
  }
}

platform::Future<std::optional<std::string>>
DeveloperWorkspaceService::resolveGitAccessTokenForOperations(std::string userName) {
  std::optional<std::string> stored = co_await loadLocalGitAccessToken();
  if (stored && !json_fields::trimmed(*stored).empty()) co_return json_fields::trimmed(*stored);
  NativeAppGitTokenResult result = co_await ensureNativeAppGitToken();
  const std::string token = json_fields::trimmed(result.token.value_or(""));
  if (token.empty()) co_return std::nullopt;
  co_await storeGitAccessTokenLocally(token, std::move(userName));
  co_return token;
}

platform::Future<GitConnectionStatus> DeveloperWorkspaceService::inspectGitToken(
    std::string token, std::string missingTokenMessage) {
  // Fails only without any configuration.
  GitlabPublicConfig config = co_await ensureGitlabPublicConfigLoaded();
  GitConnectionStatus status;
  status.webOrigin = config.webOrigin;
  // No token: the caller's message.
  const std::string trimmed = json_fields::trimmed(token);
  if (trimmed.empty()) {
    status.message = std::move(missingTokenMessage);
    co_return status;
  }
  status.tokenPresent = true;
  std::optional<std::string> failure;
  try {
    // The token goes to the host over https, or plain http on this computer only.
    const std::string api = config.apiBaseUrl;
    if (!isFetchableUrl(api)) {
      throw std::runtime_error("Die GitLab-Adresse " + api + " ist keine https-Adresse.");
    }
    http::Headers headers;
    headers.set("PRIVATE-TOKEN", trimmed);
    http::RequestOptions options;
    options.timeout = gitHostRequestTimeout_;
    // The token's own details: valid, and until when.
    http::Response self = co_await gitHttp_.get(api + "/personal_access_tokens/self", headers, options);
    if (self.status == 200) {
      nlohmann::json body = platform::readJson(self.body, platform::JsonSource::network);
      if (!body.is_object()) throw std::runtime_error("Unerwartete Antwort von GitLab.");
      std::optional<std::chrono::system_clock::time_point> expiry;
      auto expiresAt = body.find("expires_at");
      if (expiresAt != body.end() && !expiresAt->is_null()) {
        if (!expiresAt->is_string()) throw std::runtime_error("Unerwartete Antwort von GitLab.");
        expiry = parseExpiry(expiresAt->get<std::string>());
      }
      status.tokenValid = true;
      status.expiresAt = expiry;
      status.message = expiry ? "Der GitLab Token ist noch " + remainingValidityLabel(*expiry) +
                                    " gültig."
                              : "Der GitLab Token ist gültig.";
      co_return status;
    }
    // A token without those details: valid when it may read the user.
    http::Response user = co_await gitHttp_.get(api + "/user", headers, options);
    if (user.status == 200) {
      status.tokenValid = true;
      status.message = "Der GitLab Token ist gültig. Ein Ablaufdatum wurde nicht übermittelt.";
    } else {
      status.message = "Der GitLab Token aus deinem Account ist ungültig oder abgelaufen.";
    }
    co_return status;
  } catch (...) {
    failure = errorMessage(std::current_exception());
  }
  // A request that failed: not checked, with its reason.
  status.tokenValid = false;
  status.expiresAt.reset();
  status.message = "GitLab konnte nicht geprüft werden: " + failure.value_or("");
  co_return status;
}

platform::Future<GitlabCliConnectionStatus> DeveloperWorkspaceService::inspectGitlabCliConnection(
    std::string token) {
  co_await ensureGitlabPublicConfigLoaded();
  GitConnectionStatus checked = co_await inspectGitToken(
      std::move(token), "Auf diesem Rechner ist noch kein GitLab Token hinterlegt.");
  GitlabCliConnectionStatus status;
  status.tokenPresent = checked.tokenPresent;
  status.tokenValid = checked.tokenPresent && checked.tokenValid;
  status.readyForGit = status.tokenValid;
  status.message = status.tokenValid
                       ? "Der GitLab Token ist gültig und kann für Git sowie den Projekt-Clone "
                         "verwendet werden."
                       : checked.message;
  if (checked.tokenPresent) status.expiresAt = checked.expiresAt;
  co_return status;
}

std::string DeveloperWorkspaceService::remainingValidityLabel(
    std::chrono::system_clock::time_point expiry) const {
  using namespace std::chrono;
  const auto left = expiry - clock_.now();
  if (left < system_clock::duration::zero()) return "abgelaufen";
  const auto days = duration_cast<hours>(left).count() / 24;
  if (days >= 1) return std::to_string(days) + (days == 1 ? " Tag" : " Tage");
  const auto wholeHours = duration_cast<hours>(left).count();
  if (wholeHours >= 1) return std::to_string(wholeHours) + (wholeHours == 1 ? " Stunde" : " Stunden");
  auto minutes = std::clamp<long long>(duration_cast<std::chrono::minutes>(left).count(), 1, 59);
  return std::to_string(minutes) + (minutes == 1 ? " Minute" : " Minuten");
}

}  // namespace orvanta
