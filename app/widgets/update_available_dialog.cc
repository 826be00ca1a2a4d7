/*
 * Shows the outcome of a version check in a dialog and runs the self-update from there. The view
 * is derived from result_ and progress_: a change of the progress is stored first, then rebuild
 * destroys the children and makes them again. Starting an install opens a session whose stream
 * events take that same path, until a failed state frees the buttons again. The destructor cancels
 * the session. Opening the download page is a coroutine of its own, which must check that its
 * widget still exists after the wait.
 */
#include "app/widgets/update_available_dialog.h"

#include <glibmm/markup.h>
#include <gtkmm/grid.h>
#include <gtkmm/label.h>

#include <memory>
#include <optional>
#include <utility>

#include "app/core/di.h"
#include "app/theme/app_color_classes.h"
#include "app/ui/app_localizations_scope.h"
#include "app/utils/orvanta_homepage.h"
#include "platform/async/stream.h"
#include "platform/embedding_client/host_channels.h"
#include "platform/ui/automation.h"
#include "platform/ui/buttons.h"
#include "platform/ui/dialog.h"
#include "platform/ui/icon.h"
#include "platform/ui/messenger.h"
#include "platform/ui/mounted.h"
#include "platform/ui/navigator.h"
#include "platform/ui/progress_indicator.h"
#include "platform/ui/style.h"

namespace orvanta {

namespace ui = platform::ui;
using platform::Future;

// The running states return from the switch; the failed one alone leaves it and is told apart by
// its message below.
std::string progressLabel(const AppLocalizations& l10n, const AppUpdateProgress& progress) {
  switch (progress.state) {
    case AppUpdateState::downloading:
      return l10n.local_update_install_downloading();
    case AppUpdateState::verifying:
      return l10n.local_update_install_verifying();
    case AppUpdateState::installing:
      return l10n.local_update_install_starting();
    case AppUpdateState::failed:
      break;
  }
  // The message serves as a marker here: exactly "cancelled" picks the cancelled text, anything
  // else the general failure text.
  return progress.message == "cancelled" ? l10n.local_update_install_cancelled()
                                         : l10n.local_update_install_failed();
}

namespace {

// One version line: the label on two fifths of the width, the value right-aligned on three; an
// emphasised value is bolder.
class VersionRow : public Gtk::Grid {
 public:
  VersionRow(const std::string& label, const std::string& value, bool emphasised,
             const char* valueColorClass, const char* labelColorClass)
      : emphasised_(emphasised) {
    // Five equal columns: two for the label, three for the value.
    set_column_homogeneous(true);
    // At a width of 432 px the four gaps leave 400, so a column is 80 px wide: the label gets 168
    // with its inner gap, the value 256 with its two.
    set_column_spacing(8);
    auto* labelText = Gtk::manage(new Gtk::Label(label));
    labelText->set_xalign(0);
    labelText->set_line_wrap(true);
    labelText->get_style_context()->add_class(labelColorClass);
    auto* valueText = Gtk::manage(new Gtk::Label());
    const std::string weight = emphasised ? "bold" : "normal";
    // The value goes into markup, so it is escaped; a label containing "<" or "&" would otherwise
    // break the parsing.
    valueText->set_markup("<span weight=\"" + weight + "\">" + Glib::Markup::escape_text(value) +
                          "</span>");
    valueText->set_xalign(1);
    valueText->set_line_wrap(true);
    valueText->get_style_context()->add_class(valueColorClass);
    ui::setAutomationId(*valueText, "version-row-value");
    attach(*labelText, 0, 0, 2, 1);
    attach(*valueText, 2, 0, 3, 1);
  }

  bool emphasised() const { return emphasised_; }

 private:
  bool emphasised_;
};

// No progress and a failed one both count as not running. The installing state still runs, so the
// buttons stay locked after the download.
bool isRunning(const std::optional<AppUpdateProgress>& progress) {
  return progress && progress->state != AppUpdateState::failed;
}

class VersionCheckResultDialog : public ui::DialogSurface {
 public:
  explicit VersionCheckResultDialog(AppVersionCheckResult result)
      : ui::DialogSurface(460, 16), result_(std::move(result)), alive_(ui::Mounted::of(*this)) {
    ui::setAutomationId(*this, "version-dialog");
    rebuild();
  }

  ~VersionCheckResultDialog() override {
    // Closing stops the update; an ended session ignores the request.
    if (session_ && session_->cancel) session_->cancel();
    // Ends the listening, so no later event calls rebuild on a dialog that is going away.
    subscription_.cancel();
  }

