// The project details dialog and its action buttons.

#include <gtkmm/scrolledwindow.h>
#include <gtkmm/viewport.h>

#include "app/core/di.h"
#include "app/core/logger.h"
#include "app/l10n/local_client_messages.h"
#include "app/models/json_fields.h"
#include "app/screens/main_scaffold/common/dialogs.h"
#include "app/screens/main_scaffold/common/widgets.h"
#include "app/screens/main_scaffold/projects/projects_section.h"
#include "app/screens/main_scaffold/projects/projects_tab.h"
#include "app/screens/main_scaffold/settings/settings_screen.h"
#include "app/services/auth_session_service.h"
#include "app/theme/app_color_classes.h"
#include "app/theme/app_colors.h"
#include "app/ui/app_localizations_scope.h"
#include "app/utils/native_platform_shell.h"
#include "app/utils/orvanta_frontend_url.h"
#include "platform/ui/automation.h"
#include "platform/ui/buttons.h"
#include "platform/ui/dialog.h"
#include "platform/ui/flow_row.h"
#include "platform/ui/icon.h"
#include "platform/ui/mounted.h"
#include "platform/ui/navigator.h"
#include "platform/ui/style.h"

namespace orvanta::main_scaffold {

namespace ui = platform::ui;
using platform::Future;

// ---- Details dialog ----

ProjectActionButton::ProjectActionButton(const std::string& label, std::string_view icon,
                                         std::optional<std::string> assetPath,
                                         std::function<void()> action, bool compact,
                                         const std::string& toolId)
    : enabled_(static_cast<bool>(action)) {
  // `enabled_` was set from `action` in the initializer list, before the body moves `action` into
  // the click handler. A button without an action is thus drawn in the secondary colour from the
  // start.
  const AppColorPalette& colors = AppColors::current();
  ui::style::addClass(*this, ui::style::kOutlinedButton);
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  const int iconSize = compact ? 16 : 18;
  row->pack_start(
      *Gtk::manage(new AssetOrIcon(assetPath, icon, iconSize,
                                   enabled_ ? colors.textPrimary : colors.textSecondary, toolId)),
      Gtk::PACK_SHRINK);
  auto* text = textLabel(label, enabled_ ? colorClass::kTextPrimary : colorClass::kTextSecondary);
  row->pack_start(*text, Gtk::PACK_SHRINK);
  add(*row);
  // Named by its text, not by the icon glyph before it.
  ui::setAccessibleLabel(*this, label);
  if (compact) {
    row->set_margin_top(2);
    row->set_margin_bottom(2);
  }
  // A button without an action stays visible but dimmed and insensitive. No handler is connected
  // for it either, since calling an empty `std::function` throws.
  set_sensitive(enabled_);
  set_opacity(enabled_ ? 1.0 : 0.45);
  if (enabled_) signal_clicked().connect([action = std::move(action)] { action(); });
}

// Builds the compact form of the button and returns it unmanaged: the caller owns it until a
// `ProjectActionGroup` takes it over. An empty `action` gives a disabled button, an empty
// `automationId` leaves the id unset.
Gtk::Widget* buildMiniActionButton(const std::string& label, std::string_view icon,
                                   std::optional<std::string> assetPath,
                                   const std::string& automationId, std::function<void()> action,
                                   const std::string& toolId) {
  auto* button =
      new ProjectActionButton(label, icon, std::move(assetPath), std::move(action), true, toolId);
  if (!automationId.empty()) ui::setAutomationId(*button, automationId);
  return button;
}

// Takes over the buttons it is given: each is marked as managed when it joins the row and then
// goes with the group, so a caller must neither delete a button nor put it in a second group.
ProjectActionGroup::ProjectActionGroup(const std::string& title,
                                       const std::vector<Gtk::Widget*>& buttons)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8) {
  set_halign(Gtk::ALIGN_FILL);
  auto* heading = markupLabel(title, "size=\"small\"", colorClass::kTextSecondary);
  pack_start(*heading, Gtk::PACK_SHRINK);
  // The buttons flow in rows as wide as the dialog.
  auto* flow = Gtk::manage(new ui::FlowRow(8, 8));
  for (Gtk::Widget* button : buttons) flow->append(*Gtk::manage(button));
  pack_start(*flow, Gtk::PACK_SHRINK);
}

