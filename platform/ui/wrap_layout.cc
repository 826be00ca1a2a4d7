/*
 * Flows children of equal width into as many columns as the offered width holds. WrapLayout
 * measures its visible children and makes each row as tall as its tallest child. LazyWrapLayout
 * gives all cells one fixed height, so it can compute any cell from its index and keeps widgets
 * only for the rows near the visible part, plus the focused child. Its update() brings that set up
 * to date on allocation, on scrolling and on frame ticks, and spreads the builds over frames when
 * a budget is set. Both share the helpers for child width, column count and column edges, so
 * measuring and placing agree.
 */
#include "platform/ui/wrap_layout.h"

#include <gtkmm/scrollable.h>
#include <gtkmm/viewport.h>

#include <algorithm>
#include <cmath>

namespace platform::ui {

WrapLayout::WrapLayout(double childWidth, int spacing, int runSpacing)
    : childWidth_(childWidth), spacing_(spacing), runSpacing_(runSpacing) {}

// The setter called last decides: a fixed width discards the width function set before it.
void WrapLayout::setChildWidth(double width) {
  childWidth_ = width;
  widthFor_ = nullptr;
  queue_resize();
}

// While a function is set it takes precedence over the fixed width, which stays stored and applies
// again if an empty function is passed.
void WrapLayout::setChildWidthForWidth(WidthForWidth widthFor) {
  widthFor_ = std::move(widthFor);
  queue_resize();
}

namespace {

// The lower bound of 1 keeps the divisor in columnsOf() above zero when a width function returns 0
// or less, as it may for an offered width of 0.
double childWidthOf(const WrapLayout::WidthForWidth& widthFor, double fixed, double available) {
  return std::max(1.0, widthFor ? widthFor(available) : fixed);
}

// n columns need n × width + (n − 1) × gap, so adding one gap to the available width allows a
// plain division. With children of 100 and a gap of 10, 320 gives 330 / 110 = 3 columns and 319
// gives 2. A width too small for one child still gives one column.
int columnsOf(double available, double childWidth, int spacing) {
  // A small tolerance keeps a row that fits exactly (up to rounding) from losing a column.
  const double fit = std::floor((available + spacing + 1e-6) / (childWidth + spacing));
  return std::max(1, static_cast<int>(fit));
}

// The left and right edge of a column, rounded so that a row spans n × width + (n − 1) × gap.
std::pair<int, int> columnSpan(int column, double childWidth, int spacing) {
  // Both edges are rounded from the exact position, so rounding errors do not add up along a row.
  // With a child width of 100.5 and a gap of 10, column 0 spans 0 to 101 and column 1 spans 111 to
  // 211: widths differ by a pixel, the gap stays 10.
  const double step = childWidth + spacing;
  return {static_cast<int>(std::lround(column * step)),
          static_cast<int>(std::lround(column * step + childWidth))};
}

}  // namespace

double WrapLayout::childWidthFor(double availableWidth) const {
  return childWidthOf(widthFor_, childWidth_, availableWidth);
}

int WrapLayout::columnsFor(double availableWidth) const {
  return columnsOf(availableWidth, childWidthFor(availableWidth), spacing_);
}

// Serves measuring and placing alike: with null `cells` it only returns the total height,
// otherwise it also appends one cell per visible child. Hidden children take no place.
int WrapLayout::layout(int width, std::vector<Cell>* cells) const {
  const double childWidth = childWidthFor(width);
  const int columns = columnsFor(width);
  int y = 0;
  int rowHeight = 0;
  int column = 0;
  std::size_t rowStart = cells ? cells->size() : 0;
  bool any = false;
  for (Gtk::Widget* child : children()) {
    if (!child->get_visible()) continue;
    any = true;
    // A row is closed only when another child needs a place, so a full last row adds neither an
    // empty row nor trailing spacing.
    if (column == columns) {
      y += rowHeight + runSpacing_;
      rowHeight = 0;
      column = 0;
      rowStart = cells ? cells->size() : 0;
    }
    const auto [x, right] = columnSpan(column, childWidth, spacing_);
    int minimum = 0, natural = 0;
    // The height is asked for the rounded width the child will really get, which can differ by a
    // pixel between columns.
    child->get_preferred_height_for_width(right - x, minimum, natural);
    rowHeight = std::max(rowHeight, natural);
    if (cells) {
      cells->push_back({child, x, y, right - x, natural});
      // Raises the row's earlier cells to the tallest so far. Heights of 40, 60 and 50 all end up
      // as 60.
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
  for (Gtk::Widget* child : children()) visible += child->get_visible() ? 1 : 0;
  minimum = static_cast<int>(std::ceil(childWidth));
  natural = visible == 0
                ? 0
                : static_cast<int>(std::ceil(visible * childWidth + (visible - 1) * spacing_));
  natural = std::max(natural, minimum);
  // With a width function the child width depends on the width offered, so the width of "all in
  // one row" is not defined and the minimum stands in for it.
  if (widthFor_) natural = minimum;
}

// Without a given width, the height is the one needed at the minimum width.
void WrapLayout::get_preferred_height_vfunc(int& minimum, int& natural) const {
  int minWidth = 0, natWidth = 0;
  get_preferred_width_vfunc(minWidth, natWidth);
  minimum = natural = layout(minWidth, nullptr);
}

}  // namespace platform::ui

namespace platform::ui {

// ---- LazyWrapLayout ----

LazyWrapLayout::LazyWrapLayout(std::size_t count, int childHeight,
                               WrapLayout::WidthForWidth widthFor, Builder build, int spacing,
                               int runSpacing)
    : count_(count),
      childHeight_(childHeight),
      widthFor_(std::move(widthFor)),
      build_(std::move(build)),
      spacing_(spacing),
      runSpacing_(runSpacing) {
  // Without a window of its own the layout shares its parent's coordinates, which is why
  // allocateChild() adds the allocation's origin to each cell.
  set_has_window(false);
  set_redraw_on_allocate(false);
}

LazyWrapLayout::~LazyWrapLayout() {
  // Destroyed with its GTK widget (gobj() is null then), GTK has dropped the callback itself.
  if (tickCallback_ && gobj()) gtk_widget_remove_tick_callback(GTK_WIDGET(gobj()), tickCallback_);
  // The frame callback holds a bare pointer to the time budget and the adjustment handlers hold
  // `this`, so all of them must end before the members go.
  stopFollowingPaintedFrames();
  adjustmentChanged_.disconnect();
  adjustmentValueChanged_.disconnect();
  // The map is emptied before the first unparent, so code that runs during it finds no
  // half-destroyed children.
  std::map<std::size_t, Gtk::Widget*> built = std::move(built_);
  built_.clear();
  for (auto& [index, child] : built) child->unparent();
}

// Keeps a built child only if its index still exists and `unchanged` confirms it; without a
// predicate all are dropped. Going from 10 to 8 with 0 to 4 unchanged drops 5 to 9. The resize
// queued here leads to update(), which builds what is missing.
void LazyWrapLayout::setCount(std::size_t count,
                              const std::function<bool(std::size_t index)>& unchanged) {
  std::map<std::size_t, Gtk::Widget*> built = std::move(built_);
  built_.clear();
  for (auto& [index, child] : built) {
    if (index < count && unchanged && unchanged(index)) {
      built_[index] = child;
    } else {
      child->unparent();
    }
  }
  count_ = count;
  queue_resize();
}

// Needs no widget, only the index. With a width of 320, children of 100 × 50 and both gaps 10,
// there are 3 columns, and index 4 lies in column 1 of row 1, at x 110 and y 60.
Gdk::Rectangle LazyWrapLayout::cellFor(std::size_t index, int width) const {
  const double childWidth = childWidthOf(widthFor_, 1, width);
  const int columns = columnsOf(width, childWidth, spacing_);
  const auto [x, right] = columnSpan(static_cast<int>(index % columns), childWidth, spacing_);
  const int y = static_cast<int>(index / columns) * (childHeight_ + runSpacing_);
  return Gdk::Rectangle(x, y, right - x, childHeight_);
}

int LazyWrapLayout::heightFor(int width) const {
  if (count_ == 0) return 0;
  const Gdk::Rectangle last = cellFor(count_ - 1, width);
  return last.get_y() + last.get_height();
}

void LazyWrapLayout::forall_vfunc(gboolean, GtkCallback callback, gpointer data) {
  // The callback may remove children (destruction does).
  std::vector<Gtk::Widget*> children;
  children.reserve(built_.size());
  for (auto& [index, child] : built_) children.push_back(child);
  for (Gtk::Widget* child : children) callback(child->gobj(), data);
}

// The entry is erased before the unparent, which may destroy the child. The index then counts as
// not built, so update() can build it again.
void LazyWrapLayout::on_remove(Gtk::Widget* child) {
  for (auto it = built_.begin(); it != built_.end(); ++it) {
    if (it->second == child) {
      built_.erase(it);
      child->unparent();
      return;
    }
  }
}

// Tells GTK that no children can be added from outside; they come from the builder alone.
GType LazyWrapLayout::child_type_vfunc() const { return G_TYPE_NONE; }

Gtk::SizeRequestMode LazyWrapLayout::get_request_mode_vfunc() const {
  return Gtk::SIZE_REQUEST_HEIGHT_FOR_WIDTH;
}

void LazyWrapLayout::setFrameTimeBudget(FrameTimeBudget::Options options) {
  // Disconnect first: the callback points at the old budget, which the next line destroys.
  stopFollowingPaintedFrames();
  timeBudget_ = std::make_unique<FrameTimeBudget>(std::move(options));
  if (get_realized()) followPaintedFrames();
}

void LazyWrapLayout::on_realize() {
  // The base class goes first because an unrealized widget has no frame clock to follow.
  // Unrealizing runs in the opposite order.
  Gtk::Container::on_realize();
  followPaintedFrames();
}

void LazyWrapLayout::on_unrealize() {
  stopFollowingPaintedFrames();
  Gtk::Container::on_unrealize();
}

void LazyWrapLayout::followPaintedFrames() {
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(gobj()));
  if (!timeBudget_ || !clock || clock == painted_.clock()) return;
  painted_.connect(
      clock,
      +[](GdkFrameClock*, gpointer data) { static_cast<FrameTimeBudget*>(data)->painted(); },
      timeBudget_.get());
}

void LazyWrapLayout::stopFollowingPaintedFrames() { painted_.disconnect(); }

void LazyWrapLayout::setNaturalWidth(int width) {
  naturalWidth_ = width;
  queue_resize();
}

void LazyWrapLayout::get_preferred_width_vfunc(int& minimum, int& natural) const {
  minimum = static_cast<int>(std::ceil(childWidthOf(widthFor_, 1, 0)));
  natural = std::max(minimum, naturalWidth_);
}

void LazyWrapLayout::get_preferred_height_for_width_vfunc(int width, int& minimum,
                                                          int& natural) const {
  minimum = natural = heightFor(width);
}

void LazyWrapLayout::get_preferred_height_vfunc(int& minimum, int& natural) const {
  int minWidth = 0, natWidth = 0;
  get_preferred_width_vfunc(minWidth, natWidth);
  minimum = natural = heightFor(minWidth);
}

void LazyWrapLayout::get_preferred_width_for_height_vfunc(int, int& minimum, int& natural) const {
  get_preferred_width_vfunc(minimum, natural);
}

void LazyWrapLayout::on_hierarchy_changed(Gtk::Widget* previous) {
  Gtk::Container::on_hierarchy_changed(previous);
  // The nearest scrollable ancestor and its vertical adjustment.
  Gtk::Widget* viewport = get_parent();
  while (viewport && !GTK_IS_SCROLLABLE(viewport->gobj())) viewport = viewport->get_parent();
  Glib::RefPtr<Gtk::Adjustment> adjustment;
  if (viewport) {
    GtkAdjustment* vertical = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(viewport->gobj()));
    if (vertical) adjustment = Glib::wrap(vertical, true);
  }
  // The hierarchy can change far above the scrolled window. If the same viewport and adjustment
  // are found, the handlers stay connected.
  if (viewport == viewport_ && adjustment == adjustment_) return;
  adjustmentChanged_.disconnect();
  adjustmentValueChanged_.disconnect();
  viewport_ = viewport;
  adjustment_ = adjustment;
  if (adjustment_) {
    // Runs when the offset, page size or content size changes. An allocation is queued only if
    // children came or went, so most small scroll steps cost no layout.
    auto follow = [this] {
      if (update()) queue_allocate();
    };
    adjustmentChanged_ = adjustment_->signal_changed().connect(follow);
    adjustmentValueChanged_ = adjustment_->signal_value_changed().connect(follow);
  }
}

// Drops built children outside the wanted rows, then builds missing ones in index order as far as
// the budget allows. Returns whether the set changed; the caller must then see that the children
// are allocated.
bool LazyWrapLayout::update() {
  const Gtk::Allocation allocation = get_allocation();
  const int width = allocation.get_width();
  if (width <= 1 || count_ == 0) return false;
  // The shown part, in the layout's own coordinates; all of it outside a scrolled window.
  int top = 0;
  int bottom = heightFor(width);
  if (viewport_) {
    if (!get_realized() || !viewport_->get_realized()) return false;
    int x = 0, y = 0;
    if (!translate_coordinates(*viewport_, 0, 0, x, y)) return false;
    // `y` is the layout's top as seen from the viewport: scrolled 300 pixels past it, `y` is -300
    // and the shown part starts at 300.
    top = -y;
    bottom = top + viewport_->get_allocated_height();
  }
  // A row more on either side.
  const int rowStep = childHeight_ + runSpacing_;
  const int columns = columnsOf(width, childWidthOf(widthFor_, 1, width), spacing_);
  // With a row step of 60 and 300 to 700 shown, rows 4 to 12 are wanted; in 3 columns that is
  // index 12 up to, but not including, 39.
  const long firstRow = std::max(0L, static_cast<long>(std::floor(double(top) / rowStep)) - 1);
  const long lastRow = static_cast<long>(std::floor(double(bottom) / rowStep)) + 1;
  const std::size_t first = std::min(count_, static_cast<std::size_t>(firstRow) * columns);
  // A negative last row means the layout lies wholly below the view. It must be caught before the
  // cast to an unsigned type, which would turn it into a huge index.
  const std::size_t end =
      lastRow < 0 ? first
                  : std::min(count_, static_cast<std::size_t>(lastRow + 1) * columns);
  bool changed = false;
  // The child with the focus stays, also out of view: destroyed, it would leave the window's
  // focus on a widget that is gone.
  const Gtk::Widget* focused = get_focus_child();
  for (auto it = built_.begin(); it != built_.end();) {
    if ((it->first >= first && it->first < end) || it->second == focused) {
      ++it;
      continue;
    }
    Gtk::Widget* child = it->second;
    it = built_.erase(it);
    child->unparent();
    changed = true;
  }
  // The budget is the frame's, shared by every update in it (allocation, scrolling, the tick).
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(gobj()));
  const gint64 frame = clock ? gdk_frame_clock_get_frame_counter(clock) : -1;
  // Without a frame clock the frame is -1, and every update starts a fresh count.
  if (frame != buildFrame_ || frame < 0) {
    buildFrame_ = frame;
    buildsInFrame_ = 0;
    // The first frame's budget goes to what is around the layout.
    firstFrame_ = !laidOut_ && (maxBuildsPerFrame_ > 0 || timeBudget_) && frame >= 0;
  }
  laidOut_ = true;
  for (std::size_t index = first; index < end; ++index) {
    if (built_.count(index)) continue;
    if (!mayBuild()) {
      // The rest in the next frame.
      if (!tickCallback_) {
        tickCallback_ = gtk_widget_add_tick_callback(
            GTK_WIDGET(gobj()),
            +[](GtkWidget*, GdkFrameClock*, gpointer data) -> gboolean {
              auto* self = static_cast<LazyWrapLayout*>(data);
              // Cleared before update(), so that a budget that runs out again can register the
              // callback for the next frame. This one ends by its return value.
              self->tickCallback_ = 0;
              if (self->update()) self->queue_allocate();
              return G_SOURCE_REMOVE;
            },
            this, nullptr);
      }
      break;
    }
    ++buildsInFrame_;
    if (painted_.connected()) timeBudget_->building();
    Gtk::Widget* child = build_(index);
    // A null result leaves the cell empty, and the builder is asked again at the next update.
    if (!child) continue;
    built_[index] = child;
    child->set_parent(*this);
    child->show();
    changed = true;
  }
  return changed;
}

