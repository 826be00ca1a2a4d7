#pragma once

// The dev setup section's project filter dialog (folder-internal): all projects, or the one
// project whose recommended tools the section shows.

#include <gtkmm/eventbox.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/models/workspace_models.h"
#include "platform/async/future.h"
#include "platform/ui/dialog.h"
#include "platform/ui/tappable.h"
#include "platform/ui/wrap_layout.h"

namespace orvanta::main_scaffold {

// The dialog's answer: the chosen project's id, none for all projects.
struct DevSetupProjectFilterResult {
  std::optional<std::string> projectId;
};

// The projects whose name or slug contains the trimmed, lower-cased query (all for an empty
// one), in the given order.
std::vector<const WorkspaceProject*> filterDevSetupProjects(
    const std::vector<WorkspaceProject>& projects, const std::string& query);

// One selectable row, of a fixed height: the project's icon (a folder placeholder for all
// projects) and the label; to assistive tools a choice of its list, checked when selected.
class DevSetupProjectChip : public platform::ui::Tappable {
 public:
  static constexpr int kHeight = 38;
  DevSetupProjectChip(const std::string& label, const WorkspaceProject* project,
                      std::optional<std::string> iconUrl, bool selected, std::function<void()> onTap);
  bool selected() const { return selected_; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  bool selected_;
};

// "All projects", then the matching projects, in a list that builds only the rows it shows, a
// few a frame (the dialog opens at once with a thousand projects).
class DevSetupProjectFilterDialog : public platform::ui::DialogSurface {
 public:
  DevSetupProjectFilterDialog(std::vector<WorkspaceProject> projects,
                              std::map<std::string, std::string> iconUrls,
                              std::optional<std::string> selectedProjectId);

 private:
  void showMatches();
  Gtk::Widget* buildChip(std::size_t index);

  std::vector<WorkspaceProject> projects_;
  std::map<std::string, std::string> iconUrls_;
  std::optional<std::string> selectedProjectId_;
  Gtk::Widget* field_ = nullptr;
  // The rows: "All projects" at 0, then matches_.
  platform::ui::LazyWrapLayout* chips_ = nullptr;
  std::vector<const WorkspaceProject*> matches_;
  Gtk::Widget* noResults_ = nullptr;
};

// Shows the dialog (a tap outside answers none). `iconUrls`: a project's id to its icon's URL,
// empty or missing for none (as projectIconUrls gives them).
platform::Future<std::optional<DevSetupProjectFilterResult>> showDevSetupProjectFilterDialog(
    Gtk::Widget& context, std::vector<WorkspaceProject> projects,
    std::map<std::string, std::string> iconUrls,
    std::optional<std::string> selectedProjectId);

}  // namespace orvanta::main_scaffold
