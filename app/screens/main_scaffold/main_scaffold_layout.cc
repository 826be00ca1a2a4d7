// The main window's build: the waiting page, the full-screen tool check, the normal layout of
// sidebar, page header and section pane, and the window's page actions.

#include <gdk/gdkkeysyms.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>

#include <algorithm>
#include <cmath>

#include "app/core/di.h"
#include "app/core/logger.h"
#include "app/routing/app_routes.h"
#include "app/screens/failure_message.h"
#include "app/screens/main_scaffold/common/section_views.h"
#include "app/screens/main_scaffold/common/widgets.h"
#include "app/screens/main_scaffold/main_scaffold.h"
#include "app/screens/main_scaffold/main_scaffold_state.h"
#include "app/screens/main_scaffold/remote_development/remote_development_panel.h"
#include "app/screens/main_scaffold/settings/settings_screen.h"
#include "app/services/auth_session_service.h"
#include "app/services/remote_development/developer_computer_service.h"
#include "app/services/remote_development/remote_development_config_service.h"
#include "app/theme/app_color_classes.h"
#include "app/ui/app_localizations_scope.h"
#include "app/utils/orvanta_frontend_url.h"
#include "app/utils/orvanta_homepage.h"
#include "app/widgets/local_client_shell.h"
#include "platform/embedding_client/host_channels.h"
#include "platform/ui/app_shell.h"
#include "platform/ui/automation.h"
#include "platform/ui/buttons.h"
#include "platform/ui/dialog.h"
#include "platform/ui/icon.h"
#include "platform/ui/navigator.h"
#include "platform/ui/progress_indicator.h"
#include "platform/ui/responsive_builder.h"
#include "platform/ui/route_handover.h"
#include "platform/ui/scroll_view.h"
#include "platform/ui/style.h"

namespace orvanta::main_scaffold {

namespace ui = platform::ui;
using platform::Future;
using platform::ui::Mounted;

namespace {

Gtk::Widget* centredSpinner() {
  auto* spinner = Gtk::manage(new ui::CircularProgressIndicator(32, 3.5));
  spinner->set_halign(Gtk::ALIGN_CENTER);
  spinner->set_valign(Gtk::ALIGN_CENTER);
  spinner->set_hexpand(true);
  spinner->set_vexpand(true);
  return spinner;
}

// The pane's body under a bar across its top that shows while a restart that is not quiet runs
// over the held snapshot.
class RefreshingPane : public Gtk::Overlay {
 public:
  RefreshingPane(Gtk::Widget& body, WorkspaceSnapshotNotifier& holder) {
    add(body);
    auto* bar = Gtk::manage(new ui::LinearProgressIndicator(2));
    bar->set_valign(Gtk::ALIGN_START);
    bar->set_hexpand(true);
    bar->set_no_show_all(true);
    add_overlay(*bar);
    const auto show = [&body, bar, &holder] {
      const bool refreshing = holder.refreshing() && !holder.quiet();
      body.set_margin_top(refreshing ? 4 : 0);
      bar->set_visible(refreshing);
    };
    show();
    subscription_ = holder.addListener(show);
  }

 private:
  platform::Subscription subscription_;
};

// The normal layout's keyboard scope: the window's keys for the layout, seen before the focused
// widget sees them, whichever widget has the focus (or none), while the layout's route is the
// current one (not under a dialog); so the search chord works wherever the focus is. When first
// shown it gives the focus to the layout's first control (unless a dialog lies over it or the
// focus is in the layout already), as a GTK window does. It never holds the focus itself: a
// change of the focused widget's state restyles everything inside it, which for the whole layout
// is most of a frame.
class KeyboardScope : public Gtk::EventBox {
 public:
  explicit KeyboardScope(std::function<bool(GdkEventKey*)> onKey) : onKey_(std::move(onKey)) {
    set_visible_window(false);
  }
  ~KeyboardScope() override { windowKeys_.disconnect(); }

 protected:
  void on_map() override {
    Gtk::EventBox::on_map();
    if (focused_ || !takesKeys()) return;
    focused_ = true;
    auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
    Gtk::Widget* focus = window ? window->get_focus() : nullptr;
    if (Gtk::Widget* child = get_child(); child && !(focus && focus->is_ancestor(*this))) {
      child->child_focus(Gtk::DIR_TAB_FORWARD);
    }
  }
  void on_hierarchy_changed(Gtk::Widget* previousToplevel) override {
    Gtk::EventBox::on_hierarchy_changed(previousToplevel);
    windowKeys_.disconnect();
    if (auto* window = dynamic_cast<Gtk::Window*>(get_toplevel())) {
      windowKeys_ = window->signal_key_press_event().connect(
          [this](GdkEventKey* event) { return takesKeys() && onKey_(event); }, false);
    }
  }

