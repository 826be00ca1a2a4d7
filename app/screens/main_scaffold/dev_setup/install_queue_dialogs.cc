// The downloads and installations dialog, the task detail dialog and the cancel question.

#include "app/screens/main_scaffold/dev_setup/install_queue_dialogs.h"

#include <glibmm/main.h>
#include <glibmm/markup.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include <algorithm>
#include <ctime>
#include <exception>
#include <filesystem>
#include <utility>

#include "app/core/di.h"
#include "app/core/logger.h"
#include "app/l10n/local_client_messages.h"
#include "app/screens/main_scaffold/common/dialogs.h"
#include "app/screens/main_scaffold/common/widgets.h"
#include "app/screens/main_scaffold/dev_setup/dev_setup_section.h"
#include "app/services/support_debug_service.h"
#include "app/theme/app_color_classes.h"
#include "app/theme/app_colors.h"
#include "app/ui/app_localizations_scope.h"
#include "platform/crash/stack_trace.h"
#include "platform/embedding_client/host_channels.h"
#include "platform/ui/automation.h"
#include "platform/ui/buttons.h"
#include "platform/ui/decorated_box.h"
#include "platform/ui/flow_row.h"
#include "platform/ui/icon.h"
#include "platform/ui/messenger.h"
#include "platform/ui/navigator.h"
#include "platform/ui/progress_indicator.h"
#include "platform/ui/style.h"

namespace orvanta::main_scaffold {

namespace ui = platform::ui;
using platform::Future;
using platform::ui::Mounted;

namespace {

// Destroys the children rather than only removing them, so a pointer to one kept elsewhere is dead
// afterwards. get_children() returns its own vector, which is why the container may shrink while
// the loop runs.
void clearChildren(Gtk::Container& container) {
  for (Gtk::Widget* child : container.get_children()) gtk_widget_destroy(GTK_WIDGET(child->gobj()));
}

// A box inside `panel`, `padding` from its edges, for the panel's content.
Gtk::Box* paddedContent(ui::DecoratedBox& panel, int padding, int spacing = 0) {
  auto* content = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, spacing));
  content->set_margin_start(padding);
  content->set_margin_end(padding);
  content->set_margin_top(padding);
  content->set_margin_bottom(padding);
  panel.pack_start(*content, Gtk::PACK_EXPAND_WIDGET);
  return content;
}

// The status label in the status colour on that colour at 14 % opacity.
ui::DecoratedBox* statusChip(Gtk::Label*& text) {
  auto* chip = Gtk::manage(new ui::DecoratedBox({}, Gtk::ORIENTATION_HORIZONTAL));
  chip->set_border_width(4);
  chip->set_valign(Gtk::ALIGN_CENTER);
  // Handed back through the reference so that the caller can give the label an automation id and
  // repaint it later. The chip holds it as a managed child.
  text = Gtk::manage(new Gtk::Label());
  text->set_margin_start(6);
  text->set_margin_end(6);
  chip->pack_start(*text, Gtk::PACK_SHRINK);
  return chip;
}

// Sets only colours and text on widgets that already exist, so the detail dialog can call it on
// each refresh while a row calls it once per freshly made chip.
void paintStatusChip(ui::DecoratedBox& chip, Gtk::Label& text, const AppLocalizations& l10n,
                     const ToolInstallTask& task) {
  const ui::Color color = installTaskStatusColor(task.status());
  chip.setDecoration({.color = color.withOpacity(0.14), .radius = 12});
  text.set_text(installTaskStatusLabel(l10n, task));
  text.override_color(color.rgba());
}

Gtk::Widget* toolPicture(const ToolInstallTask& task, double size) {
  const std::string& toolId = task.tool().executable;
  return Gtk::manage(new AssetOrIcon(toolAssetPathForExecutable(toolId),
                                     toolIconForExecutable(toolId), size,
                                     AppColors::textSecondary(), toolId));
}

Gtk::Label* oneLineTitle(const std::string& text) {
  auto* label = Gtk::manage(new Gtk::Label(text));
  label->set_xalign(0);
  label->set_ellipsize(Pango::ELLIPSIZE_END);
  // Replaces the plain text set in the constructor. The escape is needed because a name with an
  // ampersand or an angle bracket would otherwise be parsed as Pango markup.
  label->set_markup("<b>" + Glib::Markup::escape_text(text) + "</b>");
  return label;
}

void showSnackBarOf(Gtk::Widget& context, const std::string& text) {
  ui::Messenger* messenger = ui::Messenger::of(context);
  // Without a messenger above `context` the text is dropped silently.
  if (!messenger) return;
  ui::SnackBar bar;
  bar.text = text;
  messenger->showSnackBar(std::move(bar));
}

