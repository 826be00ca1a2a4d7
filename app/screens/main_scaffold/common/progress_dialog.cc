/*
 * Shows a running install session in a dialog and asks for confirmation before stopping one.
 * Stream events go into a shared state object, which records them at once and brings the widgets
 * up to date at most once per frame, however fast events arrive. Clicks and the end of the stream
 * refresh the widgets directly. Handlers and deferred frames hold that state weakly and check that
 * the dialog still exists, because either may run after it has closed. The constructor must build
 * the widgets before it subscribes, since the event handlers use the widget pointers without
 * checking them.
 */
#include "app/screens/main_scaffold/common/progress_dialog.h"

#include <glibmm/markup.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/viewport.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "app/screens/main_scaffold/common/dialogs.h"
#include "app/theme/app_color_classes.h"
#include "app/theme/app_colors.h"
#include "app/ui/app_localizations_scope.h"
#include "platform/async/frame.h"
#include "platform/ui/automation.h"
#include "platform/ui/buttons.h"
#include "platform/ui/decorated_box.h"
#include "platform/ui/icon.h"
#include "platform/ui/navigator.h"
#include "platform/ui/progress_indicator.h"
#include "platform/ui/style.h"

namespace orvanta::main_scaffold {

namespace ui = platform::ui;
using platform::Future;

namespace {

// The log's panel is as tall as its rows, up to this.
constexpr int kLogMaxHeight = 280;

// Failed and skipped steps count as settled while the session runs, but not once it has stopped.
// With two steps done, one failed and one skipped, the result is 4 of 4 for a running session and
// 2 of 4 for a stopped one.
size_t finishedSteps(const std::vector<InstallProgressStep>& steps, bool stopped) {
  size_t finished = 0;
  for (const InstallProgressStep& step : steps) {
    if (step.status == InstallProgressStepStatus::done ||
        (!stopped && (step.status == InstallProgressStepStatus::failed ||
                      step.status == InstallProgressStepStatus::skipped))) {
      ++finished;
    }
  }
  return finished;
}

// k/n, 0 without steps.
double finishedFraction(const std::vector<InstallProgressStep>& steps, bool stopped) {
  // Guards the division below: an empty list would give 0/0, which is not a number and cannot be
  // rounded to a percentage.
  if (steps.empty()) return 0;
  return static_cast<double>(finishedSteps(steps, stopped)) / static_cast<double>(steps.size());
}

}  // namespace

// One step done of eight gives 0.125, so 12.5, which lround takes to 13; one of three gives 33.
int installStepPercent(const std::vector<InstallProgressStep>& steps, bool stopped) {
  return static_cast<int>(std::lround(100.0 * finishedFraction(steps, stopped)));
}

// Each answer button carries a bool in a std::any, the same type that runConfirmInstallCancel asks
// for with showDialog<bool>. Keep the two in step when changing the answer.
InstallCancelConfirmDialog::InstallCancelConfirmDialog(const std::string& name)
    : ui::DialogSurface(440, 14) {
  const AppLocalizations& l10n = currentAppLocalizations();
  const AppColorPalette& colors = AppColors::current();
  ui::setAutomationId(*this, "install-cancel-dialog");
  addCentredQuestionTop(*this, "install-cancel-close", "stop", colors.danger,
                        l10n.local_install_cancel_confirm_title(name));
  auto* body = wrappedLabel(l10n.local_install_cancel_confirm_body(), colorClass::kTextSecondary);
  body->set_justify(Gtk::JUSTIFY_CENTER);
  body->set_xalign(0.5);
  body->set_max_width_chars(48);
  pack_start(*body, Gtk::PACK_SHRINK);
  auto* buttons = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 10));
  buttons->set_homogeneous(true);
  buttons->pack_start(*answerButton(ui::ButtonStyle::outlined, l10n.orvanta_action_back(),
                                    std::nullopt, std::any(false), "install-cancel-back"),
                      Gtk::PACK_EXPAND_WIDGET);
  auto* confirm = answerButton(ui::ButtonStyle::filled, l10n.local_install_cancel_confirm_action(),
                               std::nullopt, std::any(true), "install-cancel-confirm");
  confirm->get_style_context()->add_class(colorClass::kDangerFilled);
  buttons->pack_start(*confirm, Gtk::PACK_EXPAND_WIDGET);
  pack_start(*buttons, Gtk::PACK_SHRINK);
}

