#pragma once

// A wrapping flow of children of one exact width: left to right, row after row, with a gap
// between children and between rows. The child width is fixed, or derived from the offered width
// (for a grid whose columns fill the row). Fractional widths are rounded so that each row spans
// exactly n × width + (n − 1) × gap.

#include <gtkmm/adjustment.h>
#include <gtkmm/container.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "platform/async/after_paint_handler.h"
#include "platform/ui/cell_container.h"
#include "platform/ui/frame_paced.h"

namespace platform::ui {

class WrapLayout : public CellContainer {
 public:
  using WidthForWidth = std::function<double(double availableWidth)>;

  explicit WrapLayout(double childWidth, int spacing = 12, int runSpacing = 12);

  void setChildWidth(double width);
  void setChildWidthForWidth(WidthForWidth widthFor);
  // The child width for an offered width.
  double childWidthFor(double availableWidth) const;
  // The number of children in one row at an offered width.
  int columnsFor(double availableWidth) const;

 protected:
  int layout(int width, std::vector<Cell>* cells) const override;
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;

 private:
  double childWidth_;
  WidthForWidth widthFor_;
  int spacing_;
  int runSpacing_;
};

// The wrapping flow of a long list of children of one fixed height, laid out as WrapLayout lays
// them, that builds only the children in and near the part its scrolled window shows (a row
// above and below) and destroys those that leave it. Outside a scrolled window every child is
// built.
class LazyWrapLayout : public Gtk::Container {
 public:
  using Builder = std::function<Gtk::Widget*(std::size_t index)>;

  LazyWrapLayout(std::size_t count, int childHeight, WrapLayout::WidthForWidth widthFor,
                 Builder build, int spacing = 12, int runSpacing = 12);
  ~LazyWrapLayout() override;

  std::size_t count() const { return count_; }
  // Another number of children: the built ones go (an index may now stand for another child)
  // and those of the new count in view are built as at the start; with `unchanged`, a built
  // child whose index it says still stands for the same child stays.
  void setCount(std::size_t count, const std::function<bool(std::size_t index)>& unchanged = {});
  // The width asked for beyond the one column's (none by default).
  void setNaturalWidth(int width);
  // At most this many children built per frame of the frame clock (0, the default: no limit),
  // however often the layout is allocated or scrolled in it; the rest follow in the next frames,
  // the first rows first, so that building a view full of them stays within a frame's time. With
  // a limit, the frame the layout is first laid out in builds none: that frame already builds,
  // lays out and paints what is around the layout for the first time.
  void setMaxBuildsPerFrame(int count) { maxBuildsPerFrame_ = count; }
  // As many children built per frame as fit into the frame's time (FrameTimeBudget: the frame's
  // work so far and the children's measured cost), also with a count above; as with a count, the
  // frame the layout is first laid out in builds none.
  void setFrameTimeBudget(FrameTimeBudget::Options options);
  // The built children by index.
  const std::map<std::size_t, Gtk::Widget*>& built() const { return built_; }
  // Gives the keyboard focus to the first control of the child at `index` (built now if it is
  // not yet) and scrolls it into view; false when nothing in it takes the focus.
  bool focusChild(std::size_t index);
  // The child's box in the layout at an offered width.
  Gdk::Rectangle cellFor(std::size_t index, int width) const;

 protected:
  void forall_vfunc(gboolean includeInternals, GtkCallback callback, gpointer data) override;
  void on_remove(Gtk::Widget* child) override;
  GType child_type_vfunc() const override;
  Gtk::SizeRequestMode get_request_mode_vfunc() const override;
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  void get_preferred_width_for_height_vfunc(int height, int& minimum, int& natural) const override;
  void on_size_allocate(Gtk::Allocation& allocation) override;
  void on_hierarchy_changed(Gtk::Widget* previous) override;
  void on_realize() override;
  void on_unrealize() override;
  // Tab and the arrows go through the children by index, built ones or not: the one the focus
  // moves to is built at once and scrolled into view.
  bool on_focus(Gtk::DirectionType direction) override;

 private:
  int heightFor(int width) const;
  // The child at `index`, built (and shown) now if it is not yet.
  Gtk::Widget* childAt(std::size_t index);
  // Scrolls the nearest scrolled window so that the child at `index` is in view.
  void scrollToShow(std::size_t index);
  // Builds the children of the shown rows and destroys the others; true when any changed.
  bool update();
  void allocateChild(std::size_t index, Gtk::Widget& child);
  // Whether the frame being made has room for one more build.
  bool mayBuild();
  // Follows the frame clock's painted frames for the time budget while realized.
  void followPaintedFrames();
  void stopFollowingPaintedFrames();

  std::size_t count_;
  int childHeight_;
  WrapLayout::WidthForWidth widthFor_;
  Builder build_;
  int spacing_;
  int runSpacing_;
  int naturalWidth_ = 0;
  int maxBuildsPerFrame_ = 0;
  // The frame the builds were counted in, and how many it has had.
  gint64 buildFrame_ = -1;
  int buildsInFrame_ = 0;
  std::unique_ptr<FrameTimeBudget> timeBudget_;
  // The painted frames the time budget follows while realized.
  AfterPaintHandler painted_;
  bool laidOut_ = false;
  // The frame the layout is first laid out in, which builds none.
  bool firstFrame_ = false;
  guint tickCallback_ = 0;
  std::map<std::size_t, Gtk::Widget*> built_;
  Gtk::Widget* viewport_ = nullptr;
  Glib::RefPtr<Gtk::Adjustment> adjustment_;
  sigc::connection adjustmentChanged_;
  sigc::connection adjustmentValueChanged_;
};

}  // namespace platform::ui
