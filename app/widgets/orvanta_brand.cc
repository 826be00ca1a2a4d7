/*
 * Draws the brand from one number, the mark's size: the word mark's font sizes and the gaps are
 * fixed fractions of it, so mark and words scale together. The lockup sets the logo image beside
 * two labels and can pack a caption under that row. Everything is worked out in the constructors,
 * so another size needs a new widget.
 */
#include "app/widgets/orvanta_brand.h"

#include <gtkmm/label.h>
#include <pangomm/attrlist.h>

#include <cmath>

#include "app/theme/app_color_classes.h"
#include "app/theme/app_colors.h"

namespace orvanta {

namespace {

// The size is absolute, in Pango units of 1/1024 pixel, so the font resolution does not scale it.
// With a mark of 52 the upper line is 15.6 px, rounded to 15974 units.
Gtk::Label* wordMarkLine(const char* text, double pixels, Pango::Weight weight,
                         const char* colorClass) {
  auto* label = Gtk::manage(new Gtk::Label(text));
  Pango::AttrList attributes;
  auto size = Pango::Attribute::create_attr_size_absolute(
      static_cast<int>(std::lround(pixels * PANGO_SCALE)));
  attributes.insert(size);
  auto bold = Pango::Attribute::create_attr_weight(weight);
  attributes.insert(bold);
  label->set_attributes(attributes);
  label->set_xalign(0);
  label->set_line_wrap(false);
  label->set_single_line_mode(true);
  label->get_style_context()->add_class(colorClass);
  return label;
}

}  // namespace

// The image gets whole pixels while size() keeps the value as given: 20.4 makes a 20 px image.
OrvantaLogoMark::OrvantaLogoMark(double size)
    : platform::ui::Image(platform::ui::ImageSource::asset(kAsset),
                          static_cast<int>(std::lround(size)), static_cast<int>(std::lround(size)),
                          platform::ui::ImageFit::contain),
      size_(size) {
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
}

// A mark of 52 gives gaps of 13 px, both beside the mark and above the caption.
OrvantaBrandLockup::OrvantaBrandLockup(double markSize, bool showAppName)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, static_cast<int>(std::lround(markSize * 0.25))) {
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);

  auto* row = Gtk::manage(
      new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, static_cast<int>(std::lround(markSize * 0.25))));
  row->set_halign(Gtk::ALIGN_CENTER);
  row->pack_start(*Gtk::manage(new OrvantaLogoMark(markSize)), Gtk::PACK_SHRINK);

  auto* wordMark = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
  wordMark->set_valign(Gtk::ALIGN_CENTER);
  wordMark->set_halign(Gtk::ALIGN_START);
  wordMark->pack_start(
      *wordMarkLine(kUpperLine, markSize * 0.3, Pango::WEIGHT_SEMIBOLD, colorClass::kTextSecondary),
      Gtk::PACK_SHRINK);
  wordMark->pack_start(
      *wordMarkLine(kLowerLine, markSize * 0.5, Pango::WEIGHT_HEAVY, colorClass::kTextPrimary),
      Gtk::PACK_SHRINK);
  row->pack_start(*wordMark, Gtk::PACK_SHRINK);
  pack_start(*row, Gtk::PACK_SHRINK);

  if (showAppName) {
    // The caption sets no font size, so it does not grow with markSize.
    auto* caption = Gtk::manage(new Gtk::Label(kAppName));
    caption->set_halign(Gtk::ALIGN_CENTER);
    caption->set_justify(Gtk::JUSTIFY_CENTER);
    caption->get_style_context()->add_class(colorClass::kTextMuted);
    pack_start(*caption, Gtk::PACK_SHRINK);
  }
}

}  // namespace orvanta
