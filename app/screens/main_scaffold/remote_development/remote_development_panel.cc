// The remote development panel: its rules, its views, the state's build and the project grid,
// and the section view that rebuilds them.

#include "app/screens/main_scaffold/remote_development/remote_development_panel.h"

#include <gtkmm/label.h>

#include <algorithm>
#include <cmath>

#include "app/core/di.h"
#include "app/core/logger.h"
#include "app/models/json_fields.h"
#include "app/screens/main_scaffold/common/dialogs.h"
#include "app/screens/main_scaffold/common/section_views.h"
#include "app/screens/main_scaffold/common/widgets.h"
#include "app/screens/main_scaffold/projects/projects_tab.h"
#include "app/services/auth_session_service.h"
#include "app/services/developer_workspace/developer_workspace_service.h"
#include "app/services/remote_development/developer_computer_service.h"
#include "app/services/remote_development/workspace_agent_service.h"
#include "app/theme/app_color_classes.h"
#include "app/theme/app_colors.h"
#include "app/ui/app_localizations_scope.h"
#include "platform/ui/automation.h"
#include "platform/ui/buttons.h"
#include "platform/ui/decorated_box.h"
#include "platform/ui/icon.h"
#include "platform/ui/messenger.h"
#include "platform/ui/responsive_builder.h"
#include "platform/ui/selectable_label.h"
#include "platform/ui/style.h"
#include "platform/ui/wrap_layout.h"