 private:
  bool takesKeys() const {
    if (!get_mapped()) return false;
    std::shared_ptr<ui::Route> route = ui::Route::of(*this);
    return !route || route->isCurrent();
  }

  std::function<bool(GdkEventKey*)> onKey_;
  sigc::connection windowKeys_;
  bool focused_ = false;
};

// The page's URL, or none (logged) when the build has no address for it.
std::optional<std::string> pageUrl(const std::function<std::string()>& build) {
  try {
    return build();
  } catch (const std::exception& error) {
    QnLogger::info(std::string("[MainScaffold] No address for the page: ") + error.what());
    return std::nullopt;
  }
}

}  // namespace

// ---- Build ----

void MainScaffoldState::rebuild() {
  // This build's window, and its theme brightness for the palette.
  setLastBuiltWindow(&window_);
  if (const ui::AppShell* shell = shellOf(window_)) AppColors::recordBrightness(shell->brightness());
  // A build may start work that rebuilds the window before it returns (a tool check
  // that ends at once): the newest build wins.
  const int generation = ++buildGeneration_;
  Gtk::Widget* next = nullptr;
  std::string kind;
  if (session_->initialized() && session_->isAuthenticated()) {
    if (model_->toolCheckFlag().value()) {
      kind = "tool-check";
      next = buildToolCheckPage();
    } else {
      kind = "layout";
      next = buildNormalLayout();
    }
  } else {
    kind = "waiting";
    next = buildWaitingPage();
    if (session_->initialized()) {
      // Also when the session ended under a dialog (search, a tool's settings): the window goes
      // to the start once that dialog has closed, never stays on the waiting page.
      AuthSessionService* session = session_;
      ui::replaceRouteWhenCurrent(window_, [session] {
        return std::string(session->isAuthenticated() ? AppRoutes::kHome : AppRoutes::kSignIn);
      });
    }
  }
  if (generation != buildGeneration_) {
    delete next;
    return;
  }
  shownPage_ = kind;
  if (page_) {
    Gtk::Widget* old = page_;
    page_ = nullptr;
    gtk_widget_destroy(GTK_WIDGET(old->gobj()));
  }
  page_ = Gtk::manage(next);
  window_.pack_start(*page_, Gtk::PACK_EXPAND_WIDGET);
  page_->show_all();
}

Gtk::Widget* MainScaffoldState::buildWaitingPage() {
  return new LocalClientLaunchBody(appLocalizationsOf(window_).local_startup_preparing());
}

Gtk::Widget* MainScaffoldState::buildToolCheckPage() {
  return new LocalClientShellBackground(*Gtk::manage(toolCheck_->buildToolCheckView()));
}

Gtk::Widget* MainScaffoldState::buildNormalLayout() {
  layoutFocused_ = false;
  auto* scope = new KeyboardScope([this](GdkEventKey* event) { return handleKeyPress(event); });
  auto* layout = Gtk::manage(new ui::ResponsiveBuilder(
      {kCompactBreakpoint}, [this](double width) { return buildLayoutForWidth(width); }));
  scope->add(*Gtk::manage(new LocalClientShellBackground(*layout)));
  return scope;
}

bool MainScaffoldState::handleKeyPress(GdkEventKey* event) {
  const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
  const bool chord = (modifiers & (GDK_CONTROL_MASK | GDK_META_MASK | GDK_SUPER_MASK)) != 0;
  if (chord && (event->keyval == GDK_KEY_k || event->keyval == GDK_KEY_K)) {
    shell_->openSearch();
    return true;
  }
  return false;
}

Gtk::Widget* MainScaffoldState::buildLayoutForWidth(double width) {
  // Below the breakpoint compact; at and above it, and for a width that is not a number, wide.
  const bool compact = !std::isnan(width) && width < kCompactBreakpoint;
  auto* row = new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0);
  auto* sidebar =
      Gtk::manage(new RebuildSlot(
          {session_, &model_->sectionNotifier()},
          [this, compact] { return shell_->buildSidebar(compact); },
          [this] { return shell_->sidebarStructureKey(); }));
  sidebar->set_hexpand(false);
  sidebar->set_size_request(compact ? kCompactSidebarWidth : kWideSidebarWidth, -1);
  row->pack_start(*sidebar, Gtk::PACK_SHRINK);

