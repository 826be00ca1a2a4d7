// The projects tab: the recency groups and the grid, the project card, the project icons and the
// launchers (the details dialog is in project_details.cc).

#include "app/screens/main_scaffold/projects/projects_tab.h"

#include <glib.h>
#include <glibmm/main.h>
#include <glibmm/markup.h>
#include <gtkmm/label.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "app/models/json_fields.h"
#include "app/screens/main_scaffold/common/widgets.h"
#include "app/screens/main_scaffold/projects/projects_section.h"
#include "app/screens/main_scaffold/settings/settings_screen.h"
#include "app/services/auth_session_service.h"
#include "app/services/developer_workspace/developer_workspace_service.h"
#include "app/theme/app_color_classes.h"
#include "app/theme/app_colors.h"
#include "app/ui/app_localizations_scope.h"
#include "platform/ui/automation.h"
#include "platform/ui/buttons.h"
#include "platform/ui/cached_painting.h"
#include "platform/ui/decorated_box.h"
#include "platform/ui/desktop_app_icon.h"
#include "platform/ui/icon.h"
#include "platform/ui/image.h"
#include "platform/ui/mounted.h"
#include "platform/ui/style.h"
#include "platform/ui/text_field.h"
#include "platform/ui/wrap_layout.h"

namespace orvanta::main_scaffold {

namespace ui = platform::ui;
using platform::Future;

namespace {

// A box whose natural width is at most `maxWidth`.
class CappedWidthBox : public Gtk::Box {
 public:
  CappedWidthBox(int maxWidth, Gtk::Orientation orientation, int spacing)
      : Gtk::Box(orientation, spacing), max_(maxWidth) {}

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override {
    Gtk::Box::get_preferred_width_vfunc(minimum, natural);
    minimum = std::min(minimum, max_);
    natural = std::min(std::max(natural, minimum), max_);
  }

 private:
  int max_;
};

}  // namespace

// ---- Recency groups and the grid ----

ProjectOverviewGridMetrics projectOverviewGridMetrics(double width) {
  // A width that is zero, negative or not finite, as before a first layout, counts as 280. That
  // gives one column, since (280 + 12) / 292 is exactly 1, and a tile 280 wide.
  if (!std::isfinite(width) || width <= 0) width = 280;
  constexpr double gap = 12;
  // A column costs 292: a tile of at least 280 and its gap. The last column has no gap after it,
  // so one gap is added to the width before dividing. A width of 900 gives 912 / 292 = 3.1, so 3
  // columns, each (900 - 24) / 3 = 292 wide. Below 280 the single tile shrinks with the width;
  // from four columns on the tiles grow instead, so 2000 gives four of 491.
  const int columns = std::clamp(static_cast<int>(std::floor((width + gap) / 292)), 1, 4);
  return {columns, gap, (width - (columns - 1) * gap) / columns};
}

// Sorts the projects into one list per recency group and returns the groups that have any, newest
// first. Inside a group the projects keep the order they came in. Every group is measured against
// the same `now`, so a call cannot split its projects over two readings of the clock.
std::vector<ProjectDateGroup> groupProjectsByDate(const AppLocalizations& l10n,
                                                  const std::vector<WorkspaceProject>& projects,
                                                  std::chrono::system_clock::time_point now) {
  // This array sets the order of the headings, and its size is the number of lists below. The
  // lists are indexed by the enumerator's value, so each value has to stay below that size: a new
  // recency group needs an entry here and a case in the switch.
  constexpr std::array order = {ProjectRecencyGroup::today, ProjectRecencyGroup::last7Days,
                                ProjectRecencyGroup::last30Days, ProjectRecencyGroup::older,
                                ProjectRecencyGroup::notOpened};
  std::array<std::vector<WorkspaceProject>, order.size()> lists;
  for (const WorkspaceProject& project : projects) {
    lists[static_cast<size_t>(projectRecencyGroup(project.lastOpenedAt, now))].push_back(project);
  }
  std::vector<ProjectDateGroup> groups;
  for (ProjectRecencyGroup group : order) {
    auto& list = lists[static_cast<size_t>(group)];
    // A group without projects yields no entry, so no heading stands without a card under it.
    // projectGridItems relies on this too, as it hangs the heading on the group's first project.
    if (list.empty()) continue;
    std::string heading;
    switch (group) {
      case ProjectRecencyGroup::today:
        heading = l10n.local_date_today();
        break;
      case ProjectRecencyGroup::last7Days:
        heading = l10n.local_date_last_7_days();
        break;
      case ProjectRecencyGroup::last30Days:
        heading = l10n.local_date_last_30_days();
        break;
      case ProjectRecencyGroup::older:
        heading = l10n.local_date_older();
        break;
      case ProjectRecencyGroup::notOpened:
        heading = l10n.local_date_not_opened_yet();
        break;
    }
    // The list is moved out, which works because the loop visits each group once.
    groups.push_back({std::move(heading), std::move(list)});
  }
  return groups;
}

// Flattens the groups into one list for the grid, which is a single wrapping flow without
// sections. Today with A and B, then Older with C, becomes (Today, A), (no heading, B), (Older,
// C). The groups are taken by value so that their strings and projects can be moved out.
std::vector<ProjectGridItem> projectGridItems(std::vector<ProjectDateGroup> groups) {
  size_t count = 0;
  for (const ProjectDateGroup& group : groups) count += group.projects.size();
  std::vector<ProjectGridItem> items;
  items.reserve(count);
  for (ProjectDateGroup& group : groups) {
    for (size_t i = 0; i < group.projects.size(); ++i) {
      // The heading is moved only at index 0, so the later projects of the group do not read a
      // string that has been emptied.
      items.push_back({i == 0 ? std::optional<std::string>(std::move(group.heading)) : std::nullopt,
                       std::move(group.projects[i])});
    }
  }
  return items;
}

// Leaves 220 for what surrounds the box and keeps the result between 280 and 560: a window 700
// high gives 480, one of 400 gives 280 instead of 180, and one of 900 gives 560 instead of 680.
int noProjectsBoxHeight(int windowHeight) { return std::clamp(windowHeight - 220, 280, 560); }

WindowHeightBox::WindowHeightBox() : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0) {}

