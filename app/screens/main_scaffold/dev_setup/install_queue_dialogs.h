#pragma once

// The downloads and installations dialog and the task detail dialog of the main window
// (folder-internal): every task of the install queue with its state, cancelling an active task,
// removing finished ones, and one task's log with help for a failed installation (a debug report
// and a mail draft to support). Both follow the queue and their tasks live.

#include <functional>
#include <optional>
#include <string>

#include "app/services/tool_install_queue_service.h"
#include "l10n/app_localizations.h"
#include "platform/async/future.h"
#include "platform/ui/card.h"
#include "platform/ui/color.h"
#include "platform/ui/dialog.h"
#include "platform/ui/mounted.h"

namespace Gtk {
class Label;
class ScrolledWindow;
}  // namespace Gtk

namespace platform::ui {
class Button;
class DecoratedBox;
class LinearProgressIndicator;
}  // namespace platform::ui

namespace orvanta::main_scaffold {

using TaskPtr = ToolInstallQueueService::TaskPtr;

// The task's state as the dialogs name it: queued, starting or installing (removing for a
// removal), completed, failed, cancelled.
std::string installTaskStatusLabel(const AppLocalizations& l10n, const ToolInstallTask& task);
// What a reader hears after a task's name: its state and, once it has ended, the time it ended
// ("Failed, 14:03:27"), which tells two tasks of one tool apart.
std::string installTaskDescription(const AppLocalizations& l10n, const ToolInstallTask& task);
// queued and cancelled: textSecondary; running: primary; success: success; failure: warning.
platform::ui::Color installTaskStatusColor(ToolInstallTaskStatus status);
// Whether cancelling can stop the task: it is queued, or it runs and its session offers a cancel.
bool installTaskCancellable(const ToolInstallTask& task);

// Runs `update` once before the next frame after any number of requests; nothing after the
// object has gone.
class FrameCoalescedUpdate {
 public:
  explicit FrameCoalescedUpdate(std::function<void()> update) : update_(std::move(update)) {}
  ~FrameCoalescedUpdate() { pending_.disconnect(); }
  void request();

 private:
  std::function<void()> update_;
  sigc::connection pending_;
};

// One task of the downloads dialog, rebuilt at every change of its task; a tap anywhere outside
// its buttons opens the task. Each build offers Cancel while the task can be cancelled and Remove
// once it has finished, each only when its callback is given.
class InstallQueueTaskRow : public platform::ui::Card {
 public:
  InstallQueueTaskRow(TaskPtr task, std::function<void()> onCancel, std::function<void()> onRemove,
                      std::function<void()> onOpen);
  int builds() const { return builds_; }

 private:
  void rebuild();

  TaskPtr task_;
  std::function<void()> onCancel_;
  std::function<void()> onRemove_;
  platform::Subscription subscription_;
  FrameCoalescedUpdate update_;
  int builds_ = 0;
};

// The downloads and installations dialog over the queue, rebuilt at every queue notification.
class InstallQueueDialog : public platform::ui::DialogSurface {
 public:
  InstallQueueDialog(ToolInstallQueueService& queue, std::function<void(TaskPtr)> onOpenTask);
  int builds() const { return builds_; }

 private:
  void rebuild();

  ToolInstallQueueService& queue_;
  std::function<void(TaskPtr)> onOpenTask_;
  platform::ui::Mounted alive_;
  platform::Subscription subscription_;
  int builds_ = 0;
};

// One task's detail dialog: state, latest message, log, Cancel while it can be stopped, and for a
// failure the help box. Log entries are appended as they arrive, the rest updated once a frame.
class InstallTaskDetailDialog : public platform::ui::DialogSurface {
 public:
  InstallTaskDetailDialog(TaskPtr task, ToolInstallQueueService& queue);

  bool showLog() const { return showLog_; }
  bool helpBusy() const { return helpBusy_; }
  const std::optional<std::string>& debugFilePath() const { return debugFilePath_; }

  platform::Future<void> handleCancel();
  platform::Future<void> handleGetHelp();
  platform::Future<void> handleRevealDebugFile();

 protected:
  // At most the window's height minus 48: the log gives up height first.
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const override;

 private:
  void limitHeight(int& minimum, int& natural) const;
  static platform::Future<void> runCancel(platform::ui::Mounted mounted,
                                          InstallTaskDetailDialog* self);
  static platform::Future<void> runGetHelp(platform::ui::Mounted mounted,
                                           InstallTaskDetailDialog* self);
  static platform::Future<void> runRevealDebugFile(platform::ui::Mounted mounted,
                                                   InstallTaskDetailDialog* self);
  void build();
  void refresh();
  void appendLogRows();
  void showSnackBar(const std::string& text);

  TaskPtr task_;
  ToolInstallQueueService& queue_;
  platform::ui::Mounted alive_;
  platform::Subscription subscription_;
  FrameCoalescedUpdate update_;

  bool showLog_ = false;
  bool helpBusy_ = false;
  std::optional<std::string> debugFilePath_;
  // The log is shown the first time the task is seen failed; the toggle hides it after that.
  bool seenFailed_ = false;

  Gtk::Label* statusChipText_ = nullptr;
  platform::ui::DecoratedBox* statusChip_ = nullptr;
  platform::ui::LinearProgressIndicator* progress_ = nullptr;
  Gtk::Label* message_ = nullptr;
  // Shown while the task waits for Docker Desktop.
  Gtk::Widget* dockerBanner_ = nullptr;
  Gtk::Widget* helpBox_ = nullptr;
  platform::ui::Button* getHelp_ = nullptr;
  platform::ui::Button* reveal_ = nullptr;
  platform::ui::Button* logToggle_ = nullptr;
  Gtk::ScrolledWindow* logPanel_ = nullptr;
  Gtk::Box* logRows_ = nullptr;
  size_t logRowsShown_ = 0;
  platform::ui::Button* cancel_ = nullptr;
};

}  // namespace orvanta::main_scaffold