  auto* right = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
  right->set_hexpand(true);
  auto* header = Gtk::manage(
      new RebuildSlot({&model_->sectionNotifier()}, [this] { return shell_->buildHeader(); }));
  right->pack_start(*header, Gtk::PACK_SHRINK);
  auto* pane = Gtk::manage(
      new RebuildSlot({&model_->sectionNotifier()}, [this] { return buildSectionPane(); }));
  pane->set_vexpand(true);
  right->pack_start(*pane, Gtk::PACK_EXPAND_WIDGET);
  row->pack_start(*right, Gtk::PACK_EXPAND_WIDGET);
  return row;
}

Gtk::Widget* MainScaffoldState::buildSectionPane() {
  const DesktopSection section = model_->sectionNotifier().value();
  // The settings page follows the session and its own state itself.
  if (section == DesktopSection::settings) return buildSettingsPane();
  // The pane is built anew only when what it shows changes its kind: the load's spinner, its
  // error, the account's failure, or the section's content (whose views follow the rest).
  return new RebuildSlot({&model_->workspaceNotifier(), session_},
                         [this, section] { return buildWorkspaceSnapshotPane(section); },
                         [this, section] { return workspacePaneKind(section); });
}

std::string MainScaffoldState::workspacePaneKind(DesktopSection section) const {
  const WorkspaceSnapshotNotifier& holder = model_->workspaceNotifier();
  if (!holder.snapshot()) {
    const bool restartRunning = holder.refreshing() || holder.quiet();
    if (!holder.initialLoading() && !restartRunning && holder.error()) {
      return "error\n" + errorMessage(holder.error());
    }
    return "loading";
  }
  const std::optional<std::string>& accountFailure = session_->loadFailure();
  if (section == DesktopSection::projects && accountFailure &&
      (!session_->selectedOrganization() || holder.snapshot()->projects().empty())) {
    return "account failure\n" + *accountFailure;
  }
  return "content";
}

Gtk::Widget* MainScaffoldState::buildWorkspaceSnapshotPane(DesktopSection section) {
  ++workspacePaneBuilds_;
  const WorkspaceSnapshotNotifier& holder = model_->workspaceNotifier();
  const std::string kind = workspacePaneKind(section);
  if (kind == "loading") return centredSpinner();
  if (!holder.snapshot()) return buildWorkspaceErrorPanel(errorMessage(holder.error()));
  Gtk::Widget* body = nullptr;
  if (kind != "content") {
    // The projects tab's empty states stand for an empty answer only: where the organizations or
    // the projects could not be loaded, the error panel says so (in the catalogue's words for its
    // cause where there are some), and its reload loads them again.
    body = Gtk::manage(buildWorkspaceErrorPanel(
        catalogueFailureText(appLocalizationsOf(window_), session_->loadFailureError())
            .value_or(*session_->loadFailure())));
  } else {
    auto* scroll = Gtk::manage(new ui::ScrollView(kMainScrollKey));
    scroll->set_vexpand(true);
    Gtk::Widget* content = Gtk::manage(buildSectionContent(section));
    content->set_margin_bottom(12);
    scroll->add(*content);
    body = scroll;
  }
  return new RefreshingPane(*body, model_->workspaceNotifier());
}

Gtk::Widget* MainScaffoldState::buildSectionContent(DesktopSection section) {
  // The sections' contents join here with their own views.
  const WorkspaceSnapshotNotifier& holder = model_->workspaceNotifier();
  auto* content = new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0);
  if (section == DesktopSection::projects) {
    // The tab is built anew when what it shows changes (its grid then keeps what it can).
    Gtk::Widget* tab = Gtk::manage(new RebuildSlot(
        {&model_->workspaceNotifier(), session_},
        [this, &holder]() -> Gtk::Widget* {
          if (!holder.snapshot()) return nullptr;
          return projects_->buildProjectsTab(*session_, *holder.snapshot());
        },
        [this, &holder] {
          return holder.snapshot() ? projects_->projectsTabKey(*session_, *holder.snapshot())
                                   : std::string();
        }));
    tab->set_margin_start(24);
    tab->set_margin_end(24);
    content->pack_start(*tab, Gtk::PACK_SHRINK);
  } else if (section == DesktopSection::devSetup) {
    Gtk::Widget* tab = devSetup_->buildDevSetupTab();
    tab->set_margin_start(24);
    tab->set_margin_end(24);
    content->pack_start(*tab, Gtk::PACK_SHRINK);
  } else if (section == DesktopSection::remoteDevelopment) {
    Gtk::Widget* panel = Gtk::manage(buildRemoteDevelopmentSection());
    panel->set_margin_start(24);
    panel->set_margin_end(24);
    content->pack_start(*panel, Gtk::PACK_SHRINK);
    return content;
  }
  ui::setAutomationId(*content, section == DesktopSection::projects ? "workspace-projects-pane"
                                                                    : "workspace-dev-setup-pane");
  return content;
}