// Asks, then cancels when confirmed and `mounted` still holds.
Future<void> confirmThenCancel(Mounted mounted, Gtk::Widget* context,
                               ToolInstallQueueService* queue, TaskPtr task) {
  Future<bool> asked = confirmInstallCancel(*context, task->displayName());
  const bool confirmed = co_await asked;
  // `mounted` is tested after the wait, since the widget may have gone while the question was
  // open. A confirmed answer is then dropped and the queue is not called. `task` is the
  // coroutine's own copy, so it does not depend on the row or dialog that asked.
  if (confirmed && mounted) queue->cancel(task);
}

}  // namespace

// ---- Labels and colours ----

std::string installTaskStatusLabel(const AppLocalizations& l10n, const ToolInstallTask& task) {
  switch (task.status()) {
    case ToolInstallTaskStatus::queued:
      return l10n.local_install_queue_status_queued();
    case ToolInstallTaskStatus::running:
      // Tested before the start action, so an uninstall reads as "removing" even for a tool whose
      // action is to start it.
      if (task.operation() == ToolInstallOperation::uninstall) {
        return l10n.local_install_queue_status_removing();
      }
      return LocalClientMessages::toolIsStartAction(l10n, task.tool())
                 ? l10n.local_install_queue_status_starting()
                 : l10n.local_install_queue_status_running();
    case ToolInstallTaskStatus::success:
      return l10n.local_install_queue_status_success();
    case ToolInstallTaskStatus::failure:
      return l10n.local_install_queue_status_failure();
    case ToolInstallTaskStatus::cancelled:
      return l10n.local_install_queue_status_cancelled();
  }
  // Reached only by a value outside the enumeration, as each case above returns.
  return {};
}

// The status label, followed by the local end time when the task has one: a task that ended at
// five past two reads as its label plus ", 14:05:00". A task without an end time gives the label
// alone.
std::string installTaskDescription(const AppLocalizations& l10n, const ToolInstallTask& task) {
  std::string description = installTaskStatusLabel(l10n, task);
  if (const auto& finishedAt = task.finishedAt()) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(*finishedAt);
    std::tm local{};
    localtime_r(&seconds, &local);
    // "%H:%M:%S" needs 8 characters and a terminator, so 16 is enough. The string is built from
    // the returned length, not from the terminator.
    char time[16];
    const size_t length = std::strftime(time, sizeof time, "%H:%M:%S", &local);
    description += ", " + std::string(time, length);
  }
  return description;
}

ui::Color installTaskStatusColor(ToolInstallTaskStatus status) {
  switch (status) {
    case ToolInstallTaskStatus::running:
      return AppColors::primary();
    case ToolInstallTaskStatus::success:
      return AppColors::success();
    case ToolInstallTaskStatus::failure:
      return AppColors::warning();
    // Queued and cancelled tasks share the neutral secondary colour. They are listed instead of
    // using a default, so the switch names each status.
    case ToolInstallTaskStatus::queued:
    case ToolInstallTaskStatus::cancelled:
      break;
  }
  return AppColors::textSecondary();
}

// A queued task can always be cancelled. A running one can only while its cancel() tests true, so
// the answer may change during a run and has to be asked again at each rebuild or refresh.
// Finished, failed and cancelled tasks give false.
bool installTaskCancellable(const ToolInstallTask& task) {
  return task.status() == ToolInstallTaskStatus::queued ||
         (task.status() == ToolInstallTaskStatus::running && task.cancel());
}

// Merges a burst of requests into one update: the first schedules an idle callback and the others
// return while it is pending. Five log events before the next idle turn thus cost one rebuild,
// which reads the state as it is by then.
void FrameCoalescedUpdate::request() {
  if (pending_.connected()) return;
  // Before GTK's layout and drawing of the frame (their priority is HIGH_IDLE + 10 and + 20).
  pending_ = Glib::signal_idle().connect(
      [this] {
        // Runs while `pending_` still counts as connected, so a request made from inside the
        // update is not scheduled. Returning false then removes the idle source, and the next
        // request can schedule a new one.
        update_();
        return false;
      },
      Glib::PRIORITY_HIGH_IDLE);
}

// ---- The downloads dialog ----

