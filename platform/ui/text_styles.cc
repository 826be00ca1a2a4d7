#include "platform/ui/text_styles.h"

#include <gtk/gtk.h>
#include <pango/pangocairo.h>

#include <memory>
#include <utility>

#include "platform/async/frame.h"
#include "platform/async/subscription.h"
#include "platform/ui/frame_paced.h"
#include "platform/ui/mounted.h"
#include "platform/ui/navigator.h"

namespace platform::ui {
namespace {

// A few letters of both cases, digits and an umlaut: enough to load a style's fonts and metrics
// and to set up its glyph cache. (Each further glyph costs its own rasterisation, and only the
// glyphs a view shows are worth it.)
constexpr char kSample[] = "Vorlagen Projekte 2026 Äö…";

struct Preparation {
  Mounted alive;
  Gtk::Widget* context;
  std::vector<TextStyle> styles;
  std::size_t next = 0;
  Promise<void> done;
};

void prepare(Gtk::Widget& widget, const TextStyle& style) {
  GtkWidget* context = widget.gobj();
  PangoFontDescription* font = nullptr;
  gtk_style_context_get(gtk_widget_get_style_context(context), gtk_widget_get_state_flags(context),
                        "font", &font, nullptr);
  if (font == nullptr) return;
  if (!style.family.empty()) pango_font_description_set_family(font, style.family.c_str());
  pango_font_description_set_weight(font, static_cast<PangoWeight>(style.weight));
  if (style.pixels > 0) {
    pango_font_description_set_absolute_size(font, style.pixels * style.scale * PANGO_SCALE);
  } else if (style.scale != 1.0) {
    const double size = pango_font_description_get_size(font) * style.scale;
    if (pango_font_description_get_size_is_absolute(font)) {
      pango_font_description_set_absolute_size(font, size);
    } else {
      pango_font_description_set_size(font, static_cast<gint>(size));
    }
  }
  PangoLayout* layout = gtk_widget_create_pango_layout(context, kSample);
  pango_layout_set_font_description(layout, font);
  int width = 0;
  int height = 0;
  pango_layout_get_pixel_size(layout, &width, &height);
  // Drawn once, where text of the window is drawn: its glyphs rasterised (and, on X11, sent).
  if (GdkWindow* window = gtk_widget_get_window(context)) {
    cairo_surface_t* surface =
        gdk_window_create_similar_surface(window, CAIRO_CONTENT_COLOR_ALPHA, 1, 1);
    cairo_t* cr = cairo_create(surface);
    pango_cairo_show_layout(cr, layout);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
  }
  g_object_unref(layout);
  pango_font_description_free(font);
}

gboolean prepareNext(gpointer data) {
  auto* preparation = static_cast<Preparation*>(data);
  if (!preparation->alive || preparation->next >= preparation->styles.size()) {
    return G_SOURCE_REMOVE;
  }
  prepare(*preparation->context, preparation->styles[preparation->next++]);
  return preparation->next < preparation->styles.size() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

}  // namespace

const std::vector<TextStyle>& themeTextStyles() {
  // As the sheet (theme.cc) sets them: .ui-heading, .ui-title, .ui-dialog-title, the filled
  // button's label, .ui-field-label and .ui-field-error.
  static const std::vector<TextStyle> styles = {
      {.pixels = 20, .weight = 800}, {.pixels = 16, .weight = 700}, {.pixels = 20, .weight = 700},
      {.weight = 600},               {.pixels = 12, .weight = 600}, {.pixels = 12, .weight = 400},
  };
  return styles;
}

Future<void> prepareTextStyles(Gtk::Widget& context, std::vector<TextStyle> styles) {
  if (styles.empty()) return Future<void>::ready();
  auto* preparation = new Preparation{Mounted::of(context), &context, std::move(styles)};
  Future<void> done = preparation->done.future();
  g_idle_add_full(G_PRIORITY_LOW, prepareNext, preparation, [](gpointer data) {
    auto* ended = static_cast<Preparation*>(data);
    ended->done.resolve();
    delete ended;
  });
  return done;
}

Future<void> prepareTextStylesOneAFrame(Gtk::Widget& context, std::vector<TextStyle> styles) {
  if (styles.empty()) return Future<void>::ready();
  auto remaining = std::make_shared<std::vector<TextStyle>>(std::move(styles));
  auto next = std::make_shared<std::size_t>(0);
  Gtk::Widget* widget = &context;
  return runOneStepAFrame(context, [widget, remaining, next] {
    prepare(*widget, (*remaining)[(*next)++]);
    return *next < remaining->size();
  });
}

namespace {

// Completes at the first change of the navigator's stack. The listener owns its subscription and
// ends it at that change.
Future<void> firstChange(Navigator& navigator) {
  Promise<void> changed;
  auto subscription = std::make_shared<Subscription>();
  *subscription = navigator.changes().addListener([subscription, changed] {
    subscription->cancel();
    changed.resolve();
  });
  return changed.future();
}

Future<void> prepareAfterHandOver(Mounted alive, Gtk::Widget* context, Future<void> handOver,
                                  std::vector<TextStyle> later) {
  co_await handOver;
  co_await nextFrame();
  if (!alive) co_return;
  co_await prepareTextStylesOneAFrame(*context, std::move(later));
}

}  // namespace

Future<void> prepareTextStylesAroundHandOver(Gtk::Widget& context, Navigator& navigator,
                                             std::vector<TextStyle> next,
                                             std::vector<TextStyle> later) {
  spawn(prepareTextStyles(context, std::move(next)));
  return prepareAfterHandOver(Mounted::of(context), &context, firstChange(navigator),
                              std::move(later));
}

}  // namespace platform::ui