namespace {

// Takes the name by value, so the coroutine owns its copy while it is suspended on the open
// question; the builder lambda copies it again for the same reason.
Future<bool> runConfirmInstallCancel(ui::Navigator* navigator, std::string name) {
  Future<std::optional<bool>> shown = navigator->showDialog<bool>(
      [name] { return new InstallCancelConfirmDialog(name); });
  std::optional<bool> answer = co_await shown;
  // A question closed without an answer gives no value, which counts as "do not stop".
  co_return answer.value_or(false);
}

}  // namespace

// Not a coroutine itself: the context widget is used here to find the navigator and is not passed
// on, so the waiting coroutine holds no reference to it. Without a navigator no question can be
// shown and the answer is false at once.
Future<bool> confirmInstallCancel(Gtk::Widget& context, std::string name) {
  ui::Navigator* navigator = ui::Navigator::of(context);
  if (!navigator) return Future<bool>::ready(false);
  return runConfirmInstallCancel(navigator, std::move(name));
}

// The dialog's state; the stream's handlers hold it weakly, so events after the dialog has gone
// do nothing.
struct InstallToolDialog::Body : std::enable_shared_from_this<Body> {
  // Set by the dialog's constructor and cleared by its destructor. A callback that has locked the
  // state can keep it alive a little longer than the dialog, so a successful lock alone does not
  // prove that the dialog is there.
  InstallToolDialog* dialog = nullptr;
  std::string title;
  std::function<void()> requestCancel;
  platform::Subscription subscription;
  // Every event received, in arrival order: the log.
  std::vector<ToolInstallProgress> events;
  // How many of them have a row in the log view; rows are appended, never rebuilt.
  size_t rowsShown = 0;
  // Set by the first final event or by the end of the stream, and not reset afterwards. It enables
  // Close, hides Cancel and freezes the message and the steps.
  bool finished = false;
  bool succeeded = false;
  bool showLog = false;
  // Set once the user has confirmed the stop; from then on Cancel is insensitive and no second
  // request is sent.
  bool cancelRequested = false;
  // Stays set after the first prompt, so repeated events asking for Docker Desktop open its dialog
  // once.
  bool dockerPromptShown = false;
  bool waitingForDockerDesktop = false;
  std::vector<InstallProgressStep> steps;
  // The view follows the state once per frame: the step rows only when the list changed.
  bool stepsChanged = false;
  // True while a refresh is already queued for the next frame; further events then rely on that
  // one.
  bool refreshScheduled = false;
  // A success waits for its refresh; the dialog closes one frame after that.
  bool closeWhenShown = false;
  // Empty until the first event, so that the label keeps the "preparing" text from the
  // constructor.
  std::optional<std::string> latestMessage;

  Gtk::Label* message = nullptr;
  // The bar (above) and the step rows (in a scroll of their own: a project may have many).
  Gtk::Box* stepsHeader = nullptr;
  Gtk::Widget* stepsScroll = nullptr;
  Gtk::Box* stepsBox = nullptr;
  Gtk::Widget* waiting = nullptr;
  Gtk::Widget* dockerBanner = nullptr;
  ui::Button* logToggle = nullptr;
  Gtk::Widget* logPanel = nullptr;
  Gtk::Box* logRows = nullptr;
  // Stays null when the session cannot be cancelled; check it before use.
  ui::Button* cancel = nullptr;
  ui::Button* main = nullptr;

  void handle(const ToolInstallProgress& event);
  void endedWithoutFinal();
  void appendLogRow(const ToolInstallProgress& event);
  void showSteps();
  void scheduleRefresh();
  void update();
};

