#pragma once

// The main window's search (folder-internal): the targets (sections, documentation, projects,
// organizations), their filter and the dialog that offers them.

#include <gtkmm/scrolledwindow.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/models/auth_models.h"
#include "app/models/workspace_models.h"
#include "app/screens/main_scaffold/common/section_views.h"
#include "app/screens/main_scaffold/common/workspace_snapshot_notifier.h"
#include "app/screens/main_scaffold/projects/projects_tab.h"
#include "l10n/app_localizations.h"
#include "platform/async/subscription.h"
#include "platform/ui/dialog.h"
#include "platform/ui/wrap_layout.h"

namespace orvanta {

class AuthSessionService;

namespace main_scaffold {

struct SearchTarget {
  std::string title;
  std::string subtitle;
  DesktopSection section = DesktopSection::projects;
  std::optional<std::string> projectId;
  std::optional<std::string> organizationId;
  bool documentation = false;
  // Shares the snapshot's project (the snapshot's projects stay while it lives).
  std::shared_ptr<const WorkspaceProject> project;
  std::optional<UserOrganization> organization;
  std::optional<std::string> iconUrl;
  // Lower-cased once, when the list is built.
  std::string lowerTitle;
  std::string lowerSubtitle;
};

// The list in its order: the four sections, the documentation, the snapshot's projects (none
// without a snapshot), the organizations.
std::vector<SearchTarget> searchTargets(const AppLocalizations& l10n,
                                        const DeveloperWorkspaceSnapshot* snapshot,
                                        const std::vector<UserOrganization>& organizations,
                                        const ProjectIconUrls& iconUrls);

// The search's targets over the window's snapshot, prepared ahead of the dialog: after a change of
// the snapshot or of the session, in idle turns, a slice of the projects a frame from the frame
// after the change on (platform::ui::runOneStepAFrame), so that neither the dialog's opening frame
// nor the frames of the snapshot's arrival build them.
class SearchTargetsPreparation {
 public:
  // Projects added to the list per step.
  static constexpr std::size_t kProjectsPerStep = 250;

  SearchTargetsPreparation(Gtk::Widget& window, AuthSessionService& session,
                           WorkspaceSnapshotNotifier& snapshots);
  ~SearchTargetsPreparation();
  SearchTargetsPreparation(const SearchTargetsPreparation&) = delete;
  SearchTargetsPreparation& operator=(const SearchTargetsPreparation&) = delete;

  // The targets over `snapshot` (none while loading): the prepared ones where they were made over
  // its projects, in the window's language, since the session's last change; else built now.
  std::shared_ptr<const std::vector<SearchTarget>> targetsFor(
      const std::optional<DeveloperWorkspaceSnapshot>& snapshot);
  // Whether a prepared list is ready.
  bool prepared() const { return targets_ != nullptr; }

 private:
  void restart();
  bool step();
  std::shared_ptr<const std::vector<SearchTarget>> build(
      const DeveloperWorkspaceSnapshot* snapshot) const;

  Gtk::Widget& window_;
  AuthSessionService& session_;
  WorkspaceSnapshotNotifier& snapshots_;
  platform::Subscription sessionSubscription_;
  platform::Subscription snapshotSubscription_;
  // Expires with the session's listener: no step reads a session that has ended (as the tests'
  // services do before their window has gone).
  std::weak_ptr<int> sessionAlive_;
  // Ends the steps of a preparation that a newer one (or the end) replaced.
  std::shared_ptr<int> generation_;
  // What the list under construction and the prepared one were made over: the snapshot (it holds
  // its projects, so that their address names them) and the language.
  std::optional<DeveloperWorkspaceSnapshot> snapshot_;
  std::string locale_;
  std::vector<SearchTarget> building_;
  std::size_t nextProject_ = 0;
  ProjectIconUrls iconUrls_;
  std::shared_ptr<const std::vector<SearchTarget>> targets_;
};

// The targets whose title or subtitle contains the trimmed, lower-cased query (all for an empty
// one), in the list's order.
std::vector<const SearchTarget*> filterSearchTargets(const std::vector<SearchTarget>& targets,
                                                     const std::string& query);

// The dialog: a focused field over the list (at most 320 high); a tap on a row answers its
// target. Handles no keys beyond Escape. The list joins in the frame after the dialog's first
// painted one (its space kept), so that the opening is not one long frame; a keystroke before
// builds it at once.
class SearchDialog : public platform::ui::DialogSurface {
 public:
  // The height of one result row (the title over two lines of subtitle), and the gap between rows:
  // the list builds only the rows it shows.
  static constexpr int kResultRowHeight = 64;
  static constexpr int kResultRowGap = 2;
  static constexpr int kListMaxHeight = 320;

  SearchDialog(const AuthSessionService& session,
               std::shared_ptr<const std::vector<SearchTarget>> targets);

 private:
  void showMatches();

  const AuthSessionService& session_;
  std::shared_ptr<const std::vector<SearchTarget>> targets_;
  std::vector<const SearchTarget*> matches_;
  Gtk::Widget* field_ = nullptr;
  Gtk::Box* results_ = nullptr;
  // Kept across keystrokes: a new query only changes the rows' count (they follow the matches),
  // and the rows that show the same targets in the same places stay.
  Gtk::ScrolledWindow* list_ = nullptr;
  platform::ui::LazyWrapLayout* rows_ = nullptr;
  Gtk::Widget* noResults_ = nullptr;
  // How many results the query found, to assistive tools: a notification a screen reader speaks
  // as it shows again with each count (automation id "search-result-count").
  Gtk::Widget* resultCount_ = nullptr;
  std::optional<std::size_t> announced_;
};

// The 36 × 36 leading view of a result.
Gtk::Widget* buildSearchResultLeading(const AuthSessionService& session, const SearchTarget& target);

}  // namespace main_scaffold
}  // namespace orvanta
