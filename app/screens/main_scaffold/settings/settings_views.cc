// The settings section's views and its default-tool dialog.

#include <glibmm/main.h>
#include <glibmm/markup.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/label.h>

#include "app/core/app_version_info.h"
#include "app/l10n/local_client_messages.h"
#include "app/models/json_fields.h"
#include "app/screens/main_scaffold/settings/settings_content_state.h"
#include "app/services/auth_session_service.h"
#include "app/theme/app_color_classes.h"
#include "app/theme/app_colors.h"
#include "app/ui/app_localizations_scope.h"
#include "app/utils/native_platform_shell.h"
#include "app/widgets/organization_switcher_dialog.h"
#include "app/widgets/settings_action_row_loading_skeleton.h"
#include "platform/ui/automation.h"
#include "platform/ui/buttons.h"
#include "platform/ui/decorated_box.h"
#include "platform/ui/dialog.h"
#include "platform/ui/icon.h"
#include "platform/ui/image.h"
#include "platform/ui/navigator.h"
#include "platform/ui/popup_menu.h"
#include "platform/ui/progress_indicator.h"
#include "platform/ui/style.h"

namespace orvanta::settings {

namespace ui = platform::ui;
using platform::Future;

namespace {

// Bold text goes through markup and is escaped first, so a name such as "R&D <north>" appears
// literally instead of being parsed as tags. Plain text needs no escaping because set_text does
// not read markup.
Gtk::Label* textLabel(const std::string& text, const char* colorClass, bool bold = false) {
  auto* label = Gtk::manage(new Gtk::Label());
  if (bold) {
    label->set_markup("<b>" + Glib::Markup::escape_text(text) + "</b>");
  } else {
    label->set_text(text);
  }
  label->set_xalign(0);
  label->get_style_context()->add_class(colorClass);
  return label;
}

// Stacks a bold heading over a bordered card that holds the child. The colors are read when the
// block is built, so a block keeps them until it is built anew.
Gtk::Widget* sectionBlock(const std::string& title, Gtk::Widget& child) {
  auto* block = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 10));
  Gtk::Label* heading = textLabel(title, colorClass::kTextSecondary, true);
  block->pack_start(*heading, Gtk::PACK_SHRINK);
  const AppColorPalette& colors = AppColors::current();
  auto* card = Gtk::manage(
      new ui::DecoratedBox({.color = colors.surface, .borderColor = colors.border, .radius = 12},
                           Gtk::ORIENTATION_VERTICAL, 0));
  card->pack_start(child, Gtk::PACK_SHRINK);
  block->pack_start(*card, Gtk::PACK_SHRINK);
  return block;
}

// Lays out icon, two text lines and trailing widget from left to right. The icon, the trailing
// widget and the automation id are optional: an empty string or null leaves them out. Rows whose
// actions sit in a trailing menu pass a null onTap.
Gtk::Widget* actionRow(const std::string& title, const std::string& subtitle, Gtk::Widget* trailing,
                       std::function<void()> onTap, const std::string& iconAsset = {},
                       const std::string& automationId = {}) {
  auto* tappable = Gtk::manage(new ui::Tappable(std::move(onTap)));
  // Named by its title and described by its second line, as a sighted user reads it.
  ui::setAccessibleLabel(*tappable, title);
  ui::setAccessibleDescription(*tappable, subtitle);
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 14));
  row->set_margin_start(16);
  row->set_margin_end(12);
  row->set_margin_top(12);
  row->set_margin_bottom(12);
  if (!iconAsset.empty()) {
    auto* icon = Gtk::manage(new ui::Image(ui::ImageSource::asset(iconAsset), 28, 28));
    icon->set_valign(Gtk::ALIGN_CENTER);
    row->pack_start(*icon, Gtk::PACK_SHRINK);
  }
  auto* column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2));
  column->set_valign(Gtk::ALIGN_CENTER);
  column->pack_start(*textLabel(title, colorClass::kTextPrimary, true), Gtk::PACK_SHRINK);
  Gtk::Label* sub = textLabel(subtitle, colorClass::kTextSecondary);
  sub->set_line_wrap(true);
  // The limit of two lines works only together with the wrapping above and the ellipsis below: a
  // long path wraps once and is then cut with dots.
  sub->set_lines(2);
  sub->set_ellipsize(Pango::ELLIPSIZE_END);
  column->pack_start(*sub, Gtk::PACK_SHRINK);
  // The text column takes the spare width, which pushes the trailing widget to the right edge.
  row->pack_start(*column, Gtk::PACK_EXPAND_WIDGET);
  if (trailing) {
    trailing->set_valign(Gtk::ALIGN_CENTER);
    row->pack_start(*trailing, Gtk::PACK_SHRINK);
  }
  tappable->add(*row);
  if (!automationId.empty()) ui::setAutomationId(*tappable, automationId);
  return tappable;
}