// The connected handler holds a bare `this`, and the window can outlive the box, so the connection
// has to end here.
WindowHeightBox::~WindowHeightBox() { windowAllocation_.disconnect(); }

// Runs whenever the box gets or loses a window above it. It lets go of the former window, reads
// the height of the new one and follows its later allocations, so that the height requests below
// can answer from windowHeight_ alone.
void WindowHeightBox::on_hierarchy_changed(Gtk::Widget* previousToplevel) {
  Gtk::Box::on_hierarchy_changed(previousToplevel);
  // Done before the early return as well: a box taken out of its window must stop hearing from it,
  // and one moved to another window must not follow both.
  windowAllocation_.disconnect();
  Gtk::Widget* top = get_toplevel();
  // GTK returns the topmost ancestor even when that is not a window, for instance a container that
  // is still being filled. There is no window height to follow then; the next hierarchy change
  // tries again.
  if (!top || !top->get_is_toplevel()) return;
  windowHeight_ = top->get_allocated_height();
  // The handler is connected to run after the window's own allocation handling, and it ends with
  // the connection that the destructor and the next hierarchy change drop.
  windowAllocation_ = top->signal_size_allocate().connect(
      [this](Gtk::Allocation& allocation) {
        // A change of width alone does not alter the request. This test also ends the cycle: the
        // resize queued below causes another allocation, which arrives with the height already
        // stored.
        if (allocation.get_height() == windowHeight_) return;
        windowHeight_ = allocation.get_height();
        // Not inside the window's allocation, which would drop the request: once it is done.
        Glib::signal_idle().connect_once(
            ui::whileMounted(ui::Mounted::of(*this), [this] { queue_resize(); }));
      },
      true);
}

// GTK asks for the height with or without a width, depending on the request mode, so both variants
// apply the window's height.
void WindowHeightBox::get_preferred_height_vfunc(int& minimum, int& natural) const {
  Gtk::Box::get_preferred_height_vfunc(minimum, natural);
  atWindowHeight(minimum, natural);
}

void WindowHeightBox::get_preferred_height_for_width_vfunc(int width, int& minimum,
                                                           int& natural) const {
  Gtk::Box::get_preferred_height_for_width_vfunc(width, minimum, natural);
  atWindowHeight(minimum, natural);
}

// Raises the request to the height derived from the window but does not lower it: content taller
// than that, such as long wrapped text, keeps its own height.
void WindowHeightBox::atWindowHeight(int& minimum, int& natural) const {
  const int height = noProjectsBoxHeight(windowHeight_);
  minimum = std::max(minimum, height);
  natural = std::max(natural, height);
}

// Stacks an icon in a circle, a title, a body text and one action button. The box is centred in
// whatever space it is given, so its width follows its natural request, which
// get_preferred_width_vfunc limits.
CenteredEmptyState::CenteredEmptyState(char32_t icon, const std::string& title,
                                       const std::string& body, const std::string& actionLabel,
                                       std::function<void()> action)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0) {
  const AppColorPalette& colors = AppColors::current();
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
  // A radius of 48 on a 96 by 96 box, half its side, makes the box a circle.
  auto* circle = ui::DecoratedBox::sized({.color = colors.primarySoft, .radius = 48}, 96, 96);
  circle->set_halign(Gtk::ALIGN_CENTER);
  auto* glyph = Gtk::manage(new ui::Icon(icon, 44));
  glyph->setColor(colors.primary);
  glyph->set_halign(Gtk::ALIGN_CENTER);
  glyph->set_valign(Gtk::ALIGN_CENTER);
  circle->pack_start(*glyph, Gtk::PACK_EXPAND_WIDGET);
  pack_start(*circle, Gtk::PACK_SHRINK);
  auto* heading = textLabel(title, colorClass::kTextPrimary);
  ui::style::addClass(*heading, ui::style::kTitle);
  heading->set_halign(Gtk::ALIGN_CENTER);
  heading->set_justify(Gtk::JUSTIFY_CENTER);
  heading->set_line_wrap(true);
  heading->set_margin_top(24);
  pack_start(*heading, Gtk::PACK_SHRINK);
  auto* text = textLabel(body, colorClass::kTextSecondary);
  text->set_halign(Gtk::ALIGN_CENTER);
  text->set_justify(Gtk::JUSTIFY_CENTER);
  text->set_xalign(0.5);
  text->set_line_wrap(true);
  // Without this limit a wrapping label asks for the width of its whole text as its natural width.
  text->set_max_width_chars(48);
  text->set_margin_top(12);
  pack_start(*text, Gtk::PACK_SHRINK);
  auto* button =
      Gtk::manage(new ui::Button(ui::ButtonStyle::filled, actionLabel, ui::iconGlyph("add")));
  button->set_halign(Gtk::ALIGN_CENTER);
  button->set_margin_top(24);
  button->signal_clicked().connect([action = std::move(action)] {
    // An empty action is allowed: the button then shows but does nothing.
    if (action) action();
  });
  ui::setAutomationId(*button, "empty-state-action");
  pack_start(*button, Gtk::PACK_SHRINK);
}