namespace orvanta::main_scaffold {

namespace ui = platform::ui;
using platform::Future;
using Access = RemoteDevelopmentNetworkAccess;
using TunnelState = RemoteDevelopmentTunnelConnectionState;

// The registry hands out references and this struct keeps their addresses, so it owns none of the
// services and must not outlive them. Each lookup runs here, except the one for developerComputer.
RemoteDevelopmentServices RemoteDevelopmentServices::fromRegistry() {
  RemoteDevelopmentServices services;
  services.session = &di.get<AuthSessionService>();
  services.context = &di.get<WorkspaceContextService>();
  services.config = &di.get<RemoteDevelopmentConfigService>();
  services.controller = &di.get<CodeServerControllerService>();
  services.tunnel = &di.get<RemoteDevelopmentTunnelService>();
  services.agent = &di.get<WorkspaceAgentService>();
  // Kept as a function instead of a pointer: the registry is asked for DeveloperComputerService
  // when somebody calls it, so filling this struct does not touch that service at all.
  services.developerComputer = []() -> DeveloperComputerService& {
    return di.get<DeveloperComputerService>();
  };
  return services;
}

// Binds each panel action to a method of the main window and wraps it with the mounted handle
// through whileMounted. The window is held by plain pointer, so that handle has to be unmounted
// before the window goes away. Arguments are taken by value and moved on, because the started work
// may outlast the caller's own objects.
RemoteDevelopmentCallbacks remoteDevelopmentCallbacks(MainWindowOperations& window,
                                                      const platform::ui::Mounted& mounted) {
  MainWindowOperations* self = &window;
  RemoteDevelopmentCallbacks callbacks;
  // The two quiet reloads go through the same restartWorkspaceSnapshot and differ just in their
  // flags: (true, true) for the tools here, (true, false, true) for the projects below. Keep the
  // positions straight when that signature changes.
  callbacks.refreshToolsQuietly =
      ui::whileMounted(mounted, [self] { return self->restartWorkspaceSnapshot(true, true); });
  callbacks.reloadProjectsQuietly = ui::whileMounted(
      mounted, [self] { return self->restartWorkspaceSnapshot(true, false, true); });
  callbacks.cloneProject = ui::whileMounted(
      mounted, [self](WorkspaceProject project) { return self->cloneProject(std::move(project)); });
  callbacks.createProject =
      ui::whileMounted(mounted, [self] { return self->openCreateProjectInOrvanta(); });
  callbacks.showMissingTools = ui::whileMounted(
      mounted, [self](WorkspaceProject project, std::vector<DeveloperToolStatus> tools) {
        return self->showRemoteDevelopmentMissingTools(std::move(project), std::move(tools));
      });
  callbacks.showMissingPrerequisites =
      ui::whileMounted(mounted, [self](std::vector<DeveloperToolStatus> tools) {
        return self->showRemoteDevelopmentPrerequisitesMissing(std::move(tools));
      });
  callbacks.openUrl = ui::whileMounted(mounted, [self](std::string uri, std::string label) {
    return self->openUrl(std::move(uri), std::move(label));
  });
  callbacks.openStartPage = ui::whileMounted(mounted, [self](std::string uri, std::string label) {
    return self->openRemoteDevelopmentOverview(std::move(uri), std::move(label));
  });
  return callbacks;
}

// ---- Rules ----

std::optional<CodeServerInstance> remoteProjectInstance(
    const WorkspaceProject& project, const std::vector<CodeServerInstance>& instances) {
  // The controller keys by project id (by slug only where no id was known): a project of another
  // organization with the same slug is another project.
  const std::string id = json_fields::trimmed(project.id);
  // The slug is compared only with instances that carry no usable id, which means an empty id or
  // one equal to the slug itself. Example: project id "7", slug "shop" matches an instance with id
  // "7", or one with id "shop" and slug "shop", but not one with id "9" and slug "shop".
  const std::string slug = json_fields::trimmed(project.slug);
  std::optional<CodeServerInstance> found;
  // The loop runs to the end instead of stopping at the first hit, so if several instances match,
  // the last one in the list is returned. No match leaves the result empty.
  for (const CodeServerInstance& instance : instances) {
    const std::string instanceId = json_fields::trimmed(instance.projectId);
    const bool withoutId = instanceId.empty() || instanceId == instance.projectSlug;
    if ((!id.empty() && instanceId == id) ||
        (withoutId && !slug.empty() && instance.projectSlug == slug)) {
      found = instance;
    }
  }
  return found;
}

// Splits the width into equal cards after taking out the gaps between them, of which there is one
// fewer than there are columns. At 1000 that is three cards of (1000 - 2 * kGap) / 3, at 640 two
// of (640 - kGap) / 2, and at 639 a single card of the full 639.
RemoteProjectGridMetrics RemoteProjectGridMetrics::forWidth(double width) {
  RemoteProjectGridMetrics metrics;
  // NaN, infinity and negative widths all become 0, which gives one column and a card width of 0
  // and keeps such values out of the layout arithmetic.
  if (!std::isfinite(width) || width < 0) width = 0;
  // Both limits belong to the larger layout: exactly 1000 has three columns and exactly 640 has
  // two. The result is at least 1, so the division below cannot be by zero.
  metrics.columns = width >= 1000 ? 3 : width >= 640 ? 2 : 1;
  metrics.cardWidth = (width - (metrics.columns - 1) * kGap) / metrics.columns;
  return metrics;
}

RemoteDevelopmentStatus RemoteDevelopmentStatus::of(const AppLocalizations& l10n,
                                                    std::optional<TunnelState> tunnel,
                                                    const std::string& domainLabel) {
  // No tunnel state means that access does not go through the cloud, since derive() fills it in
  // for cloud access alone. There is then nothing to wait for, and the panel counts as active just
  // as with a connected tunnel.
  if (!tunnel || *tunnel == TunnelState::connected) {
    return {l10n.local_remote_development_active_title(), domainLabel, Tone::success};
  }
  if (*tunnel == TunnelState::reconnecting) {
    return {l10n.local_remote_development_reconnecting_title(),
            l10n.local_remote_development_reconnecting_subtitle(), Tone::warning};
  }
  // Each state other than connected and reconnecting ends here and is shown as connecting, so a
  // newly added state would also read as connecting until it gets its own branch.
  return {l10n.local_remote_development_connecting_title(),
          l10n.local_remote_development_connecting_subtitle(), Tone::primary};
}

// Primary leaves the switch and shares the final return, so the function yields a colour for a
// value outside the enum too. Without a default label, a compiler that checks enum switches can
// report a tone added later.
ui::Color remoteDevelopmentToneColor(RemoteDevelopmentStatus::Tone tone) {
  switch (tone) {
    case RemoteDevelopmentStatus::Tone::success:
      return AppColors::success();
    case RemoteDevelopmentStatus::Tone::warning:
      return AppColors::warning();
    case RemoteDevelopmentStatus::Tone::primary:
      break;
  }
  return AppColors::primary();
}

// ---- Views ----

namespace {

// The icon is a bare pointer and is filled with string literals, which live as long as the
// program. Do not point it at a temporary string.
struct AccessTexts {
  std::string label;
  std::string hint;
  const char* icon;
};

// Cloud breaks out to the last return, which therefore also serves as the fallback for a value
// that has no case.
AccessTexts accessTexts(const AppLocalizations& l10n, Access access) {
  switch (access) {
    case Access::localhost:
      return {l10n.local_remote_development_network_localhost(),
              l10n.local_remote_development_network_localhost_hint(), "laptop"};
    case Access::allInterfaces:
      return {l10n.local_remote_development_network_all_interfaces(),
              l10n.local_remote_development_network_all_interfaces_hint(), "lan"};
    case Access::cloud:
      break;
  }
  return {l10n.local_remote_development_network_cloud(),
          l10n.local_remote_development_network_cloud_hint(), "cloud"};
}

// A heading in the title style.
Gtk::Label* titleLabel(const std::string& text) {
  auto* label = wrappedLabel(text, colorClass::kTextPrimary);
  ui::style::addClass(*label, ui::style::kTitle);
  return label;
}

// A filled or outlined button with an icon; disabled without an action.
ui::Button* actionButton(ui::ButtonStyle style, const std::string& label, std::string_view icon,
                         const std::string& automationId, std::function<void()> action,
                         const char* colorClassName = nullptr) {
  auto* button = Gtk::manage(new ui::Button(style, label, ui::iconGlyph(icon)));
  if (colorClassName) button->get_style_context()->add_class(colorClassName);
  if (!automationId.empty()) ui::setAutomationId(*button, automationId);
  // An empty function is how callers ask for a disabled button: passing nullptr for the action
  // makes it insensitive and leaves the click signal unconnected. The views below use this for
  // busy and unavailable actions instead of a separate flag.
  button->set_sensitive(static_cast<bool>(action));
  if (action) button->signal_clicked().connect([action] { action(); });
  return button;
}

// A card surface (panel fill, border, radius 14) around `content` with 20 on each side.
ui::DecoratedBox* panelCard(Gtk::Widget& content, int padding = 20) {
  // The palette is read once, while the card is built, so a card keeps the colours it was created
  // with until it is built again.
  const AppColorPalette& colors = AppColors::current();
  auto* card = Gtk::manage(new ui::DecoratedBox(
      {.color = colors.panel, .borderColor = colors.border, .radius = 14}));
  // The padding is set as margins on the content itself, replacing margins the caller may have
  // given it. Callers that need another inset pass it in, as the disabled state does with 24 and
  // the project card with 16.
  content.set_margin_start(padding);
  content.set_margin_end(padding);
  content.set_margin_top(padding);
  content.set_margin_bottom(padding);
  card->pack_start(content, Gtk::PACK_EXPAND_WIDGET);
  return card;
}

}  // namespace

// Builds one choice in either of two forms. With a tap handler the tile sits in a button that has
// the radio role and state; without one the same tile is packed directly and cannot be pressed.
// The selection is fixed at construction, so showing another choice takes a new widget.
RemoteDevelopmentNetworkAccessOption::RemoteDevelopmentNetworkAccessOption(
    Access access, bool selected, std::function<void()> onTap)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0),
      access_(access),
      selected_(selected),
      tappable_(static_cast<bool>(onTap)) {
  const AppLocalizations& l10n = currentAppLocalizations();
  const AppColorPalette& colors = AppColors::current();
  const AccessTexts texts = accessTexts(l10n, access);
  auto* tile = Gtk::manage(new ui::DecoratedBox(
      {.color = selected ? colors.primarySoft : colors.surface,
       .borderColor = selected ? colors.primary : colors.border,
       .borderWidth = selected ? 1.5 : 1.0,
       .radius = 10},
      Gtk::ORIENTATION_HORIZONTAL, 12));
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 12));
  row->set_margin_start(12);
  row->set_margin_end(12);
  row->set_margin_top(10);
  row->set_margin_bottom(10);
  row->pack_start(*coloredIcon(texts.icon, 22, selected ? colors.primary : colors.textSecondary),
                  Gtk::PACK_SHRINK);
  auto* words = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2));
  const std::string weight = "font_weight=\"700\"";
  // The selected label gets its colour from the markup and so passes no colour class, while the
  // unselected one uses the class. The alpha is forced to 0xFF so the text is opaque whatever the
  // palette colour carries.
  auto* label = selected ? markupLabel(texts.label,
                                       weight + " foreground=\"" +
                                           colors.primary.withAlpha(0xFF).css() + "\"",
                                       nullptr)
                         : markupLabel(texts.label, weight, colorClass::kTextPrimary);
  label->set_line_wrap(true);
  words->pack_start(*label, Gtk::PACK_SHRINK);
  auto* hint = wrappedLabel(texts.hint, colorClass::kTextSecondary);
  words->pack_start(*hint, Gtk::PACK_SHRINK);
  row->pack_start(*words, Gtk::PACK_EXPAND_WIDGET);
  auto* mark = coloredIcon(selected ? "radio_button_checked" : "radio_button_unchecked", 22,
                           selected ? colors.primary : colors.textSecondary);
  mark->set_valign(Gtk::ALIGN_CENTER);
  row->pack_start(*mark, Gtk::PACK_SHRINK);
  tile->pack_start(*row, Gtk::PACK_EXPAND_WIDGET);
  // The id for localhost is written out, while the other two are built from networkAccessName, so
  // changing the names returned there also changes those two automation ids.
  const std::string id =
      access == Access::localhost ? "local-remote-dev-network-localhost"
                                  : "local-remote-dev-network-" + std::string(networkAccessName(access));
  // The read-only form ends here: the id goes on the box itself because there is no button, and
  // choice_ is not assigned. Code that needs choice() must have passed a handler.
  if (!onTap) {
    pack_start(*tile, Gtk::PACK_EXPAND_WIDGET);
    ui::setAutomationId(*this, id);
    return;
  }
  Gtk::Button* button = bareButton(*tile);
  // A plain button says nothing about being one of several choices, so the role, name, hint and
  // checked state are set by hand for assistive technology. The label and hint repeat what the
  // tile shows.
  ui::setAccessibleRole(*button, ATK_ROLE_RADIO_BUTTON);
  ui::setAccessibleLabel(*button, texts.label);
  ui::setAccessibleDescription(*button, texts.hint);
  ui::setAccessibleChecked(*button, selected);
  ui::setAutomationId(*button, id);
  choice_ = button;
  if (selected) ui::style::addClass(*button, ui::style::kSelected);
  button->signal_clicked().connect([onTap] { onTap(); });
  pack_start(*button, Gtk::PACK_EXPAND_WIDGET);
}