namespace {

// One step: its label, the status text in the status colour and a 20 px status mark; a pending
// step is drawn faded. Every row but the last has a bottom rule.
class InstallProgressStepRow : public Gtk::Box {
 public:
  InstallProgressStepRow(const InstallProgressStep& step, bool showDivider)
      : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0) {
    const AppLocalizations& l10n = currentAppLocalizations();
    const AppColorPalette& colors = AppColors::current();
    std::string status;
    // Pending and skipped steps keep this muted colour; the other states replace it below.
    ui::Color color = colors.textSecondary;
    std::string_view mark = "radio_button_unchecked";
    switch (step.status) {
      case InstallProgressStepStatus::pending:
        status = l10n.local_tool_check_status_pending();
        break;
      case InstallProgressStepStatus::running:
        status = l10n.local_step_status_running();
        color = colors.primary;
        mark = "";  // a spinning ring
        break;
      case InstallProgressStepStatus::done:
        status = l10n.local_install_queue_status_success();
        color = colors.success;
        mark = "check_circle";
        break;
      case InstallProgressStepStatus::failed:
        status = l10n.local_install_queue_status_failure();
        color = colors.warning;
        mark = "cancel";
        break;
      case InstallProgressStepStatus::skipped:
        status = l10n.local_step_status_skipped();
        mark = "remove_circle_outline";
        break;
    }
    auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 10));
    row->set_margin_top(8);
    row->set_margin_bottom(8);
    auto* label = wrappedLabel("", colorClass::kTextPrimary);
    // The label is inserted into markup, so it must be escaped: a raw "&" or "<" in a step's name
    // would make the markup invalid.
    label->set_markup("<b>" + Glib::Markup::escape_text(step.label) + "</b>");
    row->pack_start(*label, Gtk::PACK_EXPAND_WIDGET);
    auto* statusLabel = Gtk::manage(new Gtk::Label());
    statusLabel->set_markup("<span foreground=\"" + color.css() + "\">" +
                            Glib::Markup::escape_text(status) + "</span>");
    ui::setAutomationId(*statusLabel, "install-step-status");
    row->pack_start(*statusLabel, Gtk::PACK_SHRINK);
    // An empty mark stands for the running step, which gets an animated ring in place of an icon.
    if (mark.empty()) {
      auto* ring = Gtk::manage(new ui::CircularProgressIndicator(20, 2.5));
      ring->setColor(color);
      row->pack_start(*ring, Gtk::PACK_SHRINK);
    } else {
      row->pack_start(*coloredIcon(mark, 20, color), Gtk::PACK_SHRINK);
    }
    if (step.status == InstallProgressStepStatus::pending) row->set_opacity(0.55);
    pack_start(*row, Gtk::PACK_SHRINK);
    if (showDivider) {
      auto* rule = ui::DecoratedBox::sized({.color = colors.border}, -1, 1);
      ui::setAutomationId(*rule, "install-step-divider");
      pack_start(*rule, Gtk::PACK_SHRINK);
    }
    ui::setAutomationId(*this, "install-step-" + step.id);
  }
};

// The share of finished steps: a 6 px bar with rounded ends and the percentage in heavy text.
// A session that stopped shows how far it got, in the warning colour.
class InstallProgressHeader : public Gtk::Box {
 public:
  InstallProgressHeader(const std::vector<InstallProgressStep>& steps, bool stopped)
      : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 12) {
    const AppColorPalette& colors = AppColors::current();
    // The percentage and the bar below are computed from the same steps and the same stopped flag,
    // so the text and the bar cannot disagree.
    const int percent = installStepPercent(steps, stopped);
    auto* bar = Gtk::manage(new ui::LinearProgressIndicator(6));
    bar->setValue(finishedFraction(steps, stopped));
    bar->setColor(stopped ? colors.warning : colors.primary);
    bar->setTrackColor(colors.surfaceMuted);
    bar->set_valign(Gtk::ALIGN_CENTER);
    ui::setAutomationId(*bar, "install-progress-bar");
    pack_start(*bar, Gtk::PACK_EXPAND_WIDGET);
    auto* label = Gtk::manage(new Gtk::Label());
    label->set_markup(
        "<b>" +
        Glib::Markup::escape_text(currentAppLocalizations().local_progress_percent(percent)) +
        "</b>");
    ui::setAutomationId(*label, "install-progress-percent");
    pack_start(*label, Gtk::PACK_SHRINK);
  }
};