InstallQueueTaskRow::InstallQueueTaskRow(TaskPtr task, std::function<void()> onCancel,
                                         std::function<void()> onRemove,
                                         std::function<void()> onOpen)
    : ui::Card(Gtk::ORIENTATION_VERTICAL, 8, 12),
      task_(std::move(task)),
      onCancel_(std::move(onCancel)),
      onRemove_(std::move(onRemove)),
      update_([this] { rebuild(); }) {
  ui::setAutomationId(*this, "install-queue-task-" + task_->tool().executable);
  ui::setAccessibleLabel(*this, task_->displayName());
  setOnTap(std::move(onOpen));
  // Task events go through the coalescer, so a task that reports quickly does not rebuild the row
  // for each message.
  subscription_ = task_->addListener([this] { update_.request(); });
  // The first build is made directly, so that the row has its content and size before it is first
  // laid out.
  rebuild();
}

// Throws the content away and builds it again from the task's present state. Which buttons, bar
// and message appear is decided here each time, so no widget made below may be kept across builds.
void InstallQueueTaskRow::rebuild() {
  ++builds_;
  Gtk::Box& box = content();
  // The focus on a button that goes (Cancel, once cancelled) stays on the row.
  if (box.get_focus_child() != nullptr && get_can_focus()) grab_focus();
  // Must follow the focus check above: once the focused button is destroyed, the box has no focus
  // child left to tell that the focus was inside the row.
  clearChildren(box);
  const AppLocalizations& l10n = currentAppLocalizations();
  // Built from the executable, not from the task, so two tasks of one tool share this id and the
  // ids derived from it.
  const std::string id = "install-queue-task-" + task_->tool().executable;
  // Read with the task's name: its state, as its chip shows it, and when it ended; its buttons
  // are described so too (two tasks of one tool have buttons of one name).
  const std::string description = installTaskDescription(l10n, *task_);
  ui::setAccessibleDescription(*this, description);

  auto* line = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 10));
  line->pack_start(*toolPicture(*task_, 24), Gtk::PACK_SHRINK);
  line->pack_start(*oneLineTitle(task_->displayName()), Gtk::PACK_EXPAND_WIDGET);
  Gtk::Label* chipText = nullptr;
  ui::DecoratedBox* chip = statusChip(chipText);
  paintStatusChip(*chip, *chipText, l10n, *task_);
  ui::setAutomationId(*chipText, id + "-status");
  line->pack_start(*chip, Gtk::PACK_SHRINK);
  // Needs both a callback from the owner and a task that can be cancelled right now. A running
  // task that becomes cancellable later gains the button at the rebuild its change triggers.
  if (onCancel_ && installTaskCancellable(*task_)) {
    auto* cancel = Gtk::manage(new ui::Button(ui::ButtonStyle::icon, "", ui::iconGlyph("stop")));
    cancel->override_color(AppColors::danger().rgba());
    ui::setTooltip(*cancel, l10n.orvanta_action_cancel());
    ui::setAccessibleLabel(*cancel, ui::rowActionName(l10n.orvanta_action_cancel(),
                                                      task_->displayName()));
    ui::setAccessibleDescription(*cancel, description);
    ui::setAutomationId(*cancel, id + "-cancel");
    cancel->signal_clicked().connect([this] { onCancel_(); });
    line->pack_start(*cancel, Gtk::PACK_SHRINK);
  }
  if (onRemove_ && task_->isFinished()) {
    auto* remove = Gtk::manage(new ui::Button(ui::ButtonStyle::icon, "", ui::iconGlyph("close")));
    ui::setTooltip(*remove, l10n.local_install_queue_remove());
    ui::setAccessibleLabel(*remove, ui::rowActionName(l10n.local_install_queue_remove(),
                                                      task_->displayName()));
    ui::setAccessibleDescription(*remove, description);
    ui::setAutomationId(*remove, id + "-remove");
    remove->signal_clicked().connect([this] { onRemove_(); });
    line->pack_start(*remove, Gtk::PACK_SHRINK);
  }
  box.pack_start(*line, Gtk::PACK_SHRINK);

  // The bar gets no fraction: it tells that the task is running, not how far it has come.
  if (task_->status() == ToolInstallTaskStatus::running) {
    auto* bar = Gtk::manage(new ui::LinearProgressIndicator());
    ui::setAutomationId(*bar, id + "-progress");
    box.pack_start(*bar, Gtk::PACK_SHRINK);
  }
  // A task without a message gets no label at all here, whereas the detail dialog shows a
  // "preparing" text in its place.
  if (std::optional<std::string> message = task_->lastMessage()) {
    auto* text = wrappedLabel(*message, colorClass::kTextSecondary);
    // Cuts a long message to two lines with an ellipsis. GTK applies the line limit only to a
    // label that both wraps and ellipsizes, so the next call is needed too.
    text->set_lines(2);
    text->set_ellipsize(Pango::ELLIPSIZE_END);
    ui::setAutomationId(*text, id + "-message");
    box.pack_start(*text, Gtk::PACK_SHRINK);
  }
  // GTK 3 widgets start hidden, so the children made above have to be shown after each rebuild.
  box.show_all();
}

