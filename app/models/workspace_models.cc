/*
 * Turns backend JSON into clone records, reads the clone script's German output lines, groups
 * projects by when they were last opened and builds web links. The JSON readers go through the
 * strict field helpers, so a mistyped field throws, while most texts are trimmed and missing ones
 * become empty or absent. The line parsers match text byte for byte and report nothing for what
 * they don't recognize. Apart from the local time zone, the functions work on their arguments and
 * their own object alone.
 */
#include "app/models/workspace_models.h"

#include <ctime>

#include "app/models/json_fields.h"

namespace orvanta {

namespace jf = json_fields;

namespace {

// Keeps absent and blank apart: no key stays nullopt, while "  " becomes a present, empty string.
std::optional<std::string> optionalTrimmed(const nlohmann::json& json, const char* key) {
  auto value = jf::optionalString(json, key);
  if (value) *value = jf::trimmed(*value);
  return value;
}

std::string trimmedOrEmpty(const nlohmann::json& json, const char* key) {
  return optionalTrimmed(json, key).value_or("");
}

// substr cuts its count to the text's length, so a text shorter than the prefix compares unequal
// instead of failing.
bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
long daysFromCivil(int year, unsigned month, unsigned day) {
  // January and February count as months of the year before, which puts the leap day at the very
  // end of a counting year.
  year -= month <= 2;
  // An era is 400 years. The -399 makes the division round down for negative years too, so
  // yearOfEra stays within 0 to 399.
  const long era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
  // Days since 1 March, where 1 March gives 0 and 1 January gives (153 * 10 + 2) / 5 = 306.
  const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // An era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For 1970-01-01
  // the year is 1969, era 4, yearOfEra 369, dayOfYear 306 and dayOfEra 135080; 584388 + 135080 -
  // 719468 = 0.
  return era * 146097 + static_cast<long>(dayOfEra) - 719468;
}

// Numbers the date that the local time zone shows for `time`, so two results can be subtracted to
// count midnights. tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
long localCalendarDay(std::chrono::system_clock::time_point time) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  localtime_r(&seconds, &local);
  return daysFromCivil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                       static_cast<unsigned>(local.tm_mday));
}

// Callers append "/" themselves, so trailing slashes must go. An origin made up of slashes alone
// becomes empty, which the link builders treat as missing.
std::string trimWebOrigin(std::string_view origin) {
  std::string trimmed = jf::trimmed(origin);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  return trimmed;
}

}  // namespace

ProjectCloneRepository ProjectCloneRepository::fromJson(const nlohmann::json& json) {
  jf::object(json, "Repository");
  return {
      .name = trimmedOrEmpty(json, "name"),
      .source = trimmedOrEmpty(json, "source"),
      .gitlabPath = optionalTrimmed(json, "gitlabPath"),
      .componentType = optionalTrimmed(json, "componentType"),
      .techStack = optionalTrimmed(json, "techStack"),
      .readAccessScope = optionalTrimmed(json, "readAccessScope"),
  };
}

// The repository's own path wins over the group. Without one, group "acme/shop" and name "api"
// give "acme/shop/api", and a blank group leaves just "api".
std::string ProjectCloneRepository::gitlabRepositoryPath(std::string_view groupPath) const {
  std::string path = jf::trimmed(gitlabPath.value_or(""));
  if (!path.empty()) return path;
  std::string group = jf::trimmed(groupPath);
  if (!group.empty()) return group + "/" + name;
  return name;
}

ProjectCloneRepositoriesPayload ProjectCloneRepositoriesPayload::fromJson(
    const nlohmann::json& json) {
  jf::object(json, "Clone repositories");
  ProjectCloneRepositoriesPayload payload{.gitlabGroupPath = trimmedOrEmpty(json, "gitlabGroupPath")};
  // The results of these two reads are dropped; the calls matter only because they throw when an
  // id is present but no string.
  jf::optionalString(json, "organizationId");
  jf::optionalString(json, "projectId");
  auto repositories = json.find("repositories");
  // A missing or non-array list gives an empty payload, and entries that are no objects or have a
  // blank name are skipped. A mistyped field within an entry still throws and fails the whole
  // payload.
  if (repositories != json.end() && repositories->is_array()) {
    for (const auto& entry : *repositories) {
      if (!entry.is_object()) continue;
      auto repository = ProjectCloneRepository::fromJson(entry);
      if (!repository.name.empty()) payload.repositories.push_back(std::move(repository));
    }
  }
  return payload;
}

