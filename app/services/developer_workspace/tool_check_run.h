#pragma once

// The streamed tool check: every entry of a tool catalogue inspected, three at a time, with an
// event after each change of a row. The check starts when it is created, not when its stream is
// listened to; its events wait in the stream until someone does. A listener that cancels does not
// stop it: the check still ends by handing the statuses to its persist callback.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/models/developer_tool_models.h"
#include "app/models/tool_check_models.h"
#include "app/services/developer_workspace/tool_check_entry.h"
#include "platform/async/future.h"
#include "platform/async/stream.h"

namespace orvanta {

class ToolCheckRun {
 public:
  // Keeps the statuses of a finished check (in catalogue order).
  using Persist = std::function<platform::Future<void>(std::vector<DeveloperToolStatus>)>;

  // How many inspectors run at once.
  static constexpr std::size_t kWorkers = 3;

  // Starts the check of `catalog` and returns its stream: one event with every row pending, then
  // per row a checking and a result event, then, once `persist` has ended, the done event (also
  // when persisting failed, which is logged).
  static platform::Stream<ToolCheckProgress> start(std::vector<ToolCheckEntry> catalog,
                                                   Persist persist);

  // The entry's inspector; when it raises, the error is logged and the entry's fallback status
  // (fallbackStatus) is the result.
  static platform::Future<DeveloperToolStatus> inspectOrFallback(ToolCheckEntry entry);
  // The status of an entry whose inspector raised: not found, installable.
  static DeveloperToolStatus fallbackStatus(const ToolCheckEntry& entry);
  // The row status of an inspected tool: a pending update wins over installed.
  static ToolCheckItemStatus rowStatus(const DeveloperToolStatus& status);

 private:
  ToolCheckRun(std::vector<ToolCheckEntry> catalog, Persist persist);

  static platform::Future<void> run(std::shared_ptr<ToolCheckRun> self);
  static platform::Future<void> work(std::shared_ptr<ToolCheckRun> self);
  static ToolCheckItem item(const ToolCheckEntry& entry, ToolCheckItemStatus status,
                            std::optional<DeveloperToolStatus> tool);
  void setRow(std::size_t index, ToolCheckItem row);
  // Adds an event with a copy of the rows, unless the stream has ended.
  void emit(bool done);

  std::vector<ToolCheckEntry> catalog_;
  Persist persist_;
  // One per entry, always set (optional only so that a row can be put in anew: a status has no
  // copy assignment).
  std::vector<std::optional<ToolCheckItem>> rows_;
  // The next row a worker takes; read and advanced with no wait in between.
  std::size_t next_ = 0;
  platform::StreamController<ToolCheckProgress> controller_;
};

}  // namespace orvanta
