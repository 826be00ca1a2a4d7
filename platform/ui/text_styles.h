#pragma once

// Text styles prepared before their first layout. The first label that GTK measures in a font
// description not used before waits for fontconfig to match and sort its fonts, HarfBuzz to load
// them and the glyphs to be rasterised; in a window's first layout that is a good part of the
// frame. Preparing the styles the window will use while the loop is idle takes that work off it.

#include <gtkmm/widget.h>

#include <string>
#include <vector>

#include "platform/async/future.h"

namespace platform::ui {

struct TextStyle {
  // The size in pixels; 0 keeps the context's own size, times `scale`.
  double pixels = 0;
  double scale = 1.0;
  int weight = 400;  // as in CSS: 400 normal, 700 bold
  // Empty: the context's family.
  std::string family;
};

// The text styles of the theme's style sheet (headings, titles, button and field labels).
const std::vector<TextStyle>& themeTextStyles();

// Lays out and draws a sample text in each of `styles` as text of `context` would be (its font,
// resolution and font options, drawn into a surface like its window's), one style per turn of the
// main loop when nothing else is due. Returns at once; the future completes when every style is
// prepared, or early when `context` is destroyed.
Future<void> prepareTextStyles(Gtk::Widget& context, std::vector<TextStyle> styles);

// As above, but one style per frame of `context` while it draws frames (a style's fonts take a
// millisecond or more, and every idle turn between two frames is that frame's work): for styles
// that are not needed soon. When no frame has come for 50 ms, the next style is prepared all the
// same.
Future<void> prepareTextStylesOneAFrame(Gtk::Widget& context, std::vector<TextStyle> styles);

class Navigator;

// The styles of a start screen's successor: `next` prepared at once, as above, while the start
// waits; `later` once `navigator`'s stack has first changed (the hand-over) and the frame after
// that change has been painted, so that none of them runs in the idle turns before the next
// screen's first frame and holds it back, and then one a frame, so that they do not pile up in
// the frames of the next screen's first content. The future completes when `later` is prepared
// (or early, as above).
Future<void> prepareTextStylesAroundHandOver(Gtk::Widget& context, Navigator& navigator,
                                             std::vector<TextStyle> next,
                                             std::vector<TextStyle> later);

}  // namespace platform::ui
