/*
 * Keeps one brightness for the whole app and turns a change of it into a new style sheet, a
 * notification and, when possible, a cross-fade. The brightness comes from the theme mode or, in
 * system mode, from the platform; setThemeMode and the platform listener both hand the resolved
 * value to applyBrightness. The fade needs a strict order: the shell is drawn into an image while
 * the old style sheet still applies, then the sheet is swapped, then the image is painted over the
 * views with falling opacity.
 */
#include "platform/ui/app_shell.h"

#include <gtk/gtk.h>
#include <gtkmm/drawingarea.h>

#include "platform/ui/accessible_types.h"
#include "platform/ui/platform_brightness.h"
#include "platform/ui/style.h"

namespace platform::ui {

// The picture of the old theme, drawn over the new one with falling opacity. Takes no input.
class AppShell::FadeLayer : public Gtk::DrawingArea {
 public:
  FadeLayer() {
    set_halign(Gtk::ALIGN_FILL);
    set_valign(Gtk::ALIGN_FILL);
    // A show_all on a parent must not reveal the layer; only begin() shows it.
    set_no_show_all(true);
  }
  void begin(Cairo::RefPtr<Cairo::ImageSurface> picture) {
    picture_ = std::move(picture);
    opacity_ = 1.0;
    show();
    queue_draw();
  }
  void setOpacity(double opacity) {
    opacity_ = opacity;
    queue_draw();
  }
  void end() {
    // Lets go of the image, which is as large as the shell, instead of keeping it between fades.
    picture_ = {};
    hide();
  }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    if (!picture_) return false;
    cr->set_source(picture_, 0, 0);
    cr->paint_with_alpha(opacity_);
    return true;
  }

 private:
  Cairo::RefPtr<Cairo::ImageSurface> picture_;
  double opacity_ = 0.0;
};

AppShell::AppShell(AppShellOptions options) : options_(std::move(options)) {
  // Before any view is built: the accessibles of the views are of this layer's types.
  accessibility::install();
  style::addClass(*this, style::kShell);
  set_hexpand(true);
  set_vexpand(true);
  // The brightness, the callback and the style sheet are settled before the navigator exists, so
  // that the first route is built under the right theme.
  brightness_ = resolveBrightness();
  if (options_.onBrightness) options_.onBrightness(brightness_);
  applyThemeCss(themeCss(theme()));

  messenger_ = Gtk::manage(
      new Messenger(Messenger::Options{.key = options_.messengerKey, .clock = options_.clock}));
  navigator_ =
      Gtk::manage(new Navigator(Navigator::Options{.routes = options_.routes,
                                                   .initialRoute = options_.initialRoute,
                                                   .key = options_.navigatorKey,
                                                   .pageTransition = options_.pageTransition,
                                                   .dialogTransition = options_.dialogTransition}));
  messenger_->setContent(*navigator_);
  add(*messenger_);
  fadeLayer_ = Gtk::manage(new FadeLayer());
  add_overlay(*fadeLayer_);
  set_overlay_pass_through(*fadeLayer_, true);

  // The listener stays registered in every mode and checks the mode when it runs, so setThemeMode
  // has no subscription to add or drop.
  platformSubscription_ = PlatformBrightness::instance().changes().addListener([this] {
    if (options_.themeMode == ThemeMode::system) applyBrightness(resolveBrightness(), true);
  });
}

AppShell::~AppShell() {
  // The listener and the callbacks of the fade capture `this`, so both are ended before the
  // members go.
  platformSubscription_.cancel();
  fade_.stop();
}

bool AppShell::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  // An overlay draws no background of its own: paint the page background behind everything.
  get_style_context()->render_background(cr, 0, 0, get_allocated_width(), get_allocated_height());
  return Gtk::Overlay::on_draw(cr);
}

const Theme& AppShell::theme() const {
  return brightness_ == Brightness::dark ? options_.darkTheme : options_.lightTheme;
}

Brightness AppShell::resolveBrightness() const {
  switch (options_.themeMode) {
    case ThemeMode::light:
      return Brightness::light;
    case ThemeMode::dark:
      return Brightness::dark;
    case ThemeMode::system:
      break;
  }
  return platformBrightness();
}

void AppShell::setThemeMode(ThemeMode mode) {
  // The mode is stored even when the brightness stays the same, because it decides whether later
  // platform changes count.
  options_.themeMode = mode;
  applyBrightness(resolveBrightness(), true);
}

void AppShell::applyBrightness(Brightness brightness, bool animate) {
  if (brightness == brightness_) return;
  // The picture of the current look, to fade out over the new one.
  Cairo::RefPtr<Cairo::ImageSurface> picture;
  const int width = get_allocated_width();
  const int height = get_allocated_height();
  // Without a mapped, non-empty shell and a positive duration there is nothing to fade from; the
  // null picture then selects the immediate swap below.
  if (animate && get_mapped() && animationsEnabled() && width > 0 && height > 0 &&
      options_.themeAnimationDuration.count() > 0) {
    const int scale = get_scale_factor();
    // The image is in device pixels: a 400 × 300 shell at scale 2 gets 800 × 600. The device scale
    // set next lets the widgets draw in their own units all the same.
    picture = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, width * scale, height * scale);
    cairo_surface_set_device_scale(picture->cobj(), scale, scale);
    auto cr = Cairo::Context::create(picture);
    fadeLayer_->end();  // the picture is of the views, without an older picture over them
    gtk_widget_draw(GTK_WIDGET(gobj()), cr->cobj());
  }
  // Set before the calls below, since theme() picks the light or dark theme by this field.
  brightness_ = brightness;
  if (options_.onBrightness) options_.onBrightness(brightness_);
  applyThemeCss(themeCss(theme()));
  themeChanges_.notifyListeners();
  if (!picture) {
    // A fade from an earlier change may still be running; it must not keep painting its picture
    // over a swap that has none.
    fade_.stop();
    fadeLayer_->end();
    return;
  }
  fadeLayer_->begin(picture);
  fade_.start(
      *fadeLayer_, 1.0, 0.0, options_.themeAnimationDuration, curves::easeOut,
      [this](double value) { fadeLayer_->setOpacity(value); }, [this] { fadeLayer_->end(); });
}

}  // namespace platform::ui
