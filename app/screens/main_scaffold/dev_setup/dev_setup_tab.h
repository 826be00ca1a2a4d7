#pragma once

// The dev setup tab's views (folder-internal): the category sections of tool cards, each card's
// action bar or queue badge, and the grid's tile width.

#include <gtkmm/box.h>
#include <gtkmm/button.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/models/developer_tool_models.h"
#include "app/models/workspace_models.h"
#include "app/services/tool_install_queue_service.h"

namespace platform::ui {
class Button;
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

using ToolCallback = std::function<void(const DeveloperToolStatus&)>;

// The action a card's state calls for: update, configure or start, installed, install, or why it
// cannot be installed. Acting bars are buttons; the installed case is a pill.
class SetupToolActionBar : public Gtk::Box {
 public:
  SetupToolActionBar(const DeveloperToolStatus& status, bool updateAvailable, bool needsAttention,
                     ToolCallback onInstall);
};

// The card's queued or running task: a spinner and "Queued", "Installing…", "Starting…" or, for
// a removal, "Removing…".
class SetupQueueStatusBadge : public Gtk::Box {
 public:
  explicit SetupQueueStatusBadge(const ToolInstallTask& task);
};

// One tool: picture, name, settings button, then its task's badge or its action bar.
class SetupToolCard : public Gtk::Box {
 public:
  SetupToolCard(const DeveloperToolStatus& status, ToolCallback onInstall, ToolCallback onSettings,
                ToolInstallQueueService::TaskPtr task);
};

// A titled section of cards in a wrapping grid.
class ToolCategorySection : public Gtk::Box {
 public:
  using TaskLookup = std::function<ToolInstallQueueService::TaskPtr(const DeveloperToolStatus&)>;
  ToolCategorySection(const std::string& title, std::vector<DeveloperToolStatus> tools,
                      ToolCallback onInstall, ToolCallback onSettings,
                      const std::string& automationId, TaskLookup taskFor);
};

}  // namespace orvanta::main_scaffold