// Keeps both width requests at 420 or less. The minimum is capped first and the natural width is
// then raised to it, so the natural width does not fall below the minimum, which GTK requires. A
// request of 300 and 600 becomes 300 and 420.
void CenteredEmptyState::get_preferred_width_vfunc(int& minimum, int& natural) const {
  Gtk::Box::get_preferred_width_vfunc(minimum, natural);
  minimum = std::min(minimum, 420);
  natural = std::min(std::max(natural, minimum), 420);
}

// Returns the field as a plain widget, so that dialogs need not know its type; dialogSearchText
// reads it back. `onChanged` goes to the signal as it is, without a check for an empty function.
Gtk::Widget* buildDialogSearchField(const std::string& hint, const std::string& automationId,
                                    std::function<void()> onChanged) {
  ui::TextField::Options options;
  options.hint = hint;
  options.leadingIcon = ui::iconCodePoint("search");
  options.autofocus = true;
  auto* field = Gtk::manage(new ui::TextField(options));
  ui::setAutomationId(*field, automationId);
  field->signal_changed().connect(std::move(onChanged));
  // The field takes the focus as the dialog shows (autofocus), and the dialog's route keeps it
  // there. (Not in a later turn: the dialog is shown again while it fades out after a choice.)
  return field;
}

std::string dialogSearchText(const Gtk::Widget* field) {
  // The cast is unchecked: the pointer must be a field that buildDialogSearchField returned, and
  // not null.
  return static_cast<const ui::TextField*>(field)->text();
}

// ---- Project icons ----

std::string projectInitials(const std::string& name, const std::string& slug) {
  // The rule of the user's initials, on the name or else the slug.
  return initialsFromUser(json_fields::trimmed(name).empty() ? slug : name);
}

// Maps project ids to icon addresses resolved through the session. A project with a blank icon is
// stored with an empty string, so that a later duplicate of its id cannot supply one.
ProjectIconUrls projectIconUrls(const AuthSessionService& session) {
  ProjectIconUrls urls;
  for (const UserProject& project : session.projects()) {
    if (urls.count(project.id)) continue;
    const std::string reference = json_fields::trimmed(project.iconUrl.value_or(""));
    // The first listed project of an id decides, also when it has no icon.
    urls.emplace(project.id,
                 reference.empty() ? std::string() : session.resolveBackendMediaUrl(reference));
  }
  return urls;
}

std::optional<std::string> projectIconUrlForProject(const std::string& projectId,
                                                    const ProjectIconUrls& urls) {
  auto found = urls.find(projectId);
  // An unknown id and an id stored with an empty address give the same answer, and the icon tile
  // then draws the placeholder.
  if (found == urls.end() || found->second.empty()) return std::nullopt;
  return found->second;
}

// Draws the project's initials on a soft square, or a folder when `project` is null. The measures
// scale with `size`: 46 gives a corner radius of about 10 and initials of 17 points.
Gtk::Widget* buildProjectIconPlaceholder(const WorkspaceProject* project, double size) {
  const AppColorPalette& colors = AppColors::current();
  const int side = static_cast<int>(std::lround(size));
  auto* box = ui::DecoratedBox::sized({.color = colors.primarySoft, .radius = 0.22 * size}, side,
                                      side);
  Gtk::Widget* content = nullptr;
  if (project) {
    auto* initials = Gtk::manage(new Gtk::Label());
    // The floor keeps small initials readable: a size of 20 would give 7 points and gets 8.
    const int points = std::max(8, static_cast<int>(std::lround(size * 0.36)));
    // Pango markup takes the size in 1024ths of a point, so 17 points are written as 17408. The
    // initials come from a project's name or slug and are escaped, because a character such as &
    // would otherwise break the markup.
    initials->set_markup("<span font_weight=\"800\" size=\"" + std::to_string(points * 1024) +
                         "\" foreground=\"" + colors.primary.css() + "\">" +
                         Glib::Markup::escape_text(projectInitials(project->name, project->slug)) +
                         "</span>");
    content = initials;
  } else {
    auto* icon = Gtk::manage(new ui::Icon(ui::iconGlyph("folder"), std::max(10, side / 2)));
    icon->setColor(colors.primary);
    content = icon;
  }
  content->set_halign(Gtk::ALIGN_CENTER);
  content->set_valign(Gtk::ALIGN_CENTER);
  box->pack_start(*content, Gtk::PACK_EXPAND_WIDGET);
  ui::setAutomationId(*box, "project-icon-placeholder");
  return box;
}

