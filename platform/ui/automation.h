#pragma once

// Automation identifiers: fixed ids in lower-case words joined by hyphens ("sign-in-button") that
// tests and assistive tools use to address a view.

#include <atk/atk.h>
#include <gtkmm/widget.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::ui {

// Sets the widget's name and its accessible id (its accessible name stays what the widget shows).
// Where ATK has no accessible ids, the id goes into the accessible description.
void setAutomationId(Gtk::Widget& widget, const std::string& id);

// The id set with setAutomationId, or "" when none was set.
std::string automationId(const Gtk::Widget& widget);

// Accessibility semantics for views that are not what their widget type says: a box that acts as
// a button, a label that is a heading.
void setAccessibleRole(Gtk::Widget& widget, AtkRole role);
void setAccessibleLabel(Gtk::Widget& widget, const std::string& label);
// What a reader says after the name (a row's second line); a widget's tooltip by default.
void setAccessibleDescription(Gtk::Widget& widget, const std::string& description);
// The label that names what `widget` is (a caption above it): a reader says it with the name.
// The relation goes both ways (labelled by, label for).
void setLabelledBy(Gtk::Widget& widget, Gtk::Widget& label);
// The keys that do what the control does, as GTK writes accelerators ("<Control>k").
void setAccessibleKeyBinding(Gtk::Widget& widget, const std::string& accelerator);

// The tooltip text of `widget` ("" removes it). A widget without an accessible name of its own
// (an icon-only button) takes the tooltip's text as its name.
void setTooltip(Gtk::Widget& widget, const std::string& text);

// The name of a control repeated on every row (a card's "Tool settings", "Open"), which carries
// its row so that a listener can tell them apart: "Tool settings: Git".
std::string rowActionName(const std::string& action, const std::string& row);

// States assistive tools announce, of a view that is not what its widget type says: a selectable
// entry (selected or not), a checkable one (checked or not). Changes are announced.
void setAccessibleSelected(Gtk::Widget& widget, bool selected);
void setAccessibleChecked(Gtk::Widget& widget, bool checked);
// A view that works and is not to be read as final yet (a screen that waits for the sign-in).
void setAccessibleBusy(Gtk::Widget& widget, bool busy);
// The choices of one group, one of which is checked (setAccessibleChecked): radio buttons, each a
// member of the group of them all.
void setAccessibleRadioGroup(const std::vector<Gtk::Widget*>& members);

// A list of choices (an organization switcher's rows, a filter's projects), one of which is the
// current one: each row marked a choice is a radio button of the group of all the list's choices
// (its direct children), checked when it is the current one. Unlike setAccessibleRadioGroup the
// group costs nothing until a reader asks for it, and follows rows that come and go.
void setAccessibleChoiceList(Gtk::Widget& list);
void setAccessibleChoice(Gtk::Widget& row, bool current);

// Where the keyboard focus is inside `region`, by automation id: the focus widget's own, or its
// nearest ancestor's in the region, and which of the region's widgets with that id it is; and the
// same of the ancestors around it that carry ids (its card, its row), nearest first. A view that
// rebuilds keeps the mark across the rebuild and gives the focus back to the same control, or,
// when that control is gone, to the first control of the nearest place around it that is left.
struct FocusMark {
  std::string id;
  size_t ordinal = 0;
  // The marked ancestors inside the region, nearest first: id and ordinal.
  std::vector<std::pair<std::string, size_t>> around = {};
};
// None when the focus is not inside `region`, or nothing on its way up carries an id.
std::optional<FocusMark> markFocus(Gtk::Widget& region);
// The same for `widget` in place of the focus.
std::optional<FocusMark> markWidget(Gtk::Widget& region, GtkWidget* widget);
// Gives the focus to the widget `mark` names in `region`, or to the first control inside it when
// it takes none itself; failing that, to the first control of the nearest marked place around it;
// false when there is none of them, or nothing in them takes the focus.
bool restoreFocus(Gtk::Widget& region, const FocusMark& mark);
// Destroys the view `old` for its replacement `next` (already in the window and shown, or none).
// When the keyboard focus was in `old` (or a dialog that has just left was to give it back to a
// control of `old`), `next` takes it in the same call: the same control by its mark, else the
// first control of `next`; a screen reader hears of the new control only. (The
// old view goes first: a control that takes the focus while the one it replaces still stands can
// be announced as focused yet read as not.) True when the focus was in `old` and nothing in
// `next` took it.
bool replaceView(Gtk::Widget& old, Gtk::Widget* next);

}  // namespace platform::ui
