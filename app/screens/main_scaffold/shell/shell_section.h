#pragma once

// The shell of the main window (folder-internal): the sidebar and the page header, built anew by
// the window's layout when their inputs change, and search (Control+K, Meta+K, the sidebar's
// trigger) with its targets prepared ahead of the dialog. Its members lie in shell_views.cc (the
// sidebar and the header) and search.cc (search). It reaches the window only through its model and
// its operations.

#include <gtkmm/widget.h>

#include <memory>
#include <optional>
#include <string>

#include "app/models/workspace_models.h"
#include "app/screens/main_scaffold/common/main_window_model.h"
#include "app/screens/main_scaffold/common/main_window_operations.h"
#include "app/screens/main_scaffold/shell/search.h"
#include "platform/async/future.h"
#include "platform/ui/mounted.h"

namespace orvanta {

class AuthSessionService;

namespace main_scaffold {

class ShellSection {
 public:
  // The model, the operations and the session must outlive the section.
  ShellSection(MainWindowModel& model, MainWindowOperations& operations,
               AuthSessionService& session);
  ShellSection(const ShellSection&) = delete;
  ShellSection& operator=(const ShellSection&) = delete;

  // The sidebar in its compact or wide form, and the page header.
  Gtk::Widget* buildSidebar(bool compact);
  // What the sidebar shows that only a new build changes: the selected section and the selected
  // organization (its id, name and logo). The organization button's sensitivity follows the
  // session's busy state in place.
  std::string sidebarStructureKey() const;
  Gtk::Widget* buildHeader();

  // Search with the current snapshot or none (not waited for).
  void openSearch();
  // Shows the search dialog over `snapshot` (none while loading) and carries out the choice.
  platform::Future<void> openSearchWith(std::optional<DeveloperWorkspaceSnapshot> snapshot);

  // Build counts of the views that rebuild on their own listenables, and the searches asked for
  // (tests).
  int sidebarBuilds() const { return sidebarBuilds_; }
  int headerBuilds() const { return headerBuilds_; }
  int searchRequests() const { return searchRequests_; }
  SearchTargetsPreparation& searchTargetsPreparation() { return *searchTargets_; }

 private:
  void showSnackBar(const std::string& text) { operations_->showSnackBar(text); }
  static platform::Future<void> runOpenSearch(platform::ui::Mounted mounted, ShellSection* self,
                                              std::optional<DeveloperWorkspaceSnapshot> snapshot);

  MainWindowModel* model_;
  MainWindowOperations* operations_;
  Gtk::Widget& window_;
  platform::ui::Mounted mounted_;
  AuthSessionService* session_;

  std::optional<DesktopSection> lastSidebarSection_;
  int sidebarBuilds_ = 0;
  int headerBuilds_ = 0;
  int searchRequests_ = 0;
  // The search's targets over the held snapshot, prepared ahead of its dialog.
  std::unique_ptr<SearchTargetsPreparation> searchTargets_;
};

}  // namespace main_scaffold
}  // namespace orvanta