// Makes an image from a file URI or from another kind of reference, with the same rounding as the
// placeholder, so the two can replace each other without a change of shape.
Gtk::Widget* buildResolvedProjectIconImage(std::function<Gtk::Widget*()> fallback,
                                           const std::string& reference, double size) {
  std::optional<ui::ImageSource> source;
  if (reference.rfind("file://", 0) == 0) {
    // GLib undoes the URI's escapes, so %20 becomes a space, and returns a string that has to be
    // freed with g_free. For a URI it cannot convert it returns null; the source then stays empty
    // and the image is built without one.
    if (gchar* path = g_filename_from_uri(reference.c_str(), nullptr, nullptr)) {
      source = ui::ImageSource::file(path);
      g_free(path);
    }
  } else {
    source = ui::ImageSource::parse(reference);
  }
  const int side = static_cast<int>(std::lround(size));
  auto* image = new ui::Image(source, side, side, ui::ImageFit::cover, std::move(fallback));
  image->view().setCornerRadius(0.22 * size);
  ui::setAutomationId(*image, "project-icon-image");
  return image;
}

// Chooses between the image and the placeholder. A missing or blank reference goes straight to the
// placeholder, and the image gets that same placeholder as its fallback.
Gtk::Widget* buildProjectIconTile(const WorkspaceProject* project,
                                  const std::optional<std::string>& reference, double size) {
  const std::string trimmed = json_fields::trimmed(reference.value_or(""));
  if (trimmed.empty()) return buildProjectIconPlaceholder(project, size);
  // The fallback may run after this call has returned, when the caller's project may no longer
  // exist, so it keeps its own copy. A null project stays null and gives the folder.
  std::optional<WorkspaceProject> copy;
  if (project) copy = *project;
  return buildResolvedProjectIconImage(
      [copy, size] { return buildProjectIconPlaceholder(copy ? &*copy : nullptr, size); }, trimmed,
      size);
}

// ---- Launchers ----

const std::vector<LauncherDefinition>& launcherDefinitions() {
  // The order of the rows is the order inside each category: the aiApp launchers come out as
  // Claude Code Desktop, ChatGPT Desktop, Cursor, Antigravity. The list is built on the first call
  // and lives until the program ends, so references to it may be kept.
  static const std::vector<LauncherDefinition> definitions = {
      {"Claude Code Desktop", "claude-desktop", "claude-desktop", ProjectToolCategory::aiApp},
      {"ChatGPT Desktop", "codex-desktop", "codex-desktop", ProjectToolCategory::aiApp},
      {"Claude Code CLI", "claude", "claude", ProjectToolCategory::aiTerminal},
      {"Codex CLI", "codex", "codex", ProjectToolCategory::aiTerminal},
      {"IntelliJ IDEA Ultimate Edition", "idea", "idea", ProjectToolCategory::ide},
      {"VS Code", "code", "code", ProjectToolCategory::ide},
      {"Cursor", "cursor", "cursor", ProjectToolCategory::aiApp},
      {"Antigravity", "antigravity", "antigravity", ProjectToolCategory::aiApp},
  };
  return definitions;
}

