#pragma once

// Where each repository of a project lies inside the project folder, which group path on the git
// host the repositories are taken from, and the bash script that clones the missing ones and
// updates the clean ones. The script's progress lines are read by parseProjectCloneProgressLine
// (workspace_models.h), so their format is a contract between the two:
//
//   "Klonen: <git-host path> -> <local path>"        before a new repository is cloned
//   "Aktualisiere: <local path>"                      before an existing one is updated
//   "Abgeschlossen: <local path>"                     after a clone or update that succeeded
//   "Klonen fehlgeschlagen: <local path>"             after a failed clone, or for a repository
//                                                     the script refuses (see below)
//   "Aktualisieren fehlgeschlagen: <local path>"      after a failed update
//   "Übersprungen (lokale Änderungen): <local path>"  instead of an update: tracked changes
//   "Keine Repositories zum Klonen hinterlegt."       nothing to clone, before exit code 1
//   "Der Git-Host hat den Token abgelehnt."           the git host refused the token (git
//                                                     rejects the credential): a clone or
//                                                     update then fails
//
// The git access token is not part of the script: the script reads it from the first line of its
// standard input, keeps it in an exported variable and hands it to git through a credential
// helper set for each command alone, so it stands in no argument list and no stored file. The
// helper answers only for the git host's scheme, host and port, never for a host that a redirect
// leads to.
//
// A repository whose folder cannot be made fails alone ("Klonen: …", then "Klonen
// fehlgeschlagen: …"); the others are cloned. Where the project folder itself cannot be made or
// entered, every repository fails ("Klonen fehlgeschlagen: …" after mkdir's or cd's reason).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/workspace_models.h"

namespace orvanta {

// The script's line for a token the git host refused.
inline constexpr char kCloneTokenRefusedLine[] = "Der Git-Host hat den Token abgelehnt.";

// The text trimmed, with every "/" and backslash turned into "-".
std::string safePathSegment(std::string_view text);

// The segments of a git-host path: none for none or a blank path; otherwise the trimmed path with
// backslashes read as "/", split at "/", each segment trimmed, empty segments dropped.
std::vector<std::string> gitlabPathSegments(const std::optional<std::string>& path);

// A package: component type exactly "package", or a segment "packages" in the git-host path.
bool isPackageCloneRepository(const ProjectCloneRepository& repository);

// The scope folder of a package ("open-source", "internal-share", "organization", "project").
std::string localPackageScope(const ProjectCloneRepository& repository);

// The category folder of a package, from its tech stack or its git-host path ("misc" when neither
// names one).
std::string localPackageCategory(const ProjectCloneRepository& repository);

// The repository's folder relative to the project folder: its safe name (the name unchanged when
// that is empty), or packages/<scope>/<category>/<safe name> for a package.
std::string localRepositoryRelativePath(const ProjectCloneRepository& repository);

// "orgs-local/<organization slug>/<project slug>".
std::string defaultGitlabGroupPath(std::string_view organizationSlug, std::string_view projectSlug);

// The backend's group path trimmed when it is not empty; else the default group path of the two
// slugs trimmed when both are not empty; else "".
std::string resolveGitlabGroupPathForClone(std::string_view groupPath,
                                           std::string_view organizationSlug,
                                           std::string_view projectSlug);

// The address the repositories' remote URLs begin with: the web origin's host, port and path (no
// user name, password, query or trailing "/"), over https, or over http when the origin is an
// http URL on a loopback host. Throws StateError "GIT_API_BASE_URL or GitLab web origin must be
// configured." when the origin has no host.
std::string cloneRemoteBaseUrl(std::string_view webOrigin);

// The remote URL of a repository: the base URL, "/", the git-host path with each segment
// percent-encoded, and ".git".
std::string cloneRemoteUrl(std::string_view remoteBaseUrl, std::string_view gitlabRepositoryPath);

// Per repository of the list (same order): whether the script refuses it. A repository is
// refused when its local path or its git-host path has an empty, "." or ".." segment or a control
// character, when its local path has a segment ".git" in any case, or when an earlier repository
// of the list has the same local path. A refused
// repository is neither cloned nor updated: the script reports it with the failed-clone line
// (unless its local path holds a control character, which no line can carry) and ends with 1.
std::vector<bool> refusedCloneRepositories(std::string_view groupPath,
                                           const std::vector<ProjectCloneRepository>& repositories);

// The clone script for the repositories of `repositories` (names not empty), cloned from the git
// host at `webOrigin` below `groupPath` into `projectFolder`. Throws StateError when the web origin
// has no host (see cloneRemoteBaseUrl).
std::string cloneProjectScript(std::string_view webOrigin, std::string_view groupPath,
                               std::string_view projectFolder,
                               const std::vector<ProjectCloneRepository>& repositories);

}  // namespace orvanta
