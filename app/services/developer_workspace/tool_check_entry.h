#pragma once

// One entry of the tool catalogue: a developer tool and the inspector that looks at the computer
// and yields its status.

#include <functional>
#include <string>

#include "app/models/developer_tool_models.h"
#include "platform/async/future.h"

namespace orvanta {

struct ToolCheckEntry {
  std::string name;        // display name
  std::string executable;  // tool id
  DeveloperToolCategory category = DeveloperToolCategory::system;
  std::function<platform::Future<DeveloperToolStatus>()> inspect;
};

}  // namespace orvanta