// The dialog's column under its title: stacked as a vertical box stacks, at the heights asked
// for; when the dialog is shorter than that (the window less its margins), the step list, which
// scrolls, gives up height first, down to kStepsKept, so that the message, the bar, the log's
// toggle and the open log keep the room they need; then the log, which scrolls too, down to its
// minimum; only then the step list below kStepsKept.
class ProgressColumn : public Gtk::Box {
 public:
  ProgressColumn() : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 12) {}

  // Two to three step rows, and the bar above them.
  static constexpr int kStepsKept = 110;

  // Both must be direct children of this box, because the allocation finds them by comparing
  // pointers with its own rows. Left null, a pointer would make its pass take height from any row.
  Gtk::Widget* steps = nullptr;
  Gtk::Widget* log = nullptr;

 protected:
  void on_size_allocate(Gtk::Allocation& allocation) override {
    // The box's own allocation (its style node's included), then the rows' heights shared anew.
    Gtk::Box::on_size_allocate(allocation);
    struct Row {
      Gtk::Widget* widget;
      int minimum, natural, height;
    };
    std::vector<Row> rows;
    int total = 0;
    for (Gtk::Widget* child : get_children()) {
      // Hidden children get no row and therefore no spacing either; counting them would leave gaps
      // and overstate the height needed.
      if (!child->get_visible()) continue;
      int minimum = 0, natural = 0;
      // Wrapped labels grow taller as the width shrinks, so heights are asked for at the width
      // actually given.
      child->get_preferred_height_for_width(allocation.get_width(), minimum, natural);
      rows.push_back({child, minimum, natural, natural});
      total += natural;
    }
    if (rows.empty()) return;
    total += get_spacing() * static_cast<int>(rows.size() - 1);
    // Zero or negative when everything fits; the passes below then change nothing, the rows keep
    // their natural heights and spare room stays at the bottom.
    int excess = total - allocation.get_height();
    const auto yieldDownTo = [&](Gtk::Widget* yielding, int kept) {
      for (Row& row : rows) {
        if (excess <= 0) return;
        if (yielding && row.widget != yielding) continue;
        // A row already lower than the kept height yields a negative amount and is skipped: a step
        // list 80 high against 110 gives nothing in the first pass, but can still shrink to its
        // minimum in the third.
        const int give = std::min(excess, row.height - std::max(row.minimum, kept));
        if (give <= 0) continue;
        row.height -= give;
        excess -= give;
      }
    };
    // Example: message 40, steps 300, log 200 and two gaps of 12 need 564; with 340 available the
    // excess is 224. The steps give 190 and stop at 110, then the log gives the remaining 34 and
    // ends at 166. 40 + 110 + 166 + 24 makes 340.
    yieldDownTo(steps, kStepsKept);
    yieldDownTo(log, 0);
    yieldDownTo(steps, 0);
    // A null widget matches every row, so the rest is taken from the top down. If all rows are at
    // their minimum and height is still lacking, the last ones run past the bottom edge.
    yieldDownTo(nullptr, 0);
    int y = allocation.get_y();
    for (Row& row : rows) {
      Gtk::Allocation place(allocation.get_x(), y, allocation.get_width(), row.height);
      row.widget->size_allocate(place);
      y += row.height + get_spacing();
    }
  }
};

}  // namespace

