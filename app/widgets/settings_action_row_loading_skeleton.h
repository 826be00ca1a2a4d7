#pragma once

// The placeholder of one settings row while the settings load: an icon box, a title bar above a
// shorter subtitle bar, and a trailing box, shimmering.

#include "app/widgets/shimmer_skeleton.h"

namespace orvanta {

class SettingsActionRowLoadingSkeleton : public ShimmerScope {
 public:
  SettingsActionRowLoadingSkeleton();

 private:
  explicit SettingsActionRowLoadingSkeleton(Gtk::Widget* row);
};

}  // namespace orvanta
