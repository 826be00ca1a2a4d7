// Setting up git for the signed-in account from the main window: the configuration session in the
// progress dialog, the git setup dialog, then git re-inspected for the dev setup tab.

#include "app/screens/main_scaffold/dev_setup/git_setup.h"

#include <glibmm/markup.h>
#include <gtkmm/label.h>

#include <optional>
#include <utility>
#include <variant>

#include "app/core/logger.h"
#include "app/l10n/local_client_messages.h"
#include "app/models/json_fields.h"
#include "app/screens/main_scaffold/common/dialogs.h"
#include "app/screens/main_scaffold/dev_setup/dev_setup_section.h"
#include "app/services/auth_session_service.h"
#include "app/services/developer_workspace/developer_workspace_service.h"
#include "app/theme/app_color_classes.h"
#include "app/theme/app_colors.h"
#include "app/ui/app_localizations_scope.h"
#include "platform/ui/automation.h"
#include "platform/ui/buttons.h"
#include "platform/ui/decorated_box.h"
#include "platform/ui/navigator.h"
#include "platform/ui/progress_indicator.h"
#include "platform/ui/style.h"

namespace orvanta::main_scaffold {

namespace ui = platform::ui;
using platform::Future;
using platform::ui::Mounted;

// ---- The validity of a token ----

namespace {

bool expiryPassed(const GitConnectionStatus& status, std::chrono::system_clock::time_point now) {
  return status.expiresAt && *status.expiresAt - now < std::chrono::system_clock::duration::zero();
}

}  // namespace

std::string gitValidityLabel(const AppLocalizations& l10n, const GitConnectionStatus& status,
                             std::chrono::system_clock::time_point now) {
  if (!status.tokenPresent) return l10n.local_token_not_stored();
  if (!status.tokenValid) return l10n.local_token_invalid_or_expired();
  if (!status.expiresAt) return l10n.local_token_expiry_unavailable();
  return LocalClientMessages::tokenValidityLabel(
      l10n, std::chrono::duration_cast<std::chrono::microseconds>(*status.expiresAt - now));
}

bool gitTokenLooksHealthy(const GitConnectionStatus& status,
                          std::chrono::system_clock::time_point now) {
  return status.tokenValid && !expiryPassed(status, now);
}

// ---- The dialog ----

struct GitSetupDialog::State : std::enable_shared_from_this<State> {
  GitSetupDialog* dialog = nullptr;
  AuthSessionService* session = nullptr;
  DeveloperWorkspaceService* workspace = nullptr;
  platform::Clock* clock = nullptr;

  Future<GitIdentity> identityFuture;
  Future<GitConnectionStatus> tokenStatusFuture;
  // Counts the token checks, so only the latest one's end is shown.
  int tokenGeneration = 0;
  std::optional<GitIdentity> identity;
  bool tokenDone = false;
  // The finished check's status; none when it failed.
  std::optional<GitConnectionStatus> tokenStatus;

  Gtk::Box* content = nullptr;
  // The dialog's body, built anew for each state, and the token check's part of it.
  Gtk::Box* body = nullptr;
  Gtk::Box* tokenBox = nullptr;
  Gtk::Box* tokenBody = nullptr;

  static Future<GitConnectionStatus> loadTokenStatus(DeveloperWorkspaceService* workspace);
  static Future<GitConnectionStatus> ensureAndInspectToken(AuthSessionService* session,
                                                           DeveloperWorkspaceService* workspace);
  static Future<void> followIdentity(std::weak_ptr<State> weak, Future<GitIdentity> identity);
  static Future<void> followTokenStatus(std::weak_ptr<State> weak,
                                        Future<GitConnectionStatus> status, int generation);

