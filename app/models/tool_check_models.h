#pragma once

// The rows and events of the streamed tool check: one row per catalogue entry, and an event with a
// copy of every row each time one of them changes.

#include <optional>
#include <string>
#include <vector>

#include "app/models/developer_tool_models.h"

namespace orvanta {

enum class ToolCheckItemStatus { pending, checking, installed, updateAvailable, missing };

// One row. Immutable: a change puts a new item into the row's place.
struct ToolCheckItem {
  std::string name;        // display name of the catalogue entry
  std::string executable;  // tool id
  ToolCheckItemStatus status = ToolCheckItemStatus::pending;
  // The row's status once its inspector ended.
  std::optional<DeveloperToolStatus> tool;

  bool operator==(const ToolCheckItem&) const = default;
};

// One event: all rows at that moment, in catalogue order.
struct ToolCheckProgress {
  std::vector<ToolCheckItem> items;
  bool done = false;

  // The statuses of the rows that have one, in row order.
  std::vector<DeveloperToolStatus> completedTools() const {
    std::vector<DeveloperToolStatus> tools;
    for (const ToolCheckItem& item : items) {
      if (item.tool) tools.push_back(*item.tool);
    }
    return tools;
  }

  bool operator==(const ToolCheckProgress&) const = default;
};

}  // namespace orvanta