namespace {

// How a launcher looks, by tool id: its bundled picture and the name of a glyph. It is kept apart
// from the definitions, so a new launcher needs a row in both tables to get a picture.
struct LauncherLook {
  std::string_view toolId;
  const char* asset;
  const char* icon;
};

constexpr std::array kLauncherLooks = {
    LauncherLook{"claude-desktop", "assets/tech-icons/claude-code.png", "chat_bubble_outline"},
    LauncherLook{"codex-desktop", "assets/tech-icons/codex.png", "auto_awesome"},
    LauncherLook{"claude", "assets/tech-icons/claude-code.png", "chat_bubble_outline"},
    LauncherLook{"codex", "assets/tech-icons/codex.png", "auto_awesome"},
    LauncherLook{"idea", "assets/tech-icons/intellij-idea.png", "developer_mode"},
    LauncherLook{"code", "assets/tech-icons/vscode.png", "code"},
    LauncherLook{"cursor", "assets/tech-icons/cursor.png", "ads_click"},
    LauncherLook{"antigravity", "assets/tech-icons/antigravity.png", "rocket_launch"},
};

// Returns a pointer into the constant table, valid for the whole run, or null for an id without a
// row. Each caller has its own answer for null.
const LauncherLook* launcherLook(std::string_view toolId) {
  for (const LauncherLook& look : kLauncherLooks) {
    if (look.toolId == toolId) return &look;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> launcherAssetPath(std::string_view toolId) {
  if (const LauncherLook* look = launcherLook(toolId)) return std::string(look->asset);
  return std::nullopt;
}

std::string_view launcherIcon(std::string_view toolId) {
  if (const LauncherLook* look = launcherLook(toolId)) return look->icon;
  // This id has no row in the table, so it gets a glyph here but no picture from
  // launcherAssetPath. Other unknown ids get the general launch glyph.
  if (toolId == "code-server") return "code";
  return "launch";
}

// Joins each definition of the category with its look, in the order of the definitions. A category
// without definitions gives an empty list.
std::vector<ProjectToolState> projectToolsOfCategory(ProjectToolCategory category) {
  std::vector<ProjectToolState> tools;
  for (const LauncherDefinition& definition : launcherDefinitions()) {
    if (definition.category != category) continue;
    tools.push_back({definition.label, definition.launchId,
                     std::string(launcherIcon(definition.toolId)),
                     launcherAssetPath(definition.toolId)});
  }
  return tools;
}

std::vector<ProjectToolState> allProjectTools() {
  std::vector<ProjectToolState> tools;
  // The order here is the order of the whole list: IDEs first, then the AI apps, then the terminal
  // tools. A category missing from this list would be missing from the result.
  for (ProjectToolCategory category :
       {ProjectToolCategory::ide, ProjectToolCategory::aiApp, ProjectToolCategory::aiTerminal}) {
    std::vector<ProjectToolState> some = projectToolsOfCategory(category);
    tools.insert(tools.end(), some.begin(), some.end());
  }
  return tools;
}

// ---- The card ----

LocalProjectOverviewCard::LocalProjectOverviewCard(const WorkspaceProject& project,
                                                   std::optional<std::string> iconUrl,
                                                   const ProjectLaunchToolOption& defaultTool,
                                                   std::function<void()> onOpen,
                                                   std::function<void()> onDetails) {
  // Without a visible window of its own the event box draws on its parent's surface, so what lies
  // behind the card shows through around its rounded corners and shadow.
  set_visible_window(false);
  add_events(Gdk::ENTER_NOTIFY_MASK | Gdk::LEAVE_NOTIFY_MASK);
  set_app_paintable(true);
  const AppLocalizations& l10n = currentAppLocalizations();
  auto* column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
  column->set_margin_start(16);
  column->set_margin_end(16);
  column->set_margin_top(16);
  column->set_margin_bottom(16);

  auto* top = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 12));
  top->pack_start(*Gtk::manage(buildProjectIconTile(&project, iconUrl, 46)), Gtk::PACK_SHRINK);
  auto* texts = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4));
  texts->set_valign(Gtk::ALIGN_CENTER);
  auto* name = markupLabel(project.name, "font_weight=\"700\"", colorClass::kTextPrimary);
  name->set_ellipsize(Pango::ELLIPSIZE_END);
  ui::setAutomationId(*name, "local-project-" + project.slug + "-name");
  texts->pack_start(*name, Gtk::PACK_SHRINK);
  // The description's box keeps its height when there is none.
  auto* descriptionBox = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
  descriptionBox->set_size_request(-1, 18);
  auto* description =
      textLabel(json_fields::trimmed(project.description), colorClass::kTextSecondary);
  description->set_ellipsize(Pango::ELLIPSIZE_END);
  descriptionBox->pack_start(*description, Gtk::PACK_SHRINK);
  texts->pack_start(*descriptionBox, Gtk::PACK_SHRINK);
  top->pack_start(*texts, Gtk::PACK_EXPAND_WIDGET);
  column->pack_start(*top, Gtk::PACK_SHRINK);

  auto* buttons = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 10));
  // Both buttons get the same width, whatever the length of their translated labels.
  buttons->set_homogeneous(true);
  buttons->set_valign(Gtk::ALIGN_END);
  auto* details = Gtk::manage(new ui::Button(
      ui::ButtonStyle::outlined, l10n.orvanta_sidebar_section_more(), ui::iconGlyph("more_horiz")));
  // The visible label is the same on every card, so the accessible one also carries the project's
  // name to tell the buttons apart.
  ui::setAccessibleLabel(*details, ui::rowActionName(l10n.orvanta_sidebar_section_more(), project.name));
  ui::setAutomationId(*details, "local-project-" + project.slug + "-details");
  details->signal_clicked().connect([onDetails = std::move(onDetails)] {
    if (onDetails) onDetails();
  });
  auto* open = Gtk::manage(new ui::Button(ui::ButtonStyle::filled, l10n.local_action_open()));
  // Used in two ways: called directly when the tool has neither a desktop icon nor a picture, and
  // handed to the image as its fallback. It therefore returns a new icon at each call and leaves
  // the managing to the receiver.
  auto playIcon = [] {
    auto* icon = new ui::Icon(ui::iconGlyph("play_arrow"), 18);
    icon->setColor(AppColors::current().textOnPrimary);
    return icon;
  };
  Gtk::Widget* toolIcon = nullptr;
  const std::vector<std::string>& desktopIds = toolDesktopFileIds(defaultTool.id);
  // The first match wins: the icon of the installed desktop entry, then the tool's bundled
  // picture, then the play arrow.
  if (Glib::RefPtr<Gio::Icon> own = ui::desktopAppIcon(desktopIds, 18)) {
    // The tool's own icon, where its desktop entry is installed.
    toolIcon = Gtk::manage(ui::desktopAppIconView(own, 18));
  } else if (!defaultTool.iconAssetPath.empty()) {
    toolIcon = Gtk::manage(new ui::Image(ui::ImageSource::asset(defaultTool.iconAssetPath), 18, 18,
                                         ui::ImageFit::contain, playIcon));
  } else {
    toolIcon = Gtk::manage(playIcon());
  }
  open->setIconWidget(toolIcon);
  ui::setAccessibleLabel(*open, ui::rowActionName(l10n.local_action_open(), project.name));
  ui::setAutomationId(*open, "local-project-" + project.slug + "-open");
  open->signal_clicked().connect([onOpen = std::move(onOpen)] {
    if (onOpen) onOpen();
  });
  buttons->pack_start(*details, Gtk::PACK_EXPAND_WIDGET);
  buttons->pack_start(*open, Gtk::PACK_EXPAND_WIDGET);
  // Packed from the end, so the buttons stay at the lower edge when the card is taller than its
  // content.
  column->pack_end(*buttons, Gtk::PACK_SHRINK);
  add(*column);
  ui::setAutomationId(*this, "local-project-" + project.slug);
}

