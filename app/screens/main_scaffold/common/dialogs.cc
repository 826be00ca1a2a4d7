/*
 * Builds the missing-tools, project-membership and Docker Desktop dialogs, the waiting banner, and
 * the parts they share. Each constructor packs its widgets from top to bottom and takes its texts
 * from the current localizations. An answer travels as a std::any: closeMark and answerButton keep
 * it in their click handler, and a click looks up the route around the button and closes it with
 * that value. The Docker Desktop confirmation closes with an empty value, and
 * showDockerDesktopConfirmDialog only reports that it has closed.
 */
#include "app/screens/main_scaffold/common/dialogs.h"

#include <glibmm/markup.h>
#include <gtkmm/label.h>

#include <memory>

#include "app/l10n/local_client_messages.h"
#include "app/theme/app_color_classes.h"
#include "app/theme/app_colors.h"
#include "app/ui/app_localizations_scope.h"
#include "platform/ui/automation.h"
#include "platform/ui/buttons.h"
#include "platform/ui/decorated_box.h"
#include "platform/ui/flow_row.h"
#include "platform/ui/icon.h"
#include "platform/ui/navigator.h"
#include "platform/ui/style.h"

namespace orvanta::main_scaffold {

namespace ui = platform::ui;
using platform::Future;

// ---- Shared parts of the dialogs ----

DialogCloseIconButton::DialogCloseIconButton(std::function<void()> onPressed)
    : ui::Button(ui::ButtonStyle::icon, "", ui::iconGlyph("close")) {
  ui::setTooltip(*this, currentAppLocalizations().orvanta_action_close());
  // An empty `onPressed` is allowed, as closeMark passes one and connects its own handler
  // afterwards. Calling an empty std::function would throw, hence the check.
  signal_clicked().connect([onPressed = std::move(onPressed)] {
    if (onPressed) onPressed();
  });
}

// The text is taken as plain text, so "<" or "&" in it shows as written. Callers that need bold or
// small text pass "" and set escaped markup afterwards. Gtk::manage leaves the label to the
// container it is packed into.
Gtk::Label* wrappedLabel(const std::string& text, const char* colorClassName) {
  auto* label = Gtk::manage(new Gtk::Label(text));
  label->set_xalign(0);
  label->set_line_wrap(true);
  if (colorClassName) label->get_style_context()->add_class(colorClassName);
  return label;
}

ui::Icon* coloredIcon(std::string_view name, int size, ui::Color color) {
  auto* icon = Gtk::manage(new ui::Icon(ui::iconGlyph(name), size));
  icon->setColor(color);
  return icon;
}

// A close mark that closes the dialog holding it with `result`.
ui::Button* closeMark(std::any result, const std::string& automationId) {
  // Built with no callback because the handler needs the button's own pointer, which exists only
  // after construction. The route is looked up at the click, since the button is not yet inside a
  // dialog here. Without a route the click does nothing.
  auto* close = Gtk::manage(new DialogCloseIconButton({}));
  ui::setAutomationId(*close, automationId);
  close->signal_clicked().connect([close, result] {
    if (auto route = ui::Route::of(*close)) route->close(result);
  });
  return close;
}

ui::Button* answerButton(ui::ButtonStyle style, const std::string& label,
                         std::optional<char32_t> icon, std::any result,
                         const std::string& automationId) {
  auto* button = Gtk::manage(new ui::Button(style, label, icon));
  ui::setAutomationId(*button, automationId);
  // The handler keeps its own copy of `result`. A std::any gives its value back only as the exact
  // type it was made from, so a button made with std::any(true) answers a bool, and one made with
  // an enum value answers that enum.
  button->signal_clicked().connect([button, result] {
    if (auto route = ui::Route::of(*button)) route->close(result);
  });
  return button;
}

void addCentredQuestionTop(Gtk::Box& dialog, const std::string& closeId, std::string_view mark,
                           ui::Color color, const std::string& titleText) {
  auto* top = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0));
  // Packed from the end, so the mark sits at the right edge of an otherwise empty row. Its false
  // is the same answer as a cancel button's.
  top->pack_end(*closeMark(std::any(false), closeId), Gtk::PACK_SHRINK);
  dialog.pack_start(*top, Gtk::PACK_SHRINK);
  // The tint is the mark's own colour at 12 percent opacity. The 28 pixel icon centred in the 56
  // pixel square leaves 14 pixels on each side.
  auto* square = ui::DecoratedBox::sized({.color = color.withOpacity(0.12), .radius = 14}, 56, 56);
  square->set_halign(Gtk::ALIGN_CENTER);
  auto* icon = coloredIcon(mark, 28, color);
  icon->set_halign(Gtk::ALIGN_CENTER);
  icon->set_valign(Gtk::ALIGN_CENTER);
  square->pack_start(*icon, Gtk::PACK_EXPAND_WIDGET);
  dialog.pack_start(*square, Gtk::PACK_SHRINK);
  auto* title = wrappedLabel(titleText, colorClass::kTextPrimary);
  ui::style::addClass(*title, ui::style::kDialogTitle);
  // Both settings are needed: justify centres the wrapped lines against each other, while xalign
  // centres the text block in the label and replaces the 0 that wrappedLabel set.
  title->set_justify(Gtk::JUSTIFY_CENTER);
  title->set_xalign(0.5);
  dialog.pack_start(*title, Gtk::PACK_SHRINK);
}

