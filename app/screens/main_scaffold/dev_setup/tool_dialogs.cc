/*
 * Builds two dialogs about one developer tool, its settings and its installed versions, and
 * derives the values for the settings. toolSettingsValues turns a tool's status into texts and
 * into the decisions whether it can be uninstalled and how it is configured. ToolSettingsDialog
 * takes finished fields and callbacks, leaves out the parts that have no content or callback, and
 * reads the editor entries from the status's metadata itself. Both dialogs are laid out entirely
 * in their constructors, with the same title widget and helpers for wrapped, escaped text.
 */
#include "app/screens/main_scaffold/dev_setup/tool_dialogs.h"

#include <glibmm/markup.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/viewport.h>

#include "app/l10n/local_client_messages.h"
#include "app/models/json_fields.h"
#include "app/screens/main_scaffold/common/dialogs.h"
#include "app/screens/main_scaffold/common/widgets.h"
#include "app/theme/app_color_classes.h"
#include "app/theme/app_colors.h"
#include "app/ui/app_localizations_scope.h"
#include "platform/ui/automation.h"
#include "platform/ui/buttons.h"
#include "platform/ui/flow_row.h"
#include "platform/ui/icon.h"
#include "platform/ui/navigator.h"
#include "platform/ui/style.h"
#include "platform/ui/tappable.h"

namespace orvanta::main_scaffold {

namespace ui = platform::ui;
using platform::Future;

// ---- Tool settings ----

ToolDialogTitle::ToolDialogTitle(const DeveloperToolStatus& status,
                                 std::optional<std::string> title)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 10) {
  // Only `installed` counts for the colour: a tool that needs attention but is not installed gets
  // the secondary colour too.
  const ui::Color color = status.installed ? AppColors::success() : AppColors::textSecondary();
  auto* picture = Gtk::manage(new AssetOrIcon(toolAssetPath(status), toolIcon(status), 28, color,
                                              status.executable));
  picture->set_valign(Gtk::ALIGN_CENTER);
  pack_start(*picture, Gtk::PACK_SHRINK);
  // A given title replaces the tool's name, while the picture still comes from the status.
  auto* text = wrappedLabel(title.value_or(status.name), colorClass::kTextPrimary);
  ui::style::addClass(*text, ui::style::kDialogTitle);
  ui::setAccessibleRole(*text, ATK_ROLE_HEADING);
  ui::setAutomationId(*text, "tool-dialog-title");
  pack_start(*text, Gtk::PACK_EXPAND_WIDGET);
}

