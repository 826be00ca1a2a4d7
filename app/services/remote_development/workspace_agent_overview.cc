/*
 * Builds the workspace agent's overview page as one HTML string: a card for each project, a panel
 * for the user, the host and the organization, two empty dialogs, and an inline script with its
 * data. buildWorkspaceAgentOverviewHtml resolves the language, collects the labels for it and for
 * each offered language, renders the markup through the small string builders, and appends the
 * data before the script that reads it. The builders take what they need as arguments and return
 * text, so they can be called in any order. What they share is the escaping discipline: text for a
 * script literal goes through jsString or scriptJson, text for markup through escapeHtml, and an
 * inline handler needs jsString first and escapeHtml second.
 */
#include "app/services/remote_development/workspace_agent_overview.h"

#include <glib.h>

#include <memory>
#include <utility>

#include "app/l10n/app_localizations_lookup.h"
#include "app/models/json_fields.h"
#include "app/services/remote_development/overview/workspace_agent_overview_assets.h"
#include "app/utils/overview_language.h"
#include "platform/json/bounded_json.h"
#include "platform/util/base64.h"
#include "platform/util/text.h"

namespace orvanta {

using json_fields::trimmed;
using nlohmann::ordered_json;
using platform::escapeHtml;

// An ordered object keeps the keys in the order they are set here. Values go in as stored: blank
// dependency names, which projectCard drops, are still in this list.
nlohmann::ordered_json WorkspaceAgentOverviewProject::toJson() const {
  ordered_json json = ordered_json::object();
  json["projectId"] = projectId;
  json["projectSlug"] = projectSlug;
  json["projectName"] = projectName;
  json["description"] = description;
  json["status"] = status;
  json["remoteUrl"] = remoteUrl;
  json["needsClone"] = needsClone;
  // Without an icon the key is absent rather than null, so a reader has to test for its presence.
  if (iconUrl) json["iconUrl"] = *iconUrl;
  json["missingDependencies"] = missingDependencies;
  return json;
}

// The name alone decides: with a blank name, sessionPanel shows neither the email nor the avatar,
// even when both are set.
bool WorkspaceAgentOverviewContext::hasUser() const { return !trimmed(userName).empty(); }

bool WorkspaceAgentOverviewContext::hasOrganization() const {
  return !trimmed(organizationName).empty();
}

namespace workspace_agent_overview {

// Escapes text for the inside of a single-quoted script literal; the caller adds the quotation
// marks. Double quotation marks and angle brackets pass through unchanged, so a handler attribute
// still needs escapeHtml over the whole call.
std::string jsString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\') {
      // The backslash is escaped in the same pass as everything else, so the backslashes added for
      // other characters are not doubled: it's becomes it\'s, with one backslash.
      out += "\\\\";
    } else if (c == '\'') {
      out += "\\'";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (text.compare(i, 3, "\xE2\x80\xA8") == 0) {
      // U+2028 and U+2029 count as line ends in older JavaScript and would break a string literal
      // there. Near the end of the text, compare looks only at the bytes that are left, so it
      // cannot read past them.
      out += "\\u2028";
      // The character is three bytes long: two are skipped here and the third by the loop's own
      // step.
      i += 2;
    } else if (text.compare(i, 3, "\xE2\x80\xA9") == 0) {
      out += "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Gives a script array literal with single quotation marks, such as ['git', 'node'], which a JSON
// parser would refuse. An empty list gives [].
std::string jsonEncodeList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += "'" + jsString(items[i]) + "'";
  }
  return out + "]";
}

// The first code point with all its bytes, or an empty string for empty text.
std::string firstTextUnit(std::string_view text) {
  if (text.empty()) return {};
  const char* start = text.data();
  const char* next = g_utf8_find_next_char(start, start + text.size());
  // GLib returns null when the next character would start at or after the end, so a text of one
  // character is taken whole.
  return std::string(start, next ? next - start : text.size());
}

namespace {

// Full Unicode upper-casing can lengthen the text: ß becomes SS. Initials may therefore come out
// longer than the units that were picked for them.
std::string upperCased(std::string_view text) {
  g_autofree gchar* upper = g_utf8_strup(text.data(), static_cast<gssize>(text.size()));
  return upper ? std::string(upper) : std::string(text);
}

// A text's first two UTF-16 code units (a pair that a surrogate splits keeps its first code
// point whole).
std::string firstTwoUtf16Units(std::string_view text) {
  std::string out;
  int units = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end && units < 2) {
    gunichar c = g_utf8_get_char_validated(p, end - p);
    const char* next = g_utf8_find_next_char(p, end);
    if (!next) next = end;
    // The two error values, for invalid and for incomplete UTF-8, are huge when read as unsigned
    // numbers and would pass the test for code points above 0xFFFF. They are excluded first, so
    // broken bytes count as one unit.
    int width = c != static_cast<gunichar>(-1) && c != static_cast<gunichar>(-2) && c > 0xFFFF ? 2 : 1;
    // Stops before a code point that would make three units, unless it is the first. A letter
    // followed by an emoji gives just the letter (1 + 2 > 2); an emoji followed by a letter gives
    // just the emoji, which fills both units.
    if (units + width > 2 && units > 0) break;
    out.append(p, next - p);
    units += width;
    p = next;
  }
  return out;
}

// Counts as firstTwoUtf16Units does, with the same widths; projectInitials relies on the two
// agreeing when it decides whether a part has to be cut.
std::size_t utf16Length(std::string_view text) {
  std::size_t units = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    gunichar c = g_utf8_get_char_validated(p, end - p);
    const char* next = g_utf8_find_next_char(p, end);
    units += c != static_cast<gunichar>(-1) && c != static_cast<gunichar>(-2) && c > 0xFFFF ? 2 : 1;
    p = next ? next : end;
  }
  return units;
}

