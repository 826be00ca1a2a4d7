#pragma once

// The workspace agent's overview page: one self-contained HTML document (styles, the texts of all
// seven languages, pictures and script inside) that lists the computer's projects as cards with
// their state and a Start, Clone, Stop or Open action, shows who is signed in, the organization
// and the host, and keeps itself current by polling the agent's "/api/overview/projects". Every
// value from outside is escaped for where it stands (text, attribute, inline handler, script).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvanta {

class AppLocalizations;

// One row of the overview: a project card. Immutable.
struct WorkspaceAgentOverviewProject {
  std::string projectId;
  // The path segment of "/project/<slug>/".
  std::string projectSlug;
  std::string projectName;
  std::string description;
  // The instance's status ("running", "stopped"), or the configuration's.
  std::string status;
  // Where the card's Open link leads; may be empty.
  std::string remoteUrl;
  // A start clones the project first.
  bool needsClone = false;
  std::optional<std::string> iconUrl;
  // Labels of the tools that block a start.
  std::vector<std::string> missingDependencies;

  // The keys in field order; "iconUrl" only when present.
  nlohmann::ordered_json toJson() const;
  bool operator==(const WorkspaceAgentOverviewProject&) const = default;
};

// Who is signed in and the organization, as the page shows them (each text may be empty).
struct WorkspaceAgentOverviewContext {
  std::string userName;
  std::string userEmail;
  std::string userAvatarUrl;
  std::string organizationName;
  std::string organizationLogoUrl;

  bool hasUser() const;
  bool hasOrganization() const;
  bool hasSessionInfo() const { return hasUser() || hasOrganization(); }
};

// The page for `rows`, in `language` (resolveOverviewLanguage: German unless supported).
std::string buildWorkspaceAgentOverviewHtml(const WorkspaceAgentOverviewContext& context,
                                            std::string_view hostName, std::string_view language,
                                            const std::vector<WorkspaceAgentOverviewProject>& rows);

// The pieces of the page, for tests.
namespace workspace_agent_overview {

// Backslash and single quotation mark escaped, CR, LF, U+2028 and U+2029 as escapes: a text for
// between single quotation marks in a script.
std::string jsString(std::string_view text);
// "[" 'a', 'b' "]" of jsString texts.
std::string jsonEncodeList(const std::vector<std::string>& items);
// Two letters for a card without a picture: "my-project" MP, "Backend" BA, "x" X; "?" for none.
std::string projectInitials(std::string_view text, std::string_view fallback);
// The initials of the name, else of the e-mail's local part, else "?".
std::string userInitials(std::string_view name, std::string_view email);
// The first code point of `text`.
std::string firstTextUnit(std::string_view text);
// "macos", "windows", "linux" or "other" for an operating-system name.
std::string normalizeOperatingSystem(std::string_view name);
// Whether a card's Open link may lead to `url`: an http or https address.
bool isOpenableUrl(std::string_view url);
// JSON text for a script element: every "<" as \u003c, U+2028 and U+2029 as escapes too, so that
// no value can close the element or break an older parser's string.
std::string scriptJson(const nlohmann::ordered_json& value);

}  // namespace workspace_agent_overview
}  // namespace orvanta