// ---- Missing tools and project membership ----

namespace {

// One missing tool: a full-width panel box with a warning mark, the title above the description.
class MissingDevToolRow : public ui::DecoratedBox {
 public:
  MissingDevToolRow(const std::string& title, const std::string& description)
      : ui::DecoratedBox({.color = AppColors::current().panel,
                          .borderColor = AppColors::current().border,
                          .radius = 10},
                         Gtk::ORIENTATION_HORIZONTAL, 12) {
    // The box and the mark take their colours from the palette as it is at construction; the two
    // texts get theirs through style classes.
    const AppColorPalette& colors = AppColors::current();
    auto* mark = coloredIcon("warning_amber", 20, colors.warning);
    mark->set_valign(Gtk::ALIGN_START);
    mark->set_margin_start(12);
    mark->set_margin_top(12);
    pack_start(*mark, Gtk::PACK_SHRINK);
    auto* texts = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2));
    texts->set_margin_top(10);
    texts->set_margin_bottom(10);
    texts->set_margin_end(12);
    auto* heading = wrappedLabel("", colorClass::kTextPrimary);
    // The title is data, so it is escaped before it goes between the tags: "A & B" becomes "A
    // &amp; B". Unescaped, the ampersand would make the markup invalid and the title would not
    // appear. The description below is treated the same way.
    heading->set_markup("<b>" + Glib::Markup::escape_text(title) + "</b>");
    ui::setAutomationId(*heading, "missing-tool-row-title");
    texts->pack_start(*heading, Gtk::PACK_SHRINK);
    auto* text = wrappedLabel("", colorClass::kTextSecondary);
    text->set_markup("<small>" + Glib::Markup::escape_text(description) + "</small>");
    ui::setAutomationId(*text, "missing-tool-row-description");
    texts->pack_start(*text, Gtk::PACK_SHRINK);
    // The texts take all the width the mark leaves, so long descriptions wrap there.
    pack_start(*texts, Gtk::PACK_EXPAND_WIDGET);
    ui::setAutomationId(*this, "missing-tool-row");
  }
};

}  // namespace

