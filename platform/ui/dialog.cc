#include "platform/ui/dialog.h"

#include <gtkmm/label.h>

#include <algorithm>

#include "platform/ui/accessible_types.h"
#include "platform/ui/automation.h"
#include "platform/ui/navigator.h"
#include "platform/ui/style.h"

namespace platform::ui {

DialogSurface::DialogSurface(int width, int spacing)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, spacing), width_(width) {
  style::addClass(*this, style::kDialog);
  // To assistive tools: a modal dialog, named by (and labelled by) its title.
  accessibility::markDialog(GTK_WIDGET(gobj()));
  setAccessibleRole(*this, ATK_ROLE_DIALOG);
}

void DialogSurface::get_preferred_width_vfunc(int& minimum, int& natural) const {
  Gtk::Box::get_preferred_width_vfunc(minimum, natural);
  // The natural width is the dialog's own, not its content's: a wrapping label or a flow box
  // asks for little, and the dialog would shrink to it and change with every state.
  natural = std::max(minimum, width_);
}

DialogSurface* buildAlertDialog(const std::string& title, const std::string& text,
                                std::vector<AlertAction> actions) {
  auto* surface = new DialogSurface(480);
  auto* heading = Gtk::manage(new Gtk::Label(title));
  style::addClass(*heading, style::kDialogTitle);
  heading->set_xalign(0.0f);
  heading->set_line_wrap(true);
  setAccessibleRole(*heading, ATK_ROLE_HEADING);
  surface->pack_start(*heading, Gtk::PACK_SHRINK);
  if (!text.empty()) {
    auto* body = Gtk::manage(new Gtk::Label(text));
    style::addClass(*body, style::kSecondaryText);
    body->set_xalign(0.0f);
    body->set_line_wrap(true);
    body->set_max_width_chars(60);
    surface->pack_start(*body, Gtk::PACK_SHRINK);
  }
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  row->set_halign(Gtk::ALIGN_END);
  for (AlertAction& action : actions) {
    auto* button = Gtk::manage(new Button(action.style, action.label));
    if (!action.automationId.empty()) setAutomationId(*button, action.automationId);
    if (!action.styleClass.empty()) style::addClass(*button, action.styleClass.c_str());
    button->signal_clicked().connect([button, result = std::move(action.result)] {
      if (auto route = Route::of(*button)) route->close(result);
    });
    row->pack_start(*button, Gtk::PACK_SHRINK);
  }
  surface->pack_end(*row, Gtk::PACK_SHRINK);
  return surface;
}

}  // namespace platform::ui