 private:
  // Called by the constructor and after each change of progress_. Widgets made here last only
  // until the next call, so no pointer to them may be kept in a member.
  void rebuild() {
    // get_children returns a vector of its own, so destroying the children does not disturb the
    // loop.
    for (Gtk::Widget* child : get_children()) gtk_widget_destroy(GTK_WIDGET(child->gobj()));
    const AppLocalizations& l10n = currentAppLocalizations();
    // This flag also places the emphasis: the installed row is bold when the app is up to date,
    // the latest row when there is an update, never both.
    const bool update = result_.updateAvailable;

    // 1. Title row.
    auto* header = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
    auto* title = Gtk::manage(new Gtk::Label(update ? l10n.local_update_available_title()
                                                    : l10n.local_version_check_up_to_date_title()));
    title->set_xalign(0);
    title->set_line_wrap(true);
    ui::style::addClass(*title, ui::style::kDialogTitle);
    ui::setAutomationId(*title, "version-dialog-title");
    header->pack_start(*title, Gtk::PACK_EXPAND_WIDGET);
    auto* close = Gtk::manage(new ui::Button(ui::ButtonStyle::icon, "", ui::iconGlyph("close")));
    ui::setTooltip(*close, l10n.orvanta_action_close());
    ui::setAutomationId(*close, "version-dialog-close-icon");
    close->signal_clicked().connect([this] { closeDialog(); });
    header->pack_start(*close, Gtk::PACK_SHRINK);
    pack_start(*header, Gtk::PACK_SHRINK);

    // 2. Version box.
    auto* versions = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8));
    auto* installed = Gtk::manage(new VersionRow(
        l10n.local_version_check_local_label(), result_.currentVersionLabel, !update,
        colorClass::kTextPrimary, colorClass::kTextSecondary));
    ui::setAutomationId(*installed, "version-row-installed");
    versions->pack_start(*installed, Gtk::PACK_SHRINK);
    auto* latest = Gtk::manage(new VersionRow(l10n.local_version_check_latest_label(),
                                              result_.latestVersionLabel, update,
                                              colorClass::kTextPrimary, colorClass::kTextSecondary));
    ui::setAutomationId(*latest, "version-row-latest");
    versions->pack_start(*latest, Gtk::PACK_SHRINK);
    pack_start(*versions, Gtk::PACK_SHRINK);

    // 3. Body.
    auto* body = Gtk::manage(new Gtk::Label(
        !update        ? l10n.local_version_check_up_to_date_body()
        : result_.asset ? l10n.local_version_check_update_available_body()
                        : l10n.local_version_check_update_download_only_body()));
    body->set_xalign(0);
    body->set_line_wrap(true);
    body->get_style_context()->add_class(colorClass::kTextSecondary);
    ui::setAutomationId(*body, "version-dialog-body");
    pack_start(*body, Gtk::PACK_SHRINK);
    // The result, read with the dialog's name as the focus enters it.
    ui::setAccessibleDescription(*this, body->get_text());

    // 4. The progress, while one is held.
    if (progress_) {
      auto* bar = Gtk::manage(new ui::LinearProgressIndicator());
      bar->setValue(progress_->progress());
      ui::setAutomationId(*bar, "version-dialog-progress");
      pack_start(*bar, Gtk::PACK_SHRINK);
      auto* label = Gtk::manage(new Gtk::Label(progressLabel(l10n, *progress_)));
      label->set_xalign(0);
      label->set_line_wrap(true);
      label->get_style_context()->add_class(progress_->state == AppUpdateState::failed
                                                ? colorClass::kDanger
                                                : colorClass::kTextSecondary);
      ui::setAutomationId(*label, "version-dialog-progress-label");
      pack_start(*label, Gtk::PACK_SHRINK);
    }

    // 5. Actions, at the right.
    // One row at the right: in a flow box the dialog took the width of one button, so the second
    // went below it and was drawn a pixel wide.
    auto* actions = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
    actions->set_halign(Gtk::ALIGN_END);
    if (update) {
      const bool running = isRunning(progress_);
      auto* download = Gtk::manage(new ui::Button(ui::ButtonStyle::outlined,
                                                  l10n.local_update_available_download(),
                                                  ui::iconGlyph("open_in_new")));
      ui::setAutomationId(*download, "version-dialog-download");
      // Both buttons are locked during an update; a failure unlocks them at the rebuild that shows
      // it.
      download->set_sensitive(!running);
      download->signal_clicked().connect([this] { spawn(openDownloadPage(*this)); });
      actions->pack_start(*download, Gtk::PACK_SHRINK);
      // The two variants differ in label and icon only. Both call startUpdateInstall, which opens
      // the download page itself when there is no asset.
      auto* install = Gtk::manage(
          result_.asset
              ? new ui::Button(ui::ButtonStyle::filled, l10n.local_update_install_button(),
                               ui::iconGlyph("system_update"))
              : new ui::Button(ui::ButtonStyle::filled, l10n.local_update_available_download(),
                               ui::iconGlyph("download")));
      ui::setAutomationId(*install, "version-dialog-install");
      install->set_sensitive(!running);
      install->signal_clicked().connect([this] { startUpdateInstall(); });
      actions->pack_start(*install, Gtk::PACK_SHRINK);
    } else {
      auto* done = Gtk::manage(new ui::Button(ui::ButtonStyle::filled, l10n.orvanta_action_close()));
      ui::setAutomationId(*done, "version-dialog-close");
      done->signal_clicked().connect([this] { closeDialog(); });
      actions->pack_start(*done, Gtk::PACK_SHRINK);
    }
    pack_start(*actions, Gtk::PACK_SHRINK);
    show_all();
  }