  void watchTokenStatus(Future<GitConnectionStatus> status);
  void refreshTokenStatus();
  void build();
  void buildTokenBox();
  // `fresh` in place of `old` (none at first) in `holder`; the focus goes over to it, or, where
  // nothing in it takes the focus, on to the dialog's next control.
  void replace(Gtk::Box& holder, Gtk::Box* old, Gtk::Box& fresh);
  Gtk::Widget* gitInfoColumn(const std::string& label, const std::string& value,
                             const std::string& automationId);
};

Future<GitConnectionStatus> GitSetupDialog::State::loadTokenStatus(
    DeveloperWorkspaceService* workspace) {
  // Only what this computer holds: no backend call.
  std::optional<std::string> token = co_await workspace->loadLocalGitAccessToken();
  co_return co_await workspace->inspectGitToken(token.value_or(""));
}

Future<GitConnectionStatus> GitSetupDialog::State::ensureAndInspectToken(
    AuthSessionService* session, DeveloperWorkspaceService* workspace) {
  // The account's e-mail address.
  std::string email;
  if (const std::optional<AuthenticatedUser>& user = session->user()) {
    email = json_fields::trimmed(user->email);
  }
  // The backend's token for this app, made when there is none.
  NativeAppGitTokenResult result = co_await workspace->ensureNativeAppGitToken();
  // Stored on this computer with the address.
  const std::string token = json_fields::trimmed(result.token.value_or(""));
  if (!token.empty() && !email.empty()) {
    co_await workspace->storeGitAccessTokenLocally(token, email);
  }
  // Whatever this computer now holds, inspected.
  std::optional<std::string> stored = co_await workspace->loadLocalGitAccessToken();
  co_return co_await workspace->inspectGitToken(stored.value_or(""));
}

Future<void> GitSetupDialog::State::followIdentity(std::weak_ptr<State> weak,
                                                   Future<GitIdentity> identity) {
  GitIdentity read;
  try {
    read = co_await identity;
  } catch (...) {
    // An identity that cannot be read counts as not configured.
    QnLogger::info("[GitSetup] The git identity could not be read: " +
                   errorMessage(std::current_exception()));
  }
  std::shared_ptr<State> self = weak.lock();
  if (!self || !self->dialog) co_return;
  self->identity = std::move(read);
  self->build();
}

Future<void> GitSetupDialog::State::followTokenStatus(std::weak_ptr<State> weak,
                                                      Future<GitConnectionStatus> status,
                                                      int generation) {
  std::optional<GitConnectionStatus> checked;
  try {
    checked = co_await status;
  } catch (...) {
    QnLogger::info("[GitSetup] The git token could not be checked: " +
                   errorMessage(std::current_exception()));
  }
  std::shared_ptr<State> self = weak.lock();
  if (!self || !self->dialog || generation != self->tokenGeneration) co_return;
  self->tokenDone = true;
  self->tokenStatus = std::move(checked);
  self->buildTokenBox();
}

void GitSetupDialog::State::watchTokenStatus(Future<GitConnectionStatus> status) {
  tokenStatusFuture = status;
  tokenDone = false;
  tokenStatus.reset();
  spawn(followTokenStatus(weak_from_this(), std::move(status), ++tokenGeneration));
}

void GitSetupDialog::State::refreshTokenStatus() {
  // The Check button is gone while a check runs; a second press before the rebuild does nothing.
  if (!tokenDone) return;
  watchTokenStatus(ensureAndInspectToken(session, workspace));
  buildTokenBox();
}

Gtk::Widget* GitSetupDialog::State::gitInfoColumn(const std::string& label,
                                                  const std::string& value,
                                                  const std::string& automationId) {
  auto* column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4));
  auto* caption = Gtk::manage(new Gtk::Label());
  caption->set_markup("<small><b>" + Glib::Markup::escape_text(label) + "</b></small>");
  caption->set_xalign(0);
  caption->get_style_context()->add_class(colorClass::kTextSecondary);
  column->pack_start(*caption, Gtk::PACK_SHRINK);
  auto* text = wrappedLabel(value, colorClass::kTextPrimary);
  text->set_selectable(true);
  ui::setAutomationId(*text, automationId);
  column->pack_start(*text, Gtk::PACK_SHRINK);
  return column;
}

void GitSetupDialog::State::replace(Gtk::Box& holder, Gtk::Box* old, Gtk::Box& fresh) {
  holder.pack_start(fresh, Gtk::PACK_EXPAND_WIDGET);
  fresh.show_all();
  if (!old) return;
  if (ui::replaceView(*old, &fresh) && dialog) dialog->child_focus(Gtk::DIR_TAB_FORWARD);
}

