// AuthSessionService: the session state (user, organizations, the selected organization and its
// projects) and the account's remaining backend calls.

#include <algorithm>
#include <utility>

#include "app/core/logger.h"
#include "app/models/json_fields.h"
#include "app/services/auth_session_service.h"
#include "platform/crash/stack_trace.h"
#include "platform/http/encoding.h"
#include "platform/json/bounded_json.h"

namespace orvanta {

namespace http = platform::http;
namespace jf = json_fields;
using platform::Future;

namespace {

// An empty stored token counts as none, so restoreSession does not take it for a session.
std::optional<std::string> nonEmpty(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

// The fields that decide whether refreshProjectsForSelectedOrganization tells its listeners. A
// project field left out here can change without a notification from there.
bool sameProject(const UserProject& a, const UserProject& b) {
  return a.id == b.id && a.name == b.name && a.slug == b.slug && a.description == b.description &&
         a.gitlabGroupPath == b.gitlabGroupPath && a.accessLevel == b.accessLevel &&
         a.createdAt == b.createdAt;
}

// Two project lists are equal when their entries agree by position; the icon URL does not count.
bool userProjectsListEquals(const std::vector<UserProject>& a, const std::vector<UserProject>& b) {
  // The four-iterator form compares the lengths too, so a list that only grew at its end is
  // different. The same projects in another order are different as well.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), sameProject);
}

// Keeps the backend's order, which matters: the first entry becomes the selection when the old one
// is gone.
std::vector<UserOrganization> readOrganizations(const std::vector<nlohmann::json>& entries) {
  std::vector<UserOrganization> organizations;
  organizations.reserve(entries.size());
  for (const auto& entry : entries) organizations.push_back(UserOrganization::fromJson(entry));
  return organizations;
}

bool lists(const std::vector<UserOrganization>& organizations, const std::string& id) {
  return std::any_of(organizations.begin(), organizations.end(),
                     [&](const UserOrganization& organization) { return organization.id == id; });
}

// substr cuts at the end of the text, so a text shorter than the prefix compares unequal instead
// of failing.
bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         http::equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace

// --- State -----------------------------------------------------------------------------------

std::optional<UserOrganization> AuthSessionService::selectedOrganization() const {
  // None also when an id is selected that organizations_ does not hold.
  if (!selectedOrganizationId_) return std::nullopt;
  for (const auto& organization : organizations_) {
    if (organization.id == *selectedOrganizationId_) return organization;
  }
  return std::nullopt;
}

std::optional<UserProject> AuthSessionService::projectById(std::string_view projectId) const {
  // Only the argument is trimmed; the stored ids are compared as they are.
  const std::string id = jf::trimmed(projectId);
  if (id.empty()) return std::nullopt;
  for (const auto& project : projects_) {
    if (project.id == id) return project;
  }
  return std::nullopt;
}

// False without a selection. The project loads ask this again after their request, because the
// selection can change while they wait.
bool AuthSessionService::isSelected(const std::string& organizationId) const {
  return selectedOrganizationId_ && *selectedOrganizationId_ == organizationId;
}

// --- Restore and load ------------------------------------------------------------------------

// Only credentials that the backend or the provider rejected end the stored session; offline, a
// time-out or a server error keep it for the next start. A session that ended while it was being
// restored (a sign-out, or a due token without a refresh token, which signs out by itself) is
// left as it is.
Future<void> AuthSessionService::restoreSession() {
  // Taken before the first wait. Each later comparison with sessionGeneration_ tells whether a
  // sign-in or sign-out happened during this restore.
  const std::uint64_t session = sessionGeneration_;
  std::exception_ptr failure;
  // A restore again (the sign-in screen's "Try again") begins without the last one's failure.
  keptSessionFailure_ = nullptr;
  try {
    // What a signed-out session left behind goes before the settings file's tokens are moved into
    // the same store, so the moved ones are not removed with it.
    co_await removeSignedOutSecretStoreTokens();
    co_await moveSettingsTokensToSecretStore();
    // The access token decides: a refresh token without one restores nothing.
    std::optional<std::string> bearer = nonEmpty(co_await readToken(kAccessTokenKey));
    std::optional<std::string> refresh = nonEmpty(co_await readToken(kRefreshTokenKey));
    // A sign-in that finished during the two reads has set its own tokens; the ones read here must
    // not replace them.
    if (bearer && session == sessionGeneration_) {
      bearerToken_ = std::move(bearer);
      refreshToken_ = std::move(refresh);
      // Carried out of the handler because C++ allows no co_await inside a catch block, and the
      // sign-out below has to wait.
      std::exception_ptr loadFailure;
      try {
        co_await refreshSession();
      } catch (...) {
        loadFailure = std::current_exception();
      }
      // This check has to come first: by now another session may stand, and the branches below
      // would sign it out or clear it.
      if (loadFailure && session != sessionGeneration_) {
        // Already ended; nothing of it is left to sign out or to keep.
      } else if (loadFailure && isCredentialRejection(loadFailure)) {
        co_await logout(false);
      } else if (loadFailure) {
        QnLogger::warningOnce("stored-session-kept",
                              "[AuthSession] The stored session could not be loaded and is kept "
                              "for the next start: " +
                                  errorMessage(loadFailure));
        // Ends the session in memory only. The stored tokens stay, so the next restoreSession
        // finds them again.
        clearSession();
        // Said on the sign-in screen, which offers to try again.
        keptSessionFailure_ = loadFailure;
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Set after a failure too, and told before the failure is passed on, so that a listener waiting
  // for start-up to end is not left waiting.
  initialized_ = true;
  notifyListeners();
  if (failure) std::rethrow_exception(failure);
}

Future<void> AuthSessionService::refreshSession() {
  // Without a token there is nothing to ask the backend: the account state is emptied, listeners
  // are told and the call succeeds.
  if (!bearerToken_) {
    user_.reset();
    organizations_ = {};
    projects_ = {};
    selectedOrganizationId_.reset();
    organizationsLoadFailure_.reset();
    projectsLoadFailure_.reset();
    notifyListeners();
    co_return;
  }
  const std::uint64_t session = sessionGeneration_;
  busy_ = true;
  errorText_.reset();
  notifyListeners();
  std::exception_ptr failure;
  bool organizationsLoaded = false;
  try {
    co_await refreshTokenIfNeeded(false);
    // Checked after each wait, although authenticatedRequest checks too: that one takes the
    // generation current at its own start. Without this, a request begun after a session change
    // would run for the new session and its answer would be stored by the old load.
    ensureSession(session);
    AuthenticatedUser user = AuthenticatedUser::fromJson(co_await getJson("/auth/me"));
    ensureSession(session);
    // Stored before the organizations are asked for, so when only their load fails the user stays
    // known and isAuthenticated holds.
    user_ = std::move(user);
    std::vector<UserOrganization> organizations =
        readOrganizations(co_await getJsonList("/my/organizations"));
    ensureSession(session);
    storeOrganizations(std::move(organizations));
    // From here on a failure belongs to the project load, which has already recorded it; the flag
    // keeps it from being recorded as the organizations' as well.
    organizationsLoaded = true;
    // Read after storeOrganizations, which resets the selection only for an empty list, and then
    // the block below is skipped.
    const std::optional<std::string> previousSelection = selectedOrganizationId_;
    if (!organizations_.empty()) {
      if (!selectedOrganizationId_ || !lists(organizations_, *selectedOrganizationId_)) {
        selectedOrganizationId_ = organizations_.front().id;
      }
      // With "b" selected and a list of "a" and "c", "a" is selected and changed is true, so a
      // failed load empties the projects. With "c" selected it stays, changed is false, and a
      // failed load leaves the known projects in place.
      const bool changed = !previousSelection || *previousSelection != *selectedOrganizationId_;
      co_await loadProjectsForSelection(*selectedOrganizationId_, changed);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The project load records its own failure; the user's and the organizations' are recorded
  // here (not when the session has ended meanwhile).
  if (failure && !organizationsLoaded && session == sessionGeneration_) {
    keepLoadFailure(organizationsLoadFailure_, failure, "organizations");
  }
  // clearSession does not touch the busy flag, so it is dropped here on every path, also when the
  // session ended meanwhile.
  busy_ = false;
  notifyListeners();
  if (failure) std::rethrow_exception(failure);
}

Future<bool> AuthSessionService::restoreWorkspaceBootstrapSession(std::string bootstrapToken,
                                                                  std::string deviceId) {
  nlohmann::ordered_json body{{"bootstrapToken", bootstrapToken}, {"deviceId", deviceId}};
  http::Headers exchangeHeaders{{"Content-Type", "application/json"}};
  // Sent past authenticatedRequest: the exchange creates a session, so it carries no bearer token
  // and has no refresh or second try after a 401.
  http::Response response = co_await http_.post(urlFor("/auth/workspace-bootstrap/exchange"),
                                                http::Body::raw(platform::dumpJson(body), "application/json"),
                                                exchangeHeaders, requestOptions());
  // Decoded before the status is looked at, so a body that is not JSON throws even with an error
  // status. An empty body becomes null and gives false below, even with status 200.
  nlohmann::json decoded = response.body.empty()
                               ? nlohmann::json()
                               : platform::readJson(response.body, platform::JsonSource::network);
  // A refused exchange returns before beginSession and so leaves the current session as it was.
  if (response.status < 200 || response.status > 299 || !decoded.is_object()) co_return false;
  // The order counts: the new generation first, so that calls of the old session can store nothing
  // more, then the tokens, then the load that uses them. A failure in one of these steps goes to
  // the caller.
  co_await beginSession();
  co_await storeTokens(std::move(decoded), "orvanta");
  co_await refreshSession();
  initialized_ = true;
  notifyListeners();
  co_return true;
}

Future<void> AuthSessionService::refreshOrganizations() {
  if (!bearerToken_) co_return;
  const std::uint64_t session = sessionGeneration_;
  std::vector<UserOrganization> organizations;
  std::exception_ptr loadFailure;
  try {
    organizations = readOrganizations(co_await getJsonList("/my/organizations"));
  } catch (...) {
    loadFailure = std::current_exception();
  }
  if (loadFailure) {
    // A load overtaken by a sign-in or sign-out still fails for its caller but leaves no trace in
    // the new session's state.
    if (session == sessionGeneration_) {
      keepLoadFailure(organizationsLoadFailure_, loadFailure, "organizations");
    }
    std::rethrow_exception(loadFailure);
  }
  ensureSession(session);
  storeOrganizations(std::move(organizations));
  // Projects are loaded only when the selection had to be replaced. A selection that is still
  // listed keeps its projects without a new request.
  if (!organizations_.empty() &&
      (!selectedOrganizationId_ || !lists(organizations_, *selectedOrganizationId_))) {
    selectedOrganizationId_ = organizations_.front().id;
    std::exception_ptr failure;
    try {
      co_await loadProjectsForSelection(*selectedOrganizationId_, true);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // The organizations and the selection have already changed, so listeners are told even
      // though the projects failed.
      notifyListeners();
      std::rethrow_exception(failure);
    }
  }
  notifyListeners();
}

Future<void> AuthSessionService::selectOrganization(std::string organizationId) {
  // Selecting the same organization again does not reload it;
  // refreshProjectsForSelectedOrganization does that.
  if (isSelected(organizationId)) co_return;
  // Set before the load, because loadProjectsForSelection stores its answer only for the
  // organization selected at that moment. The id is not looked up in organizations_.
  selectedOrganizationId_ = organizationId;
  errorText_.reset();
  std::exception_ptr failure;
  bool stored = false;
  try {
    stored = co_await loadProjectsForSelection(organizationId, true);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    notifyListeners();
    std::rethrow_exception(failure);
  }
  // When a later selection has taken over, its own load stores its projects and tells.
  if (stored) notifyListeners();
}

// True when listeners were told: the list changed or the load failed. A failed load is not thrown
// but kept in projectsLoadFailure_ and errorText_, and the old projects stay. False means no
// token, no difference, or a load overtaken by another session or selection.
Future<bool> AuthSessionService::refreshProjectsForSelectedOrganization() {
  if (!bearerToken_) co_return false;
  if (!selectedOrganizationId_) {
    const bool hadProjects = !projects_.empty();
    projects_ = {};
    projectsLoadFailure_.reset();
    if (hadProjects) notifyListeners();
    co_return hadProjects;
  }
  const std::uint64_t session = sessionGeneration_;
  const std::string organizationId = *selectedOrganizationId_;
  // Holds a value exactly when failure is null; the code after the failure branch relies on that.
  std::optional<std::vector<UserProject>> projects;
  std::exception_ptr failure;
  try {
    projects = co_await loadProjects(organizationId);
  } catch (...) {
    failure = std::current_exception();
  }
  // The session or the selection changed meanwhile: this load no longer describes it.
  if (session != sessionGeneration_ || !isSelected(organizationId)) co_return false;
  if (failure) {
    keepLoadFailure(projectsLoadFailure_, failure, "projects");
    // Read back from the slot that keepLoadFailure has just filled, so the two calls cannot change
    // places.
    errorText_ = projectsLoadFailure_->text;
    notifyListeners();
    co_return true;
  }
  errorText_.reset();
  projectsLoadFailure_.reset();
  // Compared before the move below, which replaces the old list.
  const bool changed = !userProjectsListEquals(projects_, *projects);
  // Replaced even when the lists count as equal, so a new icon URL is taken over without a
  // notification.
  projects_ = std::move(*projects);
  if (changed) notifyListeners();
  co_return changed;
}

Future<std::vector<UserProject>> AuthSessionService::loadProjects(std::string organizationId) {
  // The id is encoded as one segment: "a/b" becomes "a%2Fb" and cannot add a level to the path.
  return getProjectList("/my/organizations/" + http::encodePathSegment(organizationId) +
                        "/projects");
}

// Stores the organization's projects while it is still the selected one of the same session (a
// load that a later selection or a sign-out overtook stores nothing). When the load fails after
// the selection changed, the list is emptied: it never shows another organization's projects
// under this one.
Future<bool> AuthSessionService::loadProjectsForSelection(std::string organizationId,
                                                          bool selectionChanged) {
  // Remembered before the request, to be compared once it has ended.
  const std::uint64_t session = sessionGeneration_;
  std::exception_ptr failure;
  std::vector<UserProject> projects;
  try {
    projects = co_await loadProjects(organizationId);
  } catch (...) {
    failure = std::current_exception();
  }
  // Worked out once for both outcomes. Nothing below waits, so it stays true until the function
  // ends.
  const bool current = session == sessionGeneration_ && isSelected(organizationId);
  if (failure) {
    if (current) {
      if (selectionChanged) projects_ = {};
      keepLoadFailure(projectsLoadFailure_, failure, "projects");
    }
    // Thrown for an overtaken load too; only the recording depends on the selection.
    std::rethrow_exception(failure);
  }
  if (current) {
    projects_ = std::move(projects);
    projectsLoadFailure_.reset();
  }
  // False tells the caller that the projects were loaded but not stored, so there is nothing to
  // announce.
  co_return current;
}

void AuthSessionService::keepLoadFailure(std::optional<LoadFailure>& slot,
                                         std::exception_ptr failure, std::string_view list) {
  // The screens word it by its cause; its own text (a parser's message, an address) is logged.
  QnLogger::warning("[AuthSession] The " + std::string(list) +
                    " could not be loaded: " + errorMessage(failure));
  // Braced initialisers run from left to right, so failureText reads the failure before it is
  // moved into the slot.
  slot = LoadFailure{failureText(failure), std::move(failure)};
}

// A loaded organization list replaces the old one; without organizations, the selection and the
// projects are empty by the backend's answer, too.
void AuthSessionService::storeOrganizations(std::vector<UserOrganization> organizations) {
  // Neither tells listeners nor picks a new selection; both are left to the callers, which compare
  // the old selection with the new list.
  organizations_ = std::move(organizations);
  organizationsLoadFailure_.reset();
  if (organizations_.empty()) {
    selectedOrganizationId_.reset();
    projects_ = {};
    projectsLoadFailure_.reset();
  }
}

Future<bool> AuthSessionService::selectOrganizationForWorkspaceOrvantaId(std::string workspaceId) {
  const std::string id = jf::trimmed(workspaceId);
  // A blank id has to stop here: a workspace without an id reads as "" below and would otherwise
  // match it.
  if (id.empty() || !bearerToken_) co_return false;
  bool selected = false;
  try {
    std::vector<nlohmann::json> workspaces = co_await getJsonList("/my/workspaces");
    std::optional<std::string> organizationId;
    for (const auto& workspace : workspaces) {
      jf::object(workspace, "Workspace");
      if (jf::trimmed(jf::optionalString(workspace, "id").value_or("")) != id) continue;
      // The first workspace with this id decides. Without an organizationId it yields "", and the
      // result is false.
      organizationId = jf::trimmed(jf::optionalString(workspace, "organizationId").value_or(""));
      break;
    }
    if (organizationId && !organizationId->empty()) {
      // Returns at once when the organization is already selected, which still counts as success.
      // When its projects fail to load, the handler below turns that into false, while the
      // selection stays on this organization.
      co_await selectOrganization(*organizationId);
      selected = true;
    }
  } catch (...) {
    // Failures end here in the log; the caller sees only false.
    QnLogger::error("[AuthSession] selectOrganizationForWorkspaceOrvantaId failed",
                    std::current_exception(), platform::crash::captureStackTrace());
    selected = false;
  }
  co_return selected;
}

// --- Other calls -----------------------------------------------------------------------------

std::string AuthSessionService::resolveBackendMediaUrl(
    const std::optional<std::string>& pathOrUrl) const {
  const std::string value = jf::trimmed(pathOrUrl.value_or(""));
  if (value.empty()) return "";
  // Backend data never picks a local file for the app to read.
  if (startsWithIgnoringCase(value, "file://")) return "";
  if (startsWith(value, "http://") || startsWith(value, "https://")) return value;
  // A copy, since the slash at its end may be removed.
  std::string base = backendUrl();
  if (!base.empty() && base.back() == '/') base.pop_back();
  // Joins with a single slash: base "B/" gives "B/img/a.png" for both "img/a.png" and
  // "/img/a.png". The value is not empty here, so front() is valid.
  return value.front() == '/' ? base + value : base + "/" + value;
}

Future<ProjectCloneRepositoriesPayload> AuthSessionService::fetchProjectCloneRepositories(
    std::string projectId) {
  const std::string id = jf::trimmed(projectId);
  // Stops before any request; an empty id would leave an empty segment in the path. The exception
  // carries no status, as no answer exists.
  if (id.empty()) throw BackendRequestException("Projekt-ID fehlt.");
  nlohmann::json payload = co_await getJson("/my/local-app/projects/" +
                                            http::encodePathSegment(id) + "/clone-repositories");
  co_return ProjectCloneRepositoriesPayload::fromJson(payload);
}

Future<DeveloperComputerRegistration> AuthSessionService::registerDeveloperComputer(
    std::string deviceId, std::string displayName, std::string organizationId,
    std::string appVersion) {
  nlohmann::ordered_json body{{"deviceId", deviceId}};
  // A blank name or version is left out of the body instead of being sent as an empty string.
  if (std::string name = jf::trimmed(displayName); !name.empty()) body["displayName"] = name;
  if (std::string version = jf::trimmed(appVersion); !version.empty()) {
    body["orvantaAppVersion"] = version;
  }
  body["operatingSystem"] = "linux";
  nlohmann::json answer = co_await postJson(
      "/my/organizations/" + http::encodePathSegment(organizationId) + "/computers/register",
      std::move(body));
  co_return parseDeveloperComputerRegistration(answer);
}

Future<void> AuthSessionService::updateDeveloperComputer(std::string computerId,
                                                         bool remoteDevEnabled) {
  // Started outside the co_await, as in getProjectList, because the call's arguments are
  // temporaries.
  Future<nlohmann::json> updated =
      patchJson("/my/computers/" + http::encodePathSegment(computerId) + "/update-computer",
                nlohmann::ordered_json{{"remoteDevEnabled", remoteDevEnabled}});
  // The answer's content is dropped, but patchJson still throws for an error status or a body that
  // is not an object.
  co_await updated;
}

Future<std::string> AuthSessionService::establishRemoteDevelopmentBrowserSession(
    std::string returnUrl) {
  Future<nlohmann::json> created = postJson("/auth/remote-development/session",
                                            nlohmann::ordered_json{{"returnUrl", returnUrl}});
  nlohmann::json answer = co_await created;
  const std::string url = jf::trimmed(jf::optionalString(answer, "establishUrl").value_or(""));
  // A successful answer with a missing or blank establishUrl is a failure too, so a caller does
  // not get an empty URL.
  if (url.empty()) {
    throw BackendRequestException("Remote-Entwicklungs-Session konnte nicht erstellt werden.");
  }
  co_return url;
}

}  // namespace orvanta
