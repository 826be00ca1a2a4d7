#pragma once

// Progress indicators drawn with cairo: a circle, a bar and a wave of dots, each with a value in 0..1
// (determinate) or without one (indeterminate: a moving arc or bar). The colour is the widget's
// CSS `color` (the theme gives `.ui-progress` the primary colour) unless one is set; the track
// is that colour at 24 % opacity unless set. An indeterminate indicator redraws on the frame
// clock only while it is mapped; drawing allocates nothing.
//
// Assistive tools read an indicator as a progress bar: a determinate one tells its value (0..1)
// through ATK's value interface, and announces it in steps of a tenth and at either end (a bar
// that moves every frame, the notice's countdown, does not flood the bus); an indeterminate one
// (a spinner, the dots) is busy and its value indeterminate.

#include <gtkmm/widget.h>

#include <optional>

#include "platform/ui/color.h"

namespace platform::ui {

class ProgressIndicator : public Gtk::Widget {
 public:
  ~ProgressIndicator() override;

  // None: indeterminate. A value is clamped to 0..1.
  void setValue(std::optional<double> value);
  std::optional<double> value() const { return value_; }
  void setColor(std::optional<Color> color);
  void setTrackColor(std::optional<Color> color);
  // Whether a frame-clock callback is installed (only while mapped and indeterminate).
  bool isAnimating() const { return tick_ != 0; }
  // How often the value was announced to assistive tools.
  int valueAnnouncements() const { return announcements_; }

 protected:
  ProgressIndicator();
  void on_map() override;
  void on_unmap() override;
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  // Draws at `seconds` of the animation (0 for a determinate indicator).
  virtual void paint(const Cairo::RefPtr<Cairo::Context>& cr, int width, int height, Color color,
                     Color track, double seconds) = 0;

 private:
  void updateTicking();
  // Tells assistive tools what changed from `before`.
  void announce(std::optional<double> before);

  std::optional<double> value_;
  std::optional<Color> color_;
  std::optional<Color> trackColor_;
  guint tick_ = 0;
  gint64 startUs_ = -1;
  gint64 frameUs_ = 0;
  int announcements_ = 0;
};

class CircularProgressIndicator : public ProgressIndicator {
 public:
  explicit CircularProgressIndicator(int diameter = 36, double strokeWidth = 4.0);
  // A determinate circle draws its track unless this is off (on by default).
  void setShowTrack(bool show);

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  void paint(const Cairo::RefPtr<Cairo::Context>& cr, int width, int height, Color color,
             Color track, double seconds) override;

 private:
  int diameter_;
  double strokeWidth_;
  bool showTrack_ = true;
};

class LinearProgressIndicator : public ProgressIndicator {
 public:
  explicit LinearProgressIndicator(int thickness = 4);

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  void paint(const Cairo::RefPtr<Cairo::Context>& cr, int width, int height, Color color,
             Color track, double seconds) override;

 private:
  int thickness_;
};

// Three dots that rise and fall one after another, always indeterminate (a value set on it is
// ignored when drawing). `size` is the height of the box; the dots are size/4 across.
class WaveDotsIndicator : public ProgressIndicator {
 public:
  explicit WaveDotsIndicator(int size = 32);

  // The lift of dot `index` (0..2) at `seconds` of the animation, as a share of the free height
  // (0 resting, 1 at the top): each dot rises and falls within the first 60 % of its cycle, the
  // next one 0.16 s later.
  static double liftAt(int index, double seconds);

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  void paint(const Cairo::RefPtr<Cairo::Context>& cr, int width, int height, Color color,
             Color track, double seconds) override;

 private:
  int size_;
};

}  // namespace platform::ui
