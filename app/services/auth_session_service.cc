// AuthSessionService: construction, backend base URL and the request layer every authenticated
// call goes through.

#include "app/services/auth_session_service.h"

#include <utility>

#include "app/models/json_fields.h"
#include "app/services/workspace_context_service.h"
#include "platform/async/worker.h"
#include "platform/json/bounded_json.h"

#include <system_error>

namespace orvanta {

namespace http = platform::http;
using platform::Future;

AuthSessionService::AuthSessionService(platform::store::SettingsStore& settings,
                                       platform::store::SecretStore* secrets, UrlOpener openUrl,
                                       AuthSessionOptions options)
    : settings_(settings),
      tokens_(settings, secrets,
              "[AuthSession] No secret store reachable; session tokens are kept in the settings "
              "file."),
      openUrl_(std::move(openUrl)),
      clock_(options.clock ? *options.clock : platform::systemClock()),
      requestTimeout_(options.requestTimeout),
      signInTimeout_(options.signInTimeout),
      http_(std::move(options.http)),
      compiledBackendUrl_(
          options.compiledBackendUrl
              ? WorkspaceBackendUrl::normalizeBackendBaseUrl(*options.compiledBackendUrl)
              : WorkspaceBackendUrl::normalizeBackendBaseUrl()) {}

AuthSessionService::~AuthSessionService() = default;

const std::string& AuthSessionService::backendUrl() const {
  return backendUrlOverride_ ? *backendUrlOverride_ : compiledBackendUrl_;
}

void AuthSessionService::configureWorkspaceBackendUrl(WorkspaceContextService& contextService) {
  backendUrlOverride_ = contextService.apiBackendUrl(compiledBackendUrl_);
}

std::string AuthSessionService::connectionFailureText() const {
  return "Die Verbindung zum Backend unter " + backendUrl() + " konnte nicht hergestellt werden.";
}

std::string AuthSessionService::failureText(std::exception_ptr failure) const {
  try {
    std::rethrow_exception(failure);
  } catch (const BackendRequestException& error) {
    return error.message();
  } catch (const nlohmann::json::exception&) {
    // Garbage, too deep or too large: the backend was reached.
    return "Die Antwort des Backends unter " + backendUrl() + " konnte nicht gelesen werden.";
  } catch (const std::system_error& error) {
    // The settings or the secret store on this computer.
    return std::string("Die Anmeldung konnte auf diesem Rechner nicht gespeichert werden: ") +
           error.what();
  } catch (...) {
    return connectionFailureText();
  }
}

// --- Request layer ---------------------------------------------------------------------------

http::Headers AuthSessionService::headers() const {
  http::Headers result{{"Content-Type", "application/json"}};
  if (bearerToken_) result.add("Authorization", "Bearer " + *bearerToken_);
  return result;
}

http::RequestOptions AuthSessionService::requestOptions() const {
  http::RequestOptions options;
  options.timeout = requestTimeout_;
  return options;
}

std::string AuthSessionService::urlFor(std::string_view path) const {
  return backendUrl() + std::string(path);
}

void AuthSessionService::ensureSession(std::uint64_t session) const {
  if (session != sessionGeneration_) throw SessionEnded();
}

// A request belongs to the session it started in: it is never sent with another session's token,
// and its answer is dropped when that session has ended meanwhile. Its address and options are
// those of the call.
Future<http::Response> AuthSessionService::authenticatedRequest(std::string method,
                                                                std::string path,
                                                                std::string body) {
  const std::string url = urlFor(path);
  const http::RequestOptions options = requestOptions();
  const std::uint64_t session = sessionGeneration_;
  if (refreshMayBeDue()) co_await refreshTokenIfNeeded(false);
  ensureSession(session);
  http::Response response = co_await http_.request(method, url, headers(), body, options);
  ensureSession(session);
  if (response.status == 401 && refreshToken_ && !json_fields::trimmed(*refreshToken_).empty()) {
    co_await refreshTokenIfNeeded(true);
    ensureSession(session);
    response = co_await http_.request(method, url, headers(), std::move(body), options);
    ensureSession(session);
  }
  co_return response;
}

Future<nlohmann::json> AuthSessionService::getJson(std::string path) {
  http::Response response = co_await authenticatedRequest("GET", std::move(path));
  co_return decodeObjectResponse(response);
}

Future<std::vector<nlohmann::json>> AuthSessionService::getJsonList(std::string path) {
  http::Response response = co_await authenticatedRequest("GET", std::move(path));
  nlohmann::json decoded = decodeResponse(response);
  if (!decoded.is_array()) throw BackendRequestException(kUnexpectedResponseText);
  // The entries are moved out, not copied (a list of a thousand projects is 300 KB of values).
  std::vector<nlohmann::json> entries;
  entries.reserve(decoded.size());
  for (nlohmann::json& entry : decoded) entries.push_back(std::move(entry));
  co_return entries;
}

namespace {

// An answer longer than this is read on a worker thread (a list of a thousand projects, 280 KB,
// takes the main thread's 15 to 20 ms otherwise; this size about 2 ms).
constexpr std::size_t kDecodeAtOnceBytes = 32 * 1024;

// The projects of a list answer's body, read entry by entry: each entry goes into its record as
// soon as it is read, and the list is never built as a value.
std::vector<UserProject> readProjectList(std::string_view body) {
  std::vector<UserProject> projects;
  const bool list = platform::readJsonList(body, platform::JsonSource::network,
                                           [&projects](nlohmann::json& entry) {
                                             projects.push_back(UserProject::fromJson(entry));
                                           });
  if (!list) throw BackendRequestException(AuthSessionService::kUnexpectedResponseText);
  return projects;
}

}  // namespace

Future<std::vector<UserProject>> AuthSessionService::getProjectList(std::string path) {
  http::Response response = co_await authenticatedRequest("GET", std::move(path));
  if (response.status < 200 || response.status > 299 || response.body.empty()) {
    decodeResponse(response);  // the backend's error, or the decoder's
    throw BackendRequestException(kUnexpectedResponseText);
  }
  // Started outside the co_await: g++ 12 destroys a co_await operand's temporaries twice.
  const std::size_t size = response.body.size();
  Future<std::vector<UserProject>> read = platform::runOnWorkerIfLarge<std::vector<UserProject>>(
      size, kDecodeAtOnceBytes, [body = std::move(response.body)] { return readProjectList(body); });
  co_return co_await read;
}

Future<nlohmann::json> AuthSessionService::postJson(std::string path, nlohmann::ordered_json body) {
  http::Response response = co_await authenticatedRequest("POST", std::move(path), platform::dumpJson(body));
  co_return decodeObjectResponse(response);
}

Future<nlohmann::json> AuthSessionService::patchJson(std::string path,
                                                     nlohmann::ordered_json body) {
  http::Response response = co_await authenticatedRequest("PATCH", std::move(path), platform::dumpJson(body));
  co_return decodeObjectResponse(response);
}

// The body is decoded before the status is looked at: a body that is not JSON fails with the
// decoder's error whatever the status.
nlohmann::json AuthSessionService::decodeResponse(const http::Response& response) {
  nlohmann::json decoded = response.body.empty()
                               ? nlohmann::json()
                               : platform::readJson(response.body, platform::JsonSource::network);
  const int status = response.status;
  if (status >= 200 && status <= 299) return decoded;
  if (decoded.is_object()) {
    auto message = decoded.find("message");
    if (message != decoded.end()) {
      if (message->is_string()) throw BackendRequestException(message->get<std::string>(), status);
      if (message->is_array() && !message->empty()) {
        const nlohmann::json& first = message->front();
        throw BackendRequestException(first.is_string() ? first.get<std::string>() : platform::dumpJson(first),
                                      status);
      }
    }
  }
  throw BackendRequestException(
      kStatusFailurePrefix + std::to_string(status) + ".", status);
}

nlohmann::json AuthSessionService::decodeObjectResponse(const http::Response& response) {
  nlohmann::json decoded = decodeResponse(response);
  if (!decoded.is_object()) throw BackendRequestException(kUnexpectedResponseText);
  return decoded;
}

}  // namespace orvanta
