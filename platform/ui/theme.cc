/*
 * Turns a theme's colour roles into one GTK style sheet and installs it for the whole screen. The
 * sheet's rules are fixed text that refers to colours by name, so a change of theme changes
 * nothing but the colour definitions and a header line written in front of them. themeCss() only
 * builds text and touches no GTK state, while applyThemeCss() parses such text and swaps it in.
 * The provider now in force is held in a static variable of applyThemeCss(), and that is the only
 * state kept between calls.
 */
#include "platform/ui/theme.h"

#include <gtk/gtk.h>

#include <string_view>
#include <utility>
#include <vector>

namespace platform::ui {

// Any value other than dark reads as "light". Both results are string literals, so the caller may
// keep the pointer and must not free it. themeCss() writes the word into the sheet's header.
const char* toString(Brightness brightness) {
  return brightness == Brightness::dark ? "dark" : "light";
}

namespace {

// The style sheet with @NAME@ placeholders for the colour definitions.
constexpr std::string_view kSheet = R"css(
/* Page, surfaces and text */
.ui-shell {
  background-color: @ui_background;
  color: @ui_on_surface;
}
.ui-page {
  background-color: @ui_background;
}
.ui-surface {
  background-color: @ui_surface;
}
.ui-heading {
  color: @ui_on_surface;
  font-size: 20px;
  font-weight: 800;
}
.ui-title {
  color: @ui_on_surface;
  font-size: 16px;
  font-weight: 700;
}
.ui-text-secondary {
  color: @ui_on_surface_variant;
}
separator,
.ui-divider {
  background-color: @ui_outline;
  min-width: 1px;
  min-height: 1px;
}
selection,
label selection,
entry selection {
  background-color: alpha(@ui_primary, 0.35);
  color: @ui_on_surface;
}

/* The keyboard focus: a ring inside the focused control, shown once the keyboard is in use */
*:focus {
  outline-color: alpha(@ui_primary, 0.8);
  outline-style: solid;
  outline-width: 2px;
  outline-offset: -2px;
  -gtk-outline-radius: 6px;
}
/* A filled button's ring has two bands: the outline against the surface around the button, and
   the band within it, which the button draws, against its fill */
button.ui-filled-button:focus {
  outline-color: @ui_on_surface;
}
button.ui-filled-button.ui-focus-ring-inner:focus {
  outline-color: @ui_surface;
}
entry:focus {
  outline-style: none;
}

/* Buttons */
button.ui-filled-button,
button.ui-outlined-button,
button.ui-text-button,
button.ui-icon-button {
  background-image: none;
  box-shadow: none;
  text-shadow: none;
  -gtk-icon-shadow: none;
  border-radius: 6px;
  border-width: 1px;
  border-style: solid;
  min-height: 24px;
  padding: 6px 16px;
  transition: background-color 150ms ease-out, color 150ms ease-out, border-color 150ms ease-out;
}
button.ui-filled-button label,
button.ui-outlined-button label,
button.ui-text-button label,
button.ui-icon-button label {
  color: inherit;
}
button.ui-filled-button {
  background-color: @ui_primary;
  border-color: @ui_primary;
  color: @ui_on_primary;
  font-weight: 600;
}
button.ui-filled-button:hover {
  background-color: mix(@ui_primary, @ui_on_primary, 0.08);
  border-color: mix(@ui_primary, @ui_on_primary, 0.08);
}
button.ui-filled-button:active,
button.ui-filled-button:checked {
  background-color: mix(@ui_primary, @ui_on_primary, 0.16);
  border-color: mix(@ui_primary, @ui_on_primary, 0.16);
}
button.ui-filled-button:disabled {
  background-color: alpha(@ui_on_surface, 0.12);
  border-color: transparent;
  color: alpha(@ui_on_surface, 0.38);
}
button.ui-outlined-button {
  background-color: @ui_surface;
  border-color: @ui_outline;
  color: @ui_on_surface;
}
button.ui-outlined-button:hover {
  background-color: mix(@ui_surface, @ui_on_surface, 0.05);
}
button.ui-outlined-button:active,
button.ui-outlined-button:checked {
  background-color: mix(@ui_surface, @ui_on_surface, 0.10);
}
button.ui-outlined-button:disabled {
  border-color: alpha(@ui_on_surface, 0.12);
  color: alpha(@ui_on_surface, 0.38);
}
button.ui-outlined-button.ui-selected {
  background-color: @ui_primary_container;
  border-color: @ui_primary;
  color: @ui_primary;
}
button.ui-outlined-button.ui-selected:hover {
  background-color: mix(@ui_primary_container, @ui_primary, 0.06);
}
button.ui-text-button {
  background-color: transparent;
  border-color: transparent;
  color: @ui_primary;
  padding: 6px 12px;
}
button.ui-text-button:hover {
  background-color: alpha(@ui_primary, 0.08);
}
button.ui-text-button:active,
button.ui-text-button:checked {
  background-color: alpha(@ui_primary, 0.12);
}
button.ui-text-button:disabled {
  color: alpha(@ui_on_surface, 0.38);
}
button.ui-icon-button {
  background-color: transparent;
  border-color: transparent;
  color: @ui_on_surface_variant;
  border-radius: 999px;
  padding: 6px;
}
button.ui-icon-button:hover {
  background-color: alpha(@ui_on_surface, 0.08);
}
button.ui-icon-button:active {
  background-color: alpha(@ui_on_surface, 0.12);
}
button.ui-icon-button:disabled {
  color: alpha(@ui_on_surface, 0.38);
}

/* Dialogs */
.ui-dialog {
  background-color: @ui_surface;
  color: @ui_on_surface;
  border: 1px solid @ui_outline;
  border-radius: 8px;
  padding: 24px;
  box-shadow: 0 12px 32px rgba(0,0,0,0.28);
}
.ui-dialog-title {
  color: @ui_on_surface;
  font-size: 20px;
  font-weight: 700;
}

/* Switches */
switch {
  background-image: none;
  background-color: @ui_surface_container_highest;
  border: 1px solid @ui_outline;
  border-radius: 999px;
  box-shadow: none;
  color: transparent;
  transition: background-color 150ms ease-out, border-color 150ms ease-out;
}
switch:checked {
  background-color: @ui_primary;
  border-color: @ui_primary;
}
switch slider {
  background-image: none;
  background-color: @ui_on_surface_variant;
  border: 2px solid transparent;
  background-clip: padding-box;
  border-radius: 999px;
  box-shadow: none;
  min-width: 20px;
  min-height: 20px;
}
switch:checked slider {
  background-color: @ui_on_primary;
}
switch:disabled {
  background-color: alpha(@ui_on_surface, 0.12);
  border-color: transparent;
}
switch:disabled slider {
  background-color: alpha(@ui_on_surface, 0.38);
}

/* Snack bars */
.ui-snackbar {
  background-color: @ui_snackbar;
  color: @ui_on_surface;
  border: 1px solid @ui_outline;
  border-radius: 4px;
  padding: 6px 8px 6px 16px;
  min-height: 36px;
  box-shadow: 0 4px 16px rgba(0,0,0,0.24);
}
.ui-snackbar-text {
  color: @ui_on_surface;
}
button.ui-snackbar-action {
  color: @ui_primary;
}

/* Cards and chips */
.ui-card {
  background-color: @ui_surface;
  border: 1px solid @ui_outline;
  border-radius: 12px;
  box-shadow: 0 1px 3px rgba(0,0,0,0.08);
  transition: border-color 180ms cubic-bezier(0.215, 0.61, 0.355, 1), box-shadow 180ms cubic-bezier(0.215, 0.61, 0.355, 1);
}
.ui-card.ui-hover {
  border-color: @ui_outline_strong;
  box-shadow: 0 6px 18px rgba(0,0,0,0.16);
}
.ui-chip {
  background-image: none;
  background-color: transparent;
  box-shadow: none;
  text-shadow: none;
  color: @ui_on_surface;
  border: 1px solid @ui_outline;
  border-radius: 8px;
  padding: 4px 12px;
}
.ui-chip:hover {
  background-color: alpha(@ui_on_surface, 0.05);
}
.ui-chip.ui-selected,
.ui-chip:checked {
  background-color: @ui_primary_container;
  border-color: @ui_primary;
}
.ui-chip label {
  color: inherit;
}

/* Entries and text fields */
entry,
.ui-text-field {
  background-image: none;
  background-color: @ui_surface;
  color: @ui_on_surface;
  border: 1px solid @ui_outline;
  border-radius: 6px;
  box-shadow: none;
  caret-color: @ui_primary;
  min-height: 24px;
  padding: 6px 10px;
}
entry:focus,
.ui-text-field.ui-focused {
  border-color: @ui_primary;
  box-shadow: inset 0 0 0 1px @ui_primary;
}
entry.ui-error,
.ui-text-field.ui-error {
  border-color: @ui_error;
}
entry.ui-error:focus,
.ui-text-field.ui-error.ui-focused {
  box-shadow: inset 0 0 0 1px @ui_error;
}
entry:disabled,
.ui-text-field:disabled {
  color: alpha(@ui_on_surface, 0.38);
}
entry image {
  color: @ui_on_surface_variant;
}
.ui-text-field entry,
.ui-text-field entry:focus {
  background-color: transparent;
  border: none;
  box-shadow: none;
  padding: 0;
  min-height: 0;
}
.ui-text-field .ui-icon {
  color: @ui_on_surface_variant;
}
.ui-field-label {
  color: @ui_on_surface_variant;
  font-size: 12px;
  font-weight: 600;
}
.ui-field-error {
  color: @ui_error;
  font-size: 12px;
}

/* Menus, tooltips, navigation */
popover.ui-menu {
  background-color: @ui_surface_container;
  color: @ui_on_surface;
  border: 1px solid @ui_outline;
  border-radius: 8px;
  box-shadow: 0 6px 20px rgba(0,0,0,0.20);
  padding: 4px;
}
button.ui-menu-item {
  background-image: none;
  background-color: transparent;
  color: @ui_on_surface;
  border: none;
  border-radius: 6px;
  box-shadow: none;
  text-shadow: none;
  padding: 6px 12px;
}
button.ui-menu-item:hover {
  background-color: alpha(@ui_on_surface, 0.06);
}
button.ui-menu-item label {
  color: inherit;
}
tooltip,
tooltip.background {
  background-color: @ui_on_surface;
  color: @ui_surface;
  border: none;
  border-radius: 4px;
  box-shadow: none;
  text-shadow: none;
}
tooltip label {
  color: @ui_surface;
}
.ui-navigation-indicator {
  background-color: @ui_primary_container;
  border-radius: 8px;
}
.ui-progress {
  color: @ui_primary;
}

/* Scroll bars */
scrollbar {
  background-color: transparent;
  border: none;
}
scrollbar slider {
  background-color: alpha(@ui_on_surface_variant, 0.45);
  border: none;
  border-radius: 999px;
  min-width: 6px;
  min-height: 6px;
}
scrollbar slider:hover {
  background-color: alpha(@ui_on_surface_variant, 0.65);
}
)css";

}  // namespace

