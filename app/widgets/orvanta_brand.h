#pragma once

// The product's brand: the logo mark beside a two-line word mark of the product name, with the
// caption "Orvanta App" below it on request.

#include <gtkmm/box.h>

#include "platform/ui/image.h"

namespace orvanta {

// The logo image "assets/branding/orvanta_logo.png" in a square box of `size`, scaled to fit
// (no cropping) with high filter quality. A missing image leaves the box empty.
class OrvantaLogoMark : public platform::ui::Image {
 public:
  static constexpr char kAsset[] = "assets/branding/orvanta_logo.png";

  explicit OrvantaLogoMark(double size);

  double size() const { return size_; }

 private:
  double size_;
};

class OrvantaBrandLockup : public Gtk::Box {
 public:
  static constexpr double kDefaultMarkSize = 52;
  // The two lines of the word mark.
  static constexpr char kUpperLine[] = "Or";
  static constexpr char kLowerLine[] = "vanta";
  static constexpr char kAppName[] = "Orvanta App";

  explicit OrvantaBrandLockup(double markSize = kDefaultMarkSize, bool showAppName = false);
};

}  // namespace orvanta