GitlabPublicConfig GitlabPublicConfig::fromJson(const nlohmann::json& json) {
  jf::object(json, "Git host configuration");
  return {.webOrigin = trimmedOrEmpty(json, "webOrigin"),
          .apiBaseUrl = trimmedOrEmpty(json, "apiBaseUrl")};
}

NativeAppGitTokenResult NativeAppGitTokenResult::fromJson(const nlohmann::json& json) {
  jf::object(json, "Git token");
  // Unlike the other records, these texts are kept untrimmed. An absent token stays nullopt,
  // distinct from an empty one.
  NativeAppGitTokenResult result{
      .patName = jf::optionalString(json, "patName").value_or(""),
      .action = jf::optionalString(json, "action").value_or("unchanged"),
      .token = jf::optionalString(json, "token"),
  };
  // Called for its type check alone; the value is not kept.
  jf::optionalBoolean(json, "patExists");
  return result;
}

bool canCloneWorkspaceProject(const WorkspaceProject& project,
                              const std::vector<UserProject>& sessionProjects) {
  for (const auto& sessionProject : sessionProjects) {
    // The first session project with this id settles the answer, even when it has no access level:
    // the result is then false, whatever level `project` itself carries.
    if (sessionProject.id == project.id) return sessionProject.accessLevel.has_value();
  }
  return project.accessLevel.has_value();
}

ProjectRecencyGroup projectRecencyGroup(
    const std::optional<std::chrono::system_clock::time_point>& lastOpenedAt,
    std::chrono::system_clock::time_point now) {
  if (!lastOpenedAt) return ProjectRecencyGroup::notOpened;
  // Calendar days, not 24-hour spans: a day across a daylight-saving change has 23 or 25 hours.
  const long days = localCalendarDay(now) - localCalendarDay(*lastOpenedAt);
  // A last opening in the future gives a negative count and lands in today as well. The upper
  // bounds are inclusive: 7 days is last7Days, 8 is last30Days, 31 is older.
  if (days < 1) return ProjectRecencyGroup::today;
  if (days <= 7) return ProjectRecencyGroup::last7Days;
  if (days <= 30) return ProjectRecencyGroup::last30Days;
  return ProjectRecencyGroup::older;
}

std::optional<InstallProgressStepStatus> cloneProgressStatusFromLine(std::string_view line) {
  // The order matters, because the failure word is searched anywhere in the line: a skipped line
  // whose path contains it must stay skipped. The line is not trimmed here, so a leading blank
  // keeps the prefixes from matching.
  if (startsWith(line, "Übersprungen")) return InstallProgressStepStatus::skipped;
  if (line.find("fehlgeschlagen") != std::string_view::npos) return InstallProgressStepStatus::failed;
  if (startsWith(line, "Abgeschlossen")) return InstallProgressStepStatus::done;
  if (startsWith(line, "Klonen:") || startsWith(line, "Aktualisiere:")) {
    return InstallProgressStepStatus::running;
  }
  return std::nullopt;
}

