#pragma once

// The first-run tool check view of the main window (folder-internal): a card that follows the
// streamed check of every catalogue tool, row by row with a progress bar, and hands the checked
// tools on 700 ms after the check is done.
//
// The view's state lives apart from its widgets: the window keeps one ToolCheckViewState while its
// tool check flag stays set, so rebuilds of the window show the same rows and follow the same run,
// and a new flag brings a new state and a new check.

#include <gtkmm/box.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/label.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/models/tool_check_models.h"
#include "platform/async/notifier.h"
#include "platform/async/stream.h"
#include "platform/async/subscription.h"
#include "platform/async/timer.h"
#include "platform/ui/scroll_view.h"

namespace platform::ui {
class LinearProgressIndicator;
}  // namespace platform::ui

namespace orvanta::main_scaffold {

// The rows whose check has ended: installed, update available or not installed.
int finishedToolCheckRows(const std::vector<ToolCheckItem>& rows);

class ToolCheckViewState : public platform::Notifier {
 public:
  using Completion = std::function<void(std::vector<DeveloperToolStatus>)>;
  // The clock the hand-over waits on, asked when the wait starts (it must outlive the state).
  using ClockSource = std::function<platform::Clock&()>;
  // How long the done rows stay on screen before the checked tools are handed on.
  static constexpr std::chrono::milliseconds kCompletionDelay{700};

  // Follows `progress` from now on; `onComplete` runs once, kCompletionDelay (on `clock`) after
  // the done event, or after an end or error of the stream without one (logged), with the checked
  // tools of the last event. Nothing runs, and no later event is taken, once the state is gone.
  ToolCheckViewState(platform::Stream<ToolCheckProgress> progress, Completion onComplete,
                     ClockSource clock);
  ~ToolCheckViewState();
  ToolCheckViewState(const ToolCheckViewState&) = delete;
  ToolCheckViewState& operator=(const ToolCheckViewState&) = delete;

  const std::vector<ToolCheckItem>& rows() const { return rows_; }
  bool done() const { return done_; }

 private:
  void handleEvent(ToolCheckProgress event);
  // The stream ended (with `error` when it failed) before or after its done event.
  void handleEnd(std::exception_ptr error);
  void scheduleCompletion();

  Completion onComplete_;
  ClockSource clock_;
  std::vector<ToolCheckItem> rows_;
  bool done_ = false;
  bool completionScheduled_ = false;
  std::vector<DeveloperToolStatus> completedTools_;
  platform::Timer completion_;
  platform::Subscription subscription_;
};

class ToolCheckRow;

// The view: a page that scrolls (its offset kept under kScrollKey) with the card at the top, built
// once; it sets what each of its state's changes changed (the mark, the bar and the count, each
// row; rows join as the check reports them). While the check runs its title is a busy heading
// that takes the focus as the page shows (the page replaces what held it), so that a reader is
// never nowhere. The state must outlive the view.
class ToolCheckView : public platform::ui::ScrollView {
 public:
  static constexpr char kScrollKey[] = "workspace_tool_check_scroll";
  static constexpr int kMaxCardWidth = 560;

  explicit ToolCheckView(ToolCheckViewState& state);

 private:
  void update();

  ToolCheckViewState& state_;
  Gtk::Box* markSlot_ = nullptr;
  std::optional<bool> markDone_;
  Gtk::EventBox* title_ = nullptr;
  Gtk::Box* progressRow_ = nullptr;
  platform::ui::LinearProgressIndicator* bar_ = nullptr;
  Gtk::Label* count_ = nullptr;
  Gtk::Box* rowsBox_ = nullptr;
  std::vector<ToolCheckRow*> rows_;
  platform::Subscription subscription_;
};

// One row: the tool's picture and name, its status text and indicator, and a divider below
// unless it is the last row. update() sets a new status of the same tool.
class ToolCheckRow : public Gtk::Box {
 public:
  ToolCheckRow(const ToolCheckItem& item, bool showDivider);
  void update(const ToolCheckItem& item, bool showDivider);
  const std::string& executable() const { return executable_; }

 private:
  std::string executable_;
  Gtk::Box* line_ = nullptr;
  Gtk::Label* name_ = nullptr;
  Gtk::Label* status_ = nullptr;
  Gtk::Box* indicator_ = nullptr;
  std::string indicatorKey_;
  Gtk::Widget* divider_ = nullptr;
};

}  // namespace orvanta::main_scaffold