// A menu button whose choice runs after the menu has gone: the action may rebuild the section,
// and with it the button.
Gtk::Widget* menuButton(const std::string& tooltip, std::vector<ui::MenuEntry> entries,
                        std::function<void(const std::string&)> onSelected,
                        const std::string& automationId, ui::Mounted alive) {
  auto* button = Gtk::manage(new ui::MenuButton(
      std::move(entries), [onSelected = std::move(onSelected), alive](const std::string& value) {
        // The idle callback holds its own copies of the handler and the value, since the button
        // that started it may be destroyed before it runs. The guard ties the call to the content,
        // whose state the handler uses through a bare pointer.
        Glib::signal_idle().connect_once(
            ui::whileMounted(alive, [onSelected, value] { onSelected(value); }));
      }));
  ui::setTooltip(*button, tooltip);
  ui::setAutomationId(*button, automationId);
  return button;
}

// Draws the initials in white on a gradient square. The corner radius grows with the size: 46
// gives 46 * 0.28 = 12.88, the same rounding userCard sets on a picture.
Gtk::Widget* initialsAvatar(const std::string& initials, int size) {
  const AppColorPalette& colors = AppColors::current();
  auto* box = ui::DecoratedBox::sized(
      {.diagonalGradient = std::make_pair(colors.primary, colors.accent), .radius = size * 0.28},
      size, size);
  auto* label = Gtk::manage(new Gtk::Label());
  label->set_markup("<b>" + Glib::Markup::escape_text(initials) + "</b>");
  label->override_color(Color(0xFFFFFFFF).rgba());
  label->set_halign(Gtk::ALIGN_CENTER);
  label->set_valign(Gtk::ALIGN_CENTER);
  box->pack_start(*label, Gtk::PACK_EXPAND_WIDGET);
  ui::setAutomationId(*box, "settings-user-initials");
  return box;
}

// Shows a picture when there is a URL and the initials otherwise, then the name, the optional
// e-mail and the menu. The two callbacks are copied into the menu handler, so they must stay
// callable after this function has returned.
Gtk::Widget* userCard(const std::string& initials, const std::string& displayName,
                      const std::string& email, std::function<void()> onEdit,
                      std::function<void()> onLogout, std::optional<std::string> avatarUrl,
                      ui::Mounted alive) {
  const AppLocalizations& l10n = currentAppLocalizations();
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 14));
  row->set_margin_start(16);
  row->set_margin_end(12);
  row->set_margin_top(14);
  row->set_margin_bottom(14);
  constexpr int kAvatar = 46;
  Gtk::Widget* avatar = nullptr;
  // A missing URL and one made only of blanks both become the empty string here, and so lead to
  // the initials.
  const std::string url = avatarUrl ? json_fields::trimmed(*avatarUrl) : std::string();
  if (!url.empty()) {
    // The fallback builder captures the initials by value, because the image may call it after
    // userCard has returned.
    auto* image = Gtk::manage(
        new ui::Image(ui::ImageSource::parse(url), kAvatar, kAvatar, ui::ImageFit::cover,
                      [initials] { return initialsAvatar(initials, kAvatar); }));
    image->view().setCornerRadius(kAvatar * 0.28);
    ui::setAutomationId(*image, "settings-user-avatar");
    avatar = image;
  } else {
    avatar = Gtk::manage(initialsAvatar(initials, kAvatar));
  }
  avatar->set_valign(Gtk::ALIGN_CENTER);
  row->pack_start(*avatar, Gtk::PACK_SHRINK);
  auto* column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2));
  column->set_valign(Gtk::ALIGN_CENTER);
  Gtk::Label* name = textLabel(displayName, colorClass::kTextPrimary, true);
  ui::setAutomationId(*name, "settings-user-name");
  column->pack_start(*name, Gtk::PACK_SHRINK);
  // settingsBlocks clears the e-mail when it already serves as the name, so the same text is not
  // shown twice.
  if (!email.empty()) {
    Gtk::Label* mail = textLabel(email, colorClass::kTextSecondary);
    ui::setAutomationId(*mail, "settings-user-email");
    column->pack_start(*mail, Gtk::PACK_SHRINK);
  }
  row->pack_start(*column, Gtk::PACK_EXPAND_WIDGET);
  // The first field of an entry is the value the handler below compares; change an id in both
  // places, or the choice does nothing.
  std::vector<ui::MenuEntry> entries = {
      {"edit", l10n.orvanta_action_edit(), std::nullopt, true, "settings-user-edit"},
      {"logout", l10n.orvanta_action_logout(), std::nullopt, true, SettingsContent::kLogoutId},
  };
  row->pack_start(*menuButton(
                      l10n.orvanta_tooltip_open_user_menu(), std::move(entries),
                      [onEdit, onLogout](const std::string& value) {
                        if (value == "edit") onEdit();
                        if (value == "logout") onLogout();
                      },
                      "settings-user-menu", alive),
                  Gtk::PACK_SHRINK);
  return row;
}