Gtk::Widget* MainScaffoldState::buildRemoteDevelopmentSection() {
  // The panel's state lives while the section is selected, across the pane's rebuilds.
  if (!remoteDevelopmentState_) {
    remoteDevelopmentState_ = std::make_shared<RemoteDevelopmentSectionState>(
        window_, RemoteDevelopmentServices::fromRegistry());
  }
  return new RemoteDevelopmentSection(model_->workspaceNotifier(),
                                      remoteDevelopmentCallbacks(*this, mounted_),
                                      remoteDevelopmentState_);
}

void MainScaffoldState::releaseRemoteDevelopmentState() {
  if (!remoteDevelopmentState_) return;
  remoteDevelopmentState_->dispose();
  remoteDevelopmentState_.reset();
}

Gtk::Widget* MainScaffoldState::buildWorkspaceErrorPanel(const std::string& errorText) {
  const AppLocalizations& l10n = appLocalizationsOf(window_);
  auto* column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 16));
  column->pack_start(*Gtk::manage(new EmptyState(l10n.local_workspace_load_failed_title(),
                                                 l10n.local_workspace_load_failed_body())),
                     Gtk::PACK_SHRINK);
  if (!errorText.empty()) {
    auto* text = Gtk::manage(new Gtk::Label(errorText));
    text->set_selectable(true);
    text->set_line_wrap(true);
    text->set_xalign(0);
    text->get_style_context()->add_class(colorClass::kDanger);
    ui::setAutomationId(*text, "workspace-load-error-text");
    column->pack_start(*text, Gtk::PACK_SHRINK);
  }
  auto* buttons = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 12));
  auto* reload = Gtk::manage(
      new ui::Button(ui::ButtonStyle::outlined, l10n.local_action_reload(), ui::iconCodePoint("refresh")));
  ui::setAutomationId(*reload, "workspace-reload");
  reload->signal_clicked().connect([this] { spawn(restartWorkspaceSnapshot()); });
  auto* login = Gtk::manage(new ui::Button(ui::ButtonStyle::filled, l10n.local_action_go_to_login(),
                                           ui::iconCodePoint("logout")));
  ui::setAutomationId(*login, "workspace-go-to-login");
  login->signal_clicked().connect([this] { spawn(logout()); });
  buttons->pack_start(*reload, Gtk::PACK_SHRINK);
  buttons->pack_start(*login, Gtk::PACK_SHRINK);
  column->pack_start(*buttons, Gtk::PACK_SHRINK);
  column->set_margin_top(24);
  column->set_margin_bottom(24);
  column->set_margin_start(24);
  column->set_margin_end(24);

  auto* surface = Gtk::manage(new PanelSurface(*column));
  ui::style::addClass(*surface, ui::style::kCard);
  auto* bounded = new BoundedWidthBox(560);
  bounded->set_halign(Gtk::ALIGN_CENTER);
  bounded->set_valign(Gtk::ALIGN_CENTER);
  bounded->set_hexpand(true);
  bounded->set_vexpand(true);
  bounded->pack_start(*surface, Gtk::PACK_SHRINK);
  ui::setAutomationId(*bounded, "workspace-load-error");
  return bounded;
}

Gtk::Widget* MainScaffoldState::buildSettingsPane() {
  auto* scroll = new ui::ScrollView(kSettingsScrollKey);
  scroll->set_vexpand(true);
  Gtk::Widget* tab = Gtk::manage(buildSettingsTab());
  tab->set_margin_bottom(12);
  scroll->add(*tab);
  return scroll;
}