// Reads entries of the form id=state or id=state|path, separated by ';'. For example
// "code=installed|/usr/bin/code; cursor=missing" gives code with state "installed" and that path,
// then cursor with state "missing" and no path. Malformed entries are skipped and the others keep
// their order; without the metadata key the result is empty.
std::vector<ExtensionEditorStatus> ExtensionEditorStatus::parseFromMetadata(
    const DeveloperToolMetadata& metadata) {
  std::vector<ExtensionEditorStatus> entries;
  auto found = metadata.find(developer_tool_metadata::kExtensionEditors);
  if (found == metadata.end()) return entries;
  const std::string value = json_fields::trimmed(found->second);
  size_t start = 0;
  // The last part sets end to value.size() and start to one past it, which ends the loop. After a
  // trailing ';' start equals value.size(), where substr still returns an empty part instead of
  // throwing, and that part is skipped.
  while (start <= value.size()) {
    size_t end = value.find(';', start);
    if (end == std::string::npos) end = value.size();
    const std::string part = json_fields::trimmed(std::string_view(value).substr(start, end - start));
    start = end + 1;
    const size_t equals = part.find('=');
    // Drops blank parts, parts without '=' and parts without an id, such as "=installed".
    if (part.empty() || equals == std::string::npos || equals == 0) continue;
    ExtensionEditorStatus entry;
    entry.editorId = json_fields::trimmed(std::string_view(part).substr(0, equals));
    const std::string rest = json_fields::trimmed(std::string_view(part).substr(equals + 1));
    // An id without a state, such as "code=", is dropped as well.
    if (entry.editorId.empty() || rest.empty()) continue;
    // Only the first '|' separates, just as only the first '=' does above, so a path may contain
    // either character. A ';' cannot be part of a path, because it ends the entry.
    const size_t bar = rest.find('|');
    if (bar == std::string::npos) {
      entry.status = rest;
    } else {
      entry.status = json_fields::trimmed(std::string_view(rest).substr(0, bar));
      std::string path = json_fields::trimmed(std::string_view(rest).substr(bar + 1));
      // "installed|" with nothing after the bar leaves toolPath unset rather than empty.
      if (!path.empty()) entry.toolPath = std::move(path);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// An unknown id is its own label, so an editor without a translation still appears in the list.
std::string extensionEditorLabel(const AppLocalizations& l10n, const std::string& editorId) {
  if (editorId == "code") return l10n.local_tool_extension_editor_vscode();
  if (editorId == "cursor") return l10n.local_tool_extension_editor_cursor();
  if (editorId == "antigravity") return l10n.local_tool_extension_editor_antigravity();
  if (editorId == "code-server") return l10n.local_tool_extension_editor_code_server();
  return editorId;
}

// The path is added on a second line for an installed entry only. Any state other than "installed"
// and "missing", including an empty one, reads as unavailable. editorColor divides the states in
// the same way, so a new state needs a case in both.
std::string extensionEditorStatusLabel(const AppLocalizations& l10n,
                                       const ExtensionEditorStatus& entry) {
  if (entry.status == "installed") {
    const std::string path = json_fields::trimmed(entry.toolPath.value_or(""));
    const std::string text = l10n.local_tool_extension_status_installed();
    return path.empty() ? text : text + "\n" + path;
  }
  if (entry.status == "missing") return l10n.local_tool_extension_status_missing();
  return l10n.local_tool_extension_status_unavailable();
}

// Fields that do not apply keep the defaults of ToolSettingsValues; a path of blanks, for
// instance, leaves installPath as it was.
ToolSettingsValues toolSettingsValues(const AppLocalizations& l10n,
                                      const DeveloperToolStatus& status, bool uninstallSupported) {
  ToolSettingsValues values;
  std::string path = json_fields::trimmed(status.executablePath.value_or(""));
  if (!path.empty()) values.installPath = std::move(path);
  values.hint = LocalClientMessages::localizedToolInstallHint(l10n, status);
  const std::string info = json_fields::trimmed(status.infoText.value_or(""));
  // The comparison uses the raw texts of the status, before localization, so an info text that
  // merely repeats the install hint is not passed on.
  if (!info.empty() && info != json_fields::trimmed(status.installHint)) {
    values.info = LocalClientMessages::localizedToolInfoText(l10n, status);
  }
  // A tool that is not installed can still qualify, if it needs attention or has an update
  // available. Without uninstallSupported the answer is no in every case.
  values.canUninstall =
      (status.installed || status.needsAttention || status.hasUpdateAvailable()) &&
      uninstallSupported;
  // The order matters: an installed git gets its own kind whatever its category. Other installed
  // tools get the versions kind if they are an asdf plugin or a version manager, except asdf
  // itself. For the rest configureKind is left untouched.
  if (status.executable == "git" && status.installed) {
    values.configureKind = ToolConfigureKind::git;
  } else if (status.installed && status.executable != "asdf" &&
             (status.category == DeveloperToolCategory::asdfPlugin ||
              status.category == DeveloperToolCategory::versionManager)) {
    values.configureKind = ToolConfigureKind::versions;
  }
  return values;
}

namespace {

// The text is set as markup to make it bold, so it is escaped first. The heading role lets
// assistive tools announce it as a heading.
Gtk::Widget* sectionHeading(const std::string& text) {
  auto* heading = wrappedLabel("", colorClass::kTextSecondary);
  heading->set_markup("<b>" + Glib::Markup::escape_text(text) + "</b>");
  heading->set_margin_top(6);
  ui::setAccessibleRole(*heading, ATK_ROLE_HEADING);
  return heading;
}

// The widget with `horizontal` space at its sides and `vertical` above and below it.
Gtk::Widget* padded(Gtk::Widget* widget, int horizontal, int vertical) {
  widget->set_margin_start(horizontal);
  widget->set_margin_end(horizontal);
  widget->set_margin_top(vertical);
  widget->set_margin_bottom(vertical);
  return widget;
}

// A list row: the leading picture, the title and (when not empty) the subtitle below it.
Gtk::Box* listRow(Gtk::Widget& leading, const std::string& title, const std::string& subtitle,
                  const char* titleClass = colorClass::kTextPrimary) {
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 14));
  row->set_margin_top(6);
  row->set_margin_bottom(6);
  leading.set_valign(Gtk::ALIGN_CENTER);
  row->pack_start(leading, Gtk::PACK_SHRINK);
  auto* texts = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2));
  texts->set_valign(Gtk::ALIGN_CENTER);
  texts->pack_start(*wrappedLabel(title, titleClass), Gtk::PACK_SHRINK);
  // Without a subtitle no second label is added, so the title is centred alone beside the picture.
  if (!subtitle.empty()) {
    auto* below = wrappedLabel("", colorClass::kTextSecondary);
    // Subtitles can hold paths and names with '&' or '<', which would break the markup unescaped.
    // A line break in the text, as extensionEditorStatusLabel adds before a path, is kept.
    below->set_markup("<small>" + Glib::Markup::escape_text(subtitle) + "</small>");
    texts->pack_start(*below, Gtk::PACK_SHRINK);
  }
  row->pack_start(*texts, Gtk::PACK_EXPAND_WIDGET);
  return row;
}