// Moves t_ between 0 (at rest) and 1 (hovered), and on_draw turns it into shadow and outline
// colour. A repeated call with the same state returns at once, so it does not restart a running
// animation.
void LocalProjectOverviewCard::setHovered(bool hovered) {
  if (hovered == hovered_) return;
  hovered_ = hovered;
  // Starts from the value now shown, not from the opposite end: a pointer that leaves at 0.4 fades
  // from 0.4 to 0 without a jump.
  const double from = t_;
  const double to = hovered ? 1.0 : 0.0;
  if (!ui::animationsEnabled()) {
    t_ = to;
    queue_draw();
    return;
  }
  animation_.start(*this, from, to, kHoverDuration, ui::curves::easeOutCubic, [this](double t) {
    t_ = t;
    queue_draw();
  });
}

bool LocalProjectOverviewCard::on_enter_notify_event(GdkEventCrossing* event) {
  // The inferior detail means that the pointer crossed between the card and a window inside it,
  // such as a button's. It is still over the card, and without this test the hover would flicker.
  // Returning false lets the event go on to other handlers.
  if (event->detail != GDK_NOTIFY_INFERIOR) setHovered(true);
  return false;
}

bool LocalProjectOverviewCard::on_leave_notify_event(GdkEventCrossing* event) {
  if (event->detail != GDK_NOTIFY_INFERIOR) setHovered(false);
  return false;
}

namespace {

// The card's shadow (a few widening, fading rounds below it; deeper with the hover `t`), its
// surface and its outline.
void drawCardFrame(const Cairo::RefPtr<Cairo::Context>& cr, const AppColorPalette& colors,
                   double width, double height, double t) {
  constexpr double radius = 14;
  // The depth runs from 2 at rest to 6 when hovered.
  const double depth = 2 + 4 * t;
  // From the widest round to the narrowest, each with a third less of the depth: spreads of 6, 4
  // and 2 when fully hovered. Where the rounds overlap their faint layers add up, which makes the
  // shadow darkest near the card.
  for (int i = 3; i >= 1; --i) {
    const double spread = depth * i / 3.0;
    // Each round grows evenly to both sides and shifts down by half its spread. At the full spread
    // of 6 it starts at x = 0, is as wide as the card and ends at y = 6 + height - 6 = height. The
    // deepest shadow thus just fits the allocation; a greater depth would be cut off.
    ui::roundedRectangle(cr, 3 - spread / 2, 3 + spread / 2, width - 6 + spread, height - 6,
                         radius + spread / 2);
    ui::setSourceColor(cr, ui::Color(0xFF000000).withOpacity(0.025 + 0.02 * t));
    cr->fill();
  }
  // The card stands 3 px above the bottom of its shadow.
  ui::paintOutlinedBox(cr, width, height - 3, radius, colors.surface,
                       colors.border.lerp(colors.borderStrong, t));
}

// Every card of a size looks the same at rest and fully hovered: those frames are drawn once.
ui::CachedPainting& cardFrames() {
  // Created at the first draw and not deleted, so it is not torn down among the static objects at
  // exit.
  static auto* frames = new ui::CachedPainting();
  return *frames;
}

}  // namespace

bool LocalProjectOverviewCard::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const AppColorPalette& colors = AppColors::of(*this);
  const int width = get_allocated_width();
  const int height = get_allocated_height();
  const double t = t_;
  auto draw = [&colors, width, height, t](const Cairo::RefPtr<Cairo::Context>& target) {
    drawCardFrame(target, colors, width, height, t);
  };
  // Only the two end states repeat from card to card. The frames between them differ with t, so
  // they are drawn directly instead of being stored.
  if (t == 0 || t == 1) {
    // Palettes are objects of their own: the address names the colours.
    const auto key = reinterpret_cast<std::uintptr_t>(&colors) * 2 + (t == 1 ? 1 : 0);
    // Doubling the address leaves the lowest bit free for the hover state, so one palette's two
    // frames get different keys, and neither matches a key of another palette. The size is passed
    // beside the key, as it also decides the picture.
    cardFrames().paint(cr, *this, key, width, height, draw);
  } else {
    draw(cr);
  }
  // The base class draws the children, so it comes after the frame; the other way round the
  // surface would cover the texts and buttons.
  return Gtk::EventBox::on_draw(cr);
}

// ---- The tab ----

ProjectsSection::ProjectsSection(MainWindowModel& model, MainWindowOperations& operations,
                                 AuthSessionService& session, DeveloperWorkspaceService& workspace)
    : model_(&model),
      operations_(&operations),
      window_(model.window()),
      mounted_(model.mounted()),
      session_(&session),
      workspace_(&workspace) {}

// The grid is taken out of its holder before it is destroyed. A holder that outlives the section
// then finds no grid through its weak reference when it is destroyed itself.
ProjectsSection::~ProjectsSection() {
  if (projectsGrid_) {
    if (Gtk::Container* parent = projectsGrid_->get_parent()) parent->remove(*projectsGrid_);
    projectsGrid_.reset();
  }
}