RemoteDevelopmentNetworkAccessReadOnly::RemoteDevelopmentNetworkAccessReadOnly(Access access)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0) {
  // Reuses the option tile as selected and with no handler, so the fixed value looks the same as
  // the chosen entry of the editable list.
  pack_start(*Gtk::manage(new RemoteDevelopmentNetworkAccessOption(access, true, nullptr)),
             Gtk::PACK_SHRINK);
}

// An empty onChanged is what makes the selector read-only; there is no separate parameter for it.
// Read-only shows a lock and just the current access, and editable shows all three options as a
// radio group. The lockedHint flag matters in the read-only form alone.
RemoteDevelopmentNetworkAccessSelector::RemoteDevelopmentNetworkAccessSelector(
    Access access, std::function<void(Access)> onChanged, bool lockedHint)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8), readOnly_(!onChanged) {
  const AppLocalizations& l10n = currentAppLocalizations();
  ui::setAutomationId(*this, "local-remote-dev-network-access");
  auto* heading = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6));
  heading->pack_start(*markupLabel(l10n.local_remote_development_network_access_label(),
                                   "font_weight=\"700\"", colorClass::kTextPrimary),
                      Gtk::PACK_SHRINK);
  if (readOnly_) {
    auto* lock = coloredIcon("lock", 16, AppColors::textSecondary());
    ui::setAutomationId(*lock, "local-remote-dev-network-locked");
    heading->pack_start(*lock, Gtk::PACK_SHRINK);
  }
  pack_start(*heading, Gtk::PACK_SHRINK);
  if (readOnly_) {
    pack_start(*Gtk::manage(new RemoteDevelopmentNetworkAccessReadOnly(access)), Gtk::PACK_SHRINK);
    if (lockedHint) {
      auto* hint = wrappedLabel(l10n.local_remote_development_network_access_locked_hint(),
                                colorClass::kTextSecondary);
      ui::setAutomationId(*hint, "local-remote-dev-network-locked-hint");
      pack_start(*hint, Gtk::PACK_SHRINK);
    }
    return;
  }
  std::vector<Gtk::Widget*> group;
  for (Access option : {Access::localhost, Access::allInterfaces, Access::cloud}) {
    auto* choice = Gtk::manage(new RemoteDevelopmentNetworkAccessOption(
        option, option == access, [onChanged, option] { onChanged(option); }));
    // Each option here has a handler, so choice() is the button created in its constructor. The
    // group is set after the loop because it needs all the buttons to exist.
    group.push_back(choice->choice());
    pack_start(*choice, Gtk::PACK_SHRINK);
  }
  ui::setAccessibleRadioGroup(group);
}

