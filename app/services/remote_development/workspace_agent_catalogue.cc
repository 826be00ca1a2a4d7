// WorkspaceAgentService: the projects the agent knows (the app's snapshot, in workspace mode also
// the backend's configuration), the overview rows, and preparing a project for its start.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include "app/core/logger.h"
#include "app/l10n/app_localizations_lookup.h"
#include "app/models/json_fields.h"
#include "app/services/auth_session_service.h"
#include "app/services/context_sign_in.h"
#include "app/services/developer_workspace/developer_workspace_service.h"
#include "app/services/project_tool_requirements.h"
#include "app/services/remote_development/workspace_agent_service.h"
#include "platform/util/home_directory.h"

namespace orvanta {

using json_fields::trimmed;
using nlohmann::json;
using platform::Future;

namespace {

// Absent and whitespace-only text count the same here. A false result also means the optional
// holds a value, which callers rely on when they dereference it next.
bool isBlank(const std::optional<std::string>& text) { return !text || trimmed(*text).empty(); }

// The controller's instances by project id and by slug, whatever their status (first wins).
struct InstanceIndex {
  // emplace leaves an existing key alone, so of two instances with one project id or slug the
  // earlier in the list stays. Both maps hold copies, so later changes in the controller do not
  // show in the index.
  explicit InstanceIndex(const std::vector<CodeServerInstance>& instances) {
    for (const CodeServerInstance& instance : instances) {
      byId.emplace(instance.projectId, instance);
      bySlug.emplace(instance.projectSlug, instance);
    }
  }
  // An id match wins even if another instance carries the slug. The pointer leads into this
  // index's own maps and must not be kept longer than the index.
  const CodeServerInstance* find(const std::string& id, const std::string& slug) const {
    if (auto it = byId.find(id); it != byId.end()) return &it->second;
    if (auto it = bySlug.find(slug); it != bySlug.end()) return &it->second;
    return nullptr;
  }
  std::map<std::string, CodeServerInstance> byId;
  std::map<std::string, CodeServerInstance> bySlug;
};

// The configuration's text at `key`, trimmed, when it is a text; a value of another type is
// logged and read as absent.
std::optional<std::string> configurationText(const json& configuration, const char* key) {
  try {
    return json_fields::optionalString(configuration, key);
  } catch (const JsonFieldError& error) {
    QnLogger::info(std::string("[WorkspaceAgent] workspace config ignored: ") + error.what());
    return std::nullopt;
  }
}

// One entry of the configuration's "projects", each field read with its type. A text field that
// holds another type, or an "upstreamPort" that is no integer, makes the entry unreadable
// (JsonFieldError): such an entry is skipped everywhere, in the listing and in a start.
struct ConfigEntry {
  // The fields stay optional and untrimmed so that callers can tell absent from blank: the listing
  // puts the slug in place of an absent id, but leaves a blank id blank.
  std::optional<std::string> projectId;
  std::optional<std::string> projectSlug;
  std::optional<std::string> projectName;
  std::optional<std::string> projectDescription;
  std::optional<std::string> description;
  std::optional<std::string> status;
  std::optional<std::string> publicUrl;
  std::optional<std::string> workspaceRoot;
  std::optional<std::int64_t> upstreamPort;