// Applies to update() only. With a limit of 4 and ten missing children, successive frames build 4,
// 4 and 2; a limit of 0 means no limit by count.
bool LazyWrapLayout::mayBuild() {
  if (firstFrame_) return false;
  if (maxBuildsPerFrame_ > 0 && buildsInFrame_ >= maxBuildsPerFrame_) return false;
  // The time budget follows the painted frames while the layout is realized; before, there are no
  // frames to spread the builds over.
  return !painted_.connected() || timeBudget_->fits();
}

// Builds outside the budget, because keyboard focus cannot wait for a later frame. The child is
// also placed at once if the layout has a size. Callers check the index against the count.
Gtk::Widget* LazyWrapLayout::childAt(std::size_t index) {
  if (auto it = built_.find(index); it != built_.end()) return it->second;
  Gtk::Widget* child = build_(index);
  if (!child) return nullptr;
  built_[index] = child;
  child->set_parent(*this);
  child->show();
  if (get_allocated_width() > 1) allocateChild(index, *child);
  queue_allocate();
  return child;
}

bool LazyWrapLayout::focusChild(std::size_t index) {
  if (index >= count_ || !is_sensitive() || !get_visible()) return false;
  Gtk::Widget* child = childAt(index);
  if (!child || !child->child_focus(Gtk::DIR_TAB_FORWARD)) return false;
  scrollToShow(index);
  return true;
}

