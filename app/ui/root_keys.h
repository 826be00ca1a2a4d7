#pragma once

// The process-wide keys of the root navigator and of the root snack-bar messenger. Code outside
// any screen shows dialogs and snack bars through them; their states are null while no root view
// is mounted.

#include "platform/ui/global_key.h"

namespace orvanta {

inline platform::ui::NavigatorKey rootNavigatorKey;
inline platform::ui::MessengerKey rootScaffoldMessengerKey;

}  // namespace orvanta