bool isInitialsSeparator(gunichar c) {
  return g_unichar_isspace(c) || c == '.' || c == '_' || c == '-';
}

// Splits at separators and drops blank pieces, so a--b gives a and b, and a text made of
// separators alone gives no parts. Bytes that are not valid UTF-8 are never separators and stay in
// their part.
std::vector<std::string> initialsParts(std::string_view text) {
  std::vector<std::string> parts;
  std::string current;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    gunichar c = g_utf8_get_char_validated(p, end - p);
    const char* next = g_utf8_find_next_char(p, end);
    if (!next) next = end;
    if (c != static_cast<gunichar>(-1) && c != static_cast<gunichar>(-2) && isInitialsSeparator(c)) {
      if (!trimmed(current).empty()) parts.push_back(current);
      current.clear();
    } else {
      current.append(p, next - p);
    }
    p = next;
  }
  // The last part has no separator after it and has to be added here.
  if (!trimmed(current).empty()) parts.push_back(current);
  return parts;
}

}  // namespace

// Two parts or more give the first character of the first two, a single part gives its first two
// UTF-16 units, all in upper case: my-web-app gives MW, platform gives PL, x gives X. The fallback
// counts only when the text is blank, and a question mark stands for both being blank.
std::string projectInitials(std::string_view text, std::string_view fallback) {
  std::string source = trimmed(trimmed(text).empty() ? fallback : text);
  if (source.empty()) return "?";
  std::vector<std::string> parts = initialsParts(source);
  // Reached when the source consists of separators only: -- gives a single hyphen.
  if (parts.empty()) return upperCased(firstTextUnit(source));
  if (parts.size() == 1) {
    const std::string& part = parts.front();
    return upperCased(utf16Length(part) > 2 ? firstTwoUtf16Units(part) : part);
  }
  return upperCased(firstTextUnit(parts[0]) + firstTextUnit(parts[1]));
}

std::string userInitials(std::string_view name, std::string_view email) {
  std::string initials = projectInitials(name, "");
  // The question mark doubles as the sign that the name gave nothing. A user whose name is itself
  // a question mark therefore also goes on to the email.
  if (initials != "?") return initials;
  // Without an @ the find gives npos and the whole text is taken. A local part such as anna.lee
  // gives AL, since the dot separates parts.
  std::string local = trimmed(email.substr(0, email.find('@')));
  if (!local.empty()) return projectInitials(local, "");
  return "?";
}