void GitSetupDialog::State::build() {
  Gtk::Box* old = body;
  body = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 14));
  tokenBox = nullptr;
  tokenBody = nullptr;
  const AppLocalizations& l10n = currentAppLocalizations();
  const AppColorPalette& colors = AppColors::current();
  if (!identity) {
    auto* spinner = Gtk::manage(new ui::CircularProgressIndicator(20, 2.5));
    spinner->setColor(colors.primary);
    spinner->set_halign(Gtk::ALIGN_CENTER);
    ui::setAutomationId(*spinner, "git-setup-loading");
    body->pack_start(*spinner, Gtk::PACK_SHRINK);
    replace(*content, old, *body);
    return;
  }
  // The title.
  auto* title = wrappedLabel(l10n.local_git_configure_title(), colorClass::kTextPrimary);
  ui::style::addClass(*title, ui::style::kDialogTitle);
  body->pack_start(*title, Gtk::PACK_SHRINK);
  // What is set up, or what is missing, with the workspace's folder.
  const bool configured = identity->isConfigured();
  const std::string root = workspace->workspaceRoot();
  auto* lead = wrappedLabel(configured ? l10n.local_git_configured_body(root)
                                       : l10n.local_git_not_configured_body(root),
                            colorClass::kTextSecondary);
  ui::setAutomationId(*lead, "git-setup-body");
  body->pack_start(*lead, Gtk::PACK_SHRINK);
  // The name and the e-mail address, side by side.
  auto* values = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 16));
  values->set_homogeneous(true);
  const std::string notSet = l10n.local_value_not_set();
  values->pack_start(*gitInfoColumn(l10n.orvanta_label_name(),
                                    configured ? identity->name : notSet, "git-setup-name"),
                     Gtk::PACK_EXPAND_WIDGET);
  values->pack_start(*gitInfoColumn(l10n.orvanta_label_email(),
                                    configured ? identity->email : notSet, "git-setup-email"),
                     Gtk::PACK_EXPAND_WIDGET);
  body->pack_start(*values, Gtk::PACK_SHRINK);
  // The token's panel.
  auto* panel = Gtk::manage(new ui::DecoratedBox({.color = colors.panel, .radius = 10}));
  panel->set_border_width(12);
  tokenBox = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6));
  ui::setAutomationId(*tokenBox, "git-setup-token");
  panel->pack_start(*tokenBox, Gtk::PACK_SHRINK);
  body->pack_start(*panel, Gtk::PACK_SHRINK);
  buildTokenBox();
  // The Close button.
  auto* close = Gtk::manage(new ui::Button(ui::ButtonStyle::filled, l10n.orvanta_action_close()));
  close->set_halign(Gtk::ALIGN_END);
  ui::setAutomationId(*close, "git-setup-close");
  close->signal_clicked().connect([close] {
    if (auto route = ui::Route::of(*close)) route->close();
  });
  body->pack_start(*close, Gtk::PACK_SHRINK);
  replace(*content, old, *body);
}

void GitSetupDialog::State::buildTokenBox() {
  if (!tokenBox) return;
  Gtk::Box* old = tokenBody;
  tokenBody = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6));
  const AppLocalizations& l10n = currentAppLocalizations();
  const AppColorPalette& colors = AppColors::current();
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 10));
  tokenBody->pack_start(*row, Gtk::PACK_SHRINK);
  if (!tokenDone) {
    auto* spinner = Gtk::manage(new ui::CircularProgressIndicator(16, 2));
    spinner->setColor(colors.primary);
    ui::setAutomationId(*spinner, "git-setup-token-checking");
    row->pack_start(*spinner, Gtk::PACK_SHRINK);
    auto* text = wrappedLabel(l10n.local_git_token_checking(), colorClass::kTextSecondary);
    row->pack_start(*text, Gtk::PACK_EXPAND_WIDGET);
    replace(*tokenBox, old, *tokenBody);
    return;
  }
  const auto now = clock->now();
  const bool healthy = tokenStatus && gitTokenLooksHealthy(*tokenStatus, now);
  auto* dot = ui::DecoratedBox::sized(
      {.color = healthy ? colors.success : colors.warning, .radius = 4}, 8, 8);
  dot->set_valign(Gtk::ALIGN_CENTER);
  ui::setAutomationId(*dot, healthy ? "git-setup-token-dot-success" : "git-setup-token-dot-warning");
  row->pack_start(*dot, Gtk::PACK_SHRINK);
  const std::string message =
      tokenStatus && !json_fields::trimmed(tokenStatus->message).empty()
          ? tokenStatus->message
          : l10n.local_status_load_failed();
  auto* text = wrappedLabel(message, colorClass::kTextPrimary);
  ui::setAutomationId(*text, "git-setup-token-message");
  row->pack_start(*text, Gtk::PACK_EXPAND_WIDGET);
  auto* check = Gtk::manage(new ui::Button(ui::ButtonStyle::text, l10n.local_action_check()));
  check->set_valign(Gtk::ALIGN_CENTER);
  ui::setAutomationId(*check, "git-setup-check");
  std::weak_ptr<State> weak = weak_from_this();
  check->signal_clicked().connect([weak] {
    if (auto self = weak.lock(); self && self->dialog) self->refreshTokenStatus();
  });
  row->pack_start(*check, Gtk::PACK_SHRINK);
  if (tokenStatus && tokenStatus->tokenPresent) {
    auto* validity = wrappedLabel(
        l10n.local_token_valid_for(gitValidityLabel(l10n, *tokenStatus, now)),
        colorClass::kTextSecondary);
    ui::setAutomationId(*validity, "git-setup-validity");
    tokenBody->pack_start(*validity, Gtk::PACK_SHRINK);
  }
  replace(*tokenBox, old, *tokenBody);
}