// Shown while the panel is off and also while a switch-on is running or being cancelled; switching
// tells these apart. During a switch the start button stays visible but is busy and has no action,
// and the access cannot be edited.
RemoteDevelopmentDisabledState::RemoteDevelopmentDisabledState(
    Access access, bool accessChangeable, bool localMode, bool switching,
    std::function<void(Access)> onChangeAccess, std::function<void()> onStart)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0) {
  const AppLocalizations& l10n = currentAppLocalizations();
  ui::setAutomationId(*this, "remote-development-disabled");
  auto* column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 16));
  auto* icon = coloredIcon("devices", 40, AppColors::primary());
  icon->set_halign(Gtk::ALIGN_START);
  column->pack_start(*icon, Gtk::PACK_SHRINK);
  column->pack_start(*titleLabel(l10n.local_remote_development_disabled_title()),
                     Gtk::PACK_SHRINK);
  column->pack_start(
      *wrappedLabel(l10n.local_remote_development_inactive_body(), colorClass::kTextSecondary),
      Gtk::PACK_SHRINK);
  if (localMode) {
    // Editable when the start button is enabled and the access may change; the hint says why it
    // is fixed only when that is so (a code-server runs), not while a switch-on runs.
    const bool editable = onStart && !switching && accessChangeable && onChangeAccess;
    // The last argument asks for the locked hint when no switch is running. It has no effect while
    // the selector is editable, so the hint appears just for an idle panel whose access is fixed.
    column->pack_start(*Gtk::manage(new RemoteDevelopmentNetworkAccessSelector(
                           access, editable ? onChangeAccess : nullptr, !switching)),
                       Gtk::PACK_SHRINK);
  }
  // onStart is moved away here, so the check that decides whether the access is editable has to
  // come first; after the move it would look at a function with no dependable content.
  ui::Button* start =
      actionButton(ui::ButtonStyle::filled, l10n.local_remote_development_start(), "play_arrow",
                   "local-remote-dev-activate", switching ? nullptr : std::move(onStart));
  start->setBusy(switching);
  start->set_halign(Gtk::ALIGN_START);
  column->pack_start(*start, Gtk::PACK_SHRINK);

  auto* bounded = Gtk::manage(new BoundedWidthBox(520));
  bounded->set_halign(Gtk::ALIGN_CENTER);
  bounded->set_hexpand(true);
  bounded->pack_start(*panelCard(*column, 24), Gtk::PACK_SHRINK);
  bounded->set_margin_top(24);
  pack_start(*bounded, Gtk::PACK_SHRINK);
}

