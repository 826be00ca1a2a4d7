// The first-run tool check view of the main window, its state, and the follow-up steps that
// hand the checked tools to the window's snapshot holder.

#include "app/screens/main_scaffold/tool_check/tool_check_view.h"

#include <glibmm/markup.h>
#include <gtkmm/label.h>

#include <algorithm>

#include "app/core/logger.h"
#include "app/screens/main_scaffold/common/dialogs.h"
#include "app/screens/main_scaffold/common/widgets.h"
#include "app/screens/main_scaffold/tool_check/tool_check_section.h"
#include "app/services/developer_workspace/developer_workspace_service.h"
#include "app/theme/app_color_classes.h"
#include "app/theme/app_colors.h"
#include "app/ui/app_localizations_scope.h"
#include "app/widgets/local_client_shell.h"
#include "platform/crash/stack_trace.h"
#include "platform/ui/app_shell.h"
#include "platform/ui/automation.h"
#include "platform/ui/decorated_box.h"
#include "platform/ui/icon.h"
#include "platform/ui/progress_indicator.h"
#include "platform/ui/style.h"

namespace orvanta::main_scaffold {

namespace ui = platform::ui;
using platform::Future;
using platform::ui::Mounted;

namespace {

bool isFinished(ToolCheckItemStatus status) {
  return status == ToolCheckItemStatus::installed ||
         status == ToolCheckItemStatus::updateAvailable || status == ToolCheckItemStatus::missing;
}

void setColoredText(Gtk::Label& label, const std::string& text, ui::Color color) {
  label.set_markup("<span foreground=\"" + color.css() + "\">" +
                   Glib::Markup::escape_text(text) + "</span>");
}

}  // namespace

int finishedToolCheckRows(const std::vector<ToolCheckItem>& rows) {
  return static_cast<int>(std::count_if(rows.begin(), rows.end(), [](const ToolCheckItem& row) {
    return isFinished(row.status);
  }));
}

// ---- State ----

ToolCheckViewState::ToolCheckViewState(platform::Stream<ToolCheckProgress> progress,
                                       Completion onComplete, ClockSource clock)
    : onComplete_(std::move(onComplete)), clock_(std::move(clock)) {
  // The stream delivers from the main loop, never inside this constructor.
  subscription_ = progress.listen([this](ToolCheckProgress event) { handleEvent(std::move(event)); },
                                  [this](std::exception_ptr error) { handleEnd(error); },
                                  [this] { handleEnd(nullptr); });
}

ToolCheckViewState::~ToolCheckViewState() {
  subscription_.cancel();
  completion_.cancel();
}

void ToolCheckViewState::handleEvent(ToolCheckProgress event) {
  if (completionScheduled_) return;
  rows_ = std::move(event.items);
  done_ = event.done;
  // The tools of the latest event, so that a stream which ends without its done event still
  // hands over what it checked.
  completedTools_.clear();
  for (const ToolCheckItem& row : rows_) {
    if (row.tool) completedTools_.push_back(*row.tool);
  }
  if (done_) scheduleCompletion();
  notifyListeners();
}

void ToolCheckViewState::handleEnd(std::exception_ptr error) {
  if (completionScheduled_) return;
  // Without its done event the check would hold the window on this view for good: it counts as
  // done with the rows it reached.
  if (error) {
    QnLogger::error("[MainScaffold] Tool check failed before it was done", error,
                    platform::crash::captureStackTrace());
  } else {
    QnLogger::error("[MainScaffold] Tool check ended before it was done");
  }
  done_ = true;
  scheduleCompletion();
  notifyListeners();
}

void ToolCheckViewState::scheduleCompletion() {
  completionScheduled_ = true;
  completion_ = platform::Timer(
      kCompletionDelay,
      [this] {
        // The callback may end this state (the flag clears): nothing here touches it after.
        Completion complete = onComplete_;
        std::vector<DeveloperToolStatus> tools = std::move(completedTools_);
        complete(std::move(tools));
      },
      clock_());
}

// ---- Views ----

ToolCheckView::ToolCheckView(ToolCheckViewState& state) : ui::ScrollView(kScrollKey), state_(state) {
  const AppLocalizations& l10n = currentAppLocalizations();
  const AppColorPalette& colors = AppColors::current();
  set_vexpand(true);
  set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  auto* bounded = Gtk::manage(new BoundedWidthBox(kMaxCardWidth));
  bounded->set_halign(Gtk::ALIGN_CENTER);
  bounded->set_valign(Gtk::ALIGN_START);
  bounded->set_margin_top(32);
  bounded->set_margin_bottom(32);
  bounded->set_margin_start(24);
  bounded->set_margin_end(24);

  auto* column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
  column->set_margin_top(24);
  column->set_margin_bottom(24);
  column->set_margin_start(24);
  column->set_margin_end(24);

  // The title row: the mark (running or done) and the title, a heading.
  auto* titleRow = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 10));
  markSlot_ = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0));
  titleRow->pack_start(*markSlot_, Gtk::PACK_SHRINK);
  auto* title = wrappedLabel(l10n.local_tool_check_title(), colorClass::kTextPrimary);
  ui::style::addClass(*title, ui::style::kTitle);
  title_ = Gtk::manage(new Gtk::EventBox());
  title_->set_visible_window(false);
  title_->add(*title);
  ui::setAccessibleRole(*title_, ATK_ROLE_HEADING);
  ui::setAccessibleLabel(*title_, l10n.local_tool_check_title());
  ui::setAutomationId(*title_, "tool-check-title");
  // As the page shows, the focus (gone with the page it replaces) goes to the heading.
  title_->signal_map().connect([this] {
    auto* window = dynamic_cast<Gtk::Window*>(title_->get_toplevel());
    if (title_->get_can_focus() && window && !window->get_focus()) title_->grab_focus();
  });
  titleRow->pack_start(*title_, Gtk::PACK_EXPAND_WIDGET);
  column->pack_start(*titleRow, Gtk::PACK_SHRINK);

  // The subtitle.
  auto* subtitle = wrappedLabel(l10n.local_tool_check_subtitle(), colorClass::kTextSecondary);
  subtitle->set_margin_top(8);
  column->pack_start(*subtitle, Gtk::PACK_SHRINK);

  // The bar and the count beside it, once there are rows. (The row is left out of the page's
  // show_all, and show_all does nothing on it either: its children are shown here.)
  progressRow_ = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 12));
  progressRow_->set_margin_top(20);
  progressRow_->set_margin_bottom(8);
  progressRow_->set_no_show_all(true);
  bar_ = Gtk::manage(new ui::LinearProgressIndicator(6));
  bar_->setTrackColor(colors.surfaceMuted);
  bar_->set_valign(Gtk::ALIGN_CENTER);
  bar_->set_hexpand(true);
  ui::setAutomationId(*bar_, "tool-check-progress");
  progressRow_->pack_start(*bar_, Gtk::PACK_EXPAND_WIDGET);
  count_ = Gtk::manage(new Gtk::Label());
  count_->get_style_context()->add_class(colorClass::kTextSecondary);
  ui::setAutomationId(*count_, "tool-check-progress-text");
  progressRow_->pack_start(*count_, Gtk::PACK_SHRINK);
  bar_->show();
  count_->show();
  column->pack_start(*progressRow_, Gtk::PACK_SHRINK);

  // The rows, in the event's order.
  rowsBox_ = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
  column->pack_start(*rowsBox_, Gtk::PACK_SHRINK);

  auto* surface = Gtk::manage(new PanelSurface(*column));
  ui::style::addClass(*surface, ui::style::kCard);
  bounded->pack_start(*surface, Gtk::PACK_SHRINK);
  add(*bounded);
  subscription_ = state_.addListener([this] { update(); });
  update();
}