InstallQueueDialog::InstallQueueDialog(ToolInstallQueueService& queue,
                                       std::function<void(TaskPtr)> onOpenTask)
    : ui::DialogSurface(540, 16),
      queue_(queue),
      onOpenTask_(std::move(onOpenTask)),
      alive_(Mounted::of(*this)) {
  ui::setAutomationId(*this, "install-queue-dialog");
  // Listens to the queue and rebuilds the whole list on its changes. Each row listens to its own
  // task as well and renews only itself.
  subscription_ = queue_.addListener([this] { rebuild(); });
  rebuild();
}

// Replaces everything in the dialog, header and close mark included, so nothing made here is kept
// in a field. The rows are new objects each time and subscribe to their tasks again.
void InstallQueueDialog::rebuild() {
  ++builds_;
  clearChildren(*this);
  const AppLocalizations& l10n = currentAppLocalizations();

  // 1. Header.
  auto* header = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 10));
  header->pack_start(*Gtk::manage(new ui::Icon(ui::icons::download, 22)), Gtk::PACK_SHRINK);
  auto* title = wrappedLabel(l10n.local_install_queue_title());
  ui::style::addClass(*title, ui::style::kDialogTitle);
  header->pack_start(*title, Gtk::PACK_EXPAND_WIDGET);
  header->pack_start(*closeMark(std::any(), "install-queue-close"), Gtk::PACK_SHRINK);
  pack_start(*header, Gtk::PACK_SHRINK);

  // 2. The tasks, taken once for this build.
  const std::vector<TaskPtr> tasks = queue_.tasks();
  if (tasks.empty()) {
    auto* panel = Gtk::manage(new ui::DecoratedBox(
        {.color = AppColors::current().panel, .borderColor = AppColors::border(), .radius = 10}));
    auto* text = wrappedLabel(l10n.local_install_queue_empty(), colorClass::kTextSecondary);
    ui::setAutomationId(*text, "install-queue-empty");
    paddedContent(*panel, 16)->pack_start(*text, Gtk::PACK_SHRINK);
    pack_start(*panel, Gtk::PACK_SHRINK);
  } else {
    auto* scroll = Gtk::manage(new WrappedContentScroll(380));
    ui::setAutomationId(*scroll, "install-queue-list");
    auto* list = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8));
    for (const TaskPtr& task : tasks) {
      // The row offers each as its task allows at the time: a task may start, or become
      // cancellable, between two builds of the list.
      list->pack_start(
          *Gtk::manage(new InstallQueueTaskRow(
              task, [this, task] { spawn(confirmThenCancel(alive_, this, &queue_, task)); },
              [this, task] { queue_.remove(task); }, [this, task] { onOpenTask_(task); })),
          Gtk::PACK_SHRINK);
    }
    scroll->add(*list);
    pack_start(*scroll, Gtk::PACK_SHRINK);
  }

  // 3. "Clear finished", with a finished task.
  const bool anyFinished =
      std::any_of(tasks.begin(), tasks.end(), [](const TaskPtr& task) { return task->isFinished(); });
  // Decided from the same list as the rows, so button and rows agree within one build. An empty
  // list gives false, and the button is left out.
  if (anyFinished) {
    auto* clear =
        Gtk::manage(new ui::Button(ui::ButtonStyle::text, l10n.local_install_queue_clear_finished(),
                                   ui::iconGlyph("clear_all")));
    clear->set_halign(Gtk::ALIGN_END);
    ui::setAutomationId(*clear, "install-queue-clear-finished");
    clear->signal_clicked().connect([this] { queue_.clearFinished(); });
    pack_start(*clear, Gtk::PACK_SHRINK);
  }
  show_all();
}

// ---- The task detail dialog ----

InstallTaskDetailDialog::InstallTaskDetailDialog(TaskPtr task, ToolInstallQueueService& queue)
    : ui::DialogSurface(620, 14),
      task_(std::move(task)),
      queue_(queue),
      alive_(Mounted::of(*this)),
      update_([this] { refresh(); }) {
  ui::setAutomationId(*this, "install-task-dialog");
  // Has to come before refresh(), which uses the widget pointers that build() stores.
  build();
  subscription_ = task_->addListener([this] { update_.request(); });
  // Runs directly and not through the coalescer: build() leaves each widget shown, and this call
  // hides those that do not fit the task's state before the dialog is first drawn.
  refresh();
}