// Builds the row for one event and appends it at the end. update() calls this in event order, so
// the rows stay in the order of arrival.
void InstallToolDialog::Body::appendLogRow(const ToolInstallProgress& event) {
  const AppColorPalette& colors = AppColors::current();
  std::string_view mark = "more_horiz";
  ui::Color color = colors.primary;
  switch (event.state) {
    case DeveloperToolInstallState::running:
      break;
    case DeveloperToolInstallState::success:
      mark = "check_circle";
      color = colors.success;
      break;
    case DeveloperToolInstallState::failure:
      mark = "error";
      color = ui::Color(0xFFFF7F8B);
      break;
    case DeveloperToolInstallState::cancelled:
      mark = "cancel";
      color = colors.textSecondary;
      break;
  }
  // One label per row, since a clone's log holds thousands: the 16 px mark in the icon font, then
  // the message in small text.
  const std::string glyph = Glib::ustring(1, static_cast<gunichar>(ui::iconGlyph(mark))).raw();
  // Pango counts attribute ranges in bytes of UTF-8, not in characters: an icon at a code point
  // between U+0800 and U+FFFF takes three bytes, so the mark covers 0 to 3 and the message style
  // starts at 3.
  const auto glyphEnd = static_cast<guint>(glyph.size());
  PangoAttrList* attributes = pango_attr_list_new();
  const auto add = [attributes](PangoAttribute* attribute, guint start, guint end) {
    attribute->start_index = start;
    attribute->end_index = end;
    // The list takes ownership of the attribute, so it must not be freed here.
    pango_attr_list_insert(attributes, attribute);
  };
  add(pango_attr_family_new(ui::kIconFontFamily), 0, glyphEnd);
  add(pango_attr_size_new_absolute(16 * PANGO_SCALE), 0, glyphEnd);
  // Pango colour channels have 16 bits; multiplying by 257 spreads 0..255 over the full range, as
  // 255 * 257 is 65535.
  add(pango_attr_foreground_new(color.red8() * 257, color.green8() * 257, color.blue8() * 257), 0,
      glyphEnd);
  add(pango_attr_foreground_alpha_new(color.alpha8() * 257), 0, glyphEnd);
  add(pango_attr_scale_new(PANGO_SCALE_SMALL), glyphEnd, PANGO_ATTR_INDEX_TO_TEXT_END);
  auto* row = wrappedLabel(glyph + "\u2002" + event.message, colorClass::kTextSecondary);
  gtk_label_set_attributes(row->gobj(), attributes);
  // The label holds its own reference to the list, so this one is given back; without it each log
  // row would leak a list.
  pango_attr_list_unref(attributes);
  row->set_selectable(true);
  ui::setAutomationId(*row, "install-log-row");
  logRows->pack_start(*row, Gtk::PACK_SHRINK);
  // The log's show_all ran in the constructor, before this row existed, so the row has to be shown
  // by itself.
  row->show();
}

// Rebuilds the header and all step rows from the current list. This is costly for long lists, so
// the refresh calls it just when stepsChanged is set.
void InstallToolDialog::Body::showSteps() {
  for (Gtk::Box* box : {stepsHeader, stepsBox}) {
    // get_children returns a separate vector, so destroying the widgets while looping does not
    // disturb the iteration.
    for (Gtk::Widget* child : box->get_children()) gtk_widget_destroy(GTK_WIDGET(child->gobj()));
  }
  stepsScroll->set_visible(!steps.empty());
  if (steps.empty()) return;
  stepsHeader->pack_start(*Gtk::manage(new InstallProgressHeader(steps, finished && !succeeded)),
                          Gtk::PACK_SHRINK);
  stepsHeader->show_all();
  for (size_t i = 0; i < steps.size(); ++i) {
    stepsBox->pack_start(*Gtk::manage(new InstallProgressStepRow(steps[i], i + 1 < steps.size())),
                         Gtk::PACK_SHRINK);
  }
  stepsBox->show_all();
}