// The whole row is the tap target, unlike the workspace rows, where a menu at the end carries the
// actions. The session is passed on to the logo widget, which takes it together with the
// organization.
Gtk::Widget* selectedOrganizationRow(AuthSessionService& session,
                                     const UserOrganization& organization,
                                     std::function<void()> onTap) {
  const AppLocalizations& l10n = currentAppLocalizations();
  auto* tappable = Gtk::manage(new ui::Tappable(std::move(onTap)));
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 14));
  row->set_margin_start(16);
  row->set_margin_end(16);
  row->set_margin_top(12);
  row->set_margin_bottom(12);
  row->pack_start(*Gtk::manage(new OrganizationLogo(session, organization, 46)), Gtk::PACK_SHRINK);
  auto* column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2));
  column->set_valign(Gtk::ALIGN_CENTER);
  Gtk::Label* name = textLabel(organization.name, colorClass::kTextPrimary, true);
  // A long name is cut with dots instead of widening the settings column.
  name->set_ellipsize(Pango::ELLIPSIZE_END);
  column->pack_start(*name, Gtk::PACK_SHRINK);
  // Kept in a variable because the visible second line and the accessible description must carry
  // the same text.
  const std::string projectLine = LocalClientMessages::organizationProjectLine(
      l10n, organization.role, organization.projectCount);
  column->pack_start(*textLabel(projectLine, colorClass::kTextSecondary), Gtk::PACK_SHRINK);
  row->pack_start(*column, Gtk::PACK_EXPAND_WIDGET);
  auto* unfold = Gtk::manage(new ui::Icon(ui::iconGlyph("unfold_more"), 22));
  unfold->get_style_context()->add_class(colorClass::kTextSecondary);
  row->pack_start(*unfold, Gtk::PACK_SHRINK);
  tappable->add(*row);
  ui::setAutomationId(*tappable, "settings-organization");
  ui::setAccessibleLabel(*tappable, organization.name);
  ui::setAccessibleDescription(*tappable, projectLine);
  return tappable;
}

}  // namespace

// Builds the icon, the label and a pill that tells whether the tool is selected. The tile starts
// unselected with a highlight of 0; the dialog sets the real selection afterwards through
// setSelected.
DefaultToolOptionTile::DefaultToolOptionTile(const ProjectLaunchToolOption& tool,
                                             std::function<void()> onTap)
    : ui::Tappable(std::move(onTap)) {
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 12));
  row->set_margin_start(12);
  row->set_margin_end(12);
  row->set_margin_top(10);
  row->set_margin_bottom(10);
  row->pack_start(*Gtk::manage(new ui::Image(ui::ImageSource::asset(tool.iconAssetPath), 28, 28)),
                  Gtk::PACK_SHRINK);
  row->pack_start(*textLabel(tool.label, colorClass::kTextPrimary, true), Gtk::PACK_EXPAND_WIDGET);
  pillIcon_ = Gtk::manage(new ui::Icon(ui::iconGlyph("radio_button_unchecked"), 16));
  pillText_ = Gtk::manage(new Gtk::Label());
  auto* pill = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 4));
  pill->pack_start(*pillIcon_, Gtk::PACK_SHRINK);
  pill->pack_start(*pillText_, Gtk::PACK_SHRINK);
  row->pack_start(*pill, Gtk::PACK_SHRINK);
  add(*row);
  // The automation id is derived from the tool's id, so it stays distinct only while the ids in
  // the list differ.
  ui::setAutomationId(*this, "settings-default-tool-" + tool.id);
  ui::setAccessibleLabel(*this, tool.label);
  // Must come after the pill's icon and text are created, since showSelection writes to both.
  showSelection();
}