// A list row that calls `onTap` when clicked with the primary button (or pressed with Enter).
class TappableRow : public ui::Tappable {
 public:
  // The accessible label is set on the tappable widget itself, since that is what takes the click,
  // and it holds the title without the subtitle.
  TappableRow(Gtk::Box& row, const std::string& automationId, const std::string& title,
              std::function<void()> onTap)
      : ui::Tappable(std::move(onTap)) {
    add(row);
    ui::setAutomationId(*this, automationId);
    ui::setAccessibleLabel(*this, title);
  }
};

// The content scrolls within `maxHeight`; up to it, the scroller is as high as the content at the
// width it gets.
Gtk::Widget* scrolling(Gtk::Widget& content, int maxHeight) {
  auto* scroll = Gtk::manage(new WrappedContentScroll(maxHeight));
  scroll->set_propagate_natural_width(true);
  scroll->set_can_focus(false);  // the focus goes to its controls, never to the pane
  scroll->add(content);
  // GTK puts a viewport around a child that cannot scroll by itself, and its default shadow would
  // draw a frame around the content.
  if (auto* viewport = dynamic_cast<Gtk::Viewport*>(scroll->get_child())) {
    viewport->set_shadow_type(Gtk::SHADOW_NONE);
  }
  return scroll;
}

ui::Color editorColor(const ExtensionEditorStatus& entry) {
  if (entry.status == "installed") return AppColors::success();
  if (entry.status == "missing") return AppColors::warning();
  return AppColors::textSecondary();
}

}  // namespace

