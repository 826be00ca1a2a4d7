/*
 * Keeps an ordered list of child widgets and turns a subclass's layout into GTK size requests and
 * allocations. The same layout() serves both: without a cell list it only measures the height for
 * a width, with one it also yields the places that on_size_allocate hands out. Adding a child, or
 * removing a visible one, queues a new round of both.
 */
#include "platform/ui/cell_container.h"

#include <algorithm>

namespace platform::ui {

CellContainer::CellContainer() {
  set_has_window(false);
  set_redraw_on_allocate(false);
}

CellContainer::~CellContainer() {
  std::vector<Gtk::Widget*> children = children_;
  for (Gtk::Widget* child : children) child->unparent();
  children_.clear();
}

void CellContainer::on_add(Gtk::Widget* child) {
  children_.push_back(child);
  child->set_parent(*this);
  queue_resize();
}

void CellContainer::on_remove(Gtk::Widget* child) {
  auto it = std::find(children_.begin(), children_.end(), child);
  if (it == children_.end()) return;
  // Read before unparent(), which may drop the last reference to the child.
  const bool visible = child->get_visible();
  children_.erase(it);
  child->unparent();
  if (visible) queue_resize();
}

void CellContainer::forall_vfunc(gboolean, GtkCallback callback, gpointer data) {
  // The callback may remove children (destruction does).
  std::vector<Gtk::Widget*> children = children_;
  for (Gtk::Widget* child : children) callback(child->gobj(), data);
}

GType CellContainer::child_type_vfunc() const { return Gtk::Widget::get_type(); }

Gtk::SizeRequestMode CellContainer::get_request_mode_vfunc() const {
  return Gtk::SIZE_REQUEST_HEIGHT_FOR_WIDTH;
}

void CellContainer::get_preferred_height_for_width_vfunc(int width, int& minimum,
                                                         int& natural) const {
  minimum = natural = layout(width, nullptr);
}

void CellContainer::get_preferred_width_for_height_vfunc(int, int& minimum, int& natural) const {
  get_preferred_width_vfunc(minimum, natural);
}

void CellContainer::on_size_allocate(Gtk::Allocation& allocation) {
  set_allocation(allocation);
  std::vector<Cell> cells;
  layout(allocation.get_width(), &cells);
  for (const Cell& cell : cells) {
    // Cells count from the container's corner, but without a window of its own allocations are in
    // the parent window's coordinates: a cell at x 10 in a container at x 100 goes to 110.
    Gtk::Allocation place(allocation.get_x() + cell.x, allocation.get_y() + cell.y, cell.width,
                          cell.height);
    cell.child->size_allocate(place);
  }
}

}  // namespace platform::ui
