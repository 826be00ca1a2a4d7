#pragma once

// The first-run tool check section of the main window (folder-internal): the check view over the
// state of one run, kept while the window's tool-check flag stays set, and the hand-over of the
// checked tools (after the orv CLI and the git steps) to the snapshot holder.

#include <gtkmm/widget.h>

#include <memory>
#include <optional>
#include <vector>

#include "app/models/developer_tool_models.h"
#include "app/models/workspace_models.h"
#include "app/screens/main_scaffold/common/main_window_model.h"
#include "app/screens/main_scaffold/tool_check/tool_check_view.h"
#include "platform/async/future.h"
#include "platform/ui/mounted.h"

namespace orvanta {

class AuthSessionService;
class DeveloperWorkspaceService;

namespace main_scaffold {

class ToolCheckSection {
 public:
  static constexpr char kToolCheckKey[] = "workspace_tool_check";

  // The services and the model must outlive the section.
  ToolCheckSection(MainWindowModel& model, AuthSessionService& session,
                   DeveloperWorkspaceService& workspace);
  ToolCheckSection(const ToolCheckSection&) = delete;
  ToolCheckSection& operator=(const ToolCheckSection&) = delete;

  // The check view on the run's state; the first build after endRun starts a new check.
  Gtk::Widget* buildToolCheckView();
  // Ends the run's state (the tool-check flag changed).
  void endRun() { toolCheckState_.reset(); }

 private:
  std::optional<GitIdentity> expectedIdentity() const;
  static platform::Future<void> completeToolCheckWithGit(platform::ui::Mounted mounted,
                                                         ToolCheckSection* self,
                                                         std::vector<DeveloperToolStatus> tools);

  MainWindowModel* model_;
  Gtk::Widget& window_;
  platform::ui::Mounted mounted_;
  AuthSessionService* session_;
  DeveloperWorkspaceService* workspace_;
  // None before the view's first build and after each endRun.
  std::unique_ptr<ToolCheckViewState> toolCheckState_;
};

}  // namespace main_scaffold
}  // namespace orvanta