void ToolCheckView::update() {
  const AppColorPalette& colors = AppColors::current();
  const std::vector<ToolCheckItem>& rows = state_.rows();
  const bool done = state_.done();
  if (markDone_ != done) {
    markDone_ = done;
    for (Gtk::Widget* old : markSlot_->get_children()) gtk_widget_destroy(old->gobj());
    ui::Icon* mark = done ? coloredIcon("task_alt", 24, colors.success)
                          : coloredIcon("build", 24, colors.primary);
    ui::setAutomationId(*mark, done ? "tool-check-done-icon" : "tool-check-running-icon");
    markSlot_->pack_start(*mark, Gtk::PACK_SHRINK);
    mark->show_all();
    // The heading is busy, and takes the focus, while the check runs; done, it keeps the focus it
    // has until the window shows its sections.
    ui::setAccessibleBusy(*title_, !done);
    if (!done) title_->set_can_focus(true);
  }

  progressRow_->set_visible(!rows.empty());
  if (!rows.empty()) {
    const int finished = finishedToolCheckRows(rows);
    const int total = static_cast<int>(rows.size());
    bar_->setValue(static_cast<double>(finished) / total);
    bar_->setColor(done ? colors.success : colors.primary);
    const std::string count = currentAppLocalizations().local_tool_check_progress(finished, total);
    if (count_->get_text() != count) count_->set_text(count);
  }

  // The rows already shown take their new statuses; new ones join. Another list of tools (a
  // check that reports others) builds them anew.
  bool same = rows_.size() <= rows.size();
  for (std::size_t i = 0; same && i < rows_.size(); ++i) {
    same = rows_[i]->executable() == rows[i].executable;
  }
  if (!same) {
    for (ToolCheckRow* row : rows_) gtk_widget_destroy(GTK_WIDGET(row->gobj()));
    rows_.clear();
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const bool divider = i + 1 < rows.size();
    if (i < rows_.size()) {
      rows_[i]->update(rows[i], divider);
      continue;
    }
    auto* row = Gtk::manage(new ToolCheckRow(rows[i], divider));
    rows_.push_back(row);
    rowsBox_->pack_start(*row, Gtk::PACK_SHRINK);
    row->show_all();
  }
}