GitSetupDialog::GitSetupDialog(AuthSessionService* session, DeveloperWorkspaceService* workspace,
                               platform::Clock* clock)
    : ui::DialogSurface(400, 0), state_(std::make_shared<State>()) {
  State& state = *state_;
  state.dialog = this;
  state.session = session;
  state.workspace = workspace;
  state.clock = clock ? clock : &platform::systemClock();
  ui::setAutomationId(*this, "git-setup-dialog");
  // Named by its title also while it loads, before the title shows.
  ui::setAccessibleLabel(*this, currentAppLocalizations().local_git_configure_title());
  state.content = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 14));
  pack_start(*state.content, Gtk::PACK_EXPAND_WIDGET);
  // Both are set before the first build.
  state.identityFuture = workspace->loadGitIdentity();
  state.watchTokenStatus(State::loadTokenStatus(workspace));
  state.build();
  spawn(State::followIdentity(state_, state.identityFuture));
}

GitSetupDialog::~GitSetupDialog() { state_->dialog = nullptr; }

// ---- The main window's flow ----

Future<void> DevSetupSection::configureGit() { return runConfigureGit(mounted_, this); }

Future<void> DevSetupSection::runConfigureGit(Mounted mounted, DevSetupSection* self) {
  // The name and the e-mail address from the account.
  const GitIdentity account = gitIdentityOf(self->session_);
  // Without both, only the snack bar that says so.
  if (account.name.empty() || account.email.empty()) {
    if (mounted) {
      self->showSnackBar(appLocalizationsOf(self->window_).local_git_identity_missing());
    }
    co_return;
  }
  // The identity's progress, not to be dismissed by the barrier; its answer is not used.
  if (!mounted) co_return;
  ui::Navigator* navigator = ui::Navigator::of(self->window_);
  if (!navigator) co_return;
  DeveloperWorkspaceService* workspace = self->workspace_;
  const std::string title = appLocalizationsOf(self->window_).local_git_configure_title();
  ui::DialogOptions progressOptions;
  progressOptions.barrierDismissible = false;
  Future<std::optional<bool>> progress = navigator->showDialog<bool>(
      [workspace, account, title] {
        return new InstallToolDialog(
            title, workspace->configureGitIdentitySession(account.email, account.email,
                                                          account.name));
      },
      progressOptions);
  co_await progress;
  // The setup dialog, whatever the session's outcome; Close and the barrier both go on.
  if (!mounted) co_return;
  navigator = ui::Navigator::of(self->window_);
  if (!navigator) co_return;
  AuthSessionService* session = self->session_;
  platform::Clock* clock = nullptr;
  if (const ui::AppShell* shell = shellOf(self->window_)) clock = &shell->clock();
  Future<std::optional<std::monostate>> setup = navigator->showDialog(
      [session, workspace, clock] { return new GitSetupDialog(session, workspace, clock); });
  co_await setup;
  // The window may have gone while the dialog was open.
  if (!mounted) co_return;
  co_await self->patchGitToolInSnapshot();
}

Future<void> DevSetupSection::patchGitToolInSnapshot() {
  // Through the refresh chain: only the git entry goes into the snapshot held when it ends, so a
  // refresh or reload in between is not undone. A failure keeps the held snapshot.
  DeveloperWorkspaceService* workspace = workspace_;
  AuthSessionService* session = session_;
  return chainToolRefresh([workspace, session](DeveloperWorkspaceSnapshot snapshot)
                              -> Future<std::optional<ToolRefreshResult>> {
    return runPatchGitTool(workspace, gitIdentityOf(session), std::move(snapshot));
  });
}

Future<std::optional<DevSetupSection::ToolRefreshResult>> DevSetupSection::runPatchGitTool(
    DeveloperWorkspaceService* workspace, GitIdentity identity,
    DeveloperWorkspaceSnapshot snapshot) {
  DeveloperWorkspaceSnapshot refreshed =
      co_await workspace->refreshGitToolStatus(std::move(snapshot), std::move(identity));
  co_return ToolRefreshResult{std::move(refreshed), {"git"}};
}

}  // namespace orvanta::main_scaffold