// Maps a system's name to one of four keys: macos, windows, linux and other. These are the keys of
// osNames in the labels, so a new key needs an entry there, or osLabel falls back to the text for
// other.
std::string normalizeOperatingSystem(std::string_view name) {
  std::string key = trimmed(name);
  for (char& c : key) c = static_cast<char>(g_ascii_tolower(c));
  if (key == "macos" || key == "mac os" || key == "osx" || key == "darwin") return "macos";
  // Any name that begins with win counts, such as win32 or Windows 11. The other names have to
  // match in full, so macOS 14 gives other; darwin has been dealt with above and does not begin
  // with win anyway.
  if (key == "windows" || key.rfind("win", 0) == 0) return "windows";
  if (key == "linux" || key == "ubuntu" || key == "debian" || key == "fedora") return "linux";
  return "other";
}

// Accepts http and https in any letter case, with something after the slashes. It tests no more of
// the address than that; its use is to keep other schemes, such as javascript, out of the card's
// link.
bool isOpenableUrl(std::string_view url) {
  std::string value = trimmed(url);
  std::string lower = value;
  for (char& c : lower) c = static_cast<char>(g_ascii_tolower(c));
  std::size_t scheme = lower.rfind("https://", 0) == 0 ? 8 : lower.rfind("http://", 0) == 0 ? 7 : 0;
  return scheme > 0 && value.size() > scheme;
}

// Serializes a value for use as an expression inside the script element. The characters replaced
// here can occur only inside JSON strings, where the escape stands for the same character, so the
// script reads the same value.
std::string scriptJson(const ordered_json& value) {
  std::string json = platform::dumpJson(value);
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    // An HTML parser ends the script element at its closing tag even inside a string literal; with
    // no angle bracket left to open one, a project's name cannot end the script.
    if (json[i] == '<') {
      out += "\\u003c";
    } else if (json.compare(i, 3, "\xE2\x80\xA8") == 0) {
      out += "\\u2028";
      i += 2;
    } else if (json.compare(i, 3, "\xE2\x80\xA9") == 0) {
      out += "\\u2029";
      i += 2;
    } else {
      out += json[i];
    }
  }
  return out;
}

}  // namespace workspace_agent_overview

namespace {

using namespace workspace_agent_overview;

// The page's texts in one language; its keys are also those of the script's text table.
struct OverviewLabels {
  std::string title, subtitle, userLabel, organizationLabel, hostLabel, emptyProjects, start,
      clone, stop, open, close;
  std::vector<std::pair<std::string, std::string>> actions;
  std::vector<std::pair<std::string, std::string>> statuses;
  std::vector<std::pair<std::string, std::string>> osNames;

  // Returns the first match, or an empty string. Callers take an empty result for a missing key,
  // so an entry with an empty text is treated as absent too.
  static std::string lookup(const std::vector<std::pair<std::string, std::string>>& map,
                            const std::string& key) {
    for (const auto& [k, v] : map) {
      if (k == key) return v;
    }
    return {};
  }

  // Tries the key, then the entry for other, and at last shows the key itself, so a key that is
  // not empty always yields some text.
  std::string osLabel(const std::string& key) const {
    std::string label = lookup(osNames, key);
    if (label.empty()) label = lookup(osNames, "other");
    return label.empty() ? key : label;
  }

  // Trims and lower-cases only for the lookup; a status without an entry is shown exactly as it
  // came. The caller has to escape the result, since it may be any text.
  std::string statusLabel(const std::string& status) const {
    std::string key = trimmed(status);
    for (char& c : key) c = static_cast<char>(g_ascii_tolower(c));
    std::string label = lookup(statuses, key);
    return label.empty() ? status : label;
  }

  std::string action(const std::string& key) const { return lookup(actions, key); }