// Brings the widgets, apart from the step rows, in line with the state. It can be called again at
// any time with no harm, and clicks do so directly without waiting for a frame.
void InstallToolDialog::Body::update() {
  const AppLocalizations& l10n = currentAppLocalizations();
  if (latestMessage) message->set_text(*latestMessage);
  dockerBanner->set_visible(waitingForDockerDesktop && !finished);
  waiting->set_visible(steps.empty() && !finished);
  logToggle->set_visible(!events.empty());
  logToggle->setText(showLog ? l10n.local_install_log_hide()
                             : l10n.local_install_log_show(static_cast<int>(events.size())));
  logToggle->setIcon(ui::iconGlyph(showLog ? "expand_less" : "expand_more"));
  logPanel->set_visible(showLog && !events.empty());
  if (showLog) {
    // Rows are built while the log is open and continue where the last call stopped: opening it
    // after 500 events builds 500 rows, and reopening it after 20 more builds just those 20.
    for (; rowsShown < events.size(); ++rowsShown) appendLogRow(events[rowsShown]);
  }
  main->setText(finished ? l10n.orvanta_action_close() : l10n.local_action_running());
  // Must come before the focus is moved below, because an insensitive button cannot take the
  // focus.
  main->set_sensitive(finished);
  if (cancel) {
    // Close takes the place of Cancel as the task ends, and its focus with it (the focus would
    // otherwise be nowhere while a failure is read).
    const bool focused = cancel->is_focus();
    // The focus had to be read before this line, since hiding the button takes the focus away from
    // it.
    cancel->set_visible(!finished);
    cancel->set_sensitive(!cancelRequested);
    if (focused && finished) main->grab_focus();
  }
}

void InstallToolDialog::Body::handle(const ToolInstallProgress& event) {
  events.push_back(event);
  // The first final event is final: what follows only joins the log.
  if (!finished) {
    latestMessage = event.message;
    // An event without steps keeps the rows already known, and an equal list is ignored, so plain
    // message events do not rebuild the rows.
    if (!event.steps.empty() && event.steps != steps) {
      steps = event.steps;
      stepsChanged = true;
    }
    succeeded = event.state == DeveloperToolInstallState::success;
    finished = event.isFinal();
    // The bar of a session that stopped shows where.
    if (finished && !succeeded && !steps.empty()) stepsChanged = true;
    // The waiting state outlasts later progress events that say nothing about Docker Desktop; a
    // final event clears it, and update() hides the banner for a finished session in any case.
    if (event.needsDockerDesktopConfirmation()) {
      waitingForDockerDesktop = true;
    } else if (finished) {
      waitingForDockerDesktop = false;
    }
    if (event.needsDockerDesktopConfirmation() && !dockerPromptShown) {
      dockerPromptShown = true;
      std::weak_ptr<Body> weak = weak_from_this();
      // The prompt opens after the frame rather than inside the stream's callback; by then the
      // dialog may have closed, hence the second check.
      platform::afterFrame([weak] {
        auto self = weak.lock();
        if (!self || !self->dialog) return;
        spawn(showDockerDesktopConfirmDialog(*self->dialog));
      });
    }
    // The close waits for the frame that shows the success.
    if (succeeded) closeWhenShown = true;
  }
  // Also reached by events after the final one, since the log's count and its open rows still have
  // to follow.
  scheduleRefresh();
}

// Merges bursts: a hundred events between two frames cause one refresh, which reads the state as
// it is by then.
void InstallToolDialog::Body::scheduleRefresh() {
  if (refreshScheduled) return;
  refreshScheduled = true;
  std::weak_ptr<Body> weak = weak_from_this();
  platform::afterFrame([weak] {
    auto self = weak.lock();
    if (!self || !self->dialog) return;
    // Cleared before the work, so that an event arriving from here on can queue the next frame.
    self->refreshScheduled = false;
    if (self->stepsChanged) {
      self->stepsChanged = false;
      self->showSteps();
    }
    self->update();
    // Runs after update(), so the success is on the widgets before the second deferred call closes
    // the route. The flag is cleared first, so later log events do not queue another close.
    if (self->closeWhenShown) {
      self->closeWhenShown = false;
      platform::afterFrame([weak] {
        auto self = weak.lock();
        if (!self || !self->dialog) return;
        if (auto route = ui::Route::of(*self->dialog)) route->close(std::any(true));
      });
    }
  });
}

// Serves both the error and the normal end of the stream. After a final event it returns at once,
// so an ending stream cannot turn a success into a failure.
void InstallToolDialog::Body::endedWithoutFinal() {
  if (finished) return;
  // Never a dialog without a way out: Close answers false.
  finished = true;
  succeeded = false;
  update();
}

