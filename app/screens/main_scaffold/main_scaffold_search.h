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
#include "app/screens/main_scaffold/main_scaffold_projects.h"
#include "app/screens/main_scaffold/main_scaffold_state.h"
#include "l10n/app_localizations.h"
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

// The targets whose title or subtitle contains the trimmed, lower-cased query (all for an empty
// one), in the list's order.
std::vector<const SearchTarget*> filterSearchTargets(const std::vector<SearchTarget>& targets,
                                                     const std::string& query);

// The dialog: a focused field over the list (at most 320 high); a tap on a row answers its
// target. Handles no keys beyond Escape. The list joins in the frame after the dialog's first (its
// space kept), so that the opening is not one long frame; a keystroke before builds it at once.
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
};

// The 36 × 36 leading view of a result.
Gtk::Widget* buildSearchResultLeading(const AuthSessionService& session, const SearchTarget& target);

}  // namespace main_scaffold
}  // namespace orvanta
