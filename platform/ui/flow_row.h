#pragma once

// A row of children at their natural widths that wraps onto further rows when the width it gets
// is too small: left to right (or packed to the right end), a gap between children and between
// rows. A child wider than the whole row gets the row's width. Unlike a GtkFlowBox it asks for
// the width of all its children in one row, and every child is a stop of Tab on its own.

#include <vector>

#include "platform/ui/cell_container.h"

namespace platform::ui {

class FlowRow : public CellContainer {
 public:
  enum class Alignment { start, end };

  explicit FlowRow(int spacing = 8, int runSpacing = 8, Alignment alignment = Alignment::start);

  // The number of rows at a width.
  int rowsFor(int width) const;

 protected:
  int layout(int width, std::vector<Cell>* cells) const override;
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;

 private:
  // The layout for `width`, with the number of rows.
  int arrange(int width, std::vector<Cell>* cells, int* rows) const;

  int spacing_;
  int runSpacing_;
  Alignment alignment_;
};

}  // namespace platform::ui