void LazyWrapLayout::scrollToShow(std::size_t index) {
  if (!adjustment_ || !viewport_) return;
  int x = 0, y = 0;
  if (!translate_coordinates(*viewport_, 0, 0, x, y)) return;
  // The layout's top within the scrolled content.
  const double top = y + adjustment_->get_value();
  const Gdk::Rectangle cell = cellFor(index, get_allocated_width());
  // Scrolls no further than needed: at offset 0 with a page of 400, a cell from 450 to 500 moves
  // the offset to 100.
  adjustment_->clamp_page(top + cell.get_y(), top + cell.get_y() + cell.get_height());
}

bool LazyWrapLayout::on_focus(Gtk::DirectionType direction) {
  if (count_ == 0 || !is_sensitive() || !get_visible()) return false;
  const int width = get_allocated_width();
  const int columns =
      width > 1 ? columnsOf(width, childWidthOf(widthFor_, 1, width), spacing_) : 1;
  long step = 0;
  switch (direction) {
    case Gtk::DIR_TAB_FORWARD: step = 1; break;
    case Gtk::DIR_TAB_BACKWARD: step = -1; break;
    case Gtk::DIR_DOWN: step = columns; break;
    case Gtk::DIR_UP: step = -columns; break;
    case Gtk::DIR_RIGHT: step = columns > 1 ? 1 : 0; break;
    case Gtk::DIR_LEFT: step = columns > 1 ? -1 : 0; break;
  }
  if (step == 0) return false;
  // When focus enters from outside, forward moves start at the first child and backward moves at
  // the last.
  long index = step > 0 ? 0 : static_cast<long>(count_) - 1;
  if (Gtk::Widget* current = get_focus_child()) {
    // Inside a child first (a card's own buttons), then on to the next child.
    if (current->child_focus(direction)) return true;
    auto it = std::find_if(built_.begin(), built_.end(),
                           [current](const auto& entry) { return entry.second == current; });
    if (it == built_.end()) return false;
    index = static_cast<long>(it->first) + step;
    // The arrows stay within a row's ends and the list's.
    if ((direction == Gtk::DIR_RIGHT || direction == Gtk::DIR_LEFT) &&
        index / columns != static_cast<long>(it->first) / columns) {
      return false;
    }
  }
  for (; index >= 0 && index < static_cast<long>(count_); index += step) {
    Gtk::Widget* child = childAt(static_cast<std::size_t>(index));
    if (child && child->child_focus(direction)) {
      scrollToShow(static_cast<std::size_t>(index));
      return true;
    }
  }
  // False hands the move back to GTK, which looks for the next widget outside the layout.
  return false;
}

void LazyWrapLayout::allocateChild(std::size_t index, Gtk::Widget& child) {
  const Gtk::Allocation allocation = get_allocation();
  const Gdk::Rectangle cell = cellFor(index, allocation.get_width());
  int minimum = 0, natural = 0;
  // The result is not used, since the cell height is fixed, but GTK expects a widget to be
  // measured before it is allocated.
  child.get_preferred_height_for_width(cell.get_width(), minimum, natural);
  Gtk::Allocation box(allocation.get_x() + cell.get_x(), allocation.get_y() + cell.get_y(),
                      cell.get_width(), cell.get_height());
  child.size_allocate(box);
}

void LazyWrapLayout::on_size_allocate(Gtk::Allocation& allocation) {
  // Stored first because update() and allocateChild() read it back. The update comes before the
  // loop so that children built in it are placed in the same pass.
  set_allocation(allocation);
  update();
  for (auto& [index, child] : built_) allocateChild(index, *child);
}

}  // namespace platform::ui