// Creates the card's content through a ResponsiveBuilder instead of directly, since the
// arrangement depends on the width the card is given. The outer box and its automation id stay the
// same while the inner card may be either the wide or the narrow one.
RemoteDevelopmentControlCard::RemoteDevelopmentControlCard(bool busy,
                                                           const RemoteDevelopmentStatus& status,
                                                           std::function<void()> onSwitchOff,
                                                           std::function<void()> onOpenStartPage)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0) {
  ui::setAutomationId(*this, "remote-development-control-card");
  // Everything is captured by value because the builder keeps this function and calls it after the
  // constructor has returned, possibly more than once. For the same reason the handlers are copied
  // into the buttons and not moved, or a second build would find them empty.
  auto build = [busy, status, onSwitchOff, onOpenStartPage](double width) -> Gtk::Widget* {
    const AppLocalizations& l10n = currentAppLocalizations();
    const ui::Color tone = remoteDevelopmentToneColor(status.tone);
    // A width that is not finite sets no limit and counts as wide. The limit itself is wide as
    // well, and it is the same constant that is handed to ResponsiveBuilder below; the two must
    // stay equal or the layout would switch at the wrong width.
    const bool wide = !std::isfinite(width) || width >= kRemoteControlCardWideWidth;
    // The status: the tile, then the title above the subtitle.
    auto* statusRow = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 14));
    auto* tile = ui::DecoratedBox::sized({.color = tone.withOpacity(0.14), .radius = 14}, 54, 54);
    tile->set_valign(Gtk::ALIGN_CENTER);
    auto* hub = coloredIcon("hub", 28, tone);
    hub->set_halign(Gtk::ALIGN_CENTER);
    hub->set_valign(Gtk::ALIGN_CENTER);
    tile->pack_start(*hub, Gtk::PACK_EXPAND_WIDGET);
    ui::setAutomationId(*tile, "remote-development-status-tile");
    statusRow->pack_start(*tile, Gtk::PACK_SHRINK);
    auto* words = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4));
    words->set_valign(Gtk::ALIGN_CENTER);
    auto* title = titleLabel(status.title);
    ui::setAutomationId(*title, "remote-development-status-title");
    words->pack_start(*title, Gtk::PACK_SHRINK);
    auto* subtitle = wrappedLabel(status.subtitle, colorClass::kTextSecondary);
    // Makes the subtitle selectable, so the domain label it shows when active can be copied.
    ui::makeSelectable(*subtitle);
    ui::setAutomationId(*subtitle, "remote-development-status-subtitle");
    words->pack_start(*subtitle, Gtk::PACK_SHRINK);
    statusRow->pack_start(*words, Gtk::PACK_EXPAND_WIDGET);

    // When the start page cannot be opened yet, build() passes an empty handler, and the button is
    // shown disabled instead of being left out.
    ui::Button* open = actionButton(ui::ButtonStyle::outlined,
                                    l10n.local_remote_development_open_overview(),
                                    "open_in_browser", "local-remote-dev-open-overview",
                                    onOpenStartPage);
    // This button has the same automation id as the start button of the disabled state. They do
    // not clash because build() returns one of the two views, never both.
    ui::Button* disable = actionButton(ui::ButtonStyle::filled,
                                       l10n.local_remote_development_deactivate(),
                                       "power_settings_new", "local-remote-dev-activate",
                                       busy ? nullptr : onSwitchOff, colorClass::kWarningFilled);
    disable->setBusy(busy);
    Gtk::Box* layout = nullptr;
    if (wide) {
      layout = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 16));
      layout->pack_start(*statusRow, Gtk::PACK_EXPAND_WIDGET);
      auto* buttons = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 12));
      buttons->set_valign(Gtk::ALIGN_CENTER);
      buttons->pack_start(*open, Gtk::PACK_SHRINK);
      buttons->pack_start(*disable, Gtk::PACK_SHRINK);
      layout->pack_start(*buttons, Gtk::PACK_SHRINK);
    } else {
      layout = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 16));
      layout->pack_start(*statusRow, Gtk::PACK_SHRINK);
      auto* buttons = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 10));
      buttons->pack_start(*open, Gtk::PACK_SHRINK);
      buttons->pack_start(*disable, Gtk::PACK_SHRINK);
      layout->pack_start(*buttons, Gtk::PACK_SHRINK);
    }
    auto* card = panelCard(*layout);
    ui::setAutomationId(*card, wide ? "remote-development-control-wide"
                                    : "remote-development-control-narrow");
    return card;
  };
  pack_start(*Gtk::manage(new ui::ResponsiveBuilder({kRemoteControlCardWideWidth}, build)),
             Gtk::PACK_EXPAND_WIDGET);
}