MissingDevToolsDialog::MissingDevToolsDialog(std::vector<DeveloperToolStatus> tools,
                                             std::optional<std::string> launchToolLabel,
                                             std::optional<std::string> projectName, bool forClone,
                                             bool allowProceedAnyway)
    : ui::DialogSurface(480, 14) {
  const AppLocalizations& l10n = currentAppLocalizations();
  ui::setAutomationId(*this, "missing-tools-dialog");
  auto* header = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  auto* title = wrappedLabel(l10n.local_missing_tools_title(), colorClass::kTextPrimary);
  ui::style::addClass(*title, ui::style::kDialogTitle);
  header->pack_start(*title, Gtk::PACK_EXPAND_WIDGET);
  header->pack_start(*closeMark(std::any(MissingDevToolsDialogResult::dismissed),
                                "missing-tools-close"),
                     Gtk::PACK_SHRINK);
  pack_start(*header, Gtk::PACK_SHRINK);
  // The clone text needs a project name. A clone without one gets the general text, and the order
  // of the test keeps an empty `projectName` from being dereferenced.
  const std::string lead = forClone && projectName
                               ? l10n.local_missing_tools_clone_body(*projectName)
                               : l10n.local_missing_tools_body();
  auto* leadLabel = wrappedLabel(lead, colorClass::kTextSecondary);
  ui::setAutomationId(*leadLabel, "missing-tools-body");
  pack_start(*leadLabel, Gtk::PACK_SHRINK);
  auto* rows = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 10));
  for (const DeveloperToolStatus& tool : tools) {
    // A tool with installEnabled set is described by its install hint, any other by its info text.
    // The rows keep the order of `tools`.
    rows->pack_start(
        *Gtk::manage(new MissingDevToolRow(
            tool.name, tool.installEnabled ? LocalClientMessages::localizedToolInstallHint(l10n, tool)
                                           : LocalClientMessages::localizedToolInfoText(l10n, tool))),
        Gtk::PACK_SHRINK);
  }
  // The launch tool comes as a bare label without a DeveloperToolStatus, so its row is added after
  // the others, with the label as title and again inside the hint. Two tools and a launch tool
  // give three rows.
  if (launchToolLabel) {
    rows->pack_start(*Gtk::manage(new MissingDevToolRow(
                         *launchToolLabel, l10n.local_missing_tools_launch_tool_hint(*launchToolLabel))),
                     Gtk::PACK_SHRINK);
  }
  pack_start(*rows, Gtk::PACK_SHRINK);
  auto* buttons = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  buttons->set_halign(Gtk::ALIGN_END);
  // When going on is not allowed the button is not built at all, which leaves the dev setup button
  // and the close mark as the dialog's own answers.
  if (allowProceedAnyway) {
    buttons->pack_start(
        *answerButton(ui::ButtonStyle::text,
                      forClone ? l10n.local_missing_tools_clone_anyway()
                               : l10n.local_missing_tools_open_anyway(),
                      std::nullopt, std::any(MissingDevToolsDialogResult::proceedAnyway),
                      "missing-tools-proceed"),
        Gtk::PACK_SHRINK);
  }
  // `forClone` changes only the wording here; the answer is openDevSetup either way, so the caller
  // has to remember which action it was asking about.
  buttons->pack_start(
      *answerButton(ui::ButtonStyle::filled,
                    forClone ? l10n.local_missing_tools_install_action()
                             : l10n.local_missing_tools_open_dev_setup(),
                    ui::iconGlyph("build"), std::any(MissingDevToolsDialogResult::openDevSetup),
                    "missing-tools-open-dev-setup"),
      Gtk::PACK_SHRINK);
  pack_start(*buttons, Gtk::PACK_SHRINK);
}

ProjectMembershipRequiredDialog::ProjectMembershipRequiredDialog(const std::string& projectName)
    : ui::DialogSurface(460, 14) {
  const AppLocalizations& l10n = currentAppLocalizations();
  const AppColorPalette& colors = AppColors::current();
  ui::setAutomationId(*this, "membership-required-dialog");
  // The close mark added here and the cancel button below both answer false; only the filled
  // button answers true.
  addCentredQuestionTop(*this, "membership-required-close", "group_off", colors.warning,
                        l10n.local_clone_membership_required_title());
  auto* body = wrappedLabel(l10n.local_clone_membership_required_body(projectName),
                            colorClass::kTextSecondary);
  body->set_justify(Gtk::JUSTIFY_CENTER);
  body->set_xalign(0.5);
  // Caps the width the label asks for at about 52 characters, so a long text wraps into short
  // centred lines.
  body->set_max_width_chars(52);
  ui::setAutomationId(*body, "membership-required-body");
  pack_start(*body, Gtk::PACK_SHRINK);
  pack_start(
      *answerButton(ui::ButtonStyle::filled, l10n.local_clone_membership_required_cta(),
                    ui::iconGlyph("open_in_new"), std::any(true), "membership-required-open"),
      Gtk::PACK_SHRINK);
  pack_start(*answerButton(ui::ButtonStyle::outlined, l10n.orvanta_action_cancel(), std::nullopt,
                           std::any(false), "membership-required-cancel"),
             Gtk::PACK_SHRINK);
}

// ---- Docker Desktop ----

namespace {

// "Open Docker Desktop": Linux has no Docker Desktop to bring forward, so the button does nothing.
ui::Button* openDockerDesktopButton(const std::string& automationId) {
  auto* open = Gtk::manage(new ui::Button(
      ui::ButtonStyle::filled, currentAppLocalizations().local_docker_desktop_confirm_open(),
      ui::iconGlyph("open_in_new")));
  ui::setAutomationId(*open, automationId);
  return open;
}

}  // namespace

