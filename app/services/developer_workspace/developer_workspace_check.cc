// The streamed tool check and the tool-status refreshes: every catalogue entry inspected (three at
// a time with progress events, or all at once), one tool, the tools related to an installation,
// or git; each ends by writing the new status list.

#include <algorithm>
#include <map>
#include <utility>

#include "app/services/developer_workspace/developer_workspace_service.h"
#include "app/services/developer_workspace/tool_check_run.h"

namespace orvanta {
namespace {

// Runs the inspectors of the catalogue and brings their results into the status list the service
// keeps. A full check goes through inspectToolsWithProgress or inspectTools, and both pass the
// complete list through applyMacOsInstallPrerequisites before persistToolStatuses. The partial
// refreshes inspect only the tools concerned and end in snapshotWithPatchedTools, which merges
// into toolStatuses_ when that is set and into the caller's snapshot otherwise. The returned
// snapshot is built only after the list was persisted.
bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The std::string on the left makes == compare the text and not the pointers.
bool isOneOf(const std::string& id, std::initializer_list<const char*> ids) {
  return std::any_of(ids.begin(), ids.end(), [&](const char* candidate) { return id == candidate; });
}

// `base` with each of `fresh` put in, in order: every status of its tool id replaced in place, or
// the status appended when there is none.
std::vector<DeveloperToolStatus> withStatusesPutIn(const std::vector<DeveloperToolStatus>& base,
                                                   const std::vector<DeveloperToolStatus>& fresh) {
  std::vector<DeveloperToolStatus> list = base;
  // Each round works on the result of the one before, so when two fresh statuses share an id, the
  // later one wins. Base [git, brew] with fresh [brew, asdf] gives [git, new brew, new asdf].
  for (const DeveloperToolStatus& status : fresh) {
    bool found = false;
    std::vector<DeveloperToolStatus> patched;
    patched.reserve(list.size() + 1);
    for (const DeveloperToolStatus& old : list) {
      if (old.executable == status.executable) {
        patched.push_back(status);
        found = true;
      } else {
        patched.push_back(old);
      }
    }
    if (!found) patched.push_back(status);
    list = std::move(patched);
  }
  return list;
}

}  // namespace

// Names the tools whose status may change when toolId is installed. The order of the add calls is
// the order in which refreshRelatedToolStatuses inspects them, and an id that the catalogue does
// not hold is dropped there. "code" gives brew, code, orvanta-extension.
std::vector<std::string> relatedExecutablesForInstall(
    const std::string& toolId, const std::vector<std::string>& existingToolIds) {
  std::vector<std::string> related;
  // Keeps the first occurrence only, so an id that is repeated in existingToolIds is not inspected
  // twice.
  auto add = [&related](const std::string& id) {
    if (std::find(related.begin(), related.end(), id) == related.end()) related.push_back(id);
  };
  static const std::string kPluginPrefix = "asdf-plugin-";
  if (toolId == "brew") {
    add("brew");
  } else if (toolId == "asdf") {
    add("brew");
    add("asdf");
    // All known plugins are checked again, because their state is read through asdf. With existing
    // ids git and asdf-plugin-php the result is brew, asdf, asdf-plugin-php.
    for (const std::string& id : existingToolIds) {
      if (startsWith(id, kPluginPrefix)) add(id);
    }
  } else if (toolId == "orvanta-extension") {
    add("orvanta-extension");
  } else if (startsWith(toolId, kPluginPrefix)) {
    add("brew");
    add("asdf");
    add(toolId);
  } else if (isOneOf(toolId, {"code", "cursor", "antigravity"})) {
    add("brew");
    add(toolId);
    // The extension status counts the editors that are found, so a new editor changes it too.
    add("orvanta-extension");
  } else if (toolId == "code-server") {
    add("code-server");
    add("orvanta-extension");
  } else if (isOneOf(toolId, {"git", "docker", "chrome", "idea", "claude", "claude-desktop", "codex",
                              "codex-desktop", "pod", "android-sdk", "xcode"})) {
    add("brew");
    add(toolId);
  } else {
    // An id without a rule of its own, such as "orv", brings in nothing but itself.
    add(toolId);
  }
  return related;
}

std::vector<ToolCheckEntry> DeveloperWorkspaceService::catalogFor(
    std::optional<GitIdentity> expectedIdentity) {
  // A catalogue function that is set replaces the built-in list entirely; nothing is merged.
  if (toolCatalog_) return toolCatalog_(std::move(expectedIdentity));
  return toolCheckEntries(std::move(expectedIdentity));
}

platform::Stream<ToolCheckProgress> DeveloperWorkspaceService::inspectToolsWithProgress(
    std::optional<GitIdentity> expectedIdentity) {
  // The finishing callback holds the service pointer, so the service must live until the streamed
  // run is over.
  return ToolCheckRun::start(catalogFor(std::move(expectedIdentity)),
                             [this](std::vector<DeveloperToolStatus> tools) {
                               return persistToolStatuses(
                                   applyMacOsInstallPrerequisites(std::move(tools)));
                             });
}

platform::Future<std::vector<DeveloperToolStatus>> DeveloperWorkspaceService::inspectTools(
    std::optional<GitIdentity> expectedIdentity) {
  std::vector<ToolCheckEntry> catalog = catalogFor(std::move(expectedIdentity));
  // All at once. An inspector that raises costs only its own status (logged), as in the streamed
  // check, so one faulty tool never blocks every later full check.
  std::vector<platform::Future<DeveloperToolStatus>> running;
  running.reserve(catalog.size());
  // The entries stay in the catalog vector of this coroutine until whenAll is through, so they
  // outlive the inspections started from them.
  for (const ToolCheckEntry& entry : catalog) running.push_back(ToolCheckRun::inspectOrFallback(entry));
  std::vector<DeveloperToolStatus> statuses = co_await platform::whenAll(std::move(running));
  std::vector<DeveloperToolStatus> tools = applyMacOsInstallPrerequisites(std::move(statuses));
  // Passed without a move, as the same list is returned on the next line.
  co_await persistToolStatuses(tools);
  co_return tools;
}

platform::Future<DeveloperWorkspaceSnapshot> DeveloperWorkspaceService::refreshToolStatuses(
    DeveloperWorkspaceSnapshot snapshot, std::optional<GitIdentity> expectedIdentity) {
  std::vector<DeveloperToolStatus> tools = co_await inspectTools(std::move(expectedIdentity));
  co_return snapshot.withTools(std::move(tools));
}

platform::Future<DeveloperWorkspaceSnapshot> DeveloperWorkspaceService::refreshSingleToolStatus(
    DeveloperWorkspaceSnapshot snapshot, std::string toolId,
    std::optional<GitIdentity> expectedIdentity) {
  std::vector<ToolCheckEntry> catalog = catalogFor(std::move(expectedIdentity));
  auto found = std::find_if(catalog.begin(), catalog.end(), [&toolId](const ToolCheckEntry& entry) {
    return entry.executable == toolId;
  });
  // An unknown id returns the snapshot as it came, and nothing is persisted.
  if (found == catalog.end()) co_return snapshot;
  ToolCheckEntry entry = *found;
  // Called directly and not through inspectOrFallback, so an exception from the inspector reaches
  // the caller and the stored list stays as it was.
  DeveloperToolStatus status = co_await entry.inspect();
  co_return co_await snapshotWithPatchedTool(std::move(snapshot), std::move(status));
}

platform::Future<DeveloperWorkspaceSnapshot> DeveloperWorkspaceService::refreshRelatedToolStatuses(
    DeveloperWorkspaceSnapshot snapshot, std::string toolId,
    std::optional<GitIdentity> expectedIdentity) {
  // The ids the caller currently shows; they matter only when toolId is "asdf", where the plugins
  // among them are checked as well.
  std::vector<std::string> existing;
  existing.reserve(snapshot.tools().size());
  for (const DeveloperToolStatus& tool : snapshot.tools()) existing.push_back(tool.executable);
  const std::vector<std::string> related = relatedExecutablesForInstall(toolId, existing);

  std::map<std::string, ToolCheckEntry> byId;
  for (ToolCheckEntry& entry : catalogFor(std::move(expectedIdentity))) {
    // The pair builds its key before its value, so the id is copied out before the entry is moved
    // from. Should an id occur twice, emplace keeps the first entry.
    byId.emplace(entry.executable, std::move(entry));
  }
  std::vector<ToolCheckEntry> toInspect;
  // Walks `related` and not the map, which keeps the intended order instead of the alphabetical
  // one. Ids the built-in catalogue lacks, such as "pod" or "xcode", are skipped.
  for (const std::string& id : related) {
    auto entry = byId.find(id);
    if (entry != byId.end()) toInspect.push_back(entry->second);
  }
  // One after another, never in parallel.
  std::vector<DeveloperToolStatus> fresh;
  fresh.reserve(toInspect.size());
  for (std::size_t i = 0; i < toInspect.size(); ++i) {
    // Nothing is written until the loop is through, so an inspector that raises leaves the stored
    // list unchanged.
    DeveloperToolStatus status = co_await toInspect[i].inspect();
    fresh.push_back(std::move(status));
  }
  co_return co_await snapshotWithPatchedTools(std::move(snapshot), std::move(fresh));
}

platform::Future<DeveloperWorkspaceSnapshot> DeveloperWorkspaceService::refreshGitToolStatus(
    DeveloperWorkspaceSnapshot snapshot, std::optional<GitIdentity> expectedIdentity) {
  // Goes straight to the git inspector, so a catalogue set in toolCatalog_ has no say here.
  DeveloperToolStatus status = co_await inspectGitTool(std::move(expectedIdentity));
  DeveloperWorkspaceSnapshot patched =
      co_await snapshotWithPatchedTool(std::move(snapshot), std::move(status));
  // withGitSetupProblem works on the returned snapshot only; the list was already persisted
  // without its result.
  co_return DeveloperWorkspaceSnapshot(patched.workspaceRoot(),
                                       withGitSetupProblem(patched.tools()), patched.projects());
}

// A plain function, not a coroutine: it wraps the status in a list of one and hands on the future
// of the plural form.
platform::Future<DeveloperWorkspaceSnapshot> DeveloperWorkspaceService::snapshotWithPatchedTool(
    DeveloperWorkspaceSnapshot snapshot, DeveloperToolStatus status) {
  std::vector<DeveloperToolStatus> statuses;
  statuses.push_back(std::move(status));
  return snapshotWithPatchedTools(std::move(snapshot), std::move(statuses));
}

platform::Future<DeveloperWorkspaceSnapshot> DeveloperWorkspaceService::snapshotWithPatchedTools(
    DeveloperWorkspaceSnapshot snapshot, std::vector<DeveloperToolStatus> statuses) {
  // Patched at write time into the list the service holds now: a check that ended while these
  // statuses were inspected is kept.
  std::vector<DeveloperToolStatus> tools = applyMacOsInstallPrerequisites(
      withStatusesPutIn(toolStatuses_ ? *toolStatuses_ : snapshot.tools(), statuses));
  co_await persistToolStatuses(tools);
  // Only the tools are exchanged, and they are the merged list, so the result can hold newer
  // statuses than the snapshot passed in.
  co_return snapshot.withTools(std::move(tools));
}

}  // namespace orvanta
