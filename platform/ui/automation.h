#pragma once

// Automation identifiers: fixed ids in lower-case words joined by hyphens ("sign-in-button") that
// tests and assistive tools use to address a view.

#include <atk/atk.h>
#include <gtkmm/widget.h>

#include <optional>
#include <string>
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
// The choices of one group, one of which is checked (setAccessibleChecked): radio buttons, each a
// member of the group of them all.
void setAccessibleRadioGroup(const std::vector<Gtk::Widget*>& members);

// Where the keyboard focus is inside `region`, by automation id: the focus widget's own, or its
// nearest ancestor's in the region, and which of the region's widgets with that id it is. A view
// that rebuilds keeps the mark across the rebuild and gives the focus back to the same control.
struct FocusMark {
  std::string id;
  size_t ordinal = 0;
};
// None when the focus is not inside `region`, or nothing on its way up carries an id.
std::optional<FocusMark> markFocus(Gtk::Widget& region);
// Gives the focus to the widget `mark` names in `region`, or to the first control inside it when
// it takes none itself; false when there is no such widget, or nothing in it takes the focus.
bool restoreFocus(Gtk::Widget& region, const FocusMark& mark);

}  // namespace platform::ui
