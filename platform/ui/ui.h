#pragma once

// The UI toolkit layer: GTK 3 through gtkmm, plus what GTK lacks for a Material-style app.
//
//   app_shell.h           AppShell: theme, page background, messenger over navigator
//   navigator.h           Navigator, Route, dialogs (modal routes); global_key.h for root keys
//   messenger.h           Messenger, snack bars and their close reasons
//   theme.h               Theme colours, the generated style sheet; style.h its style classes
//   platform_brightness.h the desktop's light or dark setting
//   mounted.h             Mounted: liveness of a view across awaits
//   route_handover.h      replaceRouteWhenCurrent: a screen hands its route over after the frame
//   automation.h          setAutomationId, accessibility roles, tooltips
//   animation.h           easing curves, frame-clock animations
//   buttons.h, card.h, dialog.h, text_field.h, popup_menu.h, decorated_box.h
//   tappable.h            Tappable: a view that acts as a button (click, Enter, Space, focus)
//   desktop_app_icon.h    the icon an installed application's desktop entry names
//   progress_indicator.h  circular and linear, determinate and indeterminate
//   shimmer.h             ShimmerMask
//   icon.h                icons of the icon font
//   image.h               asset, file and network images
//   scroll_view.h         ScrollView keeping its offset; page_storage.h
//   responsive_builder.h  ResponsiveBuilder (breakpoints of the offered width)
//   wrap_layout.h         WrapLayout (exact-width wrapping flow)
//   flow_row.h            FlowRow (a wrapping row of children at their natural widths)

#include "platform/ui/animation.h"
#include "platform/ui/app_shell.h"
#include "platform/ui/automation.h"
#include "platform/ui/buttons.h"
#include "platform/ui/card.h"
#include "platform/ui/color.h"
#include "platform/ui/decorated_box.h"
#include "platform/ui/desktop_app_icon.h"
#include "platform/ui/dialog.h"
#include "platform/ui/flow_row.h"
#include "platform/ui/global_key.h"
#include "platform/ui/icon.h"
#include "platform/ui/image.h"
#include "platform/ui/messenger.h"
#include "platform/ui/mounted.h"
#include "platform/ui/navigator.h"
#include "platform/ui/page_storage.h"
#include "platform/ui/platform_brightness.h"
#include "platform/ui/popup_menu.h"
#include "platform/ui/progress_indicator.h"
#include "platform/ui/responsive_builder.h"
#include "platform/ui/route_handover.h"
#include "platform/ui/scroll_view.h"
#include "platform/ui/shimmer.h"
#include "platform/ui/style.h"
#include "platform/ui/tappable.h"
#include "platform/ui/text_field.h"
#include "platform/ui/theme.h"
#include "platform/ui/wrap_layout.h"