// The three flags computed in the initializer list decide the whole card. A project is running,
// needs cloning or can be started, and exactly one button is shown for it: stop, clone or start.
// The handlers for the other two are dropped.
RemoteProjectCard::RemoteProjectCard(const WorkspaceProject& project,
                                     std::optional<std::string> iconUrl,
                                     std::optional<CodeServerInstance> instance,
                                     std::function<void()> onClone, std::function<void()> onStart,
                                     std::function<void()> onStop, std::function<void()> onOpen)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0),
      running_(instance && instance->isRunning()),
      needsClone_(!running_ && DeveloperWorkspaceService::projectNeedsClone(project)),
      openable_(running_ && !json_fields::trimmed(instance->url).empty()) {
  const AppLocalizations& l10n = currentAppLocalizations();
  const std::string id = "remote-project-" + project.slug;
  ui::setAutomationId(*this, id);
  auto* column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 14));
  auto* top = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 12));
  Gtk::Widget* icon = Gtk::manage(buildProjectIconTile(&project, iconUrl, 46));
  icon->set_valign(Gtk::ALIGN_START);
  top->pack_start(*icon, Gtk::PACK_SHRINK);
  auto* words = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4));
  auto* name = markupLabel(project.name, "font_weight=\"700\"", colorClass::kTextPrimary);
  name->set_ellipsize(Pango::ELLIPSIZE_END);
  name->set_lines(1);
  ui::setAutomationId(*name, id + "-name");
  words->pack_start(*name, Gtk::PACK_SHRINK);
  const std::string description = json_fields::trimmed(project.description);
  Gtk::Label* second = nullptr;
  // The note that the project is not cloned takes the place of the description. With neither a
  // note nor a description that is more than blanks, no label is added, so the box leaves no empty
  // line.
  if (needsClone_) {
    second = wrappedLabel(l10n.local_remote_project_not_cloned(), colorClass::kWarning);
  } else if (!description.empty()) {
    second = wrappedLabel(description, colorClass::kTextSecondary);
    // GTK applies a line limit only to a label that both wraps and ellipsizes, so the limit and
    // the ellipsize mode belong together.
    second->set_lines(2);
    second->set_ellipsize(Pango::ELLIPSIZE_END);
  }
  if (second) {
    ui::setAutomationId(*second, id + "-detail");
    words->pack_start(*second, Gtk::PACK_SHRINK);
  }
  top->pack_start(*words, Gtk::PACK_EXPAND_WIDGET);
  // The label is empty, so the tooltip and the accessible name below are the only words this icon
  // button has. It is disabled unless the code server runs and has an address.
  ui::Button* open = actionButton(ui::ButtonStyle::icon, "", "open_in_new", id + "-open",
                                  openable_ ? std::move(onOpen) : nullptr);
  ui::setTooltip(*open, l10n.local_action_open());
  ui::setAccessibleLabel(*open, ui::rowActionName(l10n.local_action_open(), project.name));
  open->set_valign(Gtk::ALIGN_START);
  top->pack_start(*open, Gtk::PACK_SHRINK);
  // The upper part takes the spare height and the action is packed from the end, so the button
  // stays at the bottom edge when the card is given more height than it needs.
  column->pack_start(*top, Gtk::PACK_EXPAND_WIDGET);

  ui::Button* action = nullptr;
  if (needsClone_) {
    action = actionButton(ui::ButtonStyle::outlined, l10n.local_action_clone(), "download",
                          id + "-clone", std::move(onClone));
  } else if (running_) {
    action = actionButton(ui::ButtonStyle::filled, l10n.local_remote_code_server_stop(), "stop",
                          id + "-stop", std::move(onStop), colorClass::kWarningFilled);
  } else {
    action = actionButton(ui::ButtonStyle::filled, l10n.local_remote_code_server_start(),
                          "play_arrow", id + "-start", std::move(onStart));
  }
  // Takes its wording from the chosen button's own text, so it must come after the branches.
  // Adding the project name tells apart the buttons of different cards, which otherwise read the
  // same.
  ui::setAccessibleLabel(*action, ui::rowActionName(action->text(), project.name));
  column->pack_end(*action, Gtk::PACK_SHRINK);
  pack_start(*panelCard(*column, 16), Gtk::PACK_EXPAND_WIDGET);
}

// ---- The state ----

RemoteDevelopmentSectionState::RemoteDevelopmentSectionState(Gtk::Widget& window,
                                                             RemoteDevelopmentServices services)
    : window_(window), services_(std::move(services)), snapshot_(std::string(), {}, {}) {
  // initState: the context (a failed load leaves the panel in local mode).
  try {
    // A failed load is logged and not passed on, so the constructor completes and
    // workspaceContext_ keeps its default value.
    workspaceContext_ = services_.context->load();
  } catch (...) {
    QnLogger::error("[RemoteDevelopment] workspace context could not be loaded",
                    std::current_exception());
  }
  // A project the agent cloned (for a start from the overview page) is no longer one to clone.
  if (services_.agent) {
    // The listener looks up the callback when it fires, not when it is added, so it uses the set
    // from the latest update(). The mounted test comes first, and an empty callback, as before the
    // first update, is skipped.
    agentClones_ = services_.agent->projectsCloned().addListener([this] {
      if (mounted() && callbacks_.reloadProjectsQuietly) {
        platform::spawn(callbacks_.reloadProjectsQuietly());
      }
    });
  }
}

// Unmounting comes first, while the members still exist, because the handlers given to the widgets
// hold the mounted handle together with a plain pointer to this state.
RemoteDevelopmentSectionState::~RemoteDevelopmentSectionState() { mounted_.unmount(); }

// Only stores the new values and does not notify anyone. The caller has to see to the rebuild, as
// RemoteDevelopmentSection::changed() does.
void RemoteDevelopmentSectionState::update(DeveloperWorkspaceSnapshot snapshot,
                                           RemoteDevelopmentCallbacks callbacks) {
  snapshot_ = std::move(snapshot);
  callbacks_ = std::move(callbacks);
}

// Computes everything the view depends on from the services and the busy flags, without changing
// anything, so shown() and build() reach the same result from the same state. The order matters:
// the phase comes first, then on, then the values based on it.
RemoteDevelopmentSectionState::Derived RemoteDevelopmentSectionState::derive() const {
  using Phase = RemoteDevelopmentPanelPhase;
  Derived derived;
  derived.serverRunning = services_.agent->isServerRunning();
  // A switch-on shows off until it has ended, a switch-off on: the server may be bound early
  // (reserved before the registration) or late.
  if (busy_ && pendingEnable_) {
    // Example: during a switch-on the server may already be bound, so serverRunning is true while
    // the phase is switchingOn and on is false, and the disabled view stays up. In a switch-off
    // whose server has already stopped, the phase is switchingOff and the control card stays.
    derived.phase = cancelling_ ? Phase::cancellingSwitchOn : Phase::switchingOn;
  } else if (busy_) {
    derived.phase = Phase::switchingOff;
  } else {
    derived.phase = derived.serverRunning ? Phase::on : Phase::off;
  }
  // The phase decides, not serverRunning, so the view changes once at the end of a switch and does
  // not flicker while the server comes and goes.
  derived.on = derived.phase == Phase::on || derived.phase == Phase::switchingOff;
  for (const CodeServerInstance& instance : services_.controller->listInstances()) {
    if (instance.isRunning()) derived.anyCodeServerRunning = true;
  }
  // A running code server fixes the access even while the panel is off, so a change of access has
  // to wait until the last one has stopped.
  derived.accessChangeable = !derived.on && !derived.anyCodeServerRunning;
  derived.localMode = !workspaceContext_.isWorkspace();
  derived.cloud = services_.config->networkAccess() == Access::cloud;
  if (derived.cloud) derived.tunnelState = services_.tunnel->connectionState();
  // Without the cloud the start page can be opened at once. With it, the tunnel has to be
  // connected; while it is connecting or reconnecting the button is disabled.
  derived.startPageOpenable = !derived.cloud || derived.tunnelState == TunnelState::connected;
  return derived;
}

