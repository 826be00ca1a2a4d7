/*
 * Turns one brightness's palette into CSS text and keeps that text installed for the default
 * screen. Widgets carry only a class name, so reloading the single shared provider recolours them
 * in place. The text is built afresh on each call, while the provider lives on between calls.
 */
#include "app/theme/app_color_classes.h"

#include <gtkmm/cssprovider.h>
#include <gtkmm/stylecontext.h>

#include <sstream>

namespace orvanta {

std::string appColorClassesCss(Brightness brightness) {
  const AppColorPalette& palette = AppColors::of(brightness);
  const Color text = AppColors::onFilled(brightness);
  std::ostringstream css;
  auto rule = [&css](const std::string& selector, Color color) {
    css << selector << " { color: " << color.css() << "; }\n";
  };
  rule(std::string(".") + colorClass::kTextPrimary, palette.textPrimary);
  rule(std::string(".") + colorClass::kTextSecondary, palette.textSecondary);
  rule(std::string(".") + colorClass::kTextMuted, palette.textMuted);
  rule(std::string(".") + colorClass::kDanger, palette.danger);
  rule(std::string(".") + colorClass::kWarning, palette.warning);
  // `text` is captured by value and depends on the brightness alone, so both fills share one text
  // colour.
  auto filledButton = [&css, text](const char* className, Color color) {
    const std::string selector = std::string("button.") + className;
    css << selector << ", " << selector << ":hover, " << selector
        << ":active { background-color: " << color.css() << "; border-color: " << color.css()
        << "; color: " << text.css() << "; }\n";
  };
  filledButton(colorClass::kDangerFilled, palette.danger);
  filledButton(colorClass::kWarningFilled, palette.warning);
  // The notification sits on the snack-bar background (the palette's sidebar colour, near white
  // in the light theme): main text for the message, the primary colour for its action.
  const std::string notification = std::string(".") + colorClass::kBottomNotification;
  rule(notification + " label", palette.textPrimary);
  // The second selector is needed because a button's label also matches the plain "label" rule
  // above; naming "button label" is more specific, so the action keeps the primary colour instead
  // of the message's.
  rule(notification + " button, " + notification + " button label", palette.primary);
  return css.str();
}

void applyAppColorClasses(Brightness brightness) {
  static Glib::RefPtr<Gtk::CssProvider> provider;
  auto screen = Gdk::Screen::get_default();
  // Without a default screen nothing is created, so a later call can still do the full set-up.
  if (!screen) return;
  // The provider is registered once; later calls only reload its text, which discards the previous
  // rules, so sheets do not pile up on the screen.
  if (!provider) {
    provider = Gtk::CssProvider::create();
    Gtk::StyleContext::add_provider_for_screen(screen, provider,
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
  }
  provider->load_from_data(appColorClassesCss(brightness));
}

}  // namespace orvanta