// Gathers all sections in one box, which goes into a scroller at the end. `fields` lives only as
// long as this constructor, so whatever a handler needs later must be copied into it.
ToolSettingsDialog::ToolSettingsDialog(Fields fields) : ui::DialogSurface(520, 14) {
  const AppLocalizations& l10n = currentAppLocalizations();
  const AppColorPalette& colors = AppColors::current();
  ui::setAutomationId(*this, "tool-settings-dialog");
  auto* content = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 12));

  // 1. The title row.
  auto* titleRow = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  titleRow->pack_start(*Gtk::manage(new ToolDialogTitle(fields.status)), Gtk::PACK_EXPAND_WIDGET);
  // Closing is left to the caller's callback here, whereas ToolVersionsDialog closes its own
  // route.
  auto* close = Gtk::manage(new DialogCloseIconButton(fields.onClose));
  ui::setAutomationId(*close, "tool-settings-close");
  close->set_valign(Gtk::ALIGN_START);
  titleRow->pack_start(*close, Gtk::PACK_SHRINK);
  content->pack_start(*titleRow, Gtk::PACK_SHRINK);

  // 2. The hint.
  const std::string hint = json_fields::trimmed(fields.hint);
  // The trimmed copy serves for the tests only; the label shows the hint as it was given.
  if (!hint.empty()) {
    auto* hintLabel = wrappedLabel(fields.hint, colorClass::kTextSecondary);
    ui::setAutomationId(*hintLabel, "tool-settings-hint");
    content->pack_start(*hintLabel, Gtk::PACK_SHRINK);
  }

  // 3. The info callout.
  const std::string info = json_fields::trimmed(fields.info.value_or(""));
  // Compares the two texts as they would be shown. It can therefore catch a repetition that the
  // comparison of raw texts in toolSettingsValues lets through, such as two texts that localize to
  // the same sentence.
  if (!info.empty() && info != hint) {
    auto* callout = Gtk::manage(new ui::DecoratedBox(
        {.color = colors.warning.withOpacity(0.08),
         .borderColor = colors.warning.withOpacity(0.25),
         .radius = 10},
        Gtk::ORIENTATION_HORIZONTAL, 10));
    // The dereference is valid because a non-empty `info` can only come from a set fields.info.
    callout->pack_start(*padded(wrappedLabel(*fields.info, colorClass::kTextPrimary), 12, 10),
                        Gtk::PACK_EXPAND_WIDGET);
    ui::setAutomationId(*callout, "tool-settings-info");
    content->pack_start(*callout, Gtk::PACK_SHRINK);
  }

  // 4. to 6. Information: the version, the installation path.
  content->pack_start(*sectionHeading(l10n.local_tool_settings_information_section()),
                      Gtk::PACK_SHRINK);
  auto* version = listRow(*coloredIcon("info_outline", 22, colors.textSecondary),
                          l10n.local_tool_settings_version(), fields.versionLabel);
  ui::setAutomationId(*version, "tool-settings-version");
  content->pack_start(*version, Gtk::PACK_SHRINK);
  const std::string installPath = json_fields::trimmed(fields.installPath.value_or(""));
  // Without a path the whole row is left out, and with it the reveal button, even when onReveal is
  // given.
  if (!installPath.empty()) {
    auto* pathRow = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 14));
    pathRow->set_margin_top(6);
    pathRow->set_margin_bottom(6);
    auto* folder = coloredIcon("folder_open", 22, colors.textSecondary);
    // Aligned to the top, since the text beside it can run over several lines and end with a
    // button.
    folder->set_valign(Gtk::ALIGN_START);
    pathRow->pack_start(*folder, Gtk::PACK_SHRINK);
    auto* texts = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4));
    texts->pack_start(*wrappedLabel(l10n.local_tool_settings_install_path(),
                                    colorClass::kTextPrimary),
                      Gtk::PACK_SHRINK);
    auto* path = wrappedLabel("", colorClass::kTextSecondary);
    path->set_markup("<small><tt>" + Glib::Markup::escape_text(installPath) + "</tt></small>");
    path->set_selectable(true);
    // Selectable by the pointer, but no stop of Tab (a focused selectable label selects all).
    path->set_can_focus(false);
    // A path often has no spaces to wrap at. Breaking between characters as well keeps a long one
    // from forcing the dialog wider.
    path->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
    ui::setAutomationId(*path, "tool-settings-install-path");
    texts->pack_start(*path, Gtk::PACK_SHRINK);
    if (fields.onReveal) {
      auto* reveal = Gtk::manage(new ui::Button(ui::ButtonStyle::text,
                                                LocalClientMessages::openInFileManagerLabel(l10n),
                                                ui::iconGlyph("open_in_new"), 16));
      reveal->set_halign(Gtk::ALIGN_START);
      ui::setAutomationId(*reveal, "tool-settings-reveal");
      // The handler owns a copy of the callback, because `fields` is gone by the time of a click.
      reveal->signal_clicked().connect([onReveal = fields.onReveal] { onReveal(); });
      texts->pack_start(*reveal, Gtk::PACK_SHRINK);
    }
    pathRow->pack_start(*texts, Gtk::PACK_EXPAND_WIDGET);
    content->pack_start(*pathRow, Gtk::PACK_SHRINK);
  }

  // 7. The editors of the editor extension.
  const std::vector<ExtensionEditorStatus> editors =
      ExtensionEditorStatus::parseFromMetadata(fields.status.metadata);
  // The heading appears only with at least one valid entry, so tools without this metadata show no
  // editor section.
  if (!editors.empty()) {
    content->pack_start(*sectionHeading(l10n.local_tool_extension_editors_section()),
                        Gtk::PACK_SHRINK);
    for (const ExtensionEditorStatus& entry : editors) {
      // The editor id selects the picture in the same way as a tool's executable name does, and
      // the entry's state gives the colour.
      auto* picture = Gtk::manage(new AssetOrIcon(toolAssetPathForExecutable(entry.editorId),
                                                  toolIconForExecutable(entry.editorId), 22,
                                                  editorColor(entry), entry.editorId));
      auto* row = listRow(*picture, extensionEditorLabel(l10n, entry.editorId),
                          extensionEditorStatusLabel(l10n, entry));
      ui::setAutomationId(*row, "tool-settings-editor-" + entry.editorId);
      content->pack_start(*row, Gtk::PACK_SHRINK);
    }
  }

  // 8. The actions.
  if (fields.onConfigure || fields.onUninstall) {
    content->pack_start(*sectionHeading(l10n.local_section_actions()), Gtk::PACK_SHRINK);
    if (fields.onConfigure) {
      // The label falls back to the general wording for configuring. configureTitle becomes the
      // subtitle, and when it is unset the row has only one line.
      const std::string label = fields.configureLabel.value_or(l10n.local_action_configure());
      auto* row = listRow(*coloredIcon("settings", 22, colors.textSecondary), label,
                          fields.configureTitle.value_or(""));
      content->pack_start(*Gtk::manage(new TappableRow(*row, "tool-settings-configure", label,
                                                       fields.onConfigure)),
                          Gtk::PACK_SHRINK);
    }
    // The row only reports the tap; asking for confirmation or removing the tool is up to the
    // callback.
    if (fields.onUninstall) {
      auto* row = listRow(*coloredIcon("delete_outline", 22, colors.warning),
                          l10n.local_action_uninstall(),
                          l10n.local_tool_uninstall_description(fields.status.name),
                          colorClass::kWarning);
      content->pack_start(*Gtk::manage(new TappableRow(*row, "tool-settings-uninstall",
                                                       l10n.local_action_uninstall(),
                                                       fields.onUninstall)),
                          Gtk::PACK_SHRINK);
    }
  }
  // Limits the content to 640 - 2 * 24 = 592 in height. The title row with its close button is
  // part of that content and scrolls along with it.
  pack_start(*scrolling(*content, 640 - 2 * 24), Gtk::PACK_EXPAND_WIDGET);
  // GTK widgets start hidden, so this has to come after the last one was added.
  show_all_children();
}

