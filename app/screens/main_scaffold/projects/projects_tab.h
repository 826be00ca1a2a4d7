#pragma once

// The projects tab of the main window (folder-internal): the recency groups and the grid, the
// project card, the project icons, the launchers that open a project, the details dialog and the
// small views they are made of. The tab keeps no state: every build derives the view from the
// session and the snapshot it is given.

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/eventbox.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/auth_models.h"
#include "app/models/workspace_models.h"
#include "l10n/app_localizations.h"
#include "platform/async/future.h"
#include "platform/ui/animation.h"

namespace orvanta {

class AuthSessionService;
struct ProjectLaunchToolOption;

namespace main_scaffold {

// ---- Recency groups and the grid ----

struct ProjectOverviewGridMetrics {
  int columns = 1;
  double gap = 12;
  double tileWidth = 280;
};

// Columns of at least 280 (at most four) with 12 between them; a width that is not a finite
// positive number counts as 280.
ProjectOverviewGridMetrics projectOverviewGridMetrics(double width);

struct ProjectDateGroup {
  std::string heading;
  std::vector<WorkspaceProject> projects;  // in the snapshot's order
};

// The non-empty groups in the order today, last 7 days, last 30 days, older, not opened.
std::vector<ProjectDateGroup> groupProjectsByDate(
    const AppLocalizations& l10n, const std::vector<WorkspaceProject>& projects,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// One tile of the grid: a group's first carries the group's heading.
struct ProjectGridItem {
  std::optional<std::string> heading;
  WorkspaceProject project;
};
// The groups' projects move into the items (a grid of a thousand is built at once).
std::vector<ProjectGridItem> projectGridItems(std::vector<ProjectDateGroup> groups);

inline constexpr int kProjectTileHeight = 176;
inline constexpr int kProjectTileHeadingHeight = 28;
inline constexpr int kProjectCardHeight = 148;

// The no-projects box: the window height less 220, clamped to 280..560.
int noProjectsBoxHeight(int windowHeight);

// A column at least as high as noProjectsBoxHeight gives for its window's height, following that
// height as the window is resized (the box of a no-projects state).
class WindowHeightBox : public Gtk::Box {
 public:
  WindowHeightBox();
  ~WindowHeightBox() override;

 protected:
  void on_hierarchy_changed(Gtk::Widget* previousToplevel) override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const override;

 private:
  void atWindowHeight(int& minimum, int& natural) const;

  int windowHeight_ = 0;
  sigc::connection windowAllocation_;
};

// A centred column at most 420 wide: the icon in a soft primary circle, the title, the body and a
// filled button with the action label.
class CenteredEmptyState : public Gtk::Box {
 public:
  CenteredEmptyState(char32_t icon, const std::string& title, const std::string& body,
                     const std::string& actionLabel, std::function<void()> action);

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
};

// The focused search field of a list dialog (a search icon, the hint); `onChanged` on each
// change. dialogSearchText reads it.
Gtk::Widget* buildDialogSearchField(const std::string& hint, const std::string& automationId,
                                    std::function<void()> onChanged);
std::string dialogSearchText(const Gtk::Widget* field);

// ---- Project icons ----

// One or two upper-case initials: from the name (else the slug), its runs of letters and digits;
// one run gives its first two characters, more give the first character of the first two; "OV"
// when there is none.
std::string projectInitials(const std::string& name, const std::string& slug);

// The icon URL of each session project that has one (blank ones left out), resolved by the
// session's media rule; built once per build of a view that shows many projects.
using ProjectIconUrls = std::map<std::string, std::string>;
ProjectIconUrls projectIconUrls(const AuthSessionService& session);
// The icon URL of the project of that id, or none.
std::optional<std::string> projectIconUrlForProject(const std::string& projectId,
                                                    const ProjectIconUrls& urls);

// The initials (or, without a project, a folder icon) in the primary colour on a soft primary
// square with rounded corners.
Gtk::Widget* buildProjectIconPlaceholder(const WorkspaceProject* project, double size);
// The picture of the reference, clipped to the rounded square; the placeholder when the reference
// is blank (nothing is loaded) or the picture cannot be loaded.
Gtk::Widget* buildProjectIconTile(const WorkspaceProject* project,
                                  const std::optional<std::string>& reference, double size);
// "assets/…" an asset of the app, "file://…" a local file, else a network picture; drawn to cover
// the size × size square, the fallback when it cannot be loaded.
Gtk::Widget* buildResolvedProjectIconImage(std::function<Gtk::Widget*()> fallback,
                                           const std::string& reference, double size);

// ---- Launchers ----

enum class ProjectToolCategory { ide, aiApp, aiTerminal };

struct LauncherDefinition {
  const char* label;
  const char* toolId;
  const char* launchId;
  ProjectToolCategory category;
};
// The eight launchers in their fixed order.
const std::vector<LauncherDefinition>& launcherDefinitions();
// The picture of a launcher's tool id; none for any other id.
std::optional<std::string> launcherAssetPath(std::string_view toolId);
// The icon name of a launcher's tool id ("code-server" has the code icon too); a launch icon for
// any other id.
std::string_view launcherIcon(std::string_view toolId);

struct ProjectToolState {
  std::string label;
  std::string launchId;
  std::string icon;
  std::optional<std::string> assetPath;
};
// The launchers of one category in their order (all of them, installed or not).
std::vector<ProjectToolState> projectToolsOfCategory(ProjectToolCategory category);
// The launchers of ide, then aiApp, then aiTerminal.
std::vector<ProjectToolState> allProjectTools();

// ---- The card ----

// One project in the grid: icon, name, description, "More" (the details) and "Open" (the default
// tool). The border and the shadow follow the pointer over 180 ms.
class LocalProjectOverviewCard : public Gtk::EventBox {
 public:
  static constexpr std::chrono::milliseconds kHoverDuration{180};

  LocalProjectOverviewCard(const WorkspaceProject& project, std::optional<std::string> iconUrl,
                           const ProjectLaunchToolOption& defaultTool, std::function<void()> onOpen,
                           std::function<void()> onDetails);

  bool hovered() const { return hovered_; }
  double hoverProgress() const { return t_; }

 protected:
  bool on_enter_notify_event(GdkEventCrossing* event) override;
  bool on_leave_notify_event(GdkEventCrossing* event) override;
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  void setHovered(bool hovered);

  bool hovered_ = false;
  double t_ = 0;
  platform::ui::WidgetAnimation animation_;
};

// ---- Details dialog ----

// A button of the details dialog: the asset (else the icon) and the label; enabled when an action
// is given, else drawn at 45 % in the secondary text colour.
class ProjectActionButton : public Gtk::Button {
 public:
  // With a tool id (a launcher's), the tool's own desktop icon shows where it has one.
  ProjectActionButton(const std::string& label, std::string_view icon,
                      std::optional<std::string> assetPath, std::function<void()> action,
                      bool compact = true, const std::string& toolId = {});
  bool enabledForAction() const { return enabled_; }

 private:
  bool enabled_;
};

// A compact action button; the automation id, when given, names it for assistive tools.
Gtk::Widget* buildMiniActionButton(const std::string& label, std::string_view icon,
                                   std::optional<std::string> assetPath,
                                   const std::string& automationId, std::function<void()> action,
                                   const std::string& toolId = {});

// A titled group of buttons (the title small, secondary, as written), flowing in rows.
class ProjectActionGroup : public Gtk::Box {
 public:
  ProjectActionGroup(const std::string& title, const std::vector<Gtk::Widget*>& buttons);
};

// What the details dialog shows and does; an absent action leaves its button out or disabled as
// the dialog says.
struct LocalProjectDetails {
  WorkspaceProject project;
  std::optional<std::string> iconUrl;
  std::vector<ProjectToolState> launchers;
  std::function<void()> onClone;
  std::function<void()> onCopyPath;
  std::function<void()> onOpenGroup;    // absent without a group link
  std::function<void()> onOpenProduct;  // absent without a product link
  std::function<void()> onOpenInFileManager;
  std::function<void()> onOpenInTerminal;
  std::function<void(const ProjectToolState&)> onOpenLauncher;
  std::function<void(const WorkspaceRepository&)> onOpenRepository;
};

// Shows the details dialog (at most 640 × 720); each button closes it first, then acts. Completes
// when it has closed.
platform::Future<void> showLocalProjectDetailsDialog(Gtk::Widget& context, LocalProjectDetails details);

}  // namespace main_scaffold
}  // namespace orvanta
