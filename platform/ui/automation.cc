#include "platform/ui/automation.h"

#include <gtk/gtk.h>

namespace platform::ui {
namespace {

constexpr char kAutomationIdKey[] = "platform-ui-automation-id";

}  // namespace

void setAutomationId(Gtk::Widget& widget, const std::string& id) {
  GtkWidget* raw = widget.gobj();
  g_object_set_data_full(G_OBJECT(raw), kAutomationIdKey, g_strdup(id.c_str()), g_free);
  gtk_widget_set_name(raw, id.c_str());
  if (AtkObject* accessible = gtk_widget_get_accessible(raw)) {
#if ATK_CHECK_VERSION(2, 34, 0)
    atk_object_set_accessible_id(accessible, id.c_str());
#else
    atk_object_set_description(accessible, id.c_str());
#endif
  }
}

std::string automationId(const Gtk::Widget& widget) {
  const auto* id = static_cast<const char*>(
      g_object_get_data(G_OBJECT(const_cast<GtkWidget*>(widget.gobj())), kAutomationIdKey));
  return id ? id : "";
}

void setAccessibleRole(Gtk::Widget& widget, AtkRole role) {
  if (AtkObject* accessible = gtk_widget_get_accessible(widget.gobj())) {
    atk_object_set_role(accessible, role);
  }
}

void setAccessibleLabel(Gtk::Widget& widget, const std::string& label) {
  if (AtkObject* accessible = gtk_widget_get_accessible(widget.gobj())) {
    atk_object_set_name(accessible, label.c_str());
  }
}

namespace {

// Whether `name` says nothing to a listener: empty, or only icon-font glyphs (code points of
// Unicode's private use area, which is where icon fonts put theirs).
bool saysNothing(const char* name) {
  if (name == nullptr) return true;
  for (const char* p = name; *p != '\0'; p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    if (!g_unichar_isspace(c) && g_unichar_type(c) != G_UNICODE_PRIVATE_USE) return false;
  }
  return true;
}

}  // namespace

void setTooltip(Gtk::Widget& widget, const std::string& text) {
  if (text.empty()) {
    widget.set_has_tooltip(false);
    return;
  }
  widget.set_tooltip_text(text);
  // A view that shows no text of its own (an icon button, whose label is a glyph) is named by
  // its tooltip.
  if (AtkObject* accessible = gtk_widget_get_accessible(widget.gobj())) {
    if (saysNothing(atk_object_get_name(accessible))) atk_object_set_name(accessible, text.c_str());
  }
}

}  // namespace platform::ui