ToolCheckRow::ToolCheckRow(const ToolCheckItem& item, bool showDivider)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0), executable_(item.executable) {
  const AppColorPalette& colors = AppColors::current();
  line_ = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 12));
  line_->set_margin_top(10);
  line_->set_margin_bottom(10);
  line_->pack_start(*Gtk::manage(new AssetOrIcon(toolAssetPathForExecutable(item.executable),
                                                 toolIconForExecutable(item.executable), 24,
                                                 colors.textPrimary, item.executable)),
                    Gtk::PACK_SHRINK);
  name_ = wrappedLabel(item.name, colorClass::kTextPrimary);
  name_->set_valign(Gtk::ALIGN_CENTER);
  line_->pack_start(*name_, Gtk::PACK_EXPAND_WIDGET);
  status_ = Gtk::manage(new Gtk::Label());
  ui::setAutomationId(*status_, "tool-check-status-" + item.executable);
  line_->pack_start(*status_, Gtk::PACK_SHRINK);
  indicator_ = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0));
  line_->pack_start(*indicator_, Gtk::PACK_SHRINK);
  pack_start(*line_, Gtk::PACK_SHRINK);
  divider_ = ui::DecoratedBox::sized({.color = colors.border}, -1, 1);
  divider_->set_no_show_all(true);
  pack_start(*divider_, Gtk::PACK_SHRINK);
  ui::setAutomationId(*this, "tool-check-row-" + item.executable);
  update(item, showDivider);
}

