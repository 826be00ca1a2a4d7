#pragma once

// The app's named routes, in table order: "/startup" (start screen), "/" (sign-in), "/home" (main
// window) and "/settings" (settings). Each builder makes a new screen without arguments.

#include "platform/ui/navigator.h"

namespace orvanta {

class AppRoutes {
 public:
  static constexpr char kStartup[] = "/startup";
  static constexpr char kSignIn[] = "/";
  static constexpr char kHome[] = "/home";
  static constexpr char kSettings[] = "/settings";

  static platform::ui::RouteTable builders();
};

}  // namespace orvanta