// Collects the values behind one build so that changed() can compare them with those of the last
// build. A new input to build() has to be added here too, or a change in it alone would not cause
// a rebuild.
RemoteDevelopmentSectionState::Shown RemoteDevelopmentSectionState::shown() const {
  Shown shown{.derived = derive(),
              .busy = busy_,
              .access = services_.config->networkAccess(),
              .domainLabel = services_.config->serverDomainLabel(),
              .locale = currentAppLocalizations().localeName(),
              .projects = snapshot_.projects()};
  const ProjectIconUrls iconUrls = projectIconUrls(*services_.session);
  for (const WorkspaceProject& project : shown.projects) {
    // One entry is added per project in the same order, so iconUrls and projects match by index.
    shown.iconUrls.push_back(projectIconUrlForProject(project.id, iconUrls));
  }
  // The off view has no project cards, so the instance list is left empty there. What that view
  // needs from the instances, whether one is running, is already in derived.
  if (shown.derived.on) shown.instances = services_.controller->listInstances();
  return shown;
}

// Returns a new widget tree for the current state: the empty notice, the disabled view or the
// control card with the grid. The root is created without Gtk::manage, so its ownership is up to
// the receiver, while the widgets inside are managed by their parents.
Gtk::Widget* RemoteDevelopmentSectionState::build() {
  const AppLocalizations& l10n = currentAppLocalizations();
  const Derived derived = derive();
  // The agent serves the projects the window shows.
  if (derived.serverRunning) services_.agent->updateLocalSnapshot(snapshot_);
  RemoteDevelopmentSectionState* self = this;
  const ui::Mounted mounted = mounted_.handle();

  // No projects, whether on or off.
  if (snapshot_.projects().empty()) {
    auto* box = new WindowHeightBox();
    box->set_hexpand(true);
    std::function<Future<void>()> create = callbacks_.createProject;
    box->pack_start(
        *Gtk::manage(new CenteredEmptyState(
            ui::iconGlyph("devices"), l10n.local_empty_no_projects_title(),
            l10n.local_empty_remote_development_no_projects_body(),
            l10n.local_empty_no_projects_cta(),
            [create] {
              if (create) spawn(create());
            })),
        Gtk::PACK_EXPAND_WIDGET);
    ui::setAutomationId(*box, "remote-development-empty");
    return box;
  }

  // Off.
  if (!derived.on) {
    std::function<void(Access)> changeAccess = ui::whileMounted(
        mounted, [self](Access access) { spawn(self->setNetworkAccess(access)); });
    std::function<void()> start;
    // While a switch is running start stays empty, which disables the button and the access
    // choice. The phase passed below then makes the button busy.
    if (!busy_) {
      start = ui::whileMounted(mounted, [self] { spawn(self->setRemoteDevelopmentEnabled(true)); });
    }
    return new RemoteDevelopmentDisabledState(
        services_.config->networkAccess(), derived.accessChangeable, derived.localMode,
        derived.phase != RemoteDevelopmentPanelPhase::off, changeAccess, start);
  }

  // On: the control card, 16 pixels, the grid.
  auto* column = new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 16);
  ui::setAutomationId(*column, "remote-development-on");
  std::function<void()> openStartPage;
  // An empty function is passed on when the page cannot be opened, and actionButton turns that
  // into a disabled button.
  if (derived.startPageOpenable) {
    openStartPage = ui::whileMounted(mounted, [self] { self->openStartPage(); });
  }
  column->pack_start(
      *Gtk::manage(new RemoteDevelopmentControlCard(
          busy_,
          RemoteDevelopmentStatus::of(l10n, derived.tunnelState,
                                      services_.config->serverDomainLabel()),
          ui::whileMounted(mounted,
                           [self] { spawn(self->setRemoteDevelopmentEnabled(false)); }),
          openStartPage)),
      Gtk::PACK_SHRINK);
  column->pack_start(*Gtk::manage(buildProjectList(services_.controller->listInstances())),
                     Gtk::PACK_SHRINK);
  return column;
}

// Builds the address at the time of the click, in the current language. If that throws, the user
// gets a message, the reason goes to the log and nothing is opened.
void RemoteDevelopmentSectionState::openStartPage() {
  const AppLocalizations& l10n = currentAppLocalizations();
  std::string url;
  try {
    url = services_.config->overviewUrl(l10n.localeName());
  } catch (const std::exception& error) {
    showSnackBar(l10n.local_snackbar_open_failed(l10n.local_remote_development_open_overview()));
    QnLogger::error(std::string("[RemoteDevelopment] no start page address: ") + error.what());
    return;
  }
  if (callbacks_.openStartPage) {
    spawn(callbacks_.openStartPage(url, l10n.local_remote_development_open_overview()));
  }
}