DockerDesktopConfirmDialog::DockerDesktopConfirmDialog() : ui::DialogSurface(480, 14) {
  const AppLocalizations& l10n = currentAppLocalizations();
  ui::setAutomationId(*this, "docker-desktop-confirm-dialog");
  auto* header = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  auto* title = wrappedLabel(l10n.local_docker_desktop_confirm_title(), colorClass::kTextPrimary);
  ui::style::addClass(*title, ui::style::kDialogTitle);
  header->pack_start(*title, Gtk::PACK_EXPAND_WIDGET);
  // This dialog has no answer, so the close mark carries an empty std::any, just as the continue
  // button below does.
  header->pack_start(*closeMark(std::any(), "docker-desktop-confirm-close"), Gtk::PACK_SHRINK);
  pack_start(*header, Gtk::PACK_SHRINK);
  auto* body = wrappedLabel(l10n.local_docker_desktop_confirm_body(), colorClass::kTextSecondary);
  ui::setAutomationId(*body, "docker-desktop-confirm-body");
  pack_start(*body, Gtk::PACK_SHRINK);

  // Right-aligned, wrapping onto a second line when narrow.
  auto* buttons = Gtk::manage(new ui::FlowRow(8, 8, ui::FlowRow::Alignment::end));
  auto* gotIt =
      Gtk::manage(new ui::Button(ui::ButtonStyle::text, l10n.local_docker_desktop_confirm_continue()));
  ui::setAutomationId(*gotIt, "docker-desktop-confirm-continue");
  gotIt->signal_clicked().connect([gotIt] {
    if (auto route = ui::Route::of(*gotIt)) route->close(std::any());
  });
  buttons->append(*gotIt);
  buttons->append(*openDockerDesktopButton("docker-desktop-confirm-open"));
  pack_start(*buttons, Gtk::PACK_SHRINK);
  show_all_children();
}

DockerDesktopWaitingBanner::DockerDesktopWaitingBanner()
    : ui::DecoratedBox({.color = AppColors::primary().withOpacity(0.10),
                        .borderColor = AppColors::primary().withOpacity(0.35),
                        .radius = 12},
                       Gtk::ORIENTATION_VERTICAL, 6) {
  const AppLocalizations& l10n = currentAppLocalizations();
  ui::setAutomationId(*this, "docker-desktop-waiting-banner");
  // Asks for all the width its parent can give, which makes the banner span the view.
  set_hexpand(true);
  // GTK margins lie outside the widget that has them. Set on this inner box, they become 12 pixels
  // of space between the banner's border and its content; set on the banner itself, they would
  // move the border instead.
  auto* inner = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6));
  inner->set_margin_start(12);
  inner->set_margin_end(12);
  inner->set_margin_top(12);
  inner->set_margin_bottom(12);
  auto* title = wrappedLabel("", colorClass::kTextPrimary);
  title->set_markup("<small><b>" +
                    Glib::Markup::escape_text(l10n.local_docker_desktop_confirm_title()) +
                    "</b></small>");
  inner->pack_start(*title, Gtk::PACK_SHRINK);
  auto* body = wrappedLabel("", colorClass::kTextSecondary);
  body->set_markup("<small>" + Glib::Markup::escape_text(l10n.local_docker_desktop_confirm_body()) +
                   "</small>");
  inner->pack_start(*body, Gtk::PACK_SHRINK);
  auto* open = openDockerDesktopButton("docker-desktop-banner-open");
  // Without this alignment the vertical box would stretch the button across the whole banner.
  open->set_halign(Gtk::ALIGN_START);
  inner->pack_start(*open, Gtk::PACK_SHRINK);
  pack_start(*inner, Gtk::PACK_EXPAND_WIDGET);
  show_all_children();
}

namespace {

// Takes the navigator instead of the context widget, so nothing in the suspended coroutine refers
// to a widget that may be gone before the dialog closes. The bool is only a type for showDialog to
// work with: the dialog closes with an empty value, and the result of the wait is dropped.
Future<void> runShowDockerDesktopConfirmDialog(ui::Navigator* navigator) {
  Future<std::optional<bool>> shown =
      navigator->showDialog<bool>([] { return new DockerDesktopConfirmDialog(); });
  co_await shown;
}

}  // namespace

// An ordinary function, not a coroutine, so the navigator is looked up during the call, while
// `context` is still valid. Outside a navigator no dialog appears and the future is already
// complete, so a waiting caller simply goes on.
Future<void> showDockerDesktopConfirmDialog(Gtk::Widget& context) {
  ui::Navigator* navigator = ui::Navigator::of(context);
  if (!navigator) return Future<void>::ready();
  return runShowDockerDesktopConfirmDialog(navigator);
}

}  // namespace orvanta::main_scaffold