// Joins three parts in a fixed order: a header comment, one colour definition per role, then the
// constant rules. Nothing but the theme goes into the text, so equal themes give equal sheets.
std::string themeCss(const Theme& theme) {
  const ThemeColors& c = theme.colors;
  // The names are the link to the sheet: a rule that says @ui_primary gets the colour paired with
  // "ui_primary" here. Rename a role in both places, or the rules that use it refer to a colour
  // that is not defined. A vector rather than a map keeps the definitions in the order written,
  // and with it the output stable.
  const std::vector<std::pair<const char*, Color>> roles = {
      {"ui_background", c.background},
      {"ui_surface", c.surface},
      {"ui_surface_container", c.surfaceContainer},
      {"ui_surface_container_highest", c.surfaceContainerHighest},
      {"ui_snackbar", c.snackBarBackground},
      {"ui_primary", c.primary},
      {"ui_on_primary", c.onPrimary},
      {"ui_primary_container", c.primaryContainer},
      {"ui_secondary", c.secondary},
      {"ui_tertiary", c.tertiary},
      {"ui_error", c.error},
      {"ui_on_surface", c.onSurface},
      {"ui_on_surface_variant", c.onSurfaceVariant},
      {"ui_outline", c.outline},
      {"ui_outline_strong", c.outlineStrong},
  };
  // The brightness goes into this CSS comment and nowhere else in the sheet. Light and dark differ
  // on screen through the colours in the theme, not through separate rules.
  std::string css = "/* Theme style sheet (";
  css += toString(theme.brightness);
  css += "), generated from the theme colours. */\n";
  // Each role becomes a line of its own, "@define-color ui_surface ...;", with the value as
  // Color::css() writes it. That text has to be a colour GTK's CSS parser accepts, because one bad
  // value makes applyThemeCss() reject the whole sheet.
  for (const auto& [name, color] : roles) {
    css += "@define-color ";
    css += name;
    css += ' ';
    css += color.css();
    css += ";\n";
  }
  // The rules are copied in unchanged. GTK itself resolves the @ui_ names, as well as alpha() and
  // mix(), against the definitions above, so no text is substituted here.
  css += kSheet;
  return css;
}