namespace {

// Closes the dialog holding `widget`, then runs `action`.
std::function<void()> closingFirst(Gtk::Widget* widget, std::function<void()> action) {
  // An empty action has to stay empty. Wrapped in the closure below it would count as set, and
  // `ProjectActionButton` would show a working button that merely closes the dialog.
  if (!action) return {};
  return [widget, action = std::move(action)] {
    // Closing the route may destroy the dialog, its button and with them this closure, so the
    // action is first copied to the stack. After `close()` neither `widget` nor the captured
    // `action` may be touched. The action comes last so that dialogs it opens itself, such as the
    // clone's progress, don't stack on this one. Without a route it still runs.
    std::function<void()> run = action;
    if (auto route = ui::Route::of(*widget)) route->close();
    run();
  };
}

// Builds its whole content once, in the constructor, from the details it is handed; later changes
// to the project don't reach an open dialog. The callbacks decide what can be pressed: an empty
// one leaves its button disabled, except for the product link, whose button is left out.
class LocalProjectDetailsDialog : public ui::DialogSurface {
 public:
  explicit LocalProjectDetailsDialog(LocalProjectDetails details)
      : ui::DialogSurface(640, 14), details_(std::move(details)) {
    const AppLocalizations& l10n = currentAppLocalizations();
    // Refers to the member, because the parameter of the same content has already been moved from.
    const WorkspaceProject& project = details_.project;
    ui::setAutomationId(*this, "local-project-details-dialog");
    // 1. Header.
    auto* header = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 12));
    // The tile's 46 is also the header height taken off the body's limit further down, so the two
    // numbers change together.
    header->pack_start(*Gtk::manage(buildProjectIconTile(&project, details_.iconUrl, 46)),
                       Gtk::PACK_SHRINK);
    auto* names = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2));
    names->set_valign(Gtk::ALIGN_CENTER);
    auto* name = textLabel(project.name, colorClass::kTextPrimary);
    ui::style::addClass(*name, ui::style::kDialogTitle);
    // A long name is cut with an ellipsis instead of widening the header and pushing the close
    // mark outwards.
    name->set_ellipsize(Pango::ELLIPSIZE_END);
    names->pack_start(*name, Gtk::PACK_SHRINK);
    names->pack_start(*textLabel(project.slug, colorClass::kTextSecondary), Gtk::PACK_SHRINK);
    header->pack_start(*names, Gtk::PACK_EXPAND_WIDGET);
    header->pack_start(*closeMark(std::any(), "local-project-details-close"), Gtk::PACK_SHRINK);
    pack_start(*header, Gtk::PACK_SHRINK);

    // 2. Body.
    auto* body = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 16));
    // A description of nothing but blanks counts as none, which also spares the body an empty row
    // with its 16 of spacing.
    const std::string description = json_fields::trimmed(project.description);
    if (!description.empty()) {
      auto* text = textLabel(description, colorClass::kTextSecondary);
      text->set_line_wrap(true);
      body->pack_start(*text, Gtk::PACK_SHRINK);
    }
    auto* pathColumn = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4));
    pathColumn->pack_start(*markupLabel(l10n.local_project_path_label(), "font_weight=\"700\"",
                                        colorClass::kTextPrimary),
                           Gtk::PACK_SHRINK);
    auto* path = markupLabel(project.path, "font_family=\"monospace\"", colorClass::kTextSecondary);
    path->set_selectable(true);
    // Selectable by the pointer, but no stop of Tab (a focused selectable label selects all).
    path->set_can_focus(false);
    path->set_line_wrap(true);
    // A path may have no spaces to break at, so it wraps at any character; with word wrapping a
    // long one would set the dialog's minimum width.
    path->set_line_wrap_mode(Pango::WRAP_CHAR);
    ui::setAutomationId(*path, "local-project-details-path");
    pathColumn->pack_start(*path, Gtk::PACK_SHRINK);
    body->pack_start(*pathColumn, Gtk::PACK_SHRINK);

    // The order here is the order on screen. Each callback goes through `closingFirst`, so one
    // that was not set comes out as a disabled button without a check of its own.
    std::vector<Gtk::Widget*> actions = {
        buildMiniActionButton(l10n.local_action_clone_project(), "source",
                              "assets/tech-icons/git.png", "local-action-clone-project",
                              closingFirst(this, details_.onClone)),
        buildMiniActionButton(LocalClientMessages::openInFileManagerLabel(l10n), "folder_open",
                              "assets/tech-icons/finder.png", "local-action-open-file-manager",
                              closingFirst(this, details_.onOpenInFileManager)),
        buildMiniActionButton(LocalClientMessages::openInTerminalLabel(l10n), "terminal",
                              "assets/tech-icons/terminal.png", "local-action-open-terminal",
                              closingFirst(this, details_.onOpenInTerminal)),
        buildMiniActionButton(NativePlatformShell::copyPathLabel(l10n), "content_copy",
                              "assets/tech-icons/path.png", "local-action-copy-path",
                              closingFirst(this, details_.onCopyPath)),
    };
    if (details_.onOpenProduct) {
      actions.push_back(buildMiniActionButton(l10n.local_action_open_in_orvanta(), "open_in_new",
                                              std::nullopt, "local-action-open-in-orvanta",
                                              closingFirst(this, details_.onOpenProduct)));
    }
    body->pack_start(*Gtk::manage(new ProjectActionGroup(l10n.local_section_actions(), actions)),
                     Gtk::PACK_SHRINK);

    if (!details_.launchers.empty()) {
      std::vector<Gtk::Widget*> launchers;
      for (const ProjectToolState& launcher : details_.launchers) {
        std::function<void()> open;
        if (details_.onOpenLauncher) {
          // The callback and the launcher are copied into the closure, because it runs after the
          // dialog has been closed and must not reach into `details_` or the loop variable.
          // Without a callback `open` stays empty and the launcher is shown disabled.
          auto callback = details_.onOpenLauncher;
          open = [callback, launcher] { callback(launcher); };
        }
        launchers.push_back(buildMiniActionButton(launcher.label, launcher.icon, launcher.assetPath,
                                                  "local-action-launch-" + launcher.launchId,
                                                  closingFirst(this, open), launcher.launchId));
      }
      // A fixed text in every language.
      body->pack_start(*Gtk::manage(new ProjectActionGroup("Öffnen mit", launchers)),
                       Gtk::PACK_SHRINK);
    }

    if (!project.repositories.empty()) {
      // With a blank group path the repositories are still listed, but all their buttons are
      // disabled.
      const bool hasGroupPath = !json_fields::trimmed(project.gitlabGroupPath).empty();
      std::vector<Gtk::Widget*> repositories;
      for (const WorkspaceRepository& repository : project.repositories) {
        std::function<void()> open;
        if (hasGroupPath && details_.onOpenRepository) {
          auto callback = details_.onOpenRepository;
          open = [callback, repository] { callback(repository); };
        }
        // The automation id is made from the name: a repository "api" gets
        // "local-action-repository-api". Ids are therefore only as distinct as the names within
        // the project.
        repositories.push_back(buildMiniActionButton(
            repository.name, repository.isGitRepository ? "source" : "folder",
            "assets/tech-icons/gitlab.png", "local-action-repository-" + repository.name,
            closingFirst(this, open)));
      }
      body->pack_start(
          *Gtk::manage(new ProjectActionGroup(l10n.local_section_repos(), repositories)),
          Gtk::PACK_SHRINK);
    }

    // This section is there for every project. Without a group link its one button is disabled,
    // not left out.
    body->pack_start(
        *Gtk::manage(new ProjectActionGroup(
            l10n.local_section_links(),
            {buildMiniActionButton("GitLab", "open_in_new", "assets/tech-icons/gitlab.png",
                                   "local-action-open-gitlab",
                                   closingFirst(this, details_.onOpenGroup))})),
        Gtk::PACK_SHRINK);

    // 720 in all, less the header and the surface's padding; measured at the width the rows of
    // buttons get.
    auto* scroll = Gtk::manage(new WrappedContentScroll(720 - 46 - 14 - 48));
    // The limit above comes to 720 - 46 - 14 - 48 = 612; a longer body scrolls while the header
    // stays in place.
    ui::setAutomationId(*scroll, "local-project-details-body");
    scroll->add(*body);
    // A box cannot scroll by itself, so GTK puts a viewport around it in `add()`. The viewport
    // exists only after that call, and its default shadow would draw a frame around the body.
    if (auto* viewport = dynamic_cast<Gtk::Viewport*>(scroll->get_child())) {
      viewport->set_shadow_type(Gtk::SHADOW_NONE);
    }
    pack_start(*scroll, Gtk::PACK_EXPAND_WIDGET);
  }

 private:
  LocalProjectDetails details_;
};