  // The first mistyped field throws out of the whole read, so a ConfigEntry is never handed out
  // half filled. Absent fields are no error.
  static ConfigEntry read(const json& entry) {
    ConfigEntry read;
    read.projectId = json_fields::optionalString(entry, "projectId");
    read.projectSlug = json_fields::optionalString(entry, "projectSlug");
    read.projectName = json_fields::optionalString(entry, "projectName");
    read.projectDescription = json_fields::optionalString(entry, "projectDescription");
    read.description = json_fields::optionalString(entry, "description");
    read.status = json_fields::optionalString(entry, "status");
    read.publicUrl = json_fields::optionalString(entry, "publicUrl");
    read.workspaceRoot = json_fields::optionalString(entry, "workspaceRoot");
    read.upstreamPort = json_fields::optionalInteger(entry, "upstreamPort");
    return read;
  }
};

// The entry when it is an object whose fields have their types; none otherwise.
std::optional<ConfigEntry> readableEntry(const json& entry) {
  if (!entry.is_object()) return std::nullopt;
  try {
    return ConfigEntry::read(entry);
  } catch (const JsonFieldError&) {
    return std::nullopt;
  }
}

}  // namespace

// --- Local projects ---

void WorkspaceAgentService::updateLocalSnapshot(DeveloperWorkspaceSnapshot snapshot) {
  // The projects are taken out before the snapshot is moved away, as it cannot be relied on
  // afterwards. The snapshot and the project list are thus replaced together.
  std::vector<WorkspaceProject> projects = snapshot.projects();
  snapshot_ = std::move(snapshot);
  updateLocalProjects(std::move(projects));
}

void WorkspaceAgentService::updateLocalProjects(std::vector<WorkspaceProject> projects) {
  // The published list is const and is replaced whole, never edited in place. A reader that copied
  // the shared pointer before a co_await goes on with the list it started with.
  localProjects_ = std::make_shared<const std::vector<WorkspaceProject>>(std::move(projects));
}

// Works on a copy of the list and publishes that copy, so listings under way are not disturbed.
// Only the list changes: snapshot_ still holds the project as it was loaded.
void WorkspaceAgentService::markProjectCloned(const std::string& id) {
  // Matches on id and on needsClone together, so a project in another health state is left as it
  // is.
  const auto cloned = [&id](const WorkspaceProject& project) {
    return project.id == id && project.health == WorkspaceHealth::needsClone;
  };
  // With an unknown id, or a project that needs no clone, the current list stays in place and
  // nothing is copied.
  if (std::none_of(localProjects_->begin(), localProjects_->end(), cloned)) return;
  std::vector<WorkspaceProject> projects = *localProjects_;
  for (WorkspaceProject& project : projects) {
    if (cloned(project)) project.health = WorkspaceHealth::ready;
  }
  updateLocalProjects(std::move(projects));
}

// Only the requested id is trimmed; stored ids are compared as they stand. A blank request finds
// nothing, even if a project has an empty id. The result is a copy, so it outlives a replacement
// of the list.
std::optional<WorkspaceProject> WorkspaceAgentService::localProjectById(const std::string& id) const {
  std::string wanted = trimmed(id);
  if (wanted.empty()) return std::nullopt;
  for (const WorkspaceProject& project : *localProjects_) {
    if (project.id == wanted) return project;
  }
  return std::nullopt;
}

// Follows the same rules as the look-up by id: the request is trimmed, a blank one finds nothing,
// and the first match is returned as a copy.
std::optional<WorkspaceProject> WorkspaceAgentService::localProjectBySlug(
    const std::string& slug) const {
  std::string wanted = trimmed(slug);
  if (wanted.empty()) return std::nullopt;
  for (const WorkspaceProject& project : *localProjects_) {
    if (project.slug == wanted) return project;
  }
  return std::nullopt;
}

// The slug is tried whenever the id finds nothing, not only when the id is blank: with id "7"
// unknown and slug "shop" known, the result is the project "shop".
std::optional<WorkspaceProject> WorkspaceAgentService::localProjectForRequest(
    const std::string& id, const std::string& slug) const {
  if (std::optional<WorkspaceProject> project = localProjectById(id)) return project;
  return localProjectBySlug(slug);
}

// Gives back the raw JSON entry, which synthesizeLocalProjectFromConfig reads again field by
// field. The slug is compared as passed, while the entry's own is trimmed, so callers must hand it
// over trimmed.
std::optional<json> WorkspaceAgentService::projectEntryFromConfig(
    const std::optional<json>& configuration, const std::string& requestedId,
    const std::string& slug) {
  if (!configuration || !configuration->contains("projects") ||
      !(*configuration)["projects"].is_array()) {
    return std::nullopt;
  }
  const json& entries = (*configuration)["projects"];
  // A mistyped entry is passed over, as the listing passes over it: it neither matches nor stops
  // the search for the entries after it.
  auto matching = [&entries](std::optional<std::string> ConfigEntry::*field,
                             const std::string& wanted) -> std::optional<json> {
    for (const json& entry : entries) {
      std::optional<ConfigEntry> readable = readableEntry(entry);
      // The member pointer picks the field to compare, so one loop serves both the id search and
      // the slug search.
      if (readable && trimmed(((*readable).*field).value_or("")) == wanted) return entry;
    }
    return std::nullopt;
  };
  std::string id = trimmed(requestedId);
  // The whole list is searched by id before any slug is looked at: if the first entry has the slug
  // and the second has the id, the second is returned.
  if (!id.empty()) {
    if (std::optional<json> entry = matching(&ConfigEntry::projectId, id)) return entry;
  }
  return matching(&ConfigEntry::projectSlug, slug);
}

// --- Overview rows ---

Future<std::vector<WorkspaceAgentOverviewProject>> WorkspaceAgentService::loadLocalOverviewProjects() {
  // The list as it stands now: an update meanwhile does not change this listing.
  std::shared_ptr<const std::vector<WorkspaceProject>> projects = localProjects_;
  // The instances are copied once before the loop, which suspends at each project. All rows
  // therefore show the code-servers as they were at one moment.
  InstanceIndex instances(controller_.listInstances());
  std::vector<WorkspaceAgentOverviewProject> rows;
  for (const WorkspaceProject& project : *projects) {
    WorkspaceAgentOverviewProject row;
    row.projectId = project.id;
    row.projectSlug = project.slug;
    row.projectName = project.name;
    row.description = project.description;
    const CodeServerInstance* instance = instances.find(project.id, project.slug);
    // A project the controller has no instance for is shown as stopped with an empty address. An
    // instance of any status counts, so its own status is what the row shows.
    row.status = instance ? instance->status : CodeServerInstance::kStopped;
    row.remoteUrl = instance ? instance->url : "";
    row.needsClone = DeveloperWorkspaceService::projectNeedsClone(project);
    row.iconUrl = projectIconUrlForProject(project.id);
    row.missingDependencies = co_await missingDependencyLabelsForProject(project);
    rows.push_back(std::move(row));
  }
  co_return rows;
}

// Merges two sources: a row for each usable configuration entry, in the configuration's order,
// then the local projects it does not list. If the configuration names A and B and this computer
// has B and C, the rows are A, B, C, with B built from its entry.
Future<std::vector<WorkspaceAgentOverviewProject>> WorkspaceAgentService::loadOverviewProjects() {
  // The workspace configuration and this computer's own projects; without a list in the
  // configuration, these.
  std::optional<json> configuration = co_await fetchWorkspaceConfig();
  // Built before the configuration is examined because both outcomes need it: as the whole answer
  // when there is no list, or as the remainder to append at the end.
  std::vector<WorkspaceAgentOverviewProject> localRows = co_await loadLocalOverviewProjects();
  if (!configuration || !configuration->contains("projects") ||
      !(*configuration)["projects"].is_array()) {
    co_return localRows;
  }
  // The running code-servers, the addresses of the configuration, and which projects it lists.
  InstanceIndex instances(controller_.listInstances());
  // Each entry is noted in just one of these two lists, by id if it has one of its own, otherwise
  // by slug. The last loop uses them to leave out local rows already covered.
  std::vector<std::string> listedIds;
  std::vector<std::string> listedSlugs;
  std::string baseUrl = trimmed(configurationText(*configuration, "remoteDevelopmentBaseUrl").value_or(""));
  std::string startUrl = trimmed(configurationText(*configuration, "workspaceStartUrl").value_or(""));
  json entries = (*configuration)["projects"];
  std::vector<WorkspaceAgentOverviewProject> rows;
  // A row for each entry of the list; one mistyped value costs only its own entry.
  for (const json& entry : entries) {
    if (!entry.is_object()) continue;
    std::exception_ptr failure;
    try {
      // The entry's fields ("upstreamPort" must be an integer), its slug and id.
      const ConfigEntry fields = ConfigEntry::read(entry);
      std::string slug = trimmed(fields.projectSlug.value_or(""));
      // An entry without a slug gives no row and is not noted as listed, so a local project with
      // the same id still gets its own row below.
      if (slug.empty()) continue;
      // An absent id takes the slug's place, while a blank one stays empty; both then count as
      // having no id of their own.
      std::string id = fields.projectId ? trimmed(*fields.projectId) : slug;
      const std::optional<std::string> projectDescription = fields.projectDescription;
      const std::optional<std::string> description = fields.description;
      const std::optional<std::string> publicUrl = fields.publicUrl;
      const std::optional<std::string> status = fields.status;
      const std::optional<std::string> name = fields.projectName;
      // An entry with id "42" and slug "shop" covers the local project "42" only; a local project
      // "7" that also has the slug "shop" keeps its row. Without an id of its own, the entry
      // covers by slug instead.
      if (!id.empty() && id != slug) {
        listedIds.push_back(id);
      } else {
        listedSlugs.push_back(slug);
      }
      // Its running code-server and the local project it stands for.
      const CodeServerInstance* instance = instances.find(id, slug);
      // The same order as for the instance: the id first, the slug only when the id finds nothing.
      // The local project supplies the fallback description, the need for a clone and the tools to
      // check.
      std::optional<WorkspaceProject> local = localProjectById(id);
      if (!local) local = localProjectBySlug(slug);
      WorkspaceAgentOverviewProject row;
      row.projectId = id;
      row.projectSlug = slug;
      // The description: the project's, the entry's, else the local project's.
      if (!isBlank(projectDescription)) {
        row.description = trimmed(*projectDescription);
      } else if (!isBlank(description)) {
        row.description = trimmed(*description);
      } else if (local) {
        row.description = trimmed(local->description);
      }
      // The address: the running code-server's, the entry's, else the configuration's.
      if (instance && !instance->url.empty()) {
        // The index holds instances whatever their status, so a stopped one that still has an
        // address supplies it too.
        row.remoteUrl = instance->url;
      } else if (!isBlank(publicUrl)) {
        row.remoteUrl = trimmed(*publicUrl);
      } else if (!baseUrl.empty()) {
        row.remoteUrl = baseUrl;
      } else {
        // The last resort, itself possibly empty; the row then has no address.
        row.remoteUrl = startUrl;
      }
      // The status: the running code-server's, else the entry's (a blank one stays blank).
      if (instance) {
        row.status = instance->status;
      } else if (status) {
        row.status = trimmed(*status);
      } else {
        row.status = CodeServerInstance::kStopped;
      }
      // What it lacks, whether it needs a clone, its name and its picture.
      row.missingDependencies = co_await missingDependencyLabelsForProject(local);
      // Without a local project the row never asks for a clone, and Code-Server is the only
      // dependency it can report as missing, since there is no project to derive tools from.
      row.needsClone = local && DeveloperWorkspaceService::projectNeedsClone(*local);
      row.projectName = !isBlank(name) ? *name : slug;
      row.iconUrl = projectIconUrlForProject(id);
      rows.push_back(std::move(row));
    } catch (...) {
      // Also catches what the calls after the field reading throw, so a failure there costs this
      // row and the loop goes on with the next entry.
      failure = std::current_exception();
    }
    if (failure) {
      QnLogger::info("[WorkspaceAgent] workspace config entry skipped: " + errorMessage(failure));
    }
  }
  // After them, this computer's projects that the list does not name.
  for (WorkspaceAgentOverviewProject& row : localRows) {
    // A match in either list is enough. The rows are moved out of localRows, which is not read
    // again.
    bool listed = std::find(listedIds.begin(), listedIds.end(), row.projectId) != listedIds.end() ||
                  std::find(listedSlugs.begin(), listedSlugs.end(), row.projectSlug) !=
                      listedSlugs.end();
    if (!listed) rows.push_back(std::move(row));
  }
  co_return rows;
}

// Looks among the session's projects, not the local list, so a project the session does not hold
// has no icon.
std::optional<std::string> WorkspaceAgentService::projectIconUrlForProject(
    const std::string& projectId) const {
  std::string id = trimmed(projectId);
  if (id.empty()) return std::nullopt;
  AuthSessionService& account = session();
  for (const UserProject& project : account.projects()) {
    if (project.id != id) continue;
    std::string icon = trimmed(project.iconUrl.value_or(""));
    // The first project with the id decides: a blank icon there ends the search with none.
    if (icon.empty()) return std::nullopt;
    return account.resolveBackendMediaUrl(icon);
  }
  return std::nullopt;
}

// --- Missing tools ---

Future<std::vector<std::string>> WorkspaceAgentService::missingDependencyLabelsForProject(
    std::optional<WorkspaceProject> project) {
  std::vector<std::string> labels;
  // The controller is asked at each call, so this label does not depend on a snapshot, unlike the
  // tools added below it.
  if (!co_await controller_.isCodeServerInstalled()) labels.push_back("Code-Server");
  for (std::string& label : missingDependencyLabelsForProjectSync(project)) {
    labels.push_back(std::move(label));
  }
  // Keeps the order of first appearance, so Code-Server, when missing, stays in front.
  co_return deduplicateLabels(labels);
}

// Answers from the stored snapshot without probing anything. Until a first snapshot has been
// stored, or without a project, it reports nothing missing.
std::vector<std::string> WorkspaceAgentService::missingDependencyLabelsForProjectSync(
    const std::optional<WorkspaceProject>& project) const {
  std::vector<std::string> labels;
  if (!snapshot_ || !project) return labels;
  for (const DeveloperToolStatus& tool :
       ProjectToolRequirements::missingRemoteDevelopmentToolsForProject(*snapshot_, *project)) {
    // code-server is left out because the coroutine above asks the controller about it. Listed
    // here too, it could appear twice under two spellings, which removing equal labels would not
    // catch.
    if (tool.executable != "code-server") labels.push_back(tool.name);
  }
  return labels;
}

// Compares trimmed text exactly, case included: " Git ", "Git" and "" give just "Git", while "git"
// would stay as a second label.
std::vector<std::string> WorkspaceAgentService::deduplicateLabels(
    const std::vector<std::string>& labels) {
  std::vector<std::string> out;
  for (const std::string& label : labels) {
    std::string value = trimmed(label);
    if (value.empty() || std::find(out.begin(), out.end(), value) != out.end()) continue;
    out.push_back(value);
  }
  return out;
}

// --- Folders ---

void WorkspaceAgentService::ensureLocalProjectDirectory(const WorkspaceProject& project) const {
  std::string path = trimmed(project.path);
  if (path.empty()) return;
  std::error_code error;
  // Creates missing parents too, and an existing folder is no error. With the error_code form a
  // file system failure is logged below and the caller carries on, instead of getting an
  // exception.
  std::filesystem::create_directories(path, error);
  if (error) {
    QnLogger::error("[WorkspaceAgent] failed to create project directory " + path,
                    std::make_exception_ptr(std::system_error(error)));
  }
}

// --- The project of a start ---

Future<std::optional<WorkspaceProject>> WorkspaceAgentService::resolveLocalProjectForStart(
    std::optional<json> configuration, std::optional<json> entry, std::string projectId,
    std::string slug) {
  // Goes from cheapest to last resort: the list in memory, the same look-up after a refresh from
  // the session, then a project made from the configuration entry. The arguments are held by value
  // because the coroutine suspends in between.
  if (std::optional<WorkspaceProject> project = localProjectForRequest(projectId, slug)) {
    co_return project;
  }
  co_await refreshLocalProjectsFromSession();
  if (std::optional<WorkspaceProject> project = localProjectForRequest(projectId, slug)) {
    co_return project;
  }
  // The project made here goes to the caller only; it is not added to the local list.
  co_return synthesizeLocalProjectFromConfig(configuration, entry, projectId, slug);
}

// Failures are logged, not raised, and no result is returned, so callers look at the local list
// again. The list is replaced only after a snapshot has loaded; until then, and on failure, the
// previous one remains.
Future<void> WorkspaceAgentService::refreshLocalProjectsFromSession() {
  std::exception_ptr failure;
  try {
    // Its answer is not used; the check for a token and a user just below decides whether to go
    // on.
    co_await ensureAuthenticatedForAgentOps();
    AuthSessionService& account = session();
    if (!account.bearerToken() || !account.user()) co_return;
    // Projects are fetched only when the session holds none and an organization is selected. Those
    // already held are used as they are.
    if (account.projects().empty() && !account.selectedOrganizationId().value_or("").empty()) {
      co_await account.refreshProjectsForSelectedOrganization();
    }
    // A copy of the previous snapshot is passed to the load, so snapshot_ itself can be replaced
    // while the load is suspended.
    std::optional<DeveloperWorkspaceSnapshot> reuse = snapshot_;
    DeveloperWorkspaceSnapshot snapshot = co_await workspace().loadSnapshot(
        account.selectedOrganization(), account.projects(), std::nullopt, reuse);
    updateLocalSnapshot(std::move(snapshot));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    QnLogger::error("[WorkspaceAgent] refresh local projects from session failed", failure);
  }
}

// Expects an entry found by projectEntryFromConfig, whose fields have already been checked for
// their types; on a mistyped one the reads here would throw JsonFieldError.
std::optional<WorkspaceProject> WorkspaceAgentService::synthesizeLocalProjectFromConfig(
    const std::optional<json>& configuration, const std::optional<json>& entry,
    const std::string& projectId, const std::string& slug) const {
  // A project neither this computer nor the configuration knows is not made up.
  if (trimmed(slug).empty() || !entry) return std::nullopt;
  std::optional<std::string> root = json_fields::optionalString(*entry, "workspaceRoot");
  // Without a root, slug "shop" and home "/home/dev" give "~/workspace/shop", which expands to
  // "/home/dev/workspace/shop".
  std::string folder = !isBlank(root) ? trimmed(*root) : "~/workspace/" + slug;
  std::string path = expandWorkspaceRoot(folder, homeDirectory());
  std::string organizationSlug;
  // The session's selected organization takes precedence over the configuration, even when its
  // slug is blank.
  if (std::optional<UserOrganization> organization = session().selectedOrganization()) {
    organizationSlug = trimmed(organization->slug);
  } else if (configuration) {
    organizationSlug = trimmed(json_fields::optionalString(*configuration, "organizationSlug").value_or(""));
  }
  std::optional<std::string> entryId = json_fields::optionalString(*entry, "projectId");
  // The entry's id comes before the requested one, and the slug stands in when both are blank. The
  // same id is used below to look up the access level.
  std::string id = !isBlank(entryId)            ? trimmed(*entryId)
                   : !trimmed(projectId).empty() ? trimmed(projectId)
                                                 : slug;
  std::optional<std::string> entryName = json_fields::optionalString(*entry, "projectName");
  std::string name = !isBlank(entryName) ? trimmed(*entryName) : slug;
  std::error_code error;
  // The error_code form turns a path that cannot be examined into false rather than an exception.
  // A missing folder, or a plain file at that path, likewise gives false, and the project is then
  // marked as needing a clone.
  bool exists = std::filesystem::is_directory(path, error);
  QnLogger::info("[WorkspaceAgent] synthesizing local project from workspace config slug=" + slug +
                 " path=" + path + " exists=" + (exists ? "true" : "false"));
  std::string description;
  // Presence decides here, not content: a blank "projectDescription" gives a blank description,
  // whereas the overview rows would go on to "description".
  if (std::optional<std::string> text = json_fields::optionalString(*entry, "projectDescription")) {
    description = trimmed(*text);
  } else if (std::optional<std::string> other = json_fields::optionalString(*entry, "description")) {
    description = trimmed(*other);
  }
  WorkspaceProject project;
  project.id = id;
  project.name = name;
  project.slug = slug;
  project.organizationSlug = organizationSlug;
  project.path = path;
  project.health = exists ? WorkspaceHealth::ready : WorkspaceHealth::needsClone;
  project.description = description;
  // If the session does not know the id, the access level keeps its default.
  if (std::optional<UserProject> known = session().projectById(id)) {
    project.accessLevel = known->accessLevel;
  }
  // The moment of this call, not a date from the configuration, so it differs each time the
  // project is made up.
  project.createdAt = std::chrono::system_clock::now();
  return project;
}

// With home "/home/dev", "~/a" becomes "/home/dev/a" and "~" becomes "/home/dev". A path without a
// tilde comes back trimmed but otherwise unchanged.
std::string WorkspaceAgentService::expandWorkspaceRoot(const std::string& rootText,
                                                       const std::string& home) {
  std::string root = trimmed(rootText);
  if (root.rfind("~/", 0) == 0) return home + "/" + root.substr(2);
  if (root == "~") return home;
  // A tilde further in is replaced where it stands, and only the first one: "/mnt~/x" becomes
  // "/mnt/home/dev/x".
  if (std::size_t tilde = root.find('~'); tilde != std::string::npos) {
    return root.substr(0, tilde) + home + root.substr(tilde + 1);
  }
  return root;
}

std::string WorkspaceAgentService::homeDirectory() const {
  // A home folder set in the options overrides the platform's.
  if (!options_.homeDirectory.empty()) return options_.homeDirectory;
  return platform::homeDirectory().string();
}

// --- Signing in and cloning ---

Future<bool> WorkspaceAgentService::ensureAuthenticatedForAgentOps() {
  // Tries the ways of signing in one after another and stops at the first that works. An exception
  // from any step is logged and becomes false, so callers only have to check the result.
  std::exception_ptr failure;
  try {
    AuthSessionService& account = session();
    // Reads the account afresh at every use, because the restores below change it. A user without
    // a token, or with a blank one, does not count as signed in.
    auto signedIn = [&account] {
      return account.user() && !trimmed(account.bearerToken().value_or("")).empty();
    };
    // Signed in already, or by the stored session.
    if (signedIn()) co_return true;
    // Comes before both the stored session and the bootstrap exchange, and is skipped when the
    // account is signed in already.
    account.configureWorkspaceBackendUrl(contextService_);
    co_await account.restoreSession();
    if (signedIn()) co_return true;
    // Else, in workspace mode, by the workspace's one-time bootstrap token,
    const WorkspaceContext& context = context_ ? *context_ : loadContext();
    if (!context.isWorkspace()) co_return false;
    std::string tokenPath = context.bootstrapTokenFilePath.value_or("");
    std::string token = readBootstrapToken(tokenPath);
    if (token.empty()) co_return false;
    // exchanged for a session, and deleted once it has been.
    bool exchanged = co_await account.restoreWorkspaceBootstrapSession(token, bootstrapDeviceId());
    // The file goes only after a successful exchange, so a failed one leaves the token for a later
    // call.
    if (exchanged) deleteBootstrapToken(tokenPath);
    // A successful exchange alone is not enough: the account must also hold a user and a token by
    // now.
    co_return exchanged && signedIn();
  } catch (...) {
    failure = std::current_exception();
  }
  QnLogger::error("[WorkspaceAgent] ensure authenticated for agent ops failed", failure);
  co_return false;
}

Future<AgentCloneOutcome> WorkspaceAgentService::cloneProjectForAgent(
    WorkspaceProject project, std::shared_ptr<const AppLocalizations> l10n) {
  // A refusal and a missing git token come back as outcomes with a localized message. Exceptions
  // from the calls below are not caught here and reach the caller.
  AuthSessionService& account = session();
  // Only a member of the project may clone it, by the projects as the backend has them now.
  co_await account.refreshProjectsForSelectedOrganization();
  // The check runs after the refresh and before the token is resolved, so a non-member is turned
  // away before a git token is asked for.
  if (!canCloneWorkspaceProject(project, account.projects())) {
    AgentCloneOutcome refused;
    refused.message = l10n->local_clone_membership_required_body(project.name);
    co_return refused;
  }
  // The git token for the account's e-mail address.
  std::string email = account.user() ? trimmed(account.user()->email) : "";
  std::optional<std::string> token = co_await workspace().resolveGitAccessTokenForOperations(email);
  // A blank token counts as missing, so no clone is started with it.
  if (!token || trimmed(*token).empty()) {
    AgentCloneOutcome missing;
    missing.message = l10n->local_clone_git_token_missing();
    co_return missing;
  }
  // The clone, to its end.
  ToolInstallSession session = workspace().cloneProjectGroup(project, *token, l10n);
  AgentCloneOutcome outcome = co_await waitForInstallSession(std::move(session));
  // The general text is used only when the progress events carried none; otherwise the last
  // message of the clone itself is kept.
  if (!outcome.success && outcome.message.empty()) {
    outcome.message = l10n->local_remote_agent_clone_failed();
  }
  co_return outcome;
}

// Reads events until the stream ends rather than stopping at the first result, so the last
// deciding event counts: success followed by failure ends as a failure.
Future<AgentCloneOutcome> WorkspaceAgentService::waitForInstallSession(ToolInstallSession session) {
  AgentCloneOutcome outcome;
  while (std::optional<ToolInstallProgress> event = co_await session.stream.next()) {
    std::string message = trimmed(event->message);
    // An event without text leaves the previous message standing, so a bare failure event still
    // ends with the last thing that was reported.
    if (!message.empty()) outcome.message = message;
    if (event->state == DeveloperToolInstallState::success) outcome.success = true;
    if (event->state == DeveloperToolInstallState::failure ||
        event->state == DeveloperToolInstallState::cancelled) {
      outcome.success = false;
    }
  }
  co_return outcome;
}

}  // namespace orvanta