namespace {

// Asks the session to stop once, when the user confirmed and the dialog is still shown.
Future<void> cancelAfterConfirmation(std::weak_ptr<InstallToolDialog::Body> weak,
                                     Future<bool> confirmed) {
  // The user may take any time to answer, and the dialog can close meanwhile; the state is
  // therefore locked after the wait, not before.
  const bool yes = co_await confirmed;
  auto body = weak.lock();
  if (!yes || !body || !body->dialog || body->cancelRequested) co_return;
  // Set before the request goes out, so the button is already disabled if the session reacts at
  // once. The dialog stays open until the session reports a final event or its stream ends.
  body->cancelRequested = true;
  body->update();
  if (body->requestCancel) body->requestCancel();
}

}  // namespace

InstallToolDialog::InstallToolDialog(std::string title, ToolInstallSession session)
    : ui::DialogSurface(620, 14), body_(std::make_shared<Body>()) {
  const AppLocalizations& l10n = currentAppLocalizations();
  Body& body = *body_;
  body.dialog = this;
  body.title = title;
  // Copied into the state, because the click on Cancel comes long after the constructor's session
  // argument has gone.
  body.requestCancel = session.requestCancel;
  ui::setAutomationId(*this, "install-tool-dialog");

  auto* heading = wrappedLabel(title, colorClass::kTextPrimary);
  ui::style::addClass(*heading, ui::style::kDialogTitle);
  pack_start(*heading, Gtk::PACK_SHRINK);

  auto* content = Gtk::manage(new ProgressColumn());
  body.message = wrappedLabel(l10n.local_install_preparing(), colorClass::kTextSecondary);
  ui::setAutomationId(*body.message, "install-message");
  content->pack_start(*body.message, Gtk::PACK_SHRINK);
  auto* banner = Gtk::manage(new DockerDesktopWaitingBanner());
  // Keeps a show_all on the dialog from revealing the banner; its visibility belongs to update().
  // The other widgets marked this way follow the same rule.
  banner->set_no_show_all(true);
  body.dockerBanner = banner;
  content->pack_start(*banner, Gtk::PACK_SHRINK);
  auto* stepsArea = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
  body.stepsHeader = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
  stepsArea->pack_start(*body.stepsHeader, Gtk::PACK_SHRINK);
  // The rows scroll on their own, the log on its own (ProgressColumn shares the height).
  auto* stepsScroll = Gtk::manage(new Gtk::ScrolledWindow());
  stepsScroll->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  stepsScroll->set_can_focus(false);  // the focus goes to its controls, never to the pane
  stepsScroll->set_propagate_natural_height(true);
  stepsScroll->set_no_show_all(true);
  body.stepsBox = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
  stepsScroll->add(*body.stepsBox);
  if (auto* viewport = dynamic_cast<Gtk::Viewport*>(stepsScroll->get_child())) {
    viewport->set_shadow_type(Gtk::SHADOW_NONE);
  }
  // show_all does not descend into a widget marked no_show_all, so the content has to be shown by
  // hand; otherwise the pane would appear empty.
  stepsScroll->get_child()->show();
  body.stepsScroll = stepsScroll;
  stepsArea->pack_start(*stepsScroll, Gtk::PACK_EXPAND_WIDGET);
  content->pack_start(*stepsArea, Gtk::PACK_SHRINK);
  // The whole area, bar included, is what shrinks; inside it the scrolled rows absorb the loss and
  // the bar keeps its height.
  content->steps = stepsArea;
  auto* waiting = Gtk::manage(new ui::WaveDotsIndicator(32));
  waiting->setColor(AppColors::current().primary);
  ui::setAutomationId(*waiting, "install-waiting");
  waiting->set_no_show_all(true);
  body.waiting = waiting;
  content->pack_start(*waiting, Gtk::PACK_SHRINK);
  body.logToggle = Gtk::manage(new ui::Button(ui::ButtonStyle::outlined, ""));
  body.logToggle->set_halign(Gtk::ALIGN_START);
  body.logToggle->set_no_show_all(true);
  ui::setAutomationId(*body.logToggle, "install-log-toggle");
  std::weak_ptr<Body> weak = body_;
  body.logToggle->signal_clicked().connect([weak] {
    if (auto self = weak.lock()) {
      self->showLog = !self->showLog;
      self->update();
    }
  });
  content->pack_start(*body.logToggle, Gtk::PACK_SHRINK);
  const AppColorPalette& colors = AppColors::current();
  auto* panel = Gtk::manage(new ui::DecoratedBox({.color = colors.panel, .radius = 10}));
  panel->set_no_show_all(true);
  auto* logScroll = Gtk::manage(new Gtk::ScrolledWindow());
  logScroll->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  // The pane follows its rows up to the maximum and scrolls beyond it: rows of 150 px make it 150
  // high, rows of 900 px make it 280.
  logScroll->set_propagate_natural_height(true);
  logScroll->set_max_content_height(kLogMaxHeight);
  body.logRows = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8));
  body.logRows->set_margin_start(12);
  body.logRows->set_margin_end(12);
  body.logRows->set_margin_top(10);
  body.logRows->set_margin_bottom(10);
  logScroll->add(*body.logRows);
  if (auto* viewport = dynamic_cast<Gtk::Viewport*>(logScroll->get_child())) {
    viewport->set_shadow_type(Gtk::SHADOW_NONE);
  }
  panel->pack_start(*logScroll, Gtk::PACK_EXPAND_WIDGET);
  // Shows the pane and its row box inside the still hidden panel, so that update() has just the
  // panel to switch.
  logScroll->show_all();
  ui::setAutomationId(*panel, "install-log");
  body.logPanel = panel;
  content->pack_start(*panel, Gtk::PACK_SHRINK);
  content->log = panel;
  pack_start(*content, Gtk::PACK_EXPAND_WIDGET);

  auto* buttons = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  buttons->set_halign(Gtk::ALIGN_END);
  if (session.canCancel()) {
    body.cancel = Gtk::manage(new ui::Button(ui::ButtonStyle::text, l10n.orvanta_action_cancel()));
    body.cancel->get_style_context()->add_class(colorClass::kDanger);
    body.cancel->set_no_show_all(true);
    ui::setAutomationId(*body.cancel, "install-cancel");
    body.cancel->signal_clicked().connect([weak] {
      auto self = weak.lock();
      // Once a stop has been requested, a further click must not open the question again.
      if (!self || !self->dialog || self->cancelRequested) return;
      spawn(cancelAfterConfirmation(weak, confirmInstallCancel(*self->dialog, self->title)));
    });
    buttons->pack_start(*body.cancel, Gtk::PACK_SHRINK);
  }
  body.main = Gtk::manage(new ui::Button(ui::ButtonStyle::filled, l10n.local_action_running()));
  ui::setAutomationId(*body.main, "install-close");
  body.main->signal_clicked().connect([weak] {
    auto self = weak.lock();
    // Close has no effect while the session runs. Afterwards it answers with the outcome, so a
    // click in the short time before a success closes by itself also gives true.
    if (!self || !self->finished || !self->dialog) return;
    if (auto route = ui::Route::of(*self->dialog)) route->close(std::any(self->succeeded));
  });
  buttons->pack_start(*body.main, Gtk::PACK_SHRINK);
  pack_start(*buttons, Gtk::PACK_SHRINK);

  waiting->show();
  if (body.cancel) body.cancel->show();
  // Sets the first texts and visibilities from the empty state, before any event has arrived.
  body.update();
  // Comes last, because an event delivered during listen would already need the finished widgets.
  body.subscription = session.stream.listen(
      [weak](ToolInstallProgress event) {
        if (auto self = weak.lock()) self->handle(event);
      },
      [weak](std::exception_ptr) {
        if (auto self = weak.lock()) self->endedWithoutFinal();
      },
      [weak] {
        if (auto self = weak.lock()) self->endedWithoutFinal();
      });
}

InstallToolDialog::~InstallToolDialog() {
  // Closing the dialog never cancels the session; it only stops listening.
  body_->dialog = nullptr;
  // Stops delivery to a dialog that is going away; callbacks already queued for a frame find the
  // state gone or its dialog pointer null and return.
  body_->subscription.cancel();
}

}  // namespace orvanta::main_scaffold
