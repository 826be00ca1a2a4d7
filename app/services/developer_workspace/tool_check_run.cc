/*
 * Inspects the entries of a tool catalogue with a small pool of coroutines and streams a snapshot
 * of all rows after each change. A shared run object holds the state: the workers take indexes
 * from next_ and write their results into rows_, with no lock around either. Once the workers have
 * ended, the statuses in the rows go to the persist callback, and the done event follows only
 * after that.
 */
#include "app/services/developer_workspace/tool_check_run.h"

#include <exception>
#include <string>
#include <utility>

#include "app/core/logger.h"
#include "platform/crash/stack_trace.h"

namespace orvanta {

ToolCheckRun::ToolCheckRun(std::vector<ToolCheckEntry> catalog, Persist persist)
    : catalog_(std::move(catalog)), persist_(std::move(persist)) {
  // Row i belongs to catalogue entry i for the whole run; work uses one index for both.
  rows_.reserve(catalog_.size());
  for (const ToolCheckEntry& entry : catalog_) {
    rows_.emplace_back(item(entry, ToolCheckItemStatus::pending, std::nullopt));
  }
}

platform::Stream<ToolCheckProgress> ToolCheckRun::start(std::vector<ToolCheckEntry> catalog,
                                                        Persist persist) {
  // The constructor is private, so make_shared cannot be used. The coroutines hold copies of this
  // pointer, which keep the run alive after start has returned.
  std::shared_ptr<ToolCheckRun> self(new ToolCheckRun(std::move(catalog), std::move(persist)));
  platform::Stream<ToolCheckProgress> stream = self->controller_.stream();
  platform::spawn(run(self));
  return stream;
}

DeveloperToolStatus ToolCheckRun::fallbackStatus(const ToolCheckEntry& entry) {
  DeveloperToolStatus status;
  status.name = entry.name;
  status.executable = entry.executable;
  status.category = entry.category;
  status.installLabel = entry.name + " installieren";
  status.installed = false;
  status.versionLabel = "Nicht gefunden";
  status.installHint = entry.name;
  status.required = false;
  status.installEnabled = true;
  status.needsAttention = false;
  return status;
}

ToolCheckItemStatus ToolCheckRun::rowStatus(const DeveloperToolStatus& status) {
  if (status.hasUpdateAvailable()) return ToolCheckItemStatus::updateAvailable;
  return status.installed ? ToolCheckItemStatus::installed : ToolCheckItemStatus::missing;
}

platform::Future<DeveloperToolStatus> ToolCheckRun::inspectOrFallback(ToolCheckEntry entry) {
  std::exception_ptr error;
  // The call itself is inside the try as well, so an inspector that throws before it returns a
  // future (an empty function, say) also ends in the fallback.
  try {
    co_return co_await entry.inspect();
  } catch (...) {
    error = std::current_exception();
  }
  QnLogger::error("[DeveloperWorkspace] Check of " + entry.executable + " failed", error,
                  platform::crash::captureStackTrace());
  co_return fallbackStatus(entry);
}

ToolCheckItem ToolCheckRun::item(const ToolCheckEntry& entry, ToolCheckItemStatus status,
                                 std::optional<DeveloperToolStatus> tool) {
  ToolCheckItem row;
  row.name = entry.name;
  row.executable = entry.executable;
  row.status = status;
  row.tool = std::move(tool);
  return row;
}

// The row comes by value, so a caller may build it from the old row's tool: the copy is complete
// before the reset destroys the original.
void ToolCheckRun::setRow(std::size_t index, ToolCheckItem row) {
  rows_[index].reset();
  rows_[index].emplace(std::move(row));
}

void ToolCheckRun::emit(bool done) {
  if (controller_.isClosed()) return;
  ToolCheckProgress progress;
  progress.items.reserve(rows_.size());
  // Read without a check: setRow refills a row before any wait, so no snapshot can meet an empty
  // one.
  for (const std::optional<ToolCheckItem>& row : rows_) progress.items.push_back(*row);
  progress.done = done;
  controller_.add(std::move(progress));
}

platform::Future<void> ToolCheckRun::work(std::shared_ptr<ToolCheckRun> self) {
  while (self->next_ < self->catalog_.size()) {
    // Taken and advanced before the first wait, so no two workers take the same row.
    const std::size_t index = self->next_++;
    ToolCheckEntry entry = self->catalog_[index];
    self->setRow(index, item(entry, ToolCheckItemStatus::checking, self->rows_[index]->tool));
    self->emit(false);
    DeveloperToolStatus status = co_await inspectOrFallback(entry);
    // Worked out before the status is moved into the row below.
    const ToolCheckItemStatus shown = rowStatus(status);
    self->setRow(index, item(entry, shown, std::move(status)));
    self->emit(false);
  }
}

platform::Future<void> ToolCheckRun::run(std::shared_ptr<ToolCheckRun> self) {
  try {
    self->emit(false);
    std::vector<platform::Future<void>> workers;
    // With five entries the workers take rows 0, 1 and 2, and whichever ends first takes row 3.
    // With two entries one worker finds nothing left and returns.
    for (std::size_t i = 0; i < kWorkers; ++i) workers.push_back(work(self));
    co_await platform::whenAll(std::move(workers));

    std::vector<DeveloperToolStatus> tools;
    tools.reserve(self->rows_.size());
    // Collected by row, so the order does not depend on which inspector ended first.
    for (const std::optional<ToolCheckItem>& row : self->rows_) {
      if (row->tool) tools.push_back(*row->tool);
    }
    std::exception_ptr persistError;
    try {
      co_await self->persist_(std::move(tools));
    } catch (...) {
      persistError = std::current_exception();
    }
    // The rows are the check's result whether or not they could be kept.
    if (persistError) {
      QnLogger::error("[DeveloperWorkspace] Tool statuses could not be saved", persistError,
                      platform::crash::captureStackTrace());
    }
    self->emit(true);
    self->controller_.close();
  } catch (...) {
    self->controller_.addError(std::current_exception());
  }
}

}  // namespace orvanta
