/*
 * Builds a button around a row of an icon slot, a label and an optional trailing glyph. The slot
 * can hold both the icon and, while the button is busy, a progress indicator; updateIconSlot
 * chooses which of them shows, so changes to either end with a call to it. When a filled button
 * has visible keyboard focus, drawing adds a second ring on top of what GTK paints.
 */
#include "platform/ui/buttons.h"

#include <gtk/gtk.h>


#include "platform/ui/automation.h"
#include "platform/ui/decorated_box.h"
#include "platform/ui/icon.h"
#include "platform/ui/progress_indicator.h"
#include "platform/ui/style.h"

namespace platform::ui {

const char* styleClassOf(ButtonStyle style) {
  switch (style) {
    case ButtonStyle::filled:
      return style::kFilledButton;
    case ButtonStyle::outlined:
      return style::kOutlinedButton;
    case ButtonStyle::text:
      return style::kTextButton;
    case ButtonStyle::icon:
      return style::kIconButton;
  }
  // Reached only by a value outside the enumeration.
  return style::kTextButton;
}

Button::Button(ButtonStyle style, const std::string& label, std::optional<char32_t> icon,
               int iconSize)
    : style_(style),
      iconSize_(iconSize),
      row_(Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8))),
      iconSlot_(Gtk::manage(new Gtk::Box())),
      label_(Gtk::manage(new Gtk::Label(label))) {
  style::addClass(*this, styleClassOf(style));
  set_relief(Gtk::RELIEF_NORMAL);
  row_->set_halign(Gtk::ALIGN_CENTER);
  // A show_all must not reveal an empty slot or label: the row would then add its 8 px of spacing
  // beside nothing.
  iconSlot_->set_no_show_all(true);
  label_->set_no_show_all(true);
  row_->pack_start(*iconSlot_, Gtk::PACK_SHRINK);
  row_->pack_start(*label_, Gtk::PACK_SHRINK);
  add(*row_);
  // The label already has its text; this call settles its visibility and the accessible name.
  setText(label);
  if (icon) setIcon(icon);
  row_->show();
}

void Button::setText(const std::string& label) {
  label_->set_text(label);
  label_->set_visible(!label.empty());
  // Named by its label, not by the icon glyph before it (GTK names a button by its first label);
  // a button without one is named by its tooltip (setTooltip).
  if (!label.empty()) setAccessibleLabel(*this, label);
}

std::string Button::text() const { return label_->get_text(); }

void Button::setIcon(std::optional<char32_t> icon) {
  setIconWidget(icon ? new Icon(*icon, iconSize_) : nullptr);
}

void Button::setIconWidget(Gtk::Widget* widget) {
  if (iconWidget_) {
    // Destroying the managed widget also takes it out of the slot, so the pointer is cleared at
    // once.
    gtk_widget_destroy(GTK_WIDGET(iconWidget_->gobj()));
    iconWidget_ = nullptr;
  }
  if (widget) {
    iconWidget_ = Gtk::manage(widget);
    iconSlot_->pack_start(*iconWidget_, Gtk::PACK_SHRINK);
  }
  // An icon set while the button is busy stays hidden until the busy state ends.
  updateIconSlot();
}

void Button::setTrailingIcon(std::optional<char32_t> icon) {
  if (trailingIcon_) {
    gtk_widget_destroy(GTK_WIDGET(trailingIcon_->gobj()));
    trailingIcon_ = nullptr;
  }
  if (!icon) return;
  trailingIcon_ = Gtk::manage(new Icon(*icon, iconSize_));
  row_->pack_end(*trailingIcon_, Gtk::PACK_SHRINK);
  trailingIcon_->show();
}

void Button::setBusy(bool busy) {
  // A second setBusy(true) must stop here: it would save the disabled state as the one to return
  // to.
  if (busy == busy_) return;
  busy_ = busy;
  if (busy) {
    enabledBeforeBusy_ = get_sensitive();
    set_sensitive(false);
    // Slightly smaller than the icon it stands in for: 16 for the default size of 18.
    busyIndicator_ = Gtk::manage(new CircularProgressIndicator(iconSize_ - 2, 2.0));
    // Read as what the button is busy with.
    setAccessibleLabel(*busyIndicator_, label_->get_text());
    iconSlot_->pack_start(*busyIndicator_, Gtk::PACK_SHRINK);
  } else {
    gtk_widget_destroy(GTK_WIDGET(busyIndicator_->gobj()));
    busyIndicator_ = nullptr;
    // A button that was disabled before it became busy stays disabled.
    set_sensitive(enabledBeforeBusy_);
  }
  updateIconSlot();
}

bool Button::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  // GTK draws first, so that the band lies over the button's fill.
  const bool handled = Gtk::Button::on_draw(cr);
  if (style_ != ButtonStyle::filled || !has_visible_focus()) return handled;
  // The focus ring's inner band: 2 px inside the outline's, following the corners.
  GtkStyleContext* context = get_style_context()->gobj();
  // The extra class serves this lookup only; save and restore keep it out of the button's normal
  // style.
  gtk_style_context_save(context);
  gtk_style_context_add_class(context, style::kFocusRingInner);
  GdkRGBA* color = nullptr;
  gint radius = 0;
  gtk_style_context_get(context, gtk_style_context_get_state(context), "outline-color", &color,
                        "border-radius", &radius, nullptr);
  gtk_style_context_restore(context);
  if (color == nullptr) return handled;
  constexpr double kBand = 2.0;
  // Works out to 3: a 2 px stroke centred there covers the pixels from 2 to 4 inside the edge. A
  // 100 × 40 button gets a 94 × 34 path, and a corner radius of 8 becomes 5.
  const double inset = kBand + kBand / 2;  // the middle of the band under the outline's
  const double x = inset, y = inset;
  const double w = get_allocated_width() - 2 * inset, h = get_allocated_height() - 2 * inset;
  if (w > 0 && h > 0) {
    cr->save();
    roundedRectangle(cr, x, y, w, h, static_cast<double>(radius) - inset);
    cr->set_source_rgba(color->red, color->green, color->blue, color->alpha);
    cr->set_line_width(kBand);
    cr->stroke();
    cr->restore();
  }
  // The style context hands out a copy of the colour, which the caller frees.
  gdk_rgba_free(color);
  return handled;
}

void Button::updateIconSlot() {
  if (iconWidget_) iconWidget_->set_visible(!busy_);
  if (busyIndicator_) busyIndicator_->show();
  iconSlot_->set_visible(busyIndicator_ || iconWidget_);
  // set_visible reaches only the icon widget itself; a composite one needs its children shown too.
  if (iconWidget_ && !busy_) iconWidget_->show_all();
}

}  // namespace platform::ui
