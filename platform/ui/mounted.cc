/*
 * Keeps one shared flag per widget as GObject data, made on the first Mounted::of and turned false
 * when the widget is destroyed or finalised, so that all its handles change together.
 */
#include "platform/ui/mounted.h"

#include <gtk/gtk.h>

namespace platform::ui {
namespace {

constexpr char kMountedKey[] = "platform-ui-mounted";

// Deleting the heap-allocated shared_ptr drops only the widget's share; handles that remain keep
// reading false.
void clearFlag(gpointer data) {
  auto* flag = static_cast<std::shared_ptr<bool>*>(data);
  **flag = false;
  delete flag;
}

}  // namespace

Mounted Mounted::of(Gtk::Widget& widget) {
  GObject* object = G_OBJECT(widget.gobj());
  auto* flag = static_cast<std::shared_ptr<bool>*>(g_object_get_data(object, kMountedKey));
  if (!flag) {
    // A handle first asked for during the widget's destruction starts out unmounted.
    flag = new std::shared_ptr<bool>(
        std::make_shared<bool>(!gtk_widget_in_destruction(widget.gobj())));
    // Finalisation drops the data; "destroy" comes first when the widget is destroyed.
    g_object_set_data_full(object, kMountedKey, flag, clearFlag);
    g_signal_connect(object, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                       auto* f = static_cast<std::shared_ptr<bool>*>(
                           g_object_get_data(G_OBJECT(w), kMountedKey));
                       if (f) **f = false;
                     }),
                     nullptr);
  }
  return Mounted(*flag);
}

}  // namespace platform::ui
