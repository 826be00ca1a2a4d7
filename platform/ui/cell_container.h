#pragma once

// A container that places its children, in the order they were added, in cells that a layout
// for the offered width gives (height for width). A subclass computes the layout and its width
// requests; the children's bookkeeping, the height requests and the allocation are here.

#include <gtkmm/container.h>

#include <vector>

namespace platform::ui {

class CellContainer : public Gtk::Container {
 public:
  ~CellContainer() override;

  void append(Gtk::Widget& child) { add(child); }

 protected:
  struct Cell {
    Gtk::Widget* child;
    int x, y, width, height;
  };

  CellContainer();

  // Lays the visible children out for `width` (into `cells` when given); returns the total
  // height.
  virtual int layout(int width, std::vector<Cell>* cells) const = 0;

  const std::vector<Gtk::Widget*>& children() const { return children_; }

  void on_add(Gtk::Widget* child) override;
  void on_remove(Gtk::Widget* child) override;
  void forall_vfunc(gboolean includeInternals, GtkCallback callback, gpointer data) override;
  GType child_type_vfunc() const override;
  Gtk::SizeRequestMode get_request_mode_vfunc() const override;
  void get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const override;
  void get_preferred_width_for_height_vfunc(int height, int& minimum, int& natural) const override;
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  std::vector<Gtk::Widget*> children_;
};

}  // namespace platform::ui