// Makes the widgets once and keeps those that change in fields. refresh() only alters them, so the
// log's rows, its scroll position and a text selection survive the task's events, unlike in the
// list's rows, which are rebuilt.
void InstallTaskDetailDialog::build() {
  const AppLocalizations& l10n = currentAppLocalizations();

  // 1. Header.
  auto* header = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 10));
  header->pack_start(*toolPicture(*task_, 32), Gtk::PACK_SHRINK);
  auto* title = oneLineTitle(task_->displayName());
  ui::style::addClass(*title, ui::style::kDialogTitle);
  header->pack_start(*title, Gtk::PACK_EXPAND_WIDGET);
  // Also fills `statusChipText_` through the reference, so the next line may use it.
  statusChip_ = statusChip(statusChipText_);
  ui::setAutomationId(*statusChipText_, "install-task-status");
  header->pack_start(*statusChip_, Gtk::PACK_SHRINK);
  pack_start(*header, Gtk::PACK_SHRINK);

  // 2. and 3. Progress and message.
  progress_ = Gtk::manage(new ui::LinearProgressIndicator());
  ui::setAutomationId(*progress_, "install-task-progress");
  pack_start(*progress_, Gtk::PACK_SHRINK);
  message_ = wrappedLabel("", colorClass::kTextSecondary);
  ui::setAutomationId(*message_, "install-task-message");
  pack_start(*message_, Gtk::PACK_SHRINK);
  dockerBanner_ = Gtk::manage(new DockerDesktopWaitingBanner());
  pack_start(*dockerBanner_, Gtk::PACK_SHRINK);

  // 5. The help box of a failure.
  const ui::Color warning = AppColors::warning();
  auto* help = Gtk::manage(new ui::DecoratedBox(
      {.color = warning.withOpacity(0.10), .borderColor = warning.withOpacity(0.40), .radius = 10},
      Gtk::ORIENTATION_VERTICAL));
  ui::setAutomationId(*help, "install-task-help");
  Gtk::Box* helpContent = paddedContent(*help, 14, 12);
  helpContent->pack_start(
      *wrappedLabel(l10n.local_install_help_hint(di.get<SupportDebugService>().supportEmail())),
      Gtk::PACK_SHRINK);
  // A row that wraps when the dialog is narrow.
  auto* helpButtons = Gtk::manage(new ui::FlowRow(8, 8));
  getHelp_ = Gtk::manage(new ui::Button(ui::ButtonStyle::filled, l10n.local_install_help_action(),
                                        ui::iconGlyph("support")));
  ui::setAutomationId(*getHelp_, "install-task-get-help");
  getHelp_->signal_clicked().connect([this] { spawn(handleGetHelp()); });
  helpButtons->append(*getHelp_);
  reveal_ =
      Gtk::manage(new ui::Button(ui::ButtonStyle::outlined, l10n.local_install_help_reveal_file(),
                                 ui::iconGlyph("folder_open")));
  ui::setAutomationId(*reveal_, "install-task-reveal");
  reveal_->signal_clicked().connect([this] { spawn(handleRevealDebugFile()); });
  helpButtons->append(*reveal_);
  helpContent->pack_start(*helpButtons, Gtk::PACK_SHRINK);
  helpBox_ = help;
  pack_start(*help, Gtk::PACK_SHRINK);

  // 6. and 7. The log toggle and the log.
  logToggle_ = Gtk::manage(new ui::Button(ui::ButtonStyle::outlined));
  logToggle_->set_halign(Gtk::ALIGN_START);
  ui::setAutomationId(*logToggle_, "install-task-log-toggle");
  logToggle_->signal_clicked().connect([this] {
    showLog_ = !showLog_;
    refresh();
  });
  pack_start(*logToggle_, Gtk::PACK_SHRINK);
  logPanel_ = Gtk::manage(new Gtk::ScrolledWindow());
  // No horizontal scrolling, so the log's labels have to wrap to the dialog's width.
  logPanel_->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  // Lets the panel ask for its content's height up to the maximum below: a log 120 pixels high
  // asks for 120, one of 600 asks for 280 and scrolls.
  logPanel_->set_propagate_natural_height(true);
  logPanel_->set_max_content_height(280);
  // With no minimum, the panel can be squeezed when space is short, while the rows around it keep
  // their height.
  logPanel_->set_min_content_height(0);
  ui::setAutomationId(*logPanel_, "install-task-log");
  auto* panel = Gtk::manage(new ui::DecoratedBox(
      {.color = AppColors::current().panel, .radius = 10}, Gtk::ORIENTATION_VERTICAL));
  logRows_ = paddedContent(*panel, 12, 8);
  logPanel_->add(*panel);
  // The log gives up height first when the dialog is short.
  pack_start(*logPanel_, Gtk::PACK_EXPAND_WIDGET);

  // 8. Footer.
  auto* footer = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  footer->set_halign(Gtk::ALIGN_END);
  cancel_ = Gtk::manage(new ui::Button(ui::ButtonStyle::text, l10n.orvanta_action_cancel()));
  cancel_->override_color(AppColors::danger().rgba());
  ui::setAutomationId(*cancel_, "install-task-cancel");
  cancel_->signal_clicked().connect([this] { spawn(handleCancel()); });
  footer->pack_start(*cancel_, Gtk::PACK_SHRINK);
  auto* close = Gtk::manage(new ui::Button(ui::ButtonStyle::filled, l10n.orvanta_action_close()));
  ui::setAutomationId(*close, "install-task-close");
  close->signal_clicked().connect([this] {
    // Closing only leaves the dialog; the task is not cancelled. The route may be null once the
    // dialog has been taken out of the navigator.
    if (auto route = ui::Route::of(*this)) route->close();
  });
  footer->pack_start(*close, Gtk::PACK_SHRINK);
  pack_start(*footer, Gtk::PACK_SHRINK);

  // Has to run before the flags below are set. show_all() skips a widget with the no-show-all flag
  // together with its children, so setting the flag first would leave, for example, the help box
  // empty when refresh() makes it visible.
  show_all();
  // Shown or hidden by refresh() alone.
  for (Gtk::Widget* toggled : std::initializer_list<Gtk::Widget*>{
           progress_, dockerBanner_, helpBox_, reveal_, logToggle_, logPanel_, cancel_}) {
    // From now on a show_all() on the dialog or a container around it no longer reveals a widget
    // that refresh() has hidden.
    toggled->set_no_show_all(true);
  }
}

