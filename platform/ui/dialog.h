#pragma once

// Dialog content: the themed dialog surface (`.ui-dialog`: surface colour, radius 8, outline) of
// a given width, and the standard alert dialog (title, text, actions) for Navigator::showDialog.

#include <gtkmm/box.h>

#include <any>
#include <string>
#include <vector>

#include "platform/ui/buttons.h"

namespace platform::ui {

// A dialog's surface is as wide as `width`, whatever its content's natural width, unless the
// window offers less (its edges keep 40 px from the window's): the content wraps within that. It
// is never narrower than its content's minimum. The navigator places it (Navigator::showDialog).
// Assistive tools see a modal dialog named by its title: the first label with the style class
// style::kDialogTitle in it.
class DialogSurface : public Gtk::Box {
 public:
  explicit DialogSurface(int width = 560, int spacing = 16);

  int width() const { return width_; }

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;

 private:
  int width_;
};

struct AlertAction {
  std::string label;
  ButtonStyle style = ButtonStyle::text;
  // The dialog's result when pressed (empty: none).
  std::any result;
  std::string automationId;
  // A style class added to the action's button (empty: none), e.g. one that colours it.
  std::string styleClass;
};

// An alert dialog: the title, the text and the actions in a row at the end; each action closes
// the dialog with its result.
DialogSurface* buildAlertDialog(const std::string& title, const std::string& text,
                                std::vector<AlertAction> actions);

}  // namespace platform::ui
