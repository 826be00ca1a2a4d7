#pragma once

// A label whose text the user can select with the pointer and copy (a path, a status line, a log
// line). GTK makes a selectable label a stop of Tab, and a label that takes the focus by the
// keyboard, a rebuild's focus or a dialog's return shows its whole text selected: a reader then
// reads a selection the user never made. This one takes the focus only from the pointer's press
// that selects in it (so the keys copy what was selected), and is no stop of Tab again once the
// focus has left it.

#include <gtkmm/label.h>

namespace platform::ui {

void makeSelectable(Gtk::Label& label);

}  // namespace platform::ui
