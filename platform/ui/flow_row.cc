/*
 * Places visible children left to right and starts a new row when the next one would pass the
 * offered width. One routine, arrange(), serves measuring, placing and counting rows, so the three
 * agree. Cells are written as children come and corrected when their row ends, since its height
 * and free space are known only then.
 */
#include "platform/ui/flow_row.h"

#include <algorithm>

namespace platform::ui {

FlowRow::FlowRow(int spacing, int runSpacing, Alignment alignment)
    : spacing_(spacing), runSpacing_(runSpacing), alignment_(alignment) {}

int FlowRow::layout(int width, std::vector<Cell>* cells) const {
  return arrange(width, cells, nullptr);
}

int FlowRow::arrange(int width, std::vector<Cell>* cells, int* rows) const {
  int x = 0, y = 0, rowHeight = 0, count = 0;
  // Index of the current row's first cell; endRow corrects the cells from here on.
  std::size_t rowStart = cells ? cells->size() : 0;
  // Moves the finished row to the right end.
  auto endRow = [&](int rowWidth) {
    if (!cells) return;
    for (std::size_t i = rowStart; i < cells->size(); ++i) {
      (*cells)[i].height = rowHeight;
      // A row 180 wide in 300 moves right by 120; one wider than the offered width stays at 0.
      if (alignment_ == Alignment::end) (*cells)[i].x += std::max(0, width - rowWidth);
    }
  };
  for (Gtk::Widget* child : children()) {
    if (!child->get_visible()) continue;
    int minimum = 0, natural = 0;
    child->get_preferred_width(minimum, natural);
    // The natural width, cut to the row's but not below the minimum: with 200 offered, a natural
    // 300 becomes 200, yet a minimum of 250 stays 250 and overflows.
    const int childWidth = std::max(minimum, std::min(natural, width));
    // The first child doesn't wrap, however wide, so no empty row comes before it. With x at 100,
    // a gap of 8 and 200 offered, a child of 92 still fits and one of 93 wraps.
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
  // No wrap follows the last row, so it is finished here.
  endRow(x);
  if (rows) *rows = count;
  return count == 0 ? 0 : y + rowHeight;
}

int FlowRow::rowsFor(int width) const {
  int rows = 0;
  arrange(width, nullptr, &rows);
  return rows;
}

void FlowRow::get_preferred_width_vfunc(int& minimum, int& natural) const {
  // At least the widest child; naturally all of them in one row.
  minimum = natural = 0;
  int visible = 0;
  for (Gtk::Widget* child : children()) {
    if (!child->get_visible()) continue;
    int childMinimum = 0, childNatural = 0;
    child->get_preferred_width(childMinimum, childNatural);
    minimum = std::max(minimum, childMinimum);
    natural += childNatural + (visible > 0 ? spacing_ : 0);
    ++visible;
  }
  natural = std::max(natural, minimum);
}

void FlowRow::get_preferred_height_vfunc(int& minimum, int& natural) const {
  int minimumWidth = 0, naturalWidth = 0;
  get_preferred_width_vfunc(minimumWidth, naturalWidth);
  // With no width given, the height is the one at the natural width, where all children fit in one
  // row.
  minimum = natural = layout(naturalWidth, nullptr);
}

}  // namespace platform::ui
