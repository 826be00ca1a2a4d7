/*
 * Builds the Docker Desktop notice in two forms, a modal dialog and an inline banner, both with
 * the same localized title and body and an open button from one shared helper. The dialog is
 * reached through a function that finds the navigator of a given widget, shows the dialog on it
 * and returns a future that completes once showing it has finished. The dialog's answer is
 * dropped, so callers learn only that it is over. The banner is a plain widget with no route or
 * result.
 */
#include "app/screens/main_scaffold/main_scaffold_tool_dialogs.h"

#include <glibmm/markup.h>
#include <gtkmm/flowbox.h>
#include <gtkmm/label.h>

#include "app/screens/main_scaffold/main_scaffold_dialogs.h"
#include "app/theme/app_color_classes.h"
#include "app/theme/app_colors.h"
#include "app/ui/app_localizations_scope.h"
#include "platform/ui/automation.h"
#include "platform/ui/buttons.h"
#include "platform/ui/navigator.h"
#include "platform/ui/style.h"

namespace orvanta::main_scaffold {

namespace ui = platform::ui;
using platform::Future;

// ---- Docker Desktop ----

namespace {

// "Open Docker Desktop": Linux has no Docker Desktop to bring forward, so the button does nothing.
ui::Button* openDockerDesktopButton(const std::string& automationId) {
  // The button is managed, so the container it is packed into owns it. The caller passes the
  // automation id because the dialog and the banner each need their own.
  auto* open = Gtk::manage(new ui::Button(
      ui::ButtonStyle::filled, currentAppLocalizations().local_docker_desktop_confirm_open(),
      glyphOf("open_in_new")));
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
  header->pack_start(*closeMark(std::any(), "docker-desktop-confirm-close"), Gtk::PACK_SHRINK);
  pack_start(*header, Gtk::PACK_SHRINK);
  auto* body = wrappedLabel(l10n.local_docker_desktop_confirm_body(), colorClass::kTextSecondary);
  ui::setAutomationId(*body, "docker-desktop-confirm-body");
  pack_start(*body, Gtk::PACK_SHRINK);

  // Right-aligned, wrapping onto a second line when narrow.
  auto* buttons = Gtk::manage(new Gtk::FlowBox());
  // A FlowBox selects the child that is clicked by default, which would highlight the cell around
  // a button.
  buttons->set_selection_mode(Gtk::SELECTION_NONE);
  buttons->set_homogeneous(false);
  buttons->set_column_spacing(8);
  buttons->set_row_spacing(8);
  buttons->set_halign(Gtk::ALIGN_END);
  buttons->set_max_children_per_line(2);
  auto* gotIt =
      Gtk::manage(new ui::Button(ui::ButtonStyle::text, l10n.local_docker_desktop_confirm_continue()));
  ui::setAutomationId(*gotIt, "docker-desktop-confirm-continue");
  // The route is looked up at the click, since the dialog is not yet on one while it is being
  // constructed. Capturing the raw pointer works because the handler belongs to the button itself.
  gotIt->signal_clicked().connect([gotIt] {
    if (auto route = ui::Route::of(*gotIt)) route->close(std::any());
  });
  buttons->add(*gotIt);
  buttons->add(*openDockerDesktopButton("docker-desktop-confirm-open"));
  // FlowBox wraps each added widget in a FlowBoxChild, and get_children returns those wrappers.
  // They leave the Tab order while the buttons inside keep their own focus, so this must run after
  // both adds.
  for (Gtk::Widget* child : buttons->get_children()) child->set_can_focus(false);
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
  set_hexpand(true);
  auto* inner = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6));
  inner->set_margin_start(12);
  inner->set_margin_end(12);
  inner->set_margin_top(12);
  inner->set_margin_bottom(12);
  auto* title = wrappedLabel("", colorClass::kTextPrimary);
  // Translated text is escaped first, since a bare ampersand or angle bracket in it would make the
  // markup invalid and the label would not show it.
  title->set_markup("<small><b>" +
                    Glib::Markup::escape_text(l10n.local_docker_desktop_confirm_title()) +
                    "</b></small>");
  inner->pack_start(*title, Gtk::PACK_SHRINK);
  auto* body = wrappedLabel("", colorClass::kTextSecondary);
  body->set_markup("<small>" + Glib::Markup::escape_text(l10n.local_docker_desktop_confirm_body()) +
                   "</small>");
  inner->pack_start(*body, Gtk::PACK_SHRINK);
  auto* open = openDockerDesktopButton("docker-desktop-banner-open");
  open->set_halign(Gtk::ALIGN_START);
  inner->pack_start(*open, Gtk::PACK_SHRINK);
  pack_start(*inner, Gtk::PACK_EXPAND_WIDGET);
  show_all_children();
}

namespace {

Future<void> runShowDockerDesktopConfirmDialog(ui::Navigator* navigator) {
  Future<std::optional<bool>> shown =
      navigator->showDialog<bool>([] { return new DockerDesktopConfirmDialog(); });
  co_await shown;
}

}  // namespace

// Not a coroutine itself: the navigator is found before anything waits, so the context widget is
// not used after this call returns. Without a navigator no dialog appears and the future is
// already complete.
Future<void> showDockerDesktopConfirmDialog(Gtk::Widget& context) {
  ui::Navigator* navigator = ui::Navigator::of(context);
  if (!navigator) return Future<void>::ready();
  return runShowDockerDesktopConfirmDialog(navigator);
}

}  // namespace orvanta::main_scaffold
