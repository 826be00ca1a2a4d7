#pragma once

// Automation identifiers: fixed ids in lower-case words joined by hyphens ("sign-in-button") that
// tests and assistive tools use to address a view.

#include <atk/atk.h>
#include <gtkmm/widget.h>

#include <string>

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

// The tooltip text of `widget` ("" removes it). A widget without an accessible name of its own
// (an icon-only button) takes the tooltip's text as its name.
void setTooltip(Gtk::Widget& widget, const std::string& text);

}  // namespace platform::ui