Gtk::Widget* MainScaffoldState::buildSettingsTab() {
  if (!settingsContent_) settingsContent_ = makeSettingsContent(*this);
  if (Gtk::Container* parent = settingsContent_->get_parent()) parent->remove(*settingsContent_);
  auto* surface = new PanelSurface(*settingsContent_);
  // The content outlives this surface: it leaves before the surface's children are destroyed.
  g_signal_connect(surface->gobj(), "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                     auto* content = static_cast<Gtk::Widget*>(data);
                     if (gtk_widget_get_parent(content->gobj()) == widget) {
                       gtk_container_remove(GTK_CONTAINER(widget), content->gobj());
                     }
                   }),
                   settingsContent_);
  return surface;
}

SettingsContent* makeSettingsContent(MainScaffoldState& state) {
  // The content calls them after its waits (a chooser's answer may come after sign-out): they do
  // nothing once the window has gone.
  SettingsContentOptions options;
  MainScaffoldState* self = &state;
  const Mounted& mounted = state.mountedHandle();
  options.onLogout = ui::whileMounted(mounted, [self] { return self->logout(); });
  options.onOpenOrganizationSwitcher = ui::whileMounted(
      mounted, [self] { return self->showOrganizationSwitcher(&di.get<AuthSessionService>()); });
  options.onWorkspaceRootChanged =
      ui::whileMounted(mounted, [self] { spawn(self->restartWorkspaceSnapshot()); });
  auto* content = new SettingsContent(std::move(options));
  ui::setAutomationId(*content, MainScaffoldState::kSettingsContentKey);
  content->show_all();
  return content;
}

void releaseSettingsContent(SettingsContent* content) { delete content; }

// ---- Section selection ----

void MainScaffoldState::selectDesktopSection(DesktopSection section) {
  switch (section) {
    case DesktopSection::projects:
      spawn(activateProjectsTab());
      break;
    case DesktopSection::remoteDevelopment:
      model_->sectionNotifier().setValue(section);
      break;
    case DesktopSection::devSetup:
      spawn(activateDevSetupTab());
      break;
    case DesktopSection::settings:
      model_->sectionNotifier().setValue(section);
      break;
  }
}

Future<void> MainScaffoldState::activateProjectsTab() { return runActivateProjectsTab(mounted_, this); }

Future<void> MainScaffoldState::runActivateProjectsTab(Mounted mounted, MainScaffoldState* self) {
  if (!mounted || self->model_->sectionNotifier().value() == DesktopSection::projects) co_return;
  self->model_->sectionNotifier().setValue(DesktopSection::projects);
  // True when the list changed or the refresh failed.
  const bool changedOrFailed = co_await self->session_->refreshProjectsForSelectedOrganization();
  if (!mounted) co_return;
  if (changedOrFailed || !self->model_->workspaceNotifier().snapshot()) {
    co_await self->restartWorkspaceSnapshot(true, false, true);
  }
}


// ---- Page actions ----

Future<void> MainScaffoldState::openUrl(std::string uri, std::string label) {
  return runOpenUrl(mounted_, this, std::move(uri), std::move(label));
}

Future<void> MainScaffoldState::runOpenUrl(Mounted mounted, MainScaffoldState* self,
                                           std::string uri, std::string label) {
  bool opened = false;
  try {
    opened = co_await platform::embedding::currentHostUrlOpener()(uri);
  } catch (...) {
    opened = false;
  }
  if (!opened && mounted) {
    self->showSnackBar(appLocalizationsOf(self->window_).local_snackbar_open_failed(label));
  }
}

Future<void> MainScaffoldState::openRemoteDevelopmentOverview(std::string uri, std::string label) {
  return runOpenRemoteDevelopmentOverview(mounted_, this, std::move(uri), std::move(label));
}

Future<void> MainScaffoldState::runOpenRemoteDevelopmentOverview(Mounted mounted,
                                                                 MainScaffoldState* self,
                                                                 std::string uri,
                                                                 std::string label) {
  // This computer or the local network: the address itself.
  if (di.get<RemoteDevelopmentConfigService>().networkAccess() !=
      RemoteDevelopmentNetworkAccess::cloud) {
    co_await self->openUrl(std::move(uri), std::move(label));
    co_return;
  }
  // In cloud mode only with a signed-in session; otherwise the snack bar that it did not open.
  if (!self->session_->isAuthenticated()) {
    if (mounted) {
      self->showSnackBar(appLocalizationsOf(self->window_).local_snackbar_open_failed(label));
    }
    co_return;
  }
  // Through a browser session of the backend for the address.
  std::string address;
  std::exception_ptr failure;
  try {
    Future<std::string> establishing =
        self->session_->establishRemoteDevelopmentBrowserSession(uri);
    address = co_await establishing;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (!mounted) co_return;
    std::string text;
    try {
      std::rethrow_exception(failure);
    } catch (const BackendRequestException& error) {
      text = error.message();
    } catch (...) {
      text = DeveloperComputerService::formatRemoteDevBackendError(failure);
    }
    self->showSnackBar(text);
    co_return;
  }
  if (!mounted) co_return;
  co_await self->openUrl(std::move(address), std::move(label));
}