// Works in two stages: the text is parsed into a provider that nothing uses yet, and only after
// that succeeds is the screen's provider exchanged. Either failure path returns before the static
// pointer or the screen is touched. Like other GTK calls, this belongs on the thread that runs the
// main loop.
bool applyThemeCss(const std::string& css) {
  // Null until the first sheet has been accepted. From then on it owns one reference to the
  // installed provider, which is needed later to name the provider to remove.
  static GtkCssProvider* provider = nullptr;
  // There is no default screen when no display is open, for example before GTK is initialised. The
  // check comes before the new provider is created, so this return has nothing to release.
  GdkScreen* screen = gdk_screen_get_default();
  if (!screen) return false;
  // Parse into a fresh provider first, so that a faulty sheet leaves the old one in place.
  GtkCssProvider* next = gtk_css_provider_new();
  // Must start as null: GLib expects an empty error location and fills it in only on failure.
  GError* error = nullptr;
  // The error argument does more than supply the message: GTK 3 returns false for a sheet that
  // does not parse only when it is given a place to store the error. The length is passed
  // explicitly, so the parser does not search for a terminating zero.
  if (!gtk_css_provider_load_from_data(next, css.data(), static_cast<gssize>(css.size()), &error)) {
    g_warning("theme style sheet rejected: %s", error ? error->message : "unknown error");
    if (error) g_error_free(error);
    // The rejected provider was never added to the screen, so this drops its only reference and
    // frees it.
    g_object_unref(next);
    return false;
  }
  // The new sheet is added before the old one is removed, so the screen is never without a theme
  // sheet in between. Application priority places it above the desktop theme and the user's
  // settings, but below the user's own gtk.css. The screen takes its own reference to the
  // provider.
  gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(next),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // Skipped on the first successful call, when there is no earlier sheet. Removing the provider
  // releases the screen's reference and the unref releases the one held here. Without the removal,
  // old sheets would pile up on the screen with each change of theme.
  if (provider) {
    gtk_style_context_remove_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider));
    g_object_unref(provider);
  }
  // The reference from gtk_css_provider_new() passes to the static variable, which is why the
  // success path has no unref of the new provider.
  provider = next;
  return true;
}

}  // namespace platform::ui