// An empty `versions` is a normal case: the heading then says that none is installed, and a box
// with an explanation takes the place of the chips.
ToolVersionsDialog::ToolVersionsDialog(const DeveloperToolStatus& status,
                                       const std::vector<std::string>& versions)
    : ui::DialogSurface(520, 14) {
  const AppLocalizations& l10n = currentAppLocalizations();
  const AppColorPalette& colors = AppColors::current();
  ui::setAutomationId(*this, "tool-versions-dialog");
  pack_start(*Gtk::manage(new ToolDialogTitle(status, l10n.local_tool_versions_title(status.name))),
             Gtk::PACK_SHRINK);
  auto* hint = wrappedLabel(LocalClientMessages::localizedToolInstallHint(l10n, status),
                            colorClass::kTextSecondary);
  ui::setAutomationId(*hint, "tool-versions-hint");
  pack_start(*hint, Gtk::PACK_SHRINK);
  auto* heading = wrappedLabel(versions.empty() ? l10n.local_tool_versions_none_installed()
                                                : l10n.local_tool_versions_installed_heading(),
                               colorClass::kTextPrimary);
  ui::setAutomationId(*heading, "tool-versions-heading");
  pack_start(*heading, Gtk::PACK_SHRINK);
  if (versions.empty()) {
    auto* box = Gtk::manage(new ui::DecoratedBox(
        {.color = colors.panel, .borderColor = colors.border, .radius = 10},
        Gtk::ORIENTATION_HORIZONTAL, 0));
    box->pack_start(
        *padded(wrappedLabel(l10n.local_tool_versions_empty(), colorClass::kTextSecondary), 14, 12),
        Gtk::PACK_EXPAND_WIDGET);
    ui::setAutomationId(*box, "tool-versions-empty");
    pack_start(*box, Gtk::PACK_SHRINK);
  } else {
    auto* chips = Gtk::manage(new ui::FlowRow(8, 8));
    ui::setAutomationId(*chips, "tool-versions-chips");
    // Chips follow the given order, and duplicates are not merged. The version is set as plain
    // text rather than markup, so it needs no escaping.
    for (const std::string& version : versions) {
      auto* chip = Gtk::manage(new Gtk::Label(version));
      ui::style::addClass(*chip, ui::style::kChip);
      ui::setAutomationId(*chip, "tool-versions-chip");
      chips->append(*chip);
    }
    pack_start(*chips, Gtk::PACK_SHRINK);
  }
  auto* close = Gtk::manage(new ui::Button(ui::ButtonStyle::filled, l10n.orvanta_action_close()));
  close->set_halign(Gtk::ALIGN_END);
  ui::setAutomationId(*close, "tool-versions-close");
  // The route is looked up at the click, because the dialog is not yet part of one while it is
  // being constructed. The handler belongs to the button's own signal, so the captured pointer
  // lasts as long as it can be called. Without a route the click does nothing.
  close->signal_clicked().connect([close] {
    if (auto route = ui::Route::of(*close)) route->close();
  });
  pack_start(*close, Gtk::PACK_SHRINK);
  show_all_children();
}

}  // namespace orvanta::main_scaffold