namespace {

// What the grid's tiles show, as a key.
std::string projectsGridKey(const AppLocalizations& l10n, const AuthSessionService& session,
                            const ProjectLaunchToolOption& defaultTool,
                            const std::vector<ProjectGridItem>& items) {
  // The selected organization is dereferenced below without a check, so a caller must have ruled
  // out its absence; both callers return early in that case.
  const ProjectIconUrls iconUrls = projectIconUrls(session);
  std::string key = session.selectedOrganization()->id + '\n' + l10n.localeName() + '\n' +
                    (&AppColors::current() == &AppColors::dark ? "dark" : "light") + '\n' +
                    defaultTool.id + '\n' + defaultTool.iconAssetPath + '\n';
  // The rows follow the grid's order, so a project that moves changes the key. The time of last
  // opening is not part of it: a project opened again that keeps its place and heading leaves the
  // grid as it is.
  for (const ProjectGridItem& item : items) {
    const WorkspaceProject& project = item.project;
    const std::optional<std::string> iconUrl = projectIconUrlForProject(project.id, iconUrls);
    for (const std::string* field : {&project.id, &project.name, &project.slug,
                                     &project.description}) {
      key += *field;
      key += '\t';
    }
    // The heading is part of the row because it can change while the projects do not, for instance
    // when the day turns and Today becomes the last 7 days.
    key += item.heading.value_or("") + '\t' + iconUrl.value_or("") + '\n';
  }
  return key;
}

}  // namespace

// Returns a new outer widget for one of three states, tested in the same order as in
// projectsTabKey. In the grid state only the holder is new; the grid itself moves from holder to
// holder as long as its key stays the same, which keeps the tiles already built.
Gtk::Widget* ProjectsSection::buildProjectsTab(AuthSessionService& session,
                                               const DeveloperWorkspaceSnapshot& snapshot) {
  const AppLocalizations& l10n = appLocalizationsOf(window_);
  // 1. No organization: also when the snapshot still lists projects.
  if (!session.selectedOrganization()) {
    auto* state = Gtk::manage(new EmptyState(l10n.local_empty_no_organization_title(),
                                             l10n.local_empty_no_organization_body()));
    state->set_margin_start(24);
    state->set_margin_end(24);
    state->set_margin_top(24);
    state->set_margin_bottom(24);
    auto* surface = new PanelSurface(*state);
    ui::style::addClass(*surface, ui::style::kCard);
    ui::setAutomationId(*surface, "projects-no-organization");
    return surface;
  }
  // 2. No projects: a box of the window's height less 220 (280..560) around the centred state.
  if (snapshot.projects().empty()) {
    auto* box = new WindowHeightBox();
    box->set_hexpand(true);
    ProjectsSection* self = this;
    auto* state = Gtk::manage(new CenteredEmptyState(
        ui::iconGlyph("folder"), l10n.local_empty_no_projects_title(),
        l10n.local_empty_no_projects_body(), l10n.local_empty_no_projects_cta(),
        [self] { spawn(self->operations_->openCreateProjectInOrvanta()); }));
    box->pack_start(*state, Gtk::PACK_EXPAND_WIDGET);
    ui::setAutomationId(*box, "projects-empty");
    return box;
  }
  // 3. The grid: tiles as wide as the offered width's columns give, in one wrapping flow, built
  // only where the pane shows them. A rebuild that changes nothing the tiles show keeps it.
  const ProjectLaunchToolOption defaultTool = workspace_->defaultProjectToolOption();
  const ProjectIconUrls iconUrls = projectIconUrls(session);
  // The list is shared because tiles are built after this call returns: the grid's tile builder
  // keeps it alive, and projectsGridItems_ refers to the same list.
  auto items = std::make_shared<const std::vector<ProjectGridItem>>(
      projectGridItems(groupProjectsByDate(l10n, snapshot.projects())));
  std::string key = projectsGridKey(l10n, session, defaultTool, *items);
  auto* holder = new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0);
  holder->set_hexpand(true);
  if (!projectsGrid_ || key != projectsGridKey_) {
    if (projectsGrid_) {
      // The old grid has to leave its holder before the assignment below destroys it.
      if (Gtk::Container* parent = projectsGrid_->get_parent()) parent->remove(*projectsGrid_);
    }
    // The grid asks for a tile's width by the offered width and for a tile by its index. The two
    // gaps of 12 at the end have to match the gap in projectOverviewGridMetrics: with wider ones
    // the computed columns would no longer fit in a row.
    projectsGrid_ = std::make_unique<ui::LazyWrapLayout>(
        items->size(), kProjectTileHeight,
        [](double width) { return projectOverviewGridMetrics(width).tileWidth; },
        [self = this, items, iconUrls, defaultTool](std::size_t index) {
          return self->buildProjectGridTile((*items)[index], iconUrls, defaultTool);
        },
        12, 12);
    // As many tiles a frame as its time allows: a tile's build, first layout and paint take a few
    // milliseconds.
    static_cast<ui::LazyWrapLayout&>(*projectsGrid_).setFrameTimeBudget({});
    // The key and the items are replaced together with the grid and stay untouched when it is
    // kept, so an index into projectsGridItems_ names the same tile in the grid.
    projectsGridKey_ = std::move(key);
    projectsGridItems_ = items;
    projectsGrid_->set_hexpand(true);
    ui::setAutomationId(*projectsGrid_, "projects-grid");
    projectsGrid_->show();
  } else if (Gtk::Container* parent = projectsGrid_->get_parent()) {
    // The kept grid may still sit in the former holder, and a GTK widget can have only one parent,
    // so it leaves there before it is packed again.
    parent->remove(*projectsGrid_);
  }
  holder->pack_start(*projectsGrid_, Gtk::PACK_EXPAND_WIDGET);
  // The grid outlives this holder: it leaves before the holder's children are destroyed (unless
  // a newer grid has replaced it and it is gone).
  auto* weakGrid = g_new0(GWeakRef, 1);
  g_weak_ref_init(weakGrid, projectsGrid_->gobj());
  g_signal_connect_data(
      holder->gobj(), "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
        // Yields a strong reference, or null once the grid is gone. The reference keeps the grid
        // alive during the removal and is given back at the end.
        auto* grid = static_cast<GtkWidget*>(g_weak_ref_get(static_cast<GWeakRef*>(data)));
        if (!grid) return;
        // A former holder can be destroyed after the grid has moved to a newer one. The parent
        // test leaves the grid alone there, so it does not vanish from the tab that shows it.
        if (gtk_widget_get_parent(grid) == widget) gtk_container_remove(GTK_CONTAINER(widget), grid);
        g_object_unref(grid);
      }),
      weakGrid,
      +[](gpointer data, GClosure*) {
        g_weak_ref_clear(static_cast<GWeakRef*>(data));
        g_free(data);
      },
      GConnectFlags(0));
  return holder;
}