  ordered_json toJson() const {
    auto mapJson = [](const std::vector<std::pair<std::string, std::string>>& map) {
      ordered_json json = ordered_json::object();
      for (const auto& [k, v] : map) json[k] = v;
      return json;
    };
    // The data-i18n attributes in the markup (userLabel, hostLabel, organizationLabel,
    // emptyProjects) name keys of this object, so a key and its attribute have to be renamed
    // together.
    ordered_json json = ordered_json::object();
    json["title"] = title;
    json["subtitle"] = subtitle;
    json["userLabel"] = userLabel;
    json["organizationLabel"] = organizationLabel;
    json["hostLabel"] = hostLabel;
    json["emptyProjects"] = emptyProjects;
    json["start"] = start;
    json["clone"] = clone;
    json["stop"] = stop;
    json["open"] = open;
    json["close"] = close;
    json["actions"] = mapJson(actions);
    json["statuses"] = mapJson(statuses);
    json["osNames"] = mapJson(osNames);
    return json;
  }
};

// Runs once for the page's own language and once more for each offered language. The texts are
// copied into the result, which does not depend on the localization object after the return.
OverviewLabels labelsForLanguage(std::string_view language) {
  std::unique_ptr<AppLocalizations> l10n = lookupAppLocalizations(resolveOverviewLanguage(language));
  OverviewLabels labels;
  labels.title = l10n->local_remote_development_title();
  labels.subtitle = l10n->local_remote_overview_subtitle();
  labels.userLabel = l10n->local_remote_overview_user_label();
  labels.organizationLabel = l10n->local_remote_overview_organization_label();
  labels.hostLabel = l10n->local_remote_overview_host_label();
  labels.emptyProjects = l10n->local_remote_overview_empty_projects();
  labels.start = l10n->local_action_start();
  labels.clone = l10n->local_action_clone_project();
  labels.stop = l10n->local_remote_overview_stop();
  labels.open = l10n->local_action_open();
  labels.close = l10n->local_remote_overview_close();
  // Two of these messages get {project} as the project's name, so the finished text still holds
  // that placeholder. The labels belong to the whole page, while the name differs from card to
  // card and is passed by the card's handler.
  labels.actions = {
      {"failed", l10n->local_remote_overview_action_failed()},
      {"agentOffline", l10n->local_remote_overview_agent_offline()},
      {"missingDependencies", l10n->local_remote_overview_missing_dependencies()},
      {"missingDependenciesTitle", l10n->local_remote_overview_missing_dependencies_title()},
      {"missingDependenciesBody",
       l10n->local_remote_overview_missing_dependencies_body("{project}")},
      {"missingDependenciesInstallHint", l10n->local_remote_overview_missing_dependencies_hint()},
      {"cloneInProgressTitle", l10n->local_remote_overview_clone_in_progress_title()},
      {"cloneInProgressMessage",
       l10n->local_remote_overview_clone_in_progress_message("{project}")},
  };
  labels.statuses = {
      {"running", l10n->local_remote_overview_status_running()},
      {"starting", l10n->local_remote_overview_status_starting()},
      {"stopped", l10n->local_remote_overview_status_stopped()},
      {"error", l10n->local_remote_overview_status_error()},
  };
  labels.osNames = {
      {"macos", "macOS"},
      {"windows", "Windows"},
      {"linux", "Ubuntu"},
      {"other", l10n->local_remote_overview_os_other()},
  };
  return labels;
}

// A value for an inline handler: between single quotation marks, escaped for script and
// attribute.
std::string handlerValue(std::string_view text) { return "'" + jsString(text) + "'"; }

std::string dataUrl(std::string_view png) {
  return "data:image/png;base64," + platform::base64Encode(png);
}

// Four 24 x 24 icons in the current colour.
std::string buttonIcon(std::string_view name) {
  // Built once and kept for later calls. Any name other than stop, open and clone gives the play
  // icon, so a misspelt name shows up as a wrong icon and not as an error.
  static const std::string kOpen =
      "<path d=\"M14 4h6v6h-2V7.4l-7.3 7.3-1.4-1.4L16.6 6H14V4zM5 6h6v2H6v10h10v-5h2v6a1 1 0 0 "
      "1-1 1H5a1 1 0 0 1-1-1V7a1 1 0 0 1 1-1z\"/>";
  static const std::string kStop = "<rect x=\"6\" y=\"6\" width=\"12\" height=\"12\" rx=\"2.5\"/>";
  static const std::string kClone =
      "<path d=\"M11 3h2v9.2l3.3-3.3 1.4 1.4L12 16l-5.7-5.7 1.4-1.4 3.3 3.3V3zM4 14h2v4h12v-4h2v5a1 "
      "1 0 0 1-1 1H5a1 1 0 0 1-1-1v-5z\"/>";
  static const std::string kPlay =
      "<path d=\"M8.5 5.2c-.7-.4-1.5.1-1.5.9v11.8c0 .8.8 1.3 1.5.9l9.6-5.9c.7-.4.7-1.4 0-1.8L8.5 "
      "5.2z\"/>";
  const std::string& path =
      name == "stop" ? kStop : name == "open" ? kOpen : name == "clone" ? kClone : kPlay;
  return "<svg viewBox=\"0 0 24 24\" width=\"24\" height=\"24\" fill=\"currentColor\" "
         "aria-hidden=\"true\" focusable=\"false\">" +
         path + "</svg>";
}

// With no picture for the key, an empty span with a fallback class takes its place. The picture
// itself is embedded as a data URL, so it needs no further request.
std::string osIconMarkup(const std::string& key) {
  std::string_view png = overview_assets::osIconPng(key);
  if (png.empty()) {
    return "<span class=\"session-host-icon session-host-icon-fallback\" aria-hidden=\"true\"></span>";
  }
  return "<img class=\"session-host-icon\" src=\"" + dataUrl(png) +
         "\" alt=\"\" width=\"36\" height=\"36\" loading=\"lazy\">";
}

// An image of `url` that turns into the initials when it fails, or the initials alone.
std::string imageOrInitials(const std::string& url, const std::string& imageClass,
                            const std::string& fallbackClass, const std::string& initials) {
  if (trimmed(url).empty()) {
    return "<span class=\"" + fallbackClass + "\">" + escapeHtml(initials) + "</span>";
  }
  // The handler is quoted twice because the browser decodes the attribute first and parses the
  // script afterwards. With the attribute step alone, an apostrophe in the initials would come
  // back before parsing and end the script's string.
  return "<img class=\"" + imageClass + "\" src=\"" + escapeHtml(trimmed(url)) +
         "\" alt=\"\" loading=\"lazy\" onerror=\"" +
         escapeHtml("replaceWithInitials(this, " + handlerValue(fallbackClass) + ", " +
                    handlerValue(initials) + ")") +
         "\">";
}

std::string hostBlock(std::string_view hostName, const OverviewLabels& labels) {
  std::string host = trimmed(hostName);
  // An empty result is a signal: sessionPanel reads it as having no host to show.
  if (host.empty()) return {};
  std::string key = normalizeOperatingSystem("linux");
  return "<div class=\"session-host\" data-os=\"" + key + "\">" + osIconMarkup(key) +
         "<div class=\"session-text\"><span class=\"session-label\" data-i18n=\"hostLabel\">" +
         escapeHtml(labels.hostLabel) + "</span><span class=\"session-name\" title=\"" +
         escapeHtml(host) + "\">" + escapeHtml(host) +
         "</span><span class=\"session-os\" data-role=\"os-label\">" +
         escapeHtml(labels.osLabel(key)) + "</span></div></div>";
}

std::string sessionPanel(const WorkspaceAgentOverviewContext& context, const OverviewLabels& labels,
                         std::string_view hostName) {
  std::string host = hostBlock(hostName, labels);
  // With no user, no organization and no host there is no header element at all, and the page's
  // bottom area stays empty.
  if (!context.hasUser() && !context.hasOrganization() && host.empty()) return {};
  std::string user;
  if (context.hasUser()) {
    std::string email = trimmed(context.userEmail);
    user = "<div class=\"session-user\">" +
           imageOrInitials(context.userAvatarUrl, "avatar", "avatar-fallback",
                           userInitials(context.userName, context.userEmail)) +
           "<div class=\"session-text\"><span class=\"session-label\" data-i18n=\"userLabel\">" +
           escapeHtml(labels.userLabel) + "</span><span class=\"session-name\">" +
           escapeHtml(trimmed(context.userName)) + "</span>" +
           (email.empty() ? std::string()
                          : "<span class=\"session-email\">" + escapeHtml(email) + "</span>") +
           "</div></div>";
  }
  std::string organization;
  if (context.hasOrganization()) {
    organization =
        "<div class=\"session-org\"><div class=\"session-text\"><span class=\"session-label\" "
        "data-i18n=\"organizationLabel\">" +
        escapeHtml(labels.organizationLabel) + "</span><span class=\"session-name\">" +
        escapeHtml(trimmed(context.organizationName)) + "</span></div>" +
        imageOrInitials(context.organizationLogoUrl, "org-logo", "org-logo-fallback",
                        projectInitials(context.organizationName, "org")) +
        "</div>";
  }
  std::string panelClass = "session-panel";
  if (!context.hasSessionInfo() && !host.empty()) panelClass += " host-only";
  return "<header class=\"" + panelClass + "\">" + user + host + organization + "</header>";
}

std::string projectIcon(const std::optional<std::string>& url, const std::string& initials) {
  if (url && !trimmed(*url).empty()) {
    return "<div class=\"project-icon\" aria-hidden=\"true\"><img src=\"" +
           escapeHtml(trimmed(*url)) + "\" alt=\"\" loading=\"lazy\" onerror=\"" +
           escapeHtml("showIconInitials(this, " + handlerValue(initials) + ")") + "\"></div>";
  }
  return "<div class=\"project-icon project-icon-initials\" aria-hidden=\"true\">" +
         escapeHtml(initials) + "</div>";
}

// Takes the handler as plain script and escapes it for the attribute here; a caller that escaped
// it already would have it escaped twice. The class name goes in as it is, so it has to be a fixed
// word, as it is in projectCard.
std::string button(const std::string& className, const std::string& icon, const std::string& text,
                   const std::string& handler) {
  return "<button type=\"button\" class=\"" + className + "\" onclick=\"" + escapeHtml(handler) +
         "\">" + buttonIcon(icon) + "<span>" + escapeHtml(text) + "</span></button>";
}

// Only these three exact spellings become a class; stopped and unknown values give none. The
// result goes into the class attribute without escaping, so it must not be widened to pass other
// text through.
std::string statusClassFor(const std::string& status) {
  return status == "running" || status == "starting" || status == "error" ? status : "";
}

std::string projectCard(const WorkspaceAgentOverviewProject& row, const OverviewLabels& labels) {
  std::string initials = projectInitials(row.projectName, row.projectSlug);
  std::string description = trimmed(row.description);
  std::string statusClass = statusClassFor(row.status);
  std::vector<std::string> missing;
  // Names that are blank after trimming are dropped, so a list of blanks alone does not block the
  // start button.
  for (const std::string& label : row.missingDependencies) {
    std::string value = trimmed(label);
    if (!value.empty()) missing.push_back(value);
  }
  std::string actions;
  // A running project gets the stop button whatever its missing dependencies or needsClone say;
  // those matter only when it could be started.
  if (row.status == "running") {
    actions = button("danger", "stop", labels.stop,
                     "stopProject(" + handlerValue(row.projectSlug) + ", " +
                         handlerValue(row.projectId) + ")");
  } else {
    std::string icon = row.needsClone ? "clone" : "play";
    const std::string& text = row.needsClone ? labels.clone : labels.start;
    // Missing dependencies come before starting and cloning alike: the button keeps its usual icon
    // and text, but its handler shows the list instead of starting anything.
    if (!missing.empty()) {
      actions = button("start-disabled", icon, text,
                       "showMissingDependencies(" + handlerValue(row.projectName) + ", " +
                           jsonEncodeList(missing) + ")");
    } else {
      // Starting and cloning share one handler. Its third argument, a bare true or false, tells
      // them apart, and the project's name comes last.
      actions = button("success", icon, text,
                       "startProject(" + handlerValue(row.projectSlug) + ", " +
                           handlerValue(row.projectId) + ", " +
                           (row.needsClone ? "true" : "false") + ", " +
                           handlerValue(row.projectName) + ")");
    }
  }
  // The link comes in addition to the stop button. An address of another scheme gives no link,
  // while the card is otherwise unchanged. Escaping alone would not be enough for this attribute,
  // because it does not change which scheme a link has.
  if (row.status == "running" && !row.remoteUrl.empty() && isOpenableUrl(row.remoteUrl)) {
    actions += "<a class=\"button open\" href=\"" + escapeHtml(trimmed(row.remoteUrl)) +
               "\" target=\"_blank\" rel=\"noopener\">" + buttonIcon("open") + "<span>" +
               escapeHtml(labels.open) + "</span></a>";
  }
  return "<article class=\"card\" data-project-id=\"" + escapeHtml(row.projectId) +
         "\" data-project-slug=\"" + escapeHtml(row.projectSlug) + "\"><div class=\"card-head\">" +
         projectIcon(row.iconUrl, initials) + "<div class=\"card-title\"><h2>" +
         escapeHtml(row.projectName) + "</h2>" +
         (description.empty() ? std::string()
                              : "<p class=\"description\">" + escapeHtml(description) + "</p>") +
         "<p class=\"status" + (statusClass.empty() ? "" : " " + statusClass) +
         "\" data-role=\"status\">" + escapeHtml(labels.statusLabel(row.status)) +
         "</p></div></div><div class=\"actions\" data-role=\"actions\">" + actions +
         "</div></article>";
}

// Gives a script object literal with single quotation marks, not JSON, so it can stand in the
// script but not go to a JSON parser. An empty list gives {}.
std::string jsonEncodeMap(const std::vector<std::pair<std::string, std::string>>& map) {
  std::string out = "{";
  for (std::size_t i = 0; i < map.size(); ++i) {
    if (i > 0) out += ", ";
    out += "'" + jsString(map[i].first) + "': '" + jsString(map[i].second) + "'";
  }
  return out + "}";
}

}  // namespace