// Adds rows only for entries not shown yet: with 3 rows shown and 5 entries in the log, it adds
// those at index 3 and 4. This relies on the log only growing and on an entry staying as it was
// once added.
void InstallTaskDetailDialog::appendLogRows() {
  const std::vector<ToolInstallLogEntry>& log = task_->log();
  for (; logRowsShown_ < log.size(); ++logRowsShown_) {
    const ToolInstallLogEntry& entry = log[logRowsShown_];
    // The defaults are the look of a running step, so that case below has nothing to set.
    const char* icon = "more_horiz";
    ui::Color color = AppColors::primary();
    switch (entry.state) {
      case DeveloperToolInstallState::running:
        break;
      case DeveloperToolInstallState::success:
        icon = "check_circle";
        color = AppColors::success();
        break;
      case DeveloperToolInstallState::failure:
        icon = "error";
        color = AppColors::warning();
        break;
      case DeveloperToolInstallState::cancelled:
        icon = "cancel";
        color = AppColors::textSecondary();
        break;
    }
    auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
    auto* mark = Gtk::manage(new ui::Icon(std::string_view(icon), 16));
    mark->setColor(color);
    mark->set_valign(Gtk::ALIGN_START);
    row->pack_start(*mark, Gtk::PACK_SHRINK);
    auto* text = wrappedLabel(entry.message, colorClass::kTextSecondary);
    text->set_selectable(true);
    row->pack_start(*text, Gtk::PACK_EXPAND_WIDGET);
    ui::setAutomationId(*row, "install-task-log-entry");
    // Needed for each new row: build() called show_all() long before, and refresh() changes only
    // the visibility of the panel around the rows.
    row->show_all();
    logRows_->pack_start(*row, Gtk::PACK_SHRINK);
  }
}