std::optional<ProjectCloneProgressEvent> parseProjectCloneProgressLine(
    std::string_view line, const std::vector<std::string>& repositoryKeys) {
  // The clone script's lines: a fixed prefix, then the local path; a clone line names the
  // git-host path first and ends with " -> " and the local path. Only the line's own path field
  // counts, so a path that merely appears in a line (in a git-host path, in git's own messages)
  // credits nothing.
  struct Prefix {
    std::string_view text;
    InstallProgressStepStatus status;
  };
  static constexpr Prefix kPrefixes[] = {
      {"Übersprungen (lokale Änderungen): ", InstallProgressStepStatus::skipped},
      {"Klonen fehlgeschlagen: ", InstallProgressStepStatus::failed},
      {"Aktualisieren fehlgeschlagen: ", InstallProgressStepStatus::failed},
      {"Abgeschlossen: ", InstallProgressStepStatus::done},
      {"Aktualisiere: ", InstallProgressStepStatus::running},
      {"Klonen: ", InstallProgressStepStatus::running},
  };
  constexpr std::string_view kCloneArrow = " -> ";
  // Trimming drops a trailing CR or newline that would spoil the exact path comparison. `field` is
  // a view into this string, so the string has to outlive the loop body.
  const std::string trimmedLine = jf::trimmed(line);
  for (const Prefix& prefix : kPrefixes) {
    if (!startsWith(trimmedLine, prefix.text)) continue;
    const std::string_view field = std::string_view(trimmedLine).substr(prefix.text.size());
    const bool cloneLine = prefix.text == "Klonen: ";
    const std::string* best = nullptr;
    for (const auto& key : repositoryKeys) {
      if (key.empty()) continue;
      // In "Klonen: acme/api -> apps/api" the key "apps/api" matches, since " -> " stands right
      // before it; the key "api" also ends the line but has "pps/" before it. The size test comes
      // first because it keeps the subtractions from wrapping below zero, and being strict it also
      // demands some text before the arrow.
      const bool matches =
          cloneLine ? field.size() > key.size() + kCloneArrow.size() &&
                          field.substr(field.size() - key.size()) == key &&
                          field.substr(field.size() - key.size() - kCloneArrow.size(),
                                       kCloneArrow.size()) == kCloneArrow
                    : field == key;
      // Two different keys can both match only if one contains the arrow itself: "x -> a -> b"
      // fits "b" and "a -> b", and the longer one is taken.
      if (matches && (best == nullptr || key.size() > best->size())) best = &key;
    }
    // A known prefix with an unknown path ends the search.
    if (best == nullptr) return std::nullopt;
    return ProjectCloneProgressEvent{.repository = *best, .status = prefix.status};
  }
  return std::nullopt;
}

bool isProjectCloneFailureLogLine(std::string_view line) {
  const std::string trimmedLine = jf::trimmed(line);
  return startsWith(trimmedLine, "Klonen fehlgeschlagen") ||
         startsWith(trimmedLine, "Aktualisieren fehlgeschlagen");
}

namespace WorkspaceProjectGitlabUrls {

std::optional<std::string> orvantaDashboardUrl(const WorkspaceProject& project,
                                               std::string_view webOrigin) {
  const std::string origin = trimWebOrigin(webOrigin);
  const std::string id = jf::trimmed(project.id);
  if (origin.empty() || id.empty()) return std::nullopt;
  return origin + "/projects/" + id;
}

std::optional<std::string> gitlabOrganizationDashboardUrl(const WorkspaceProject& project,
                                                          std::string_view webOrigin) {
  const std::string origin = trimWebOrigin(webOrigin);
  const std::string group = jf::trimmed(project.gitlabGroupPath);
  if (origin.empty() || group.empty()) return std::nullopt;
  return origin + "/" + group;
}

// `repositoryPath` is appended to the project's group, so it has to be relative to it: group
// "acme" and path "api" end in "/acme/api".
std::optional<std::string> gitlabRepositoryBrowserUrl(const WorkspaceProject& project,
                                                      std::string_view webOrigin,
                                                      std::string_view repositoryPath) {
  const std::string origin = trimWebOrigin(webOrigin);
  const std::string group = jf::trimmed(project.gitlabGroupPath);
  const std::string repository = jf::trimmed(repositoryPath);
  if (origin.empty() || group.empty() || repository.empty()) return std::nullopt;
  return origin + "/" + group + "/" + repository;
}

}  // namespace WorkspaceProjectGitlabUrls
bool GitIdentity::isConfigured() const {
  return !json_fields::trimmed(name).empty() && !json_fields::trimmed(email).empty();
}

// Returns a copy, which stays usable after the snapshot is gone. When several tools share the id,
// the earliest in the list wins.
std::optional<DeveloperToolStatus> DeveloperWorkspaceSnapshot::toolByExecutable(
    std::string_view executable) const {
  for (const auto& tool : tools_) {
    if (tool.executable == executable) return tool;
  }
  return std::nullopt;
}

}  // namespace orvanta
