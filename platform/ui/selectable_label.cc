#include "platform/ui/selectable_label.h"

namespace platform::ui {

void makeSelectable(Gtk::Label& label) {
  label.set_selectable(true);
  label.set_can_focus(false);
  // Before GTK's own press handling, which gives the focus to a label that can take it (and
  // keeps the selection the press starts).
  label.signal_button_press_event().connect(
      [&label](GdkEventButton*) {
        label.set_can_focus(true);
        return false;
      },
      false);
  label.signal_focus_out_event().connect([&label](GdkEventFocus*) {
    label.set_can_focus(false);
    return false;
  });
}

}  // namespace platform::ui