// Setting the same value again returns early, so a repeated tap on the selected tile does not
// restart the animation. The icon, the text and the accessible state change at once; only the
// colors take time.
void DefaultToolOptionTile::setSelected(bool selected) {
  if (selected == selected_) return;
  selected_ = selected;
  showSelection();
  // The fill and the outline follow over 160 ms (at once where the desktop wants no animations).
  animation_.start(*this, highlight_, selected ? 1.0 : 0.0, kHighlightDuration, ui::curves::easeOut,
                   [this](double t) {
                     highlight_ = t;
                     // on_draw reads highlight_ for its colors, so a new value becomes visible
                     // only with a redraw.
                     queue_draw();
                   });
}

// Brings the pill and the accessible state in line with selected_. It leaves highlight_ alone,
// which lets the constructor call it without starting an animation.
void DefaultToolOptionTile::showSelection() {
  const AppLocalizations& l10n = currentAppLocalizations();
  pillIcon_->setCodePoint(ui::iconGlyph(selected_ ? "check" : "radio_button_unchecked"));
  pillText_->set_text(selected_ ? l10n.orvanta_member_status_active()
                                : l10n.local_settings_select_default_tool());
  setAccessibleSelected(selected_);
}

bool DefaultToolOptionTile::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const AppColorPalette& colors = AppColors::of(*this);
  // The background is painted before the base class draws, so the tile's content lies on top of
  // it. A highlight of 0 gives the plain surface and border colors, 1 gives the selected ones, and
  // 0.5 a color midway.
  ui::paintOutlinedBox(cr, get_allocated_width(), get_allocated_height(), 10,
                       colors.surface.lerp(colors.primarySoft, highlight_),
                       colors.border.lerp(colors.primary, highlight_));
  return ui::Tappable::on_draw(cr);
}