// Turns the dialog's future into one without a value. The future is taken by value so that the
// coroutine's frame keeps it alive while it waits.
Future<void> awaitDialog(Future<std::optional<std::monostate>> shown) { co_await shown; }

}  // namespace

// Completes when the dialog is closed, or at once, with nothing shown, if `context` has no
// navigator. The details are shared with the builder, which copies them into the dialog and leaves
// its own intact.
Future<void> showLocalProjectDetailsDialog(Gtk::Widget& context, LocalProjectDetails details) {
  ui::Navigator* navigator = ui::Navigator::of(context);
  if (!navigator) return Future<void>::ready();
  auto shared = std::make_shared<LocalProjectDetails>(std::move(details));
  return awaitDialog(
      navigator->showDialog([shared] { return new LocalProjectDetailsDialog(*shared); }));
}

// Works out links and callbacks up front, without waiting for anything, and returns the dialog's
// future. What the buttons act on is the project as it was when the dialog opened.
Future<void> ProjectsSection::openLocalProjectOverviewDetails(WorkspaceProject project,
                                                              DeveloperWorkspaceSnapshot snapshot) {
  const AppLocalizations& l10n = appLocalizationsOf(window_);
  // 1 to 3. The links; a build without the product's or the git host's address shows the dialog
  // without them.
  std::string webOrigin;
  try {
    webOrigin = workspace_->gitlabPublicConfig().webOrigin;
  } catch (const std::exception& error) {
    QnLogger::info(std::string("[MainScaffold] No git host address for the project links: ") +
                   error.what());
  }
  const std::optional<std::string> groupLink =
      WorkspaceProjectGitlabUrls::gitlabOrganizationDashboardUrl(project, webOrigin);
  std::optional<std::string> productLink;
  // A `try` of its own, so that a missing product address doesn't cost the git host's link, nor
  // the other way round. On failure `productLink` stays unset.
  try {
    productLink =
        WorkspaceProjectGitlabUrls::orvantaDashboardUrl(project, OrvantaFrontendUrl::baseUrl());
  } catch (const std::exception& error) {
    QnLogger::info(std::string("[MainScaffold] No product address for the project link: ") +
                   error.what());
  }
  // 4, 5.
  LocalProjectDetails details;
  details.project = project;
  // Nothing is filtered here: whether a tool is installed is checked at the tap, in
  // `openProjectTool`, which can then show the missing-tools dialog.
  details.launchers = allProjectTools();
  details.iconUrl = projectIconUrlForProject(project.id, projectIconUrls(*session_));
  // 6. The actions: the dialog may outlive the window (a sign-out under it), so they hold the
  // window's liveness.
  ProjectsSection* self = this;
  // `self` is a bare pointer, so every callback below has to go through `guarded`; one set without
  // it could run on a section that is gone.
  platform::ui::Mounted mounted = mounted_;
  auto guarded = [mounted](auto action) { return platform::ui::whileMounted(mounted, action); };
  // The work is spawned, not awaited: the click handler returns at once, and the clone reports
  // through its own dialogs and messages.
  details.onClone = guarded([self, project] { spawn(self->cloneProject(project)); });
  // The label is captured as a string, not through `l10n`, since the callback runs at some later
  // tap.
  details.onCopyPath = guarded([self, project, label = l10n.local_project_path_label()] {
    spawn(self->copy(project.path, label));
  });
  if (groupLink) {
    details.onOpenGroup =
        guarded([self, link = *groupLink] { spawn(self->operations_->openUrl(link, "GitLab")); });
  }
  if (productLink) {
    details.onOpenProduct =
        guarded([self, link = *productLink, label = l10n.local_action_open_in_orvanta()] {
          spawn(self->operations_->openUrl(link, label));
        });
  }
  details.onOpenInFileManager =
      guarded([self, path = project.path] { spawn(self->openInFileManager(path)); });
  details.onOpenInTerminal =
      guarded([self, path = project.path] { spawn(self->openInTerminal(path)); });
  // The launcher comes from the button's closure by reference, but `openProjectTool` takes its
  // arguments by value, so the coroutine doesn't depend on it afterwards. A project not yet on
  // this computer is cloned first there.
  details.onOpenLauncher = guarded([self, project](const ProjectToolState& launcher) {
    spawn(self->openProjectTool(launcher.label, launcher.launchId, project));
  });
  // The link is made at the tap, for the repository chosen. If none can be made, the tap only
  // closes the dialog.
  details.onOpenRepository = guarded([self, project,
                                      webOrigin](const WorkspaceRepository& repository) {
    if (auto link = WorkspaceProjectGitlabUrls::gitlabRepositoryBrowserUrl(project, webOrigin,
                                                                           repository.name)) {
      spawn(self->operations_->openUrl(*link, repository.name));
    }
  });
  (void)snapshot;
  return showLocalProjectDetailsDialog(window_, std::move(details));
}

}  // namespace orvanta::main_scaffold