  void closeDialog() {
    // Closing goes through the route, which completes the future that showDialog returned. Without
    // a route nothing happens.
    if (auto route = ui::Route::of(*this)) route->close();
  }

  void startUpdateInstall() {
    // Ensures that an asset exists before it is dereferenced below, and that a second session
    // never replaces a running one.
    if (!result_.asset || isRunning(progress_)) {
      spawn(openDownloadPage(*this));
      return;
    }
    // a. A new session; the one before (ended) is dropped with its subscription.
    subscription_.cancel();
    // Only an ended session can be replaced here, so the old one needs no cancel request.
    session_ = std::make_shared<AppUpdateSession>(di.get<AppUpdateService>().install(*result_.asset));
    // b. The bar moves without a value above the downloading label.
    progress_ = AppUpdateProgress(AppUpdateState::downloading, 0, 0);
    // Drawn before listening starts, so that an event delivered at once is not overwritten by this
    // first state.
    rebuild();
    // c. Every event, while the dialog is shown, is the one held.
    subscription_ =
        session_->stream.listen(ui::whileMounted(alive_, [this](AppUpdateProgress progress) {
          progress_ = std::move(progress);
          rebuild();
        }));
  }

  // Opens the download page for the locale; when that fails and the dialog is still shown, a
  // snack bar says so.
  static Future<void> openDownloadPage(Gtk::Widget& context) {
    // The token is taken while the widget surely exists. The coroutine gets a pointer beside it,
    // as the widget may be destroyed during the wait.
    return runOpenDownloadPage(ui::Mounted::of(context), &context);
  }

  static Future<void> runOpenDownloadPage(ui::Mounted mounted, Gtk::Widget* context) {
    // Read before the wait; after it, context may be used only once mounted has been checked.
    const AppLocalizations& l10n = appLocalizationsOf(*context);
    bool opened = false;
    try {
      const std::string url = orvantaSetupAppUrl(l10n.localeName());
      // The opener can report failure by yielding false or by throwing; both end as opened being
      // false.
      opened = co_await platform::embedding::currentHostUrlOpener()(url);
    } catch (...) {
      opened = false;
    }
    // The mounted check has to come before Messenger::of, which uses the widget. If the dialog has
    // gone, the failure is not shown.
    if (opened || !mounted) co_return;
    ui::Messenger* messenger = ui::Messenger::of(*context);
    if (!messenger) co_return;
    ui::SnackBar bar;
    bar.text = l10n.local_update_available_open_failed();
    messenger->showSnackBar(std::move(bar));
  }

  AppVersionCheckResult result_;
  ui::Mounted alive_;
  std::shared_ptr<AppUpdateSession> session_;
  platform::Subscription subscription_;
  // Empty until the first install starts; from then on it is replaced but never emptied.
  std::optional<AppUpdateProgress> progress_;
};

Future<void> runVersionCheckResultDialog(ui::Mounted mounted, Gtk::Widget* context,
                                         AppVersionCheckResult result) {
  // Without a mounted widget or a navigator the future completes with no dialog shown.
  if (!mounted) co_return;
  ui::Navigator* navigator = ui::Navigator::of(*context);
  if (!navigator) co_return;
  // The dialog's future is made apart from the wait (no temporaries inside a co_await).
  Future<std::optional<bool>> shown = navigator->showDialog<bool>(
      [result] { return new VersionCheckResultDialog(result); });
  std::optional<bool> closed = co_await shown;
  (void)closed;
}

}  // namespace

// The token is made here, before the coroutine's first step, and travels with the pointer it
// guards.
Future<void> showVersionCheckResultDialog(Gtk::Widget& context, AppVersionCheckResult result) {
  return runVersionCheckResultDialog(ui::Mounted::of(context), &context, std::move(result));
}

}  // namespace orvanta