// Brings each changing widget in line with the task and the dialog's own flags. It can be called
// at any time and repeatedly; code that changes `showLog_`, `helpBusy_` or `debugFilePath_` has to
// call it for the change to be seen.
void InstallTaskDetailDialog::refresh() {
  const AppLocalizations& l10n = currentAppLocalizations();
  const ToolInstallTaskStatus status = task_->status();
  const bool running = status == ToolInstallTaskStatus::running;
  const bool failed = status == ToolInstallTaskStatus::failure;
  // Opens the log once, at the first refresh that finds the task failed, which is the
  // constructor's for a task that failed earlier. As `seenFailed_` stays set, a log the user then
  // hides stays hidden at later refreshes.
  if (failed && !seenFailed_) {
    seenFailed_ = true;
    showLog_ = true;
  }

  paintStatusChip(*statusChip_, *statusChipText_, l10n, *task_);
  progress_->set_visible(running);
  message_->set_text(task_->lastMessage().value_or(l10n.local_install_preparing()));

  // Only while the task runs: a final event may carry the action too, and it stays pending.
  dockerBanner_->set_visible(running &&
                             task_->pendingUserAction() ==
                                 std::optional<std::string>(kDockerDesktopConfirmAction));
  helpBox_->set_visible(failed);
  getHelp_->set_sensitive(!helpBusy_);
  // The button sits inside the help box, so it is seen only when the task has failed and a report
  // has also been written.
  reveal_->set_visible(debugFilePath_.has_value());

  const size_t entries = task_->log().size();
  logToggle_->set_visible(entries > 0);
  // The hidden log's label carries the number of entries, so it has to be set again whenever the
  // log grows.
  logToggle_->setText(showLog_ ? l10n.local_install_log_hide()
                               : l10n.local_install_log_show(static_cast<std::int64_t>(entries)));
  logToggle_->setIcon(ui::iconGlyph(showLog_ ? "expand_less" : "expand_more"));
  // Runs even while the log is hidden, so that the rows are complete when the user opens it.
  appendLogRows();
  logPanel_->set_visible(showLog_ && entries > 0);

  cancel_->set_visible(installTaskCancellable(*task_));
}

// Caps the natural height at the window's height less 48, but never below the minimum, as GTK
// requires. In a window 700 high the limit is 652: a natural height of 900 becomes 652, or 680 if
// the minimum is 680.
void InstallTaskDetailDialog::limitHeight(int& minimum, int& natural) const {
  const Gtk::Widget* top = get_toplevel();
  // Outside a window get_toplevel() returns the topmost ancestor, or the widget itself, which is
  // no measure for a limit.
  if (!top || !top->get_is_toplevel()) return;
  const int limit = top->get_allocated_height() - 48;
  // A window without an allocation yet reports a height of 1, which gives a limit of -47; the
  // natural height is then left alone.
  if (limit > 0) natural = std::max(minimum, std::min(natural, limit));
}

void InstallTaskDetailDialog::get_preferred_height_vfunc(int& minimum, int& natural) const {
  ui::DialogSurface::get_preferred_height_vfunc(minimum, natural);
  limitHeight(minimum, natural);
}

// GTK calls this one or the one above depending on the widget's size request mode. Both apply the
// same limit, so the cap holds in either case.
void InstallTaskDetailDialog::get_preferred_height_for_width_vfunc(int width, int& minimum,
                                                                   int& natural) const {
  ui::DialogSurface::get_preferred_height_for_width_vfunc(width, minimum, natural);
  limitHeight(minimum, natural);
}

void InstallTaskDetailDialog::showSnackBar(const std::string& text) { showSnackBarOf(*this, text); }

// This and the two handlers below pass `alive_` and the dialog as arguments, which the coroutine
// copies into its frame. After a wait it can thus test `mounted` without reading a field of a
// dialog that may be gone.
Future<void> InstallTaskDetailDialog::handleCancel() { return runCancel(alive_, this); }

Future<void> InstallTaskDetailDialog::runCancel(Mounted mounted, InstallTaskDetailDialog* self) {
  // The task and the queue outlive the dialog; the dialog stays open and shows the task ending.
  co_await confirmThenCancel(mounted, self, &self->queue_, self->task_);
}

Future<void> InstallTaskDetailDialog::handleGetHelp() { return runGetHelp(alive_, this); }