void ToolCheckRow::update(const ToolCheckItem& item, bool showDivider) {
  const AppLocalizations& l10n = currentAppLocalizations();
  const AppColorPalette& colors = AppColors::current();
  std::string status;
  ui::Color color = colors.textSecondary;
  std::string_view indicator;  // none: the spinner
  switch (item.status) {
    case ToolCheckItemStatus::pending:
      status = l10n.local_tool_check_status_pending();
      indicator = "radio_button_unchecked";
      break;
    case ToolCheckItemStatus::checking:
      status = l10n.local_tool_check_status_checking();
      color = colors.primary;
      break;
    case ToolCheckItemStatus::installed:
      status = l10n.local_tool_check_status_installed();
      color = colors.success;
      indicator = "check_circle";
      break;
    case ToolCheckItemStatus::updateAvailable:
      status = l10n.local_tool_check_status_update_available();
      color = colors.warning;
      indicator = "arrow_circle_up";
      break;
    case ToolCheckItemStatus::missing:
      status = l10n.local_tool_check_status_missing();
      color = colors.warning;
      indicator = "cancel";
      break;
  }
  if (name_->get_text() != item.name) name_->set_text(item.name);
  std::string key = std::string(indicator) + '\n' + color.css() + '\n' + status;
  if (key != indicatorKey_) {
    indicatorKey_ = std::move(key);
    setColoredText(*status_, status, color);
    for (Gtk::Widget* old : indicator_->get_children()) gtk_widget_destroy(old->gobj());
    Gtk::Widget* mark = nullptr;
    if (indicator.empty()) {
      auto* spinner = Gtk::manage(new ui::CircularProgressIndicator(18, 2.5));
      spinner->setColor(colors.primary);
      mark = spinner;
    } else {
      mark = coloredIcon(indicator, 20, color);
    }
    indicator_->pack_start(*mark, Gtk::PACK_SHRINK);
    mark->show_all();
  }
  line_->set_opacity(item.status == ToolCheckItemStatus::pending ? 0.55 : 1.0);
  divider_->set_visible(showDivider);
}

// ---- The section ----

ToolCheckSection::ToolCheckSection(MainWindowModel& model, AuthSessionService& session,
                                   DeveloperWorkspaceService& workspace)
    : model_(&model),
      window_(model.window()),
      mounted_(model.mounted()),
      session_(&session),
      workspace_(&workspace) {}

std::optional<GitIdentity> ToolCheckSection::expectedIdentity() const {
  return gitIdentityOf(session_);
}

Gtk::Widget* ToolCheckSection::buildToolCheckView() {
  // One state per raised flag: rebuilds while it stays set keep the rows and the run.
  if (!toolCheckState_) {
    Gtk::Widget* window = &window_;
    Mounted mounted = mounted_;
    platform::Stream<ToolCheckProgress> progress;
    try {
      progress = workspace_->inspectToolsWithProgress(expectedIdentity());
    } catch (...) {
      // A check that cannot start ends at once, like one whose stream fails.
      platform::StreamController<ToolCheckProgress> failed;
      failed.addError(std::current_exception());
      progress = failed.stream();
    }
    toolCheckState_ = std::make_unique<ToolCheckViewState>(
        std::move(progress),
        ui::whileMounted(mounted,
                         [mounted, this](std::vector<DeveloperToolStatus> tools) {
                           spawn(completeToolCheckWithGit(mounted, this, std::move(tools)));
                         }),
        [window]() -> platform::Clock& {
          const ui::AppShell* shell = shellOf(*window);
          return shell ? shell->clock() : platform::systemClock();
        });
  }
  auto* view = new ToolCheckView(*toolCheckState_);
  ui::setAutomationId(*view, kToolCheckKey);
  return view;
}

Future<void> ToolCheckSection::completeToolCheckWithGit(Mounted mounted, ToolCheckSection* self,
                                                        std::vector<DeveloperToolStatus> tools) {
  // The services outlive the window; `self` is read only while `mounted` holds, and nothing
  // follows a step after which the window has gone.
  DeveloperWorkspaceService* workspace = self->workspace_;
  std::optional<GitIdentity> identity = self->expectedIdentity();
  // Each step yields the list without its change when it fails; one that raises leaves the list
  // as it was before it.
  try {
    tools = co_await workspace->autoInstallOrvCliIfNeeded(tools);
  } catch (...) {
    QnLogger::error("[MainScaffold] orv CLI auto-install failed", std::current_exception(),
                    platform::crash::captureStackTrace());
  }
  if (!mounted) co_return;
  if (identity && identity->isConfigured()) {
    try {
      tools = co_await workspace->autoConfigureGitIfNeeded(identity->email, identity->email,
                                                           identity->name, tools);
    } catch (...) {
      QnLogger::error("[MainScaffold] Git auto-config failed", std::current_exception(),
                      platform::crash::captureStackTrace());
    }
  }
  if (mounted) self->model_->workspaceNotifier().completeToolCheck(std::move(tools));
}

}  // namespace orvanta::main_scaffold
