#pragma once

// The accessibles (ATK objects, which the desktop's accessibility bridge puts on the bus) of the
// widgets this layer builds on. GTK names a button by the first label inside it, an icon glyph
// included, exposes the glyph labels themselves, and knows nothing of views that act as buttons,
// of dialogs drawn inside the window or of routes that cover the pages below. These types read
// marks that the views set on their widgets and say what the views are:
//
//   - a label names itself by its text without icon glyphs (private-use code points); an icon
//     (markIcon) has no name and is neither visible nor showing to assistive tools, so a reader
//     passes over it;
//   - a button is named by its own name when one was set, else by the text of its first shown
//     label that says something, else by its tooltip;
//   - a view marked selectable, checkable or busy (setAccessibleSelected, setAccessibleChecked,
//     setAccessibleBusy in automation.h) has those states; a view with a tap action
//     (setTapAction) has the action "click"; a button's action, or such a view's, has the key
//     binding set with setKeyBinding;
//   - the checkable children of a choice list (markChoiceList) are members of one group, which is
//     told when an assistive tool asks for their relations (the rows as they are then: a list of
//     a thousand rows pays nothing for it before, and rows that come and go need no update);
//   - a dialog's surface (markDialog) is modal and named by its title (the first label with the
//     style class of dialog titles), which it is labelled by;
//   - a container can expose only some of its children (setExposedChildren): the navigator shows
//     assistive tools the dialog on top and not the pages under it;
//   - a viewport (GTK's, around scrolled content) shows while it is mapped, also when its page is
//     scrolled further down than the viewport is high (GTK says it does not, and a reader loses
//     the page).
//
// gtkmm makes one GType per wrapped GTK class for every widget it creates (Gtk::Label, a Gtk::Box
// subclass, ...): these get the accessible types here, for every instance, and the marks decide.
// install() must run before the first accessible of such a widget is made; the functions of
// automation.h, the app shell and this layer's views call it first.

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

namespace platform::ui::accessibility {

// Gives gtkmm's labels, buttons, boxes, event boxes and overlays, and GTK's viewports, the
// accessible types above. Idempotent.
void install();

// Whether `text` says nothing to a listener: empty, or only blanks and icon glyphs.
bool saysNothing(const char* text);
// `text` without icon glyphs, trimmed.
std::string withoutGlyphs(const char* text);

// An icon-font glyph: no name, passed over by readers.
void markIcon(GtkWidget* widget);
// A dialog's surface.
void markDialog(GtkWidget* widget);
// The dialog surface `widget` is or holds (the first one, depth first), or null.
GtkWidget* dialogIn(GtkWidget* widget);
// The action "click" of a view that acts as a button; none to remove it.
void setTapAction(GtkWidget* widget, std::function<void()> action);
// The key binding of a button's (or such a view's) action, as GTK writes accelerators
// ("<Control>k"); "" removes it.
void setKeyBinding(GtkWidget* widget, const std::string& accelerator);

// The children `container` exposes to assistive tools, in their order, instead of all of its
// own (none again: all of them). The container says when they change (exposedChildrenChanged).
void setExposedChildren(GtkWidget* container, std::function<std::vector<GtkWidget*>()> children);
// Tells assistive tools which children went and came: `before` is what was exposed until now.
void exposedChildrenChanged(GtkWidget* container, const std::vector<GtkWidget*>& before,
                            const std::vector<GtkWidget*>& after);

// The checkable children of `list` (buttons, views that act as buttons) form one group.
void markChoiceList(GtkWidget* list);

// States of a marked view, read by the accessibles above; changes are announced.
enum class Mark { selection, check, busy };
// 0: none; 1: selectable (checkable; not busy); 2: selected (checked; busy).
void setMark(GtkWidget* widget, Mark mark, int value);

}  // namespace platform::ui::accessibility