std::string buildWorkspaceAgentOverviewHtml(const WorkspaceAgentOverviewContext& context,
                                            std::string_view hostName, std::string_view language,
                                            const std::vector<WorkspaceAgentOverviewProject>& rows) {
  // Resolved once up front, so that the labels, the lang attribute and activeLanguage all name the
  // same language.
  std::string code = resolveOverviewLanguage(language);
  OverviewLabels labels = labelsForLanguage(code);

  ordered_json table = ordered_json::object();
  // Every offered language goes into the page with all its texts, which lets the script change
  // language without asking for the page again. Each further language therefore adds to the size
  // of every page.
  for (std::string_view each : kOverviewLanguageCodes) {
    table[std::string(each)] = labelsForLanguage(each).toJson();
  }
  ordered_json ui = ordered_json::object();
  ui["statuses"] = labels.toJson()["statuses"];
  ui["start"] = labels.start;
  ui["clone"] = labels.clone;
  ui["stop"] = labels.stop;
  ui["open"] = labels.open;
  ordered_json icons = ordered_json::object();
  // The same drawings as in the cards, so buttons made by the script can look like those rendered
  // here. A new icon has to be added to this list as well as to buttonIcon.
  for (const char* name : {"stop", "open", "clone", "play"}) icons[name] = buttonIcon(name);
  ordered_json rowsJson = ordered_json::array();
  for (const WorkspaceAgentOverviewProject& row : rows) rowsJson.push_back(row.toJson());
  std::string snapshotText = platform::dumpJson(rowsJson);

  std::string cards;
  for (const WorkspaceAgentOverviewProject& row : rows) cards += projectCard(row, labels);
  // Replaces the empty card list with a message, so the grid always has content.
  if (rows.empty()) {
    cards = "<p class=\"empty\" data-i18n=\"emptyProjects\">" + escapeHtml(labels.emptyProjects) +
            "</p>";
  }
  std::string logo = dataUrl(overview_assets::logoPng());

  std::string html;
  // Only a first guess to save reallocations; the string grows when the embedded pictures, styles
  // and language table need more.
  html.reserve(64 * 1024 + cards.size());
  html += "<!DOCTYPE html>\n<html lang=\"" + code + "\">\n<head>\n<meta charset=\"utf-8\">\n";
  html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  html += "<meta name=\"color-scheme\" content=\"light dark\">\n";
  html += "<title>" + escapeHtml(labels.title) + "</title>\n";
  html += "<link rel=\"icon\" type=\"image/png\" sizes=\"160x160\" href=\"" + logo + "\">\n";
  html += "<link rel=\"apple-touch-icon\" sizes=\"160x160\" href=\"" + logo + "\">\n";
  html += "<style>\n" + std::string(overview_assets::styleSheet()) + "</style>\n</head>\n<body>\n";
  html += "<div class=\"wrapper\">\n<section class=\"intro\"><h1 id=\"page-title\">" +
          escapeHtml(labels.title) + "</h1><p id=\"page-subtitle\">" + escapeHtml(labels.subtitle) +
          "</p></section>\n";
  html += "<div class=\"grid\" id=\"projects\">" + cards + "</div>\n";
  html += "<p class=\"message\" id=\"message\" aria-live=\"polite\"></p>\n";
  html += "<div class=\"page-bottom\">" + sessionPanel(context, labels, hostName) + "</div>\n</div>\n";
  // Both dialogs are written with empty headings and texts, since their contents depend on the
  // button pressed and the language active at that moment. Their ids are how they can be found and
  // filled.
  html +=
      "<div class=\"overlay\" id=\"loadingOverlay\" role=\"dialog\" aria-modal=\"true\" "
      "aria-live=\"polite\" aria-labelledby=\"loadingTitle\"><div class=\"dialog\"><div "
      "class=\"spinner\"></div><h2 id=\"loadingTitle\"></h2><p "
      "id=\"loadingMessage\"></p></div></div>\n";
  html +=
      "<div class=\"overlay\" id=\"missingOverlay\" role=\"dialog\" aria-modal=\"true\" "
      "aria-labelledby=\"missingTitle\"><div class=\"dialog\"><div class=\"dialog-head\"><h2 "
      "id=\"missingTitle\"></h2><button type=\"button\" class=\"close\" id=\"missingClose\" "
      "aria-label=\"" +
      escapeHtml(labels.close) +
      "\">&times;</button></div><p id=\"missingBody\"></p><ul "
      "id=\"missingToolList\"></ul></div></div>\n";
  html += "<script>\n";
  // These declarations stand before the script's own text in the same element, because a const or
  // let cannot be read before its declaration has run. Moving them below would break any code that
  // uses them while the script loads.
  html += "const overviewI18n = " + scriptJson(table) + ";\n";
  html += "let labels = " + jsonEncodeMap(labels.actions) + ";\n";
  html += "let overviewUi = " + scriptJson(ui) + ";\n";
  html += "const buttonIcons = " + scriptJson(icons) + ";\n";
  // The rows are encoded twice on purpose of form: snapshotText is already JSON, and wrapping it
  // in a JSON value makes it a string literal. No rows give "[]" in quotation marks, so the script
  // holds text that it can compare or parse, not an array.
  html += "let overviewSnapshot = " + scriptJson(ordered_json(snapshotText)) + ";\n";
  html += "let activeLanguage = '" + code + "';\n";
  html += std::string(overview_assets::script());
  html += "</script>\n</body>\n</html>\n";
  return html;
}

}  // namespace orvanta