// Resolves to the id picked when Save is pressed. Nothing is stored here: taps change only the
// dialog's own selection, and the caller has to act on the result. Without a navigator there is
// nowhere to show the dialog, so the answer is none at once.
Future<std::optional<std::string>> SettingsContentState::showDefaultToolDialog() {
  ui::Navigator* navigator = ui::Navigator::of(content_);
  if (!navigator) return Future<std::optional<std::string>>::ready(std::nullopt);
  // The dialog works on copies of the list and the current id, so a reload of the settings while
  // it is open cannot change the tools under the user's hands. The builder therefore needs no
  // pointer to the state.
  std::vector<ProjectLaunchToolOption> tools = installedTools;
  const std::string current = defaultToolId;
  return navigator->showDialog<std::string>([tools, current] {
    const AppLocalizations& l10n = currentAppLocalizations();
    auto* surface = new ui::DialogSurface(520, 12);
    ui::setAutomationId(*surface, "settings-default-tool-dialog");
    auto* title = Gtk::manage(new Gtk::Label(l10n.local_settings_default_tool_dialog_title()));
    title->set_xalign(0);
    ui::style::addClass(*title, ui::style::kDialogTitle);
    surface->pack_start(*title, Gtk::PACK_SHRINK);
    Gtk::Label* body =
        textLabel(l10n.local_settings_default_tool_dialog_body(), colorClass::kTextSecondary);
    body->set_line_wrap(true);
    surface->pack_start(*body, Gtk::PACK_SHRINK);
    // The selection and the tile list are shared pointers because the tap and save handlers go on
    // using them after this builder has returned.
    auto selection = std::make_shared<std::string>(current);
    auto tiles = std::make_shared<std::vector<std::pair<std::string, DefaultToolOptionTile*>>>();
    for (const ProjectLaunchToolOption& tool : tools) {
      const std::string id = tool.id;
      // The handler captures the list while it is still being filled and reads it only on a tap,
      // so it sees the tiles added after its own as well.
      auto* tile = Gtk::manage(new DefaultToolOptionTile(tool, [selection, tiles, id] {
        *selection = id;
        // The call goes to each tile, but only the one losing the selection and the one gaining it
        // change; the others return early.
        for (auto& [tileId, t] : *tiles) t->setSelected(tileId == id);
      }));
      // If the current id is not among the installed tools, no tile is highlighted, and Save
      // without a tap returns that id unchanged.
      tile->setSelected(tool.id == current);
      tiles->push_back({tool.id, tile});
      surface->pack_start(*tile, Gtk::PACK_SHRINK);
    }
    auto* actions = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
    actions->set_halign(Gtk::ALIGN_END);
    auto* cancel = Gtk::manage(new ui::Button(ui::ButtonStyle::text, l10n.orvanta_action_cancel()));
    ui::setAutomationId(*cancel, "settings-default-tool-cancel");
    cancel->signal_clicked().connect([cancel] {
      // Closes without a value, so the selection made by tapping is dropped. The route is looked
      // up from the button on the click, when the dialog is on screen.
      if (auto route = ui::Route::of(*cancel)) route->close();
    });
    auto* save = Gtk::manage(new ui::Button(ui::ButtonStyle::filled, l10n.orvanta_action_save()));
    ui::setAutomationId(*save, "settings-default-tool-save");
    save->signal_clicked().connect([save, selection] {
      // The value must be wrapped as a std::string, the type showDialog is called with above;
      // std::any hands a value back only under its exact type.
      if (auto route = ui::Route::of(*save)) route->close(std::any(*selection));
    });
    actions->pack_start(*cancel, Gtk::PACK_SHRINK);
    actions->pack_start(*save, Gtk::PACK_SHRINK);
    surface->pack_start(*actions, Gtk::PACK_SHRINK);
    return surface;
  });
}

