#pragma once

// A row of children at their natural widths that wraps onto further rows when the width it gets
// is too small: left to right (or packed to the right end), a gap between children and between
// rows. A child wider than the whole row gets the row's width. Unlike a GtkFlowBox it asks for
// the width of all its children in one row, and every child is a stop of Tab on its own.

#include <gtkmm/container.h>

#include <vector>

namespace platform::ui {

class FlowRow : public Gtk::Container {
 public:
  enum class Alignment { start, end };

  explicit FlowRow(int spacing = 8, int runSpacing = 8, Alignment alignment = Alignment::start);
  ~FlowRow() override;

  void append(Gtk::Widget& child) { add(child); }
  // The number of rows at a width.
  int rowsFor(int width) const;

 protected:
  void on_add(Gtk::Widget* child) override;
  void on_remove(Gtk::Widget* child) override;
  void forall_vfunc(gboolean includeInternals, GtkCallback callback, gpointer data) override;
  GType child_type_vfunc() const override;
  Gtk::SizeRequestMode get_request_mode_vfunc() const override;
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  void get_preferred_width_for_height_vfunc(int height, int& minimum, int& natural) const override;
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  struct Cell {
    Gtk::Widget* child;
    int x, y, width, height;
  };
  // Lays the visible children out for `width`; returns the total height (and the rows' count).
  int layout(int width, std::vector<Cell>* cells, int* rows = nullptr) const;

  std::vector<Gtk::Widget*> children_;
  int spacing_;
  int runSpacing_;
  Alignment alignment_;
};

}  // namespace platform::ui
