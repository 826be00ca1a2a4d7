#include "platform/ui/wrap_layout.h"

#include <algorithm>
#include <cmath>

namespace platform::ui {

WrapLayout::WrapLayout(double childWidth, int spacing, int runSpacing)
    : childWidth_(childWidth), spacing_(spacing), runSpacing_(runSpacing) {
  set_has_window(false);
  set_redraw_on_allocate(false);
}

WrapLayout::~WrapLayout() {
  std::vector<Gtk::Widget*> children = children_;
  for (Gtk::Widget* child : children) child->unparent();
  children_.clear();
}

void WrapLayout::setChildWidth(double width) {
  childWidth_ = width;
  widthFor_ = nullptr;
  queue_resize();
}

void WrapLayout::setChildWidthForWidth(WidthForWidth widthFor) {
  widthFor_ = std::move(widthFor);
  queue_resize();
}

double WrapLayout::childWidthFor(double availableWidth) const {
  const double width = widthFor_ ? widthFor_(availableWidth) : childWidth_;
  return std::max(1.0, width);
}

int WrapLayout::columnsFor(double availableWidth) const {
  const double width = childWidthFor(availableWidth);
  // A small tolerance keeps a row that fits exactly (up to rounding) from losing a column.
  const double fit = std::floor((availableWidth + spacing_ + 1e-6) / (width + spacing_));
  return std::max(1, static_cast<int>(fit));
}

void WrapLayout::on_add(Gtk::Widget* child) {
  children_.push_back(child);
  child->set_parent(*this);
  queue_resize();
}

void WrapLayout::on_remove(Gtk::Widget* child) {
  auto it = std::find(children_.begin(), children_.end(), child);
  if (it == children_.end()) return;
  const bool visible = child->get_visible();
  children_.erase(it);
  child->unparent();
  if (visible) queue_resize();
}

void WrapLayout::forall_vfunc(gboolean, GtkCallback callback, gpointer data) {
  // The callback may remove children (destruction does).
  std::vector<Gtk::Widget*> children = children_;
  for (Gtk::Widget* child : children) callback(child->gobj(), data);
}

GType WrapLayout::child_type_vfunc() const { return Gtk::Widget::get_type(); }

Gtk::SizeRequestMode WrapLayout::get_request_mode_vfunc() const {
  return Gtk::SIZE_REQUEST_HEIGHT_FOR_WIDTH;
}

int WrapLayout::layout(int width, std::vector<Cell>* cells) const {
  const double childWidth = childWidthFor(width);
  const int columns = columnsFor(width);
  const double step = childWidth + spacing_;
  int y = 0;
  int rowHeight = 0;
  int column = 0;
  std::size_t rowStart = cells ? cells->size() : 0;
  bool any = false;
  for (Gtk::Widget* child : children_) {
    if (!child->get_visible()) continue;
    any = true;
    if (column == columns) {
      y += rowHeight + runSpacing_;
      rowHeight = 0;
      column = 0;
      rowStart = cells ? cells->size() : 0;
    }
    const int x = static_cast<int>(std::lround(column * step));
    const int right = static_cast<int>(std::lround(column * step + childWidth));
    int minimum = 0, natural = 0;
    child->get_preferred_height_for_width(right - x, minimum, natural);
    rowHeight = std::max(rowHeight, natural);
    if (cells) {
      cells->push_back({child, x, y, right - x, natural});
      for (std::size_t i = rowStart; i < cells->size(); ++i) (*cells)[i].height = rowHeight;
    }
    ++column;
  }
  return any ? y + rowHeight : 0;
}

void WrapLayout::get_preferred_width_vfunc(int& minimum, int& natural) const {
  // At least one column; naturally all children in one row.
  const double childWidth = childWidthFor(0);
  int visible = 0;
  for (Gtk::Widget* child : children_) visible += child->get_visible() ? 1 : 0;
  minimum = static_cast<int>(std::ceil(childWidth));
  natural = visible == 0
                ? 0
                : static_cast<int>(std::ceil(visible * childWidth + (visible - 1) * spacing_));
  natural = std::max(natural, minimum);
  if (widthFor_) natural = minimum;
}

void WrapLayout::get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const {
  minimum = natural = layout(width, nullptr);
}

void WrapLayout::get_preferred_height_vfunc(int& minimum, int& natural) const {
  int minWidth = 0, natWidth = 0;
  get_preferred_width_vfunc(minWidth, natWidth);
  minimum = natural = layout(minWidth, nullptr);
}

void WrapLayout::get_preferred_width_for_height_vfunc(int, int& minimum, int& natural) const {
  get_preferred_width_vfunc(minimum, natural);
}

void WrapLayout::on_size_allocate(Gtk::Allocation& allocation) {
  set_allocation(allocation);
  std::vector<Cell> cells;
  layout(allocation.get_width(), &cells);
  for (const Cell& cell : cells) {
    Gtk::Allocation child(allocation.get_x() + cell.x, allocation.get_y() + cell.y, cell.width,
                          cell.height);
    cell.child->size_allocate(child);
  }
}

}  // namespace platform::ui
