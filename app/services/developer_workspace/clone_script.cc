/*
 * Works out where each repository of a project is cloned from and to, and writes the bash script
 * that clones or updates them. cloneProjectScript ties the parts together: the remote base from
 * the web origin, a local path per repository, and the check in refusedCloneRepositories that
 * decides which ones reach the script's list. Refused repositories become failure lines in the
 * script, while the others become tab-separated records that its loop takes apart again. The
 * script reads the token from standard input, so it is not part of the text built here.
 */
#include "app/services/developer_workspace/clone_script.h"

#include <set>

#include "app/core/state_error.h"
#include "app/models/json_fields.h"
#include "app/services/developer_workspace/git_host_address.h"
#include "platform/http/encoding.h"
#include "platform/util/path_segment.h"
#include "platform/util/shell_quote.h"

namespace orvanta {
namespace {

using json_fields::trimmed;

constexpr char kMissingWebOriginMessage[] =
    "GIT_API_BASE_URL or GitLab web origin must be configured.";

// Changes A to Z only and leaves other bytes alone, so UTF-8 text stays intact whatever the
// locale.
std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return text;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Keeps empty parts, which the path checks rely on: "a//b" gives "a", "", "b", and "" gives one
// empty part. The views point into `path`, which must outlive them.
std::vector<std::string_view> splitAtSlashes(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t begin = 0;
  while (true) {
    size_t slash = path.find('/', begin);
    parts.push_back(path.substr(begin, slash == std::string_view::npos ? slash : slash - begin));
    if (slash == std::string_view::npos) return parts;
    begin = slash + 1;
  }
}

// Every "/"-separated segment is one plain segment: not empty, not "." or "..", no backslash and
// no control character.
bool isPlainRelativePath(std::string_view path) {
  for (std::string_view segment : splitAtSlashes(path)) {
    if (!platform::isPlainPathSegment(segment)) return false;
  }
  return true;
}

// A segment that names a git folder, in any case: a repository checked out there would make the
// folder around it a repository whose configuration (hooks, core.fsmonitor) the checked-out files
// set, run by the next git command in that folder.
bool hasGitFolderSegment(std::string_view path) {
  for (std::string_view segment : splitAtSlashes(path)) {
    // Setting bit 0x20 turns an ASCII capital into its small letter ('G' 0x47 becomes 0x67), so
    // ".GIT" matches; the length test lets ".github" through.
    if (segment.size() == 4 && segment[0] == '.' && (segment[1] | 0x20) == 'g' &&
        (segment[2] | 0x20) == 'i' && (segment[3] | 0x20) == 't') {
      return true;
    }
  }
  return false;
}

bool hasControlCharacter(std::string_view text) {
  for (char c : text) {
    // Where char is signed, a UTF-8 byte from 0x80 up would be negative and pass for a control
    // character without this cast.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

// The part of the origin after its authority up to a query or fragment, without trailing "/".
std::string originPath(std::string_view origin) {
  size_t separator = origin.find("://");
  if (separator == std::string_view::npos) return {};
  std::string_view rest = origin.substr(separator + 3);
  size_t pathStart = rest.find_first_of("/?#");
  if (pathStart == std::string_view::npos || rest[pathStart] != '/') return {};
  // For "git.host/sub/?q" the path starts at 8 and the "?" is at 13, so 5 characters, "/sub/", are
  // taken and then cut to "/sub". Without a query or fragment the count is huge and substr stops
  // at the end.
  std::string path(rest.substr(pathStart, rest.find_first_of("?#", pathStart) - pathStart));
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

// Makes one segment out of a name: "ui/kit" becomes "ui-kit". Blank text gives "", and ".." passes
// unchanged; refusedCloneRepositories does the refusing.
std::string safePathSegment(std::string_view text) {
  std::string segment = trimmed(text);
  for (char& c : segment) {
    if (c == '/' || c == '\\') c = '-';
  }
  return segment;
}

// Backslashes part segments too, and blank segments are dropped, so "a\b// c " gives "a", "b",
// "c". Unlike splitAtSlashes, blank text gives an empty list.
std::vector<std::string> gitlabPathSegments(const std::optional<std::string>& path) {
  if (!path) return {};
  std::string text = trimmed(*path);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  std::vector<std::string> segments;
  if (text.empty()) return segments;
  for (std::string_view part : splitAtSlashes(text)) {
    std::string segment = trimmed(part);
    if (!segment.empty()) segments.push_back(std::move(segment));
  }
  return segments;
}

// The segment must be exactly "packages", in small letters, at any depth of the path.
bool isPackageCloneRepository(const ProjectCloneRepository& repository) {
  if (repository.componentType == "package") return true;
  for (const auto& segment : gitlabPathSegments(repository.gitlabPath)) {
    if (segment == "packages") return true;
  }
  return false;
}

// A known scope wins over the path. Any other value, or none, falls back to how the first path
// segment begins, so "open-source-libs/x" gives "open-source"; the path alone can never give
// "organization".
std::string localPackageScope(const ProjectCloneRepository& repository) {
  const std::string scope = lowerAscii(trimmed(repository.readAccessScope.value_or("")));
  if (scope == "public" || scope == "open-source") return "open-source";
  if (scope == "system" || scope == "internal-share") return "internal-share";
  if (scope == "organization" || scope == "organisation") return "organization";
  if (scope == "project") return "project";
  const auto segments = gitlabPathSegments(repository.gitlabPath);
  const std::string first = segments.empty() ? "" : lowerAscii(segments.front());
  if (startsWith(first, "open-source")) return "open-source";
  if (startsWith(first, "internal-share")) return "internal-share";
  return "project";
}

std::string localPackageCategory(const ProjectCloneRepository& repository) {
  const std::string stack = trimmed(repository.techStack.value_or(""));
  if (stack == "dart-package") return "dart-package";
  if (stack == "docker-image") return "docker";
  if (stack == "npm") return "npm";
  if (stack == "go") return "go";
  if (stack == "pypi") return "pypi";
  if (stack == "terraform-module") return "terraform-modules";
  if (stack == "terraform-provider") return "terraform-provider";
  // An unknown stack becomes its own folder name, so a new stack needs no entry above unless its
  // folder is to be named differently.
  if (!stack.empty()) return safePathSegment(stack);
  const auto segments = gitlabPathSegments(repository.gitlabPath);
  // The bound leaves out a "packages" that ends the path, as no category follows it:
  // "team/packages/npm/x" gives "npm", "team/packages" gives "misc".
  for (size_t i = 0; i + 1 < segments.size(); ++i) {
    if (segments[i] == "packages") return safePathSegment(segments[i + 1]);
  }
  return "misc";
}

// A package named "ui/kit" with scope "public" and stack "npm" goes to
// "packages/open-source/npm/ui-kit"; a repository that is no package goes straight into the
// project folder under its name.
std::string localRepositoryRelativePath(const ProjectCloneRepository& repository) {
  std::string safeName = safePathSegment(repository.name);
  if (safeName.empty()) safeName = repository.name;
  if (!isPackageCloneRepository(repository)) return safeName;
  return "packages/" + localPackageScope(repository) + "/" + localPackageCategory(repository) +
         "/" + safeName;
}

std::string defaultGitlabGroupPath(std::string_view organizationSlug,
                                   std::string_view projectSlug) {
  return "orgs-local/" + std::string(organizationSlug) + "/" + std::string(projectSlug);
}

// A given group path wins. Otherwise both slugs are needed, "team" and "shop" giving
// "orgs-local/team/shop"; with either one blank the result is "" and not half a path.
std::string resolveGitlabGroupPathForClone(std::string_view groupPath,
                                           std::string_view organizationSlug,
                                           std::string_view projectSlug) {
  std::string group = trimmed(groupPath);
  if (!group.empty()) return group;
  const std::string organization = trimmed(organizationSlug);
  const std::string project = trimmed(projectSlug);
  if (!organization.empty() && !project.empty()) {
    return defaultGitlabGroupPath(organization, project);
  }
  return "";
}

std::string cloneRemoteBaseUrl(std::string_view webOrigin) {
  const std::string origin = trimmed(webOrigin);
  const GitHostAddress address = gitHostAddress(origin);
  // The base goes into the line- and tab-separated list of the script, where a control character
  // would shift the fields or start another record.
  if (address.name.empty() || hasControlCharacter(origin)) {
    throw StateError(kMissingWebOriginMessage);
  }
  return address.protocol + "://" + address.host + originPath(origin);
}

// Segments are encoded one by one so that the slashes between them stay separators: "group/app"
// adds "/group/app.git" to the base.
std::string cloneRemoteUrl(std::string_view remoteBaseUrl, std::string_view gitlabRepositoryPath) {
  std::string url(remoteBaseUrl);
  for (std::string_view segment : splitAtSlashes(gitlabRepositoryPath)) {
    url += "/" + platform::http::encodePathSegment(segment);
  }
  return url + ".git";
}

// Gives one flag per repository in the order of the input, since cloneProjectScript looks them up
// by index. Of several repositories with the same local path the first keeps it: "a/b" and "a-b"
// both become "a-b", so the second is refused.
std::vector<bool> refusedCloneRepositories(
    std::string_view groupPath, const std::vector<ProjectCloneRepository>& repositories) {
  std::vector<bool> refused;
  std::set<std::string> localPaths;
  for (const auto& repository : repositories) {
    const std::string localPath = localRepositoryRelativePath(repository);
    const bool plain = isPlainRelativePath(localPath) && !hasGitFolderSegment(localPath) &&
                       isPlainRelativePath(repository.gitlabRepositoryPath(groupPath));
    // The path is claimed only when the checks before it passed, so a repository refused for its
    // git path does not block a later one with the same local path.
    refused.push_back(!plain || !localPaths.insert(localPath).second);
  }
  return refused;
}

// Throws StateError for an unusable origin before any text is built. A refused repository does not
// hold up the others: they are still cloned, but the script ends with status 1.
std::string cloneProjectScript(std::string_view webOrigin, std::string_view groupPath,
                               std::string_view projectFolder,
                               const std::vector<ProjectCloneRepository>& repositories) {
  const std::string remoteBase = cloneRemoteBaseUrl(webOrigin);
  // The credential helper answers for the git host alone (scheme, host and port, as git keys
  // credentials): a redirect to any other host never receives the token.
  const GitHostAddress host = gitHostAddress(trimmed(webOrigin));
  const std::string credentialUrl = host.protocol + "://" + host.host;
  const std::vector<bool> refused = refusedCloneRepositories(groupPath, repositories);

  std::string repoList;
  std::string refusals;
  for (size_t i = 0; i < repositories.size(); ++i) {
    const auto& repository = repositories[i];
    // A repository without a name is left out altogether, neither cloned nor counted as a failure.
    if (repository.name.empty()) continue;
    const std::string localPath = localRepositoryRelativePath(repository);
    if (refused[i]) {
      // No line can carry a control character without forging another line.
      if (!hasControlCharacter(localPath)) {
        refusals += "printf '%s\\n' " +
                    platform::shellSingleQuote("Klonen fehlgeschlagen: " + localPath) + "\n";
      }
      // Set even when no message can be printed, so the refusal still shows in the exit status.
      refusals += "failed=1\n";
      continue;
    }
    const std::string gitPath = repository.gitlabRepositoryPath(groupPath);
    if (!repoList.empty()) repoList += "\n";
    // The loop in the script cuts the record at its tabs in this same order: git path, local path,
    // name, remote URL. Both sides must change together.
    repoList += gitPath + "\t" + localPath + "\t" + repository.name + "\t" +
                cloneRemoteUrl(remoteBase, gitPath);
  }

  std::string script;
  script += "set -eo pipefail\n";
  // Without a usable credential git then fails at once and does not wait for someone to type one.
  script += "export GIT_TERMINAL_PROMPT=0\n";
  // The token arrives as the first line of standard input and leaves only through the helper.
  script += "ORVANTA_GIT_TOKEN=\n";
  // `read` reports failure when the input ends without a line break, although the token is already
  // in the variable; "|| true" keeps `set -e` from ending the script there.
  script += "IFS= read -r ORVANTA_GIT_TOKEN || true\n";
  // The helper runs in a shell started by git, so it sees this variable only when it is exported.
  script += "export ORVANTA_GIT_TOKEN\n";
  script += "export ORVANTA_TOKEN_REFUSED=" + platform::shellSingleQuote(kCloneTokenRefusedLine) +
            "\n";
  script += "GIT_HOST_URL=" + platform::shellSingleQuote(credentialUrl) + "\n";
  script += "PROJECT_DIR=" + platform::shellSingleQuote(projectFolder) + "\n";
  script += "BRANCH=main\n";
  script += "REPO_LIST=" + platform::shellSingleQuote(repoList) + "\n";
  // The first setting, an empty credential.helper, clears the helpers from the user's git
  // configuration, so none of them answers or stores the token. The `cd` is done twice because the
  // first runs in the subshell of the command substitution, only to catch its message, and the
  // second moves the script itself.
  script += R"SCRIPT(
# git with only the one credential helper that answers with the token of this run, and answers
# only for the git host. git asks it to erase a credential that the host refused: it says so.
# (Given in the environment, where a key may hold any character.)
git_with_token() {
  GIT_CONFIG_COUNT=2 \
    GIT_CONFIG_KEY_0=credential.helper GIT_CONFIG_VALUE_0= \
    GIT_CONFIG_KEY_1="credential.$GIT_HOST_URL.helper" \
    GIT_CONFIG_VALUE_1='!f() { if test "$1" = erase; then echo "$ORVANTA_TOKEN_REFUSED" >&2; fi; test "$1" = get || return 0; echo username=oauth2; printf "password=%s\n" "$ORVANTA_GIT_TOKEN"; }; f' \
    git "$@"
}

# A project folder that cannot be made or entered (a read-only or full disk) fails every
# repository, after the reason that mkdir or cd gave: printed on standard output, so that it
# comes before the failures (standard error is a pipe of its own, read in no fixed order).
project_ready=1
if ! problem=$(mkdir -p -- "$PROJECT_DIR" 2>&1 && cd -- "$PROJECT_DIR" 2>&1) ||
  ! cd -- "$PROJECT_DIR" 2>/dev/null; then
  project_ready=0
  if [ -n "$problem" ]; then
    printf '%s\n' "$problem"
  fi
fi

failed=0
)SCRIPT";
  // Must stand after "failed=0", which would wipe its result, and before the test for an empty
  // list: when every repository was refused, the list is empty but failed is 1, so the message
  // about no repositories stays away.
  script += refusals;
  // The list is read from descriptor 3, which is closed for the git commands so that they cannot
  // consume it. Changes to tracked files skip a repository without counting as a failure;
  // untracked files do not matter. The remote URL is set before the fetch so that a moved
  // repository is followed, and --ff-only makes a diverged branch fail instead of merging. The git
  // steps that change a repository run as `if` conditions, where `set -e` does not apply, so one
  // failure sets failed=1 and the loop goes on.
  script += R"SCRIPT(
if [ -z "$REPO_LIST" ]; then
  if [ "$failed" -eq 0 ]; then
    echo "Keine Repositories zum Klonen hinterlegt."
  fi
  exit 1
fi

tab=$'\t'
while IFS= read -r -u 3 line || [ -n "$line" ]; do
  git_path=${line%%"$tab"*}
  rest=${line#*"$tab"}
  local_path=${rest%%"$tab"*}
  rest=${rest#*"$tab"}
  name=${rest%%"$tab"*}
  remote_url=${rest#*"$tab"}
  if [ -z "$git_path" ]; then
    continue
  fi
  if [ -z "$local_path" ]; then
    local_path=$name
  fi
  if [ "$project_ready" -eq 0 ]; then
    printf '%s\n' "Klonen fehlgeschlagen: $local_path"
    failed=1
    continue
  fi

  if [ -d "$local_path/.git" ]; then
    if [ -n "$(git -C "$local_path" status --porcelain --untracked-files=no 3<&-)" ]; then
      printf '%s\n' "Übersprungen (lokale Änderungen): $local_path"
      continue
    fi
    printf '%s\n' "Aktualisiere: $local_path"
    if git -C "$local_path" remote set-url -- origin "$remote_url" 3<&- &&
      git_with_token -C "$local_path" fetch -- origin 3<&- &&
      git -C "$local_path" checkout "$BRANCH" -- 3<&- &&
      git_with_token -C "$local_path" pull --ff-only -- origin "$BRANCH" 3<&-; then
      printf '%s\n' "Abgeschlossen: $local_path"
    else
      printf '%s\n' "Aktualisieren fehlgeschlagen: $local_path"
      failed=1
    fi
    continue
  fi

  # A folder that cannot be made (a file in its place, a name too long) fails this repository
  # alone.
  printf '%s\n' "Klonen: $git_path -> $local_path"
  if mkdir -p -- "$(dirname -- "$local_path")" 3<&- &&
    git_with_token clone --branch "$BRANCH" -- "$remote_url" "$local_path" 3<&-; then
    printf '%s\n' "Abgeschlossen: $local_path"
  else
    printf '%s\n' "Klonen fehlgeschlagen: $local_path"
    failed=1
  fi
done 3<<<"$REPO_LIST"

exit "$failed"
)SCRIPT";
  return script;
}

}  // namespace orvanta