Future<void> MainScaffoldState::showRemoteDevelopmentPrerequisitesMissing(
    std::vector<DeveloperToolStatus> tools) {
  return runShowRemoteDevelopmentMissing(mounted_, this, std::move(tools), std::nullopt);
}

Future<void> MainScaffoldState::showRemoteDevelopmentMissingTools(
    WorkspaceProject project, std::vector<DeveloperToolStatus> tools) {
  return runShowRemoteDevelopmentMissing(mounted_, this, std::move(tools), std::move(project));
}

Future<void> MainScaffoldState::runShowRemoteDevelopmentMissing(
    Mounted mounted, MainScaffoldState* self, std::vector<DeveloperToolStatus> tools,
    std::optional<WorkspaceProject> project) {
  std::optional<std::string> projectName;
  if (project) projectName = project->name;
  Future<std::optional<MissingDevToolsDialogResult>> shown =
      self->projects_->showMissingDevToolsDialog(std::move(tools), false, false, std::nullopt,
                                                 projectName);
  std::optional<MissingDevToolsDialogResult> answer = co_await shown;
  if (answer != MissingDevToolsDialogResult::openDevSetup || !mounted) co_return;
  std::optional<std::string> projectId;
  if (project) projectId = project->id;
  Future<void> activated = self->activateDevSetupTab(projectId);
  co_await activated;
}

Future<void> MainScaffoldState::openBrowserPage(std::string title, std::string body,
                                                std::string label, std::string uri) {
  return runOpenBrowserPage(mounted_, this, std::move(title), std::move(body), std::move(label),
                            std::move(uri));
}

Future<void> MainScaffoldState::runOpenBrowserPage(Mounted mounted, MainScaffoldState* self,
                                                   std::string title, std::string body,
                                                   std::string label, std::string uri) {
  ui::Navigator* navigator = ui::Navigator::of(self->window_);
  if (!navigator) co_return;
  const AppLocalizations& l10n = appLocalizationsOf(self->window_);
  std::vector<ui::AlertAction> actions = {
      {l10n.orvanta_action_cancel(), ui::ButtonStyle::text, std::any(false), "browser-page-cancel"},
      {l10n.local_action_open(), ui::ButtonStyle::filled, std::any(true), "browser-page-open"},
  };
  // The dialog's future is made apart from the wait (no temporaries inside a co_await).
  Future<std::optional<bool>> shown = navigator->showDialog<bool>(
      [title, body, actions] { return ui::buildAlertDialog(title, body, actions); });
  std::optional<bool> answer = co_await shown;
  if (answer.value_or(false) && mounted) co_await self->openUrl(uri, label);
}

Future<void> MainScaffoldState::openHelp() {
  const AppLocalizations& l10n = appLocalizationsOf(window_);
  std::optional<std::string> url = pageUrl([&] { return orvantaSupportUrl(l10n.localeName()); });
  if (!url) return Future<void>::ready();
  return openBrowserPage(l10n.local_help_open_title(), l10n.local_help_open_body(),
                         l10n.local_help_page_label(), *url);
}

Future<void> MainScaffoldState::openDocs() {
  const AppLocalizations& l10n = appLocalizationsOf(window_);
  std::optional<std::string> url = pageUrl([&] { return orvantaDocsUrl(l10n.localeName()); });
  if (!url) return Future<void>::ready();
  return openBrowserPage(l10n.local_docs_open_title(), l10n.local_docs_open_body(),
                         l10n.local_docs_page_label(), *url);
}

Future<void> MainScaffoldState::openCreateProjectInOrvanta() {
  const AppLocalizations& l10n = appLocalizationsOf(window_);
  std::optional<std::string> url = pageUrl([] { return OrvantaFrontendUrl::projectsCreateUri(); });
  if (!url) return Future<void>::ready();
  return openBrowserPage(l10n.local_empty_no_projects_open_title(),
                         l10n.local_empty_no_projects_open_body(), l10n.local_empty_no_projects_cta(),
                         *url);
}

}  // namespace orvanta::main_scaffold