// Tests the states in the same order as buildProjectsTab and, for the grid, builds the same text
// that it compares. The pane's decision to rebuild and the section's decision to keep the grid
// therefore rest on the same content.
std::string ProjectsSection::projectsTabKey(const AuthSessionService& session,
                                            const DeveloperWorkspaceSnapshot& snapshot) const {
  if (!session.selectedOrganization()) return "no organization";
  if (snapshot.projects().empty()) return "no projects";
  const AppLocalizations& l10n = appLocalizationsOf(window_);
  return projectsGridKey(l10n, session, workspace_->defaultProjectToolOption(),
                         projectGridItems(groupProjectsByDate(l10n, snapshot.projects())));
}

bool ProjectsSection::focusProjectCard(const std::string& projectId) {
  auto* grid = dynamic_cast<ui::LazyWrapLayout*>(projectsGrid_.get());
  // The section keeps the grid even while another page shows, so its existence is not enough: an
  // unmapped grid cannot take the focus.
  if (!grid || !projectsGridItems_ || !grid->get_mapped()) return false;
  for (std::size_t index = 0; index < projectsGridItems_->size(); ++index) {
    // The position in the list is the tile's index in the grid. The first project with the id
    // decides, and the result is whether the grid could focus it.
    if ((*projectsGridItems_)[index].project.id == projectId) return grid->focusChild(index);
  }
  return false;
}

// Builds one tile when the grid asks for it: a heading slot on top and the card below. Every tile
// has the same height, as the grid was told.
Gtk::Widget* ProjectsSection::buildProjectGridTile(const ProjectGridItem& item,
                                                   const ProjectIconUrls& iconUrls,
                                                   const ProjectLaunchToolOption& defaultTool) {
  auto* tile = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
  tile->set_size_request(-1, kProjectTileHeight);
  auto* slot = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
  // The slot keeps its height without a heading too, so the cards of a row line up when only one
  // of them starts a group.
  slot->set_size_request(-1, kProjectTileHeadingHeight);
  if (item.heading) {
    auto* heading = markupLabel(*item.heading, "font_weight=\"700\"", colorClass::kTextSecondary);
    heading->set_ellipsize(Pango::ELLIPSIZE_END);
    heading->set_valign(Gtk::ALIGN_END);
    heading->set_margin_bottom(8);
    ui::setAutomationId(*heading, "projects-group-heading");
    slot->pack_end(*heading, Gtk::PACK_SHRINK);
  }
  tile->pack_start(*slot, Gtk::PACK_SHRINK);
  // The actions take the project as the snapshot then held has it (the grid may be older).
  const WorkspaceProject& project = item.project;
  ProjectsSection* self = this;
  auto* card = Gtk::manage(new LocalProjectOverviewCard(
      project, projectIconUrlForProject(project.id, iconUrls), defaultTool,
      [self, project] {
        if (const auto& held = self->model_->workspaceNotifier().snapshot()) {
          spawn(self->openProjectWithDefaultTool(*held, latestProjectFromSnapshot(*held, project)));
        }
      },
      [self, project] {
        if (const auto& held = self->model_->workspaceNotifier().snapshot()) {
          // Both arguments come from the one held snapshot, so the details show the project and
          // its surroundings in the same state.
          spawn(self->openLocalProjectOverviewDetails(latestProjectFromSnapshot(*held, project),
                                                      *held));
        }
      }));
  card->set_size_request(-1, kProjectCardHeight);
  tile->pack_start(*card, Gtk::PACK_EXPAND_WIDGET);
  ui::setAutomationId(*tile, "project-tile-" + project.slug);
  tile->show_all();
  return tile;
}

WorkspaceProject ProjectsSection::latestProjectFromSnapshot(
    const DeveloperWorkspaceSnapshot& snapshot, const WorkspaceProject& project) {
  // Matches by id alone, so a renamed project is still found. The result is a copy, which stays
  // valid after the snapshot is replaced.
  for (const WorkspaceProject& candidate : snapshot.projects()) {
    if (candidate.id == project.id) return candidate;
  }
  return project;
}

std::vector<ProjectToolState> ProjectsSection::projectTools(const DeveloperWorkspaceSnapshot*,
                                                            ProjectToolCategory category) const {
  // Every launcher is offered, installed or not: opening one checks it.
  return projectToolsOfCategory(category);
}

}  // namespace orvanta::main_scaffold
