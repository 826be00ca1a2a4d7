#pragma once

// A wrapping flow of children of one exact width: left to right, row after row, with a gap
// between children and between rows. The child width is fixed, or derived from the offered width
// (for a grid whose columns fill the row). Fractional widths are rounded so that each row spans
// exactly n × width + (n − 1) × gap.

#include <gtkmm/container.h>

#include <functional>
#include <vector>

namespace platform::ui {

class WrapLayout : public Gtk::Container {
 public:
  using WidthForWidth = std::function<double(double availableWidth)>;

  explicit WrapLayout(double childWidth, int spacing = 12, int runSpacing = 12);
  ~WrapLayout() override;

  void setChildWidth(double width);
  void setChildWidthForWidth(WidthForWidth widthFor);
  // The child width for an offered width.
  double childWidthFor(double availableWidth) const;
  // The number of children in one row at an offered width.
  int columnsFor(double availableWidth) const;
  void append(Gtk::Widget& child) { add(child); }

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
  // Lays the visible children out for `width`; returns the total height.
  int layout(int width, std::vector<Cell>* cells) const;

  std::vector<Gtk::Widget*> children_;
  double childWidth_;
  WidthForWidth widthFor_;
  int spacing_;
  int runSpacing_;
};

}  // namespace platform::ui
