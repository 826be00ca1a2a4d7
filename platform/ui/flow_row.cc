#include "platform/ui/flow_row.h"

#include <algorithm>

namespace platform::ui {

FlowRow::FlowRow(int spacing, int runSpacing, Alignment alignment)
    : spacing_(spacing), runSpacing_(runSpacing), alignment_(alignment) {
  set_has_window(false);
  set_redraw_on_allocate(false);
}

FlowRow::~FlowRow() {
  std::vector<Gtk::Widget*> children = children_;
  for (Gtk::Widget* child : children) child->unparent();
  children_.clear();
}

void FlowRow::on_add(Gtk::Widget* child) {
  children_.push_back(child);
  child->set_parent(*this);
  queue_resize();
}

void FlowRow::on_remove(Gtk::Widget* child) {
  auto it = std::find(children_.begin(), children_.end(), child);
  if (it == children_.end()) return;
  const bool visible = child->get_visible();
  children_.erase(it);
  child->unparent();
  if (visible) queue_resize();
}

void FlowRow::forall_vfunc(gboolean, GtkCallback callback, gpointer data) {
  // The callback may remove children (destruction does).
  std::vector<Gtk::Widget*> children = children_;
  for (Gtk::Widget* child : children) callback(child->gobj(), data);
}

GType FlowRow::child_type_vfunc() const { return Gtk::Widget::get_type(); }

Gtk::SizeRequestMode FlowRow::get_request_mode_vfunc() const {
  return Gtk::SIZE_REQUEST_HEIGHT_FOR_WIDTH;
}

int FlowRow::layout(int width, std::vector<Cell>* cells, int* rows) const {
  int x = 0, y = 0, rowHeight = 0, count = 0;
  std::size_t rowStart = cells ? cells->size() : 0;
  // Moves the finished row to the right end.
  auto endRow = [&](int rowWidth) {
    if (!cells) return;
    for (std::size_t i = rowStart; i < cells->size(); ++i) {
      (*cells)[i].height = rowHeight;
      if (alignment_ == Alignment::end) (*cells)[i].x += std::max(0, width - rowWidth);
    }
  };
  for (Gtk::Widget* child : children_) {
    if (!child->get_visible()) continue;
    int minimum = 0, natural = 0;
    child->get_preferred_width(minimum, natural);
    const int childWidth = std::max(minimum, std::min(natural, width));
    if (count > 0 && x + spacing_ + childWidth > width) {
      endRow(x);
      y += rowHeight + runSpacing_;
      x = 0;
      rowHeight = 0;
      rowStart = cells ? cells->size() : 0;
      ++count;
    } else if (count == 0) {
      count = 1;
    }
    if (x > 0) x += spacing_;
    int heightMinimum = 0, heightNatural = 0;
    child->get_preferred_height_for_width(childWidth, heightMinimum, heightNatural);
    rowHeight = std::max(rowHeight, heightNatural);
    if (cells) cells->push_back({child, x, y, childWidth, heightNatural});
    x += childWidth;
  }
  endRow(x);
  if (rows) *rows = count;
  return count == 0 ? 0 : y + rowHeight;
}

int FlowRow::rowsFor(int width) const {
  int rows = 0;
  layout(width, nullptr, &rows);
  return rows;
}

void FlowRow::get_preferred_width_vfunc(int& minimum, int& natural) const {
  // At least the widest child; naturally all of them in one row.
  minimum = natural = 0;
  int visible = 0;
  for (Gtk::Widget* child : children_) {
    if (!child->get_visible()) continue;
    int childMinimum = 0, childNatural = 0;
    child->get_preferred_width(childMinimum, childNatural);
    minimum = std::max(minimum, childMinimum);
    natural += childNatural + (visible > 0 ? spacing_ : 0);
    ++visible;
  }
  natural = std::max(natural, minimum);
}

void FlowRow::get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const {
  minimum = natural = layout(width, nullptr);
}

void FlowRow::get_preferred_height_vfunc(int& minimum, int& natural) const {
  int minimumWidth = 0, naturalWidth = 0;
  get_preferred_width_vfunc(minimumWidth, naturalWidth);
  minimum = natural = layout(naturalWidth, nullptr);
}

void FlowRow::get_preferred_width_for_height_vfunc(int, int& minimum, int& natural) const {
  get_preferred_width_vfunc(minimum, natural);
}

void FlowRow::on_size_allocate(Gtk::Allocation& allocation) {
  set_allocation(allocation);
  std::vector<Cell> cells;
  layout(allocation.get_width(), &cells);
  for (const Cell& cell : cells) {
    Gtk::Allocation place(allocation.get_x() + cell.x, allocation.get_y() + cell.y, cell.width,
                          cell.height);
    cell.child->size_allocate(place);
  }
}

}  // namespace platform::ui
