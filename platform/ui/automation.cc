/*
 * Attaches ids and accessibility semantics to widgets, and uses the ids to carry the keyboard
 * focus across a rebuild of a view. An id is stored as object data on its widget, where the tree
 * walks read it back. markWidget turns a widget into an id and its position among equal ids, and
 * restoreFocus looks that pair up in another tree. replaceView joins the two: the mark is taken
 * before the old view is destroyed and used on the new one afterwards.
 */
#include "platform/ui/automation.h"

#include <gtk/gtk.h>
#include <gtkmm/window.h>

#include <functional>

#include "platform/ui/accessible_types.h"
#include "platform/ui/navigator.h"

namespace platform::ui {
namespace {

constexpr char kAutomationIdKey[] = "platform-ui-automation-id";

// GTK makes a widget's accessible on the first request and keeps it, so install() goes before the
// request. It runs on each call here and must bear repetition.
AtkObject* accessibleOf(Gtk::Widget& widget) {
  accessibility::install();
  return gtk_widget_get_accessible(widget.gobj());
}

// The string belongs to the widget: the pointer holds until the id is set anew or the widget is
// gone. Null when no id was set.
const char* idOf(GtkWidget* widget) {
  return static_cast<const char*>(g_object_get_data(G_OBJECT(widget), kAutomationIdKey));
}

// Calls `visit` on `widget` and its descendants, depth first, in their order; stops when it
// returns true.
bool walk(GtkWidget* widget, const std::function<bool(GtkWidget*)>& visit) {
  if (visit(widget)) return true;
  if (!GTK_IS_CONTAINER(widget)) return false;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  bool stopped = false;
  for (GList* item = children; item != nullptr && !stopped; item = item->next) {
    stopped = walk(GTK_WIDGET(item->data), visit);
  }
  // Frees the list only; the children still belong to the container.
  g_list_free(children);
  return stopped;
}

}  // namespace

void setAutomationId(Gtk::Widget& widget, const std::string& id) {
  GtkWidget* raw = widget.gobj();
  // The widget owns this copy; g_free runs when another id replaces it or the widget is finalized.
  g_object_set_data_full(G_OBJECT(raw), kAutomationIdKey, g_strdup(id.c_str()), g_free);
  // The widget name is also what style sheets match with a `#name` selector.
  gtk_widget_set_name(raw, id.c_str());
  if (AtkObject* accessible = accessibleOf(widget)) {
#if ATK_CHECK_VERSION(2, 34, 0)
    atk_object_set_accessible_id(accessible, id.c_str());
#else
    atk_object_set_description(accessible, id.c_str());
#endif
  }
}

std::string automationId(const Gtk::Widget& widget) {
  const char* id = idOf(const_cast<GtkWidget*>(widget.gobj()));
  return id ? id : "";
}

void setAccessibleRole(Gtk::Widget& widget, AtkRole role) {
  if (AtkObject* accessible = accessibleOf(widget)) atk_object_set_role(accessible, role);
}

void setAccessibleLabel(Gtk::Widget& widget, const std::string& label) {
  if (AtkObject* accessible = accessibleOf(widget)) atk_object_set_name(accessible, label.c_str());
}

void setAccessibleDescription(Gtk::Widget& widget, const std::string& description) {
  if (AtkObject* accessible = accessibleOf(widget)) {
    atk_object_set_description(accessible, description.c_str());
  }
}

void setLabelledBy(Gtk::Widget& widget, Gtk::Widget& label) {
  AtkObject* accessible = accessibleOf(widget);
  AtkObject* target = accessibleOf(label);
  if (accessible == nullptr || target == nullptr) return;
  atk_object_add_relationship(accessible, ATK_RELATION_LABELLED_BY, target);
  atk_object_add_relationship(target, ATK_RELATION_LABEL_FOR, accessible);
}

void setAccessibleKeyBinding(Gtk::Widget& widget, const std::string& accelerator) {
  accessibility::setKeyBinding(widget.gobj(), accelerator);
}

void setTooltip(Gtk::Widget& widget, const std::string& text) {
  if (text.empty()) {
    widget.set_has_tooltip(false);
    return;
  }
  widget.set_tooltip_text(text);
  // A view that shows no text of its own (an icon button, whose label is a glyph) is named by
  // its tooltip.
  if (AtkObject* accessible = accessibleOf(widget)) {
    if (accessibility::saysNothing(atk_object_get_name(accessible))) {
      atk_object_set_name(accessible, text.c_str());
    }
  }
}

std::string rowActionName(const std::string& action, const std::string& row) {
  // With an empty row there is no colon: "Open" and "" give "Open".
  return row.empty() ? action : action + ": " + row;
}

void setAccessibleSelected(Gtk::Widget& widget, bool selected) {
  // The mark is 2 for yes and 1 for no, as in the checked and busy setters below.
  accessibility::setMark(widget.gobj(), accessibility::Mark::selection, selected ? 2 : 1);
}

void setAccessibleChecked(Gtk::Widget& widget, bool checked) {
  accessibility::setMark(widget.gobj(), accessibility::Mark::check, checked ? 2 : 1);
}

void setAccessibleBusy(Gtk::Widget& widget, bool busy) {
  accessibility::setMark(widget.gobj(), accessibility::Mark::busy, busy ? 2 : 1);
}

// Relates each member to all members, itself included, so the work grows with the square of the
// group: three members make nine relations.
void setAccessibleRadioGroup(const std::vector<Gtk::Widget*>& members) {
  for (Gtk::Widget* member : members) {
    AtkObject* accessible = accessibleOf(*member);
    if (accessible == nullptr) continue;
    atk_object_set_role(accessible, ATK_ROLE_RADIO_BUTTON);
    for (Gtk::Widget* other : members) {
      if (AtkObject* target = accessibleOf(*other)) {
        atk_object_add_relationship(accessible, ATK_RELATION_MEMBER_OF, target);
      }
    }
  }
}

void setAccessibleChoiceList(Gtk::Widget& list) { accessibility::markChoiceList(list.gobj()); }

void setAccessibleChoice(Gtk::Widget& row, bool current) {
  setAccessibleRole(row, ATK_ROLE_RADIO_BUTTON);
  setAccessibleChecked(row, current);
}

namespace {

// Which of the widgets with the id of `marked` under `top` it is, in walk order.
size_t ordinalOf(GtkWidget* top, GtkWidget* marked) {
  // `marked` must carry an id, since a string cannot be built from null.
  const std::string id = idOf(marked);
  size_t ordinal = 0;
  walk(top, [&](GtkWidget* widget) {
    // Tested before the count, so the result is zero-based: the third of three widgets with the
    // same id gets 2.
    if (widget == marked) return true;
    const char* other = idOf(widget);
    if (other != nullptr && id == other) ++ordinal;
    return false;
  });
  return ordinal;
}

// The `ordinal`-th widget with `id` under `region` (the last one when there are fewer), or null.
GtkWidget* findMarked(GtkWidget* region, const std::string& id, size_t ordinal) {
  GtkWidget* found = nullptr;
  size_t seen = 0;
  walk(region, [&](GtkWidget* widget) {
    const char* other = idOf(widget);
    if (other == nullptr || id != other) return false;
    // Kept at each match, so that a walk that ends early still leaves the last one: ordinal 3 with
    // only two matches gives the second.
    found = widget;
    return seen++ == ordinal;
  });
  return found;
}

// The focus to `widget`, or to its first control when it takes none itself.
bool focusInto(GtkWidget* widget) {
  // Null is accepted so that the result of findMarked can be passed straight in. Sensitivity takes
  // the ancestors into account, visibility here is the widget's own flag.
  if (widget == nullptr || !gtk_widget_is_sensitive(widget) || !gtk_widget_get_visible(widget)) {
    return false;
  }
  if (gtk_widget_get_can_focus(widget)) {
    gtk_widget_grab_focus(widget);
    // Grabbing may fail, so success is read back from the window's focus widget.
    return gtk_widget_is_focus(widget);
  }
  return gtk_widget_child_focus(widget, GTK_DIR_TAB_FORWARD);
}

}  // namespace

std::optional<FocusMark> markFocus(Gtk::Widget& region) {
  auto* window = dynamic_cast<Gtk::Window*>(region.get_toplevel());
  return markWidget(region, window ? gtk_window_get_focus(window->gobj()) : nullptr);
}

std::optional<FocusMark> markWidget(Gtk::Widget& region, GtkWidget* focus) {
  GtkWidget* top = region.gobj();
  // The region itself counts as inside; a missing focus or one elsewhere gives no mark.
  if (focus == nullptr || (focus != top && !gtk_widget_is_ancestor(focus, top))) {
    return std::nullopt;
  }
  GtkWidget* marked = focus;
  // Climbs to the nearest id but not past the region, whose own id may be the one found.
  while (marked != nullptr && idOf(marked) == nullptr && marked != top) {
    marked = gtk_widget_get_parent(marked);
  }
  if (marked == nullptr || idOf(marked) == nullptr) return std::nullopt;
  FocusMark mark{idOf(marked), ordinalOf(top, marked)};
  // Starts above the marked widget and ends after the region itself. For a button "open" in the
  // second "row" of a region "list", the mark is ("open", 1), with ("row", 1) and ("list", 0)
  // around it.
  for (GtkWidget* around = marked == top ? nullptr : gtk_widget_get_parent(marked);
       around != nullptr; around = around == top ? nullptr : gtk_widget_get_parent(around)) {
    if (idOf(around) != nullptr) mark.around.emplace_back(idOf(around), ordinalOf(top, around));
  }
  return mark;
}

bool restoreFocus(Gtk::Widget& region, const FocusMark& mark) {
  if (focusInto(findMarked(region.gobj(), mark.id, mark.ordinal))) return true;
  // Goes outwards from the nearest place: if "open" is gone, the row is tried, then the list.
  for (const auto& [id, ordinal] : mark.around) {
    if (focusInto(findMarked(region.gobj(), id, ordinal))) return true;
  }
  return false;
}

bool replaceView(Gtk::Widget& old, Gtk::Widget* next) {
  auto* window = dynamic_cast<Gtk::Window*>(old.get_toplevel());
  GtkWidget* focus = window ? gtk_window_get_focus(window->gobj()) : nullptr;
  const auto inOld = [&](GtkWidget* widget) {
    return widget != nullptr && (widget == old.gobj() || gtk_widget_is_ancestor(widget, old.gobj()));
  };
  // The focus has to be read now: once the old view is destroyed, the window no longer tells where
  // it was.
  bool held = inOld(focus);
  // A dialog that has just left and is to give the focus back to a control of `old`: `next`
  // takes it (a search's answer that switches the section goes into the new one).
  if (!held) {
    Navigator* navigator = Navigator::of(old);
    GtkWidget* opener = navigator ? navigator->focusReturnsTo() : nullptr;
    if (inOld(opener)) {
      focus = opener;
      held = true;
    }
  }
  // The mark holds copies of the ids, so it outlives the widgets it was taken from.
  const std::optional<FocusMark> mark = held ? markWidget(old, focus) : std::nullopt;
  gtk_widget_destroy(GTK_WIDGET(old.gobj()));
  if (!held) return false;
  if (next && mark && restoreFocus(*next, *mark)) return false;
  // Reached when the mark was missing or could not be restored. Without a `next` the answer is
  // true, which leaves the caller to place the focus; otherwise it is true only if no control of
  // `next` took it.
  return !(next && next->child_focus(Gtk::DIR_TAB_FORWARD));
}

}  // namespace platform::ui
