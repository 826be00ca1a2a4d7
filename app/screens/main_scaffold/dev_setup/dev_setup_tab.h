#pragma once

// The dev setup tab's views (folder-internal): the category sections of tool cards, each card's
// bottom bar (its action or its task), and the grid's tile width.

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/models/developer_tool_models.h"
#include "app/models/workspace_models.h"
#include "app/services/tool_install_queue_service.h"
#include "platform/async/subscription.h"
#include "platform/ui/decorated_box.h"

namespace platform::ui {
class Button;
class Icon;
class ProgressIndicator;
}  // namespace platform::ui

namespace orvanta::main_scaffold {

// The width of one tool card for the width a section offers (gap 12): columns of at most 240,
// fewer columns of at least 180 when those would be narrower.
struct DevSetupToolGridMetrics {
  double tileWidth = 0;
  static DevSetupToolGridMetrics forWidth(double width);
};

// "dd.MM.yyyy HH:mm" of a local time.
std::string devSetupLastCheckedTime(std::chrono::system_clock::time_point time);

// The tools of one IDE section: "orvanta-extension" first, the others by name (code units).
std::vector<DeveloperToolStatus> orderIdeTools(std::vector<DeveloperToolStatus> tools);

// The project filter button: with a project selected, highlighted with the project's icon tile and
// name; without one, a filter icon and "Filter"; an expand mark after either.
platform::ui::Button* buildDevSetupProjectFilterButton(const WorkspaceProject* selected,
                                                       std::optional<std::string> iconUrl);
// Shows the selected project (or none) on a filter button built by the function above.
void showDevSetupProjectFilter(platform::ui::Button& button, const WorkspaceProject* selected,
                               std::optional<std::string> iconUrl);

using ToolCallback = std::function<void(const DeveloperToolStatus&)>;

// The bottom bar of a card, built once and set as the card changes: the action its state calls
// for (update, configure or start, installed, install, or why it cannot be installed: an icon and
// a label), or its queued or running task (a spinner and "Queued", "Installing…", "Starting…" or,
// for a removal, "Removing…"). A pill for the installed case, else a bar (an acting bar is the
// face of the card's button).
class SetupActionFace : public platform::ui::DecoratedBox {
 public:
  SetupActionFace(const std::string& toolId, bool pill);
  bool pill() const { return pill_; }
  void showFace(platform::ui::Color fill, std::string_view icon, const std::string& label,
                platform::ui::Color color);
  void showTask(const ToolInstallTask& task);

 private:
  void setFill(platform::ui::Color fill);

  bool pill_;
  Gtk::Box* faceRow_;
  platform::ui::Icon* icon_;
  Gtk::Label* label_;
  std::string markup_;
  Gtk::Box* taskRow_;
  platform::ui::ProgressIndicator* spinner_;
  Gtk::Label* taskLabel_;
};

// One tool: picture, name, settings button, then its task's badge or its action bar. Built once
// for a tool; update() sets what a new status or task changed. The action button stays while a
// task runs (showing the task's badge, busy, doing nothing), so the focus a user left on it stays
// there until the task has ended and the button acts again.
class SetupToolCard : public Gtk::Box {
 public:
  SetupToolCard(const DeveloperToolStatus& status, ToolCallback onInstall, ToolCallback onSettings,
                ToolInstallQueueService::TaskPtr task);
  void update(const DeveloperToolStatus& status, ToolInstallQueueService::TaskPtr task);
  const std::string& toolId() const { return status_->executable; }

 private:
  void showPicture();
  void showBottom();

  // Held in an optional: a status is copied in, never assigned.
  std::optional<DeveloperToolStatus> status_;
  ToolInstallQueueService::TaskPtr task_;
  ToolCallback onInstall_;
  ToolCallback onSettings_;
  Gtk::Box* picture_ = nullptr;
  std::string pictureKey_;
  Gtk::Label* name_ = nullptr;
  Gtk::Widget* settings_ = nullptr;
  Gtk::Box* bottom_ = nullptr;
  // What the bottom shows, and its face; the acting bar's button, while the bottom is one.
  std::string bottomKey_;
  SetupActionFace* face_ = nullptr;
  Gtk::Button* action_ = nullptr;
};

// A titled section of cards in a wrapping grid. update() hands each card its new status and task
// when the section holds the same tools in the same order, and says whether it did.
class ToolCategorySection : public Gtk::Box {
 public:
  using TaskLookup = std::function<ToolInstallQueueService::TaskPtr(const DeveloperToolStatus&)>;
  ToolCategorySection(const std::string& title, std::vector<DeveloperToolStatus> tools,
                      ToolCallback onInstall, ToolCallback onSettings,
                      const std::string& automationId, TaskLookup taskFor);
  bool update(const std::vector<DeveloperToolStatus>& tools, const TaskLookup& taskFor);

 private:
  std::vector<SetupToolCard*> cards_;
};

class DevSetupSection;

// The tab: built once while the pane shows a snapshot; it follows the snapshot holder, the install
// queue and the project filter and sets what they changed (the header's texts and buttons, each
// card). Its sections are built anew only when the tools they hold change (the filter, a tool
// check that finds others).
class DevSetupTab : public Gtk::Box {
 public:
  explicit DevSetupTab(DevSetupSection& section);
  // The section builds (tests).
  int sectionBuilds() const { return sectionBuilds_; }

 private:
  struct SectionPlan {
    std::string title;
    const char* id;
    std::vector<DeveloperToolStatus> tools;
  };
  void update();
  std::vector<SectionPlan> planSections(const DeveloperWorkspaceSnapshot& snapshot) const;
  Gtk::Widget* buildSections(std::vector<SectionPlan> plans);
  void openFilter();

  DevSetupSection* section_;
  Gtk::Label* lastChecked_ = nullptr;
  platform::ui::Button* filter_ = nullptr;
  Gtk::Widget* clearFilter_ = nullptr;
  std::string filterKey_;
  Gtk::Widget* recheck_ = nullptr;
  Gtk::Label* hint_ = nullptr;
  Gtk::Box* sectionsSlot_ = nullptr;
  Gtk::Widget* sectionsView_ = nullptr;
  std::vector<std::pair<std::string, ToolCategorySection*>> sections_;
  std::vector<platform::Subscription> subscriptions_;
  int sectionBuilds_ = 0;
};

}  // namespace orvanta::main_scaffold