// Creates one card per project in snapshot order and pairs each with its instance. Like build(),
// it returns the root without Gtk::manage, and the caller adds that. The card width is worked out
// from the grid's width by a function, so the columns follow a resize without new cards.
Gtk::Widget* RemoteDevelopmentSectionState::buildProjectList(
    const std::vector<CodeServerInstance>& instances) {
  auto* grid = new ui::WrapLayout(0, static_cast<int>(RemoteProjectGridMetrics::kGap),
                                  static_cast<int>(RemoteProjectGridMetrics::kGap));
  grid->setChildWidthForWidth(
      [](double width) { return RemoteProjectGridMetrics::forWidth(width).cardWidth; });
  grid->set_hexpand(true);
  ui::setAutomationId(*grid, "remote-development-projects");
  const ProjectIconUrls iconUrls = projectIconUrls(*services_.session);
  RemoteDevelopmentSectionState* self = this;
  const ui::Mounted mounted = mounted_.handle();
  // These two callbacks are copied out of the state, so their handlers do not use self. They only
  // need a test for being empty, while start and stop call methods of this state and are therefore
  // wrapped with the mounted handle.
  std::function<Future<bool>(WorkspaceProject)> clone = callbacks_.cloneProject;
  std::function<Future<void>(std::string, std::string)> openUrl = callbacks_.openUrl;
  for (const WorkspaceProject& project : snapshot_.projects()) {
    std::optional<CodeServerInstance> instance = remoteProjectInstance(project, instances);
    // Without an instance the address is empty. The card disables its open button in that case, so
    // the handler below is not connected with an empty address.
    const std::string url = instance ? json_fields::trimmed(instance->url) : std::string();
    auto* card = Gtk::manage(new RemoteProjectCard(
        project, projectIconUrlForProject(project.id, iconUrls), instance,
        [clone, project] {
          if (clone) spawn(clone(project));
        },
        ui::whileMounted(mounted, [self, project] { spawn(self->startProjectCodeServer(project)); }),
        ui::whileMounted(mounted, [self, project] { spawn(self->stopProjectCodeServer(project)); }),
        [openUrl, url, name = project.name] {
          if (openUrl) spawn(openUrl(url, name));
        }));
    grid->append(*card);
  }
  return grid;
}

void RemoteDevelopmentSectionState::showSnackBar(const std::string& text) const {
  ui::Messenger* messenger = ui::Messenger::of(window_);
  // Does nothing when no messenger is found for the window or when there is no text, so callers
  // need not check either.
  if (!messenger || text.empty()) return;
  ui::SnackBar bar;
  bar.text = text;
  messenger->showSnackBar(std::move(bar));
}

// ---- The view ----

RemoteDevelopmentSection::RemoteDevelopmentSection(
    WorkspaceSnapshotNotifier& holder, RemoteDevelopmentCallbacks callbacks,
    std::shared_ptr<RemoteDevelopmentSectionState> state)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0),
      holder_(holder),
      callbacks_(std::move(callbacks)),
      state_(std::move(state)) {
  // The state is filled before the slot and the subscriptions are created, so the first build
  // already sees the projects. An empty holder leaves the state with what it had, which may come
  // from an earlier view, as the state is shared.
  if (holder_.snapshot()) state_->update(*holder_.snapshot(), callbacks_);
  RemoteDevelopmentSectionState* held = state_.get();
  // The builder uses a plain pointer to the state, which is valid because state_ keeps the object
  // alive for as long as this view exists.
  slot_ = Gtk::manage(new RebuildSlot({}, [this, held] {
    // Recorded before the build, so shown_ describes the widgets about to be created. A
    // notification arriving during the build finds equal values and does not start another one.
    shown_ = held->shown();
    return held->build();
  }));
  pack_start(*slot_, Gtk::PACK_EXPAND_WIDGET);
  const RemoteDevelopmentServices& services = state_->services();
  // Different sources can change the view: the state itself, the window's snapshot, the code
  // servers, the settings and the tunnel. All lead to changed(), which finds out whether anything
  // visible differs, so none of them has to say what changed.
  for (platform::Notifier* notifier : std::initializer_list<platform::Notifier*>{
           held, &holder_, services.controller, services.config, services.tunnel}) {
    subscriptions_.push_back(notifier->addListener([this] { changed(); }));
  }
  ui::setAutomationId(*this, "workspace-remote-development-pane");
}

void RemoteDevelopmentSection::changed() {
  const std::optional<DeveloperWorkspaceSnapshot>& snapshot = holder_.snapshot();
  if (!snapshot) return;  // the pane replaces the panel
  // The state is updated before the comparison below, since shown() reads the projects from it.
  // Without this step a new snapshot would look unchanged.
  if (!(state_->snapshot() == *snapshot)) {
    state_->update(*snapshot, callbacks_);
    // The agent serves the projects the window shows.
    if (state_->services().agent->isServerRunning()) {
      state_->services().agent->updateLocalSnapshot(*snapshot);
    }
  }
  // Leaves the widgets alone if nothing visible has changed, which spares the user a lost focus or
  // text selection on each notification. Before the first build shown_ is empty and the rebuild
  // goes ahead.
  if (shown_ && *shown_ == state_->shown()) return;
  slot_->rebuild();
}

int RemoteDevelopmentSection::builds() const { return slot_->builds(); }

}  // namespace orvanta::main_scaffold