Future<void> InstallTaskDetailDialog::runGetHelp(Mounted mounted, InstallTaskDetailDialog* self) {
  // Ignores a second request while one is under way. The refresh below also greys the button out
  // until the flag is cleared at the end.
  if (self->helpBusy_) co_return;
  self->helpBusy_ = true;
  self->refresh();
  // Its own reference keeps the task alive through both waits, even if the dialog goes in the
  // meantime.
  TaskPtr task = self->task_;
  const AppLocalizations& l10n = appLocalizationsOf(*self);
  // The texts are copied before the first wait, while the dialog is certain to exist for the
  // lookup.
  const std::string mailFailed = l10n.local_install_help_mail_failed();
  const std::string fileFailed = l10n.local_install_help_file_failed();
  const SupportDebugService& support = di.get<SupportDebugService>();

  std::optional<std::string> failure;
  std::filesystem::path path;
  // Covers both an exception thrown by the call itself and one delivered through the future.
  // Either way the flow goes on with a failure text rather than ending early, so the busy flag
  // still gets cleared.
  try {
    Future<std::filesystem::path> written = support.writeDebugReport(*task);
    path = co_await written;
  } catch (...) {
    QnLogger::error("[InstallTaskDetail] Debug report failed", std::current_exception(),
                    platform::crash::captureStackTrace());
    failure = fileFailed;
  }
  // Nothing of `self` may be touched from here on if the dialog is gone; the mail draft is then
  // not opened either.
  if (!mounted) co_return;
  if (!failure) {
    // Stored before the mail draft is tried, so the reveal button appears and the report can still
    // be found when no mail program opens.
    self->debugFilePath_ = path.string();
    self->refresh();
    // An opener that fails counts as one that could not open the draft.
    bool opened = false;
    try {
      Future<bool> opening =
          platform::embedding::currentHostUrlOpener()(support.buildMailtoUri(path.string(), *task));
      opened = co_await opening;
    } catch (...) {
      QnLogger::error("[InstallTaskDetail] Mail draft failed", std::current_exception(),
                      platform::crash::captureStackTrace());
      opened = false;
    }
    // The second wait needs its own test, as the dialog may have been closed while the opener was
    // working.
    if (!mounted) co_return;
    if (!opened) failure = mailFailed;
  }
  if (failure) self->showSnackBar(*failure);
  // Success and both failures meet here while the dialog exists, so the help button becomes usable
  // again in each case.
  self->helpBusy_ = false;
  self->refresh();
}

Future<void> InstallTaskDetailDialog::handleRevealDebugFile() {
  return runRevealDebugFile(alive_, this);
}

Future<void> InstallTaskDetailDialog::runRevealDebugFile(Mounted mounted,
                                                         InstallTaskDetailDialog* self) {
  if (!self->debugFilePath_) co_return;
  // Read before the wait, as the lookup needs a living dialog.
  const std::string failed = appLocalizationsOf(*self).local_install_help_reveal_failed();
  Future<bool> revealing = di.get<SupportDebugService>().revealInFileManager(*self->debugFilePath_);
  const bool shown = co_await revealing;
  // Success is silent, and a failure is told only if the dialog is still there to show it.
  if (!shown && mounted) self->showSnackBar(failed);
}

// ---- The window's openers ----

Future<void> DevSetupSection::openInstallQueueDialog() {
  return runOpenInstallQueueDialog(mounted_, this);
}

Future<void> DevSetupSection::runOpenInstallQueueDialog(Mounted mounted, DevSetupSection* self) {
  // Tested before `self` is used at all: the window part may be gone by the time this runs.
  if (!mounted) co_return;
  ui::Navigator* navigator = ui::Navigator::of(self->window_);
  if (!navigator) co_return;
  ToolInstallQueueService* queue = &self->model_->installQueue();
  // The dialog, for its rows' taps (which it outlives).
  auto dialogHolder = std::make_shared<InstallQueueDialog*>(nullptr);
  // The task's details open while the window is shown (the list may outlive it).
  std::function<void(TaskPtr)> openDetails = ui::whileMounted(
      mounted, [self](TaskPtr task) { spawn(self->openInstallTaskDetails(std::move(task))); });
  Future<std::optional<std::monostate>> shown =
      navigator->showDialog([queue, openDetails, dialogHolder] {
        // The callback is made before the dialog it has to close, so it reaches the dialog through
        // the holder. The holder is filled right after construction, before the main loop can
        // deliver a tap.
        auto* dialog = new InstallQueueDialog(*queue, [openDetails, dialogHolder](TaskPtr task) {
          // A row's tap closes this dialog, then opens the task (a copy: closing may take the
          // callback with it).
          std::function<void(TaskPtr)> open = openDetails;
          if (auto route = ui::Route::of(**dialogHolder)) route->close();
          open(std::move(task));
        });
        *dialogHolder = dialog;
        return dialog;
      });
  co_await shown;
}

Future<void> DevSetupSection::openInstallTaskDetails(TaskPtr task) {
  return runOpenInstallTaskDetails(mounted_, this, std::move(task));
}

Future<void> DevSetupSection::runOpenInstallTaskDetails(Mounted mounted, DevSetupSection* self,
                                                        TaskPtr task) {
  // A null task opens nothing, as the dialog's constructor reads the task straight away.
  if (!mounted || !task) co_return;
  ui::Navigator* navigator = ui::Navigator::of(self->window_);
  if (!navigator) co_return;
  ToolInstallQueueService* queue = &self->model_->installQueue();
  Future<std::optional<std::monostate>> shown =
      navigator->showDialog([task, queue] { return new InstallTaskDetailDialog(task, *queue); });
  co_await shown;
}

}  // namespace orvanta::main_scaffold