// Describes the column without creating widgets: each block pairs a key with a function that
// builds it. SettingsContent::rebuild compares keys by position, so the blocks keep a fixed order
// and a block with nothing to show still takes its place. The build functions reach the state
// through a bare pointer and must not outlive it. Data newly shown by a block must also go into
// its key, or a change to it stays invisible.
std::vector<SettingsBlock> settingsBlocks(SettingsContentState& state) {
  const AppLocalizations& l10n = currentAppLocalizations();
  AuthSessionService& session = state.session();
  SettingsContentState* self = &state;
  std::vector<SettingsBlock> blocks;

  // The user.
  const std::optional<AuthenticatedUser>& user = session.user();
  // These values stand for a session without a user; a signed-in user replaces them below.
  std::string initials = "U";
  std::string displayName = l10n.local_settings_not_signed_in();
  std::string email;
  std::optional<std::string> avatarUrl;
  if (user) {
    const std::string name = json_fields::trimmed(user->name);
    email = json_fields::trimmed(user->email);
    // The name comes first and the e-mail is the substitute. An e-mail that begins with "ann.lee"
    // gives "AL", because the dot ends the first run of letters.
    initials = initialsFromUser(!name.empty() ? name : email);
    // A signed-in user without a name is named by the e-mail, with no second line.
    if (!name.empty()) {
      displayName = name;
    } else if (!email.empty()) {
      displayName = email;
      email.clear();
    }
    // A blank avatar address counts as none, so it is never resolved and the card shows the
    // initials.
    if (user->avatarUrl && !json_fields::trimmed(*user->avatarUrl).empty()) {
      avatarUrl = session.resolveBackendMediaUrl(user->avatarUrl);
    }
  }
  // The line breaks keep neighboring fields apart: without them "ab" and "c" would make the same
  // key as "a" and "bc", and the change would go unnoticed.
  blocks.push_back(
      {initials + '\n' + displayName + '\n' + email + '\n' + avatarUrl.value_or(""),
       [self, initials, displayName, email, avatarUrl] {
         // The card is built from the captured copies, the same values the key was made of, so key
         // and card agree.
         return sectionBlock(
             currentAppLocalizations().local_settings_user_section(),
             *userCard(
                 initials, displayName, email, [self] { spawn(self->editUserInBrowser()); },
                 [self] { spawn(self->logout()); }, avatarUrl, self->mountedHandle()));
       }});

  // The organization.
  const std::optional<UserOrganization> organization = session.selectedOrganization();
  // A key made from an organization contains two line breaks, so it differs from the empty key
  // used without one. Selecting or losing an organization therefore builds this part anew.
  blocks.push_back(
      {organization ? organization->id + '\n' + organization->name + '\n' +
                          organization->logoUrl.value_or("")
                    : std::string(),
       [self, organization]() -> Gtk::Widget* {
         if (!organization) {
           auto* none = Gtk::manage(new Gtk::Box());
           // Keeps the box hidden when rebuild calls show_all on the new part. A hidden child also
           // takes no spacing, so the column shows no gap where the organization would be.
           none->set_no_show_all(true);
           return none;
         }
         return sectionBlock(currentAppLocalizations().local_settings_organization_section(),
                             *selectedOrganizationRow(self->session(), *organization, [self] {
                               spawn(self->openOrganizationSwitcher());
                             }));
       }});

  // The workspace.
  const std::optional<ProjectLaunchToolOption> tool =
      state.loading || state.installedTools.empty() ? std::nullopt
                                                    : state.selectedInstalledProjectLaunchTool();
  // With a tool "Editor", icon "e.png", root "/w" and no work running, the key's lines are tools,
  // Editor, e.png, an empty one and /w. Starting work on the root fills the empty line with busy,
  // which rebuilds this part alone. The full tool list is left out, as the dialog reads it when it
  // opens.
  blocks.push_back(
      {std::string(state.loading ? "loading" : state.installedTools.empty() ? "no tools" : "tools") +
           '\n' + (tool ? tool->label + '\n' + tool->iconAssetPath : std::string()) + '\n' +
           (state.rootBusy ? "busy" : "") + '\n' + state.workspaceRoot,
       [self, tool] {
         const AppLocalizations& l10n = currentAppLocalizations();
         // The state is read when the part is built, while tool was captured together with the
         // key. Rebuild calls the build function directly after making the list, so the two belong
         // together.
         SettingsContentState& state = *self;
         auto* workspaceRows = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
         if (state.loading) {
           // The skeleton takes the place of the tool row only; the workspace root row below is
           // added while loading too.
           auto* skeleton = Gtk::manage(new SettingsActionRowLoadingSkeleton());
           ui::setAutomationId(*skeleton, "settings-workspace-loading");
           workspaceRows->pack_start(*skeleton, Gtk::PACK_SHRINK);
         } else if (!state.installedTools.empty()) {
           // Reached only once loading has ended with at least one installed tool; with none, the
           // row is left out. If no installed tool matches the selection, the row stays with an
           // empty second line and no icon, so a tool can still be chosen.
           Gtk::Widget* menu = menuButton(
               l10n.local_settings_default_tool_actions(),
               {{"select", l10n.local_settings_select_default_tool(), std::nullopt, true,
                 "settings-select-default-tool"}},
               [self](const std::string&) { spawn(self->selectDefaultProjectTool()); },
               "settings-default-tool-menu", state.mountedHandle());
           workspaceRows->pack_start(
               *actionRow(l10n.local_settings_default_tool(), tool ? tool->label : std::string(),
                          menu, nullptr, tool ? tool->iconAssetPath : std::string(),
                          "settings-default-tool"),
               Gtk::PACK_SHRINK);
         }
         Gtk::Widget* rootTrailing = nullptr;
         if (state.rootBusy) {
           // The spinner replaces the menu, so no further root action can be started from this row
           // until the work ends and the part is rebuilt.
           rootTrailing = Gtk::manage(new ui::CircularProgressIndicator(18, 2.0));
           ui::setAutomationId(*rootTrailing, "settings-workspace-root-busy");
         } else {
           rootTrailing = menuButton(
               l10n.local_settings_workspace_root_actions(),
               {{"open", l10n.local_shell_open_in_file_manager(), std::nullopt, true,
                 "settings-workspace-root-open"},
                {"copy", NativePlatformShell::copyPathLabel(l10n), std::nullopt, true,
                 "settings-workspace-root-copy"},
                {"edit", l10n.local_settings_workspace_root_edit(), std::nullopt, true,
                 "settings-workspace-root-edit"}},
               [self](const std::string& value) {
                 // The values are those of the entries above. Each action is spawned, not awaited,
                 // so the handler returns at once and the interface stays responsive.
                 if (value == "open") spawn(self->openWorkspaceRootInFileManager());
                 if (value == "copy") spawn(self->copyWorkspaceRoot());
                 if (value == "edit") spawn(self->editWorkspaceRoot());
               },
               "settings-workspace-root-menu", state.mountedHandle());
         }
         workspaceRows->pack_start(
             *actionRow(l10n.local_settings_workspace_root(), state.workspaceRoot, rootTrailing,
                        nullptr, "assets/tech-icons/finder.png", "settings-workspace-root"),
             Gtk::PACK_SHRINK);
         return sectionBlock(l10n.local_settings_workspace_section(), *workspaceRows);
       }});

  // The links.
  blocks.push_back({"", [self] {
                      // The key of this part is constant, so it is built once and its widgets stay
                      // through later rebuilds.
                      const AppLocalizations& l10n = currentAppLocalizations();
                      auto* links = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
                      // Captures links by reference, which holds because the helper is called only
                      // inside this build function and is not stored.
                      const auto link = [&](const std::string& title, const std::string& body,
                                            std::function<void()> onTap, const char* picture,
                                            const char* id) {
                        auto* mark = Gtk::manage(new ui::Icon(ui::iconGlyph("open_in_new"), 20));
                        links->pack_start(*actionRow(title, body, mark, std::move(onTap), picture, id),
                                          Gtk::PACK_SHRINK);
                      };
                      link(l10n.local_settings_web_panel_title(),
                           l10n.local_settings_web_panel_body(),
                           [self] { spawn(self->openWebPanel()); }, "assets/tech-icons/gitlab.png",
                           "settings-web-panel");
                      link(l10n.local_settings_wiki_title(), l10n.local_settings_wiki_body(),
                           [self] { spawn(self->openWiki()); },
                           "assets/tech-icons/documentation.png", "settings-wiki");
                      return sectionBlock(l10n.local_settings_links_section(), *links);
                    }});

  // The application.
  const bool checking = state.updateCheckBusy;
  blocks.push_back({checking ? "checking" : "", [self, checking] {
                      const AppLocalizations& l10n = currentAppLocalizations();
                      // The two branches have different pointer types; casting one to Gtk::Widget*
                      // gives the conditional a common type.
                      Gtk::Widget* updateTrailing =
                          checking ? static_cast<Gtk::Widget*>(
                                         Gtk::manage(new ui::CircularProgressIndicator(18, 2.0)))
                                   : Gtk::manage(new ui::Icon(ui::iconGlyph("system_update"), 20));
                      // While it checks it keeps the focus, busy; a press does nothing then.
                      Gtk::Widget* checkRow = actionRow(
                          l10n.local_settings_check_for_updates(),
                          l10n.local_settings_app_version_label(AppVersionInfo::versionLabel()),
                          updateTrailing, [self] { self->checkForUpdates(); }, {},
                          "settings-check-for-updates");
                      // Tells assistive tools what the spinner shows on screen. It is set in both
                      // cases, so the row built after the check reports that it is no longer busy.
                      ui::setAccessibleBusy(*checkRow, checking);
                      return sectionBlock(l10n.local_settings_app_section(), *checkRow);
                    }});

  // About.
  blocks.push_back({"", [] {
                      // Shows values that do not depend on the settings state, hence the empty
                      // capture and the constant key. The rows get neither a trailing widget nor a
                      // tap handler, as they only inform.
                      const AppLocalizations& l10n = currentAppLocalizations();
                      auto* about = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
                      about->pack_start(*actionRow(l10n.local_settings_about_environment(),
                                                   "prod", nullptr, nullptr),
                                        Gtk::PACK_SHRINK);
                      about->pack_start(*actionRow(l10n.local_settings_about_version(),
                                                   AppVersionInfo::version(), nullptr, nullptr),
                                        Gtk::PACK_SHRINK);
                      about->pack_start(*actionRow(l10n.local_settings_about_build(),
                                                   AppVersionInfo::buildNumber(), nullptr, nullptr),
                                        Gtk::PACK_SHRINK);
                      return sectionBlock(l10n.settings_about(), *about);
                    }});
  return blocks;
}

}  // namespace orvanta::settings
