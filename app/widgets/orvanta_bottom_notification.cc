/*
 * Builds the content of a snack bar, a message with an open button above a draining bar, and hands
 * it to the root messenger. The bar is worked out from the clock at each frame while the widget is
 * mapped, not counted down, so a late frame does not shift it. The showing function gives the
 * widget the messenger's own clock and the snack bar's duration, which keeps the bar and the
 * time-out together. A separate coroutine waits for the closing and reports its reason.
 */
#include "app/widgets/orvanta_bottom_notification.h"

#include <gdkmm/frameclock.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/label.h>

#include <algorithm>

#include "app/theme/app_color_classes.h"
#include "app/theme/app_colors.h"
#include "app/ui/app_localizations_scope.h"
#include "app/ui/root_keys.h"
#include "platform/ui/automation.h"
#include "platform/ui/style.h"

namespace orvanta {

namespace ui = platform::ui;

namespace {

// Made at first use and kept until the program ends, so the reference a view stores in clock_
// stays valid.
platform::Clock& systemClock() {
  static platform::SystemClock clock;
  return clock;
}

// The action's own layout: 8 px at its sides, none above and below, and no minimum size, so that
// the button (its tap area) is no larger than its label needs.
Glib::RefPtr<Gtk::CssProvider> openButtonStyle() {
  // Parsed once and shared by the buttons of all notifications.
  static const Glib::RefPtr<Gtk::CssProvider> provider = [] {
    auto css = Gtk::CssProvider::create();
    css->load_from_data("button { padding: 0 8px; min-width: 0; min-height: 0; }");
    return css;
  }();
  return provider;
}

}  // namespace

// start_ is read through clock_, so the header has to keep clock_ declared before start_. Time
// counts from the construction, not from the first paint.
OrvantaBottomNotification::OrvantaBottomNotification(std::string message,
                                                     std::function<void()> onOpen,
                                                     std::chrono::milliseconds duration,
                                                     platform::Clock* clock)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8),
      duration_(duration),
      clock_(clock ? *clock : systemClock()),
      start_(clock_.now()) {
  get_style_context()->add_class(colorClass::kBottomNotification);
  set_hexpand(true);

  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0));
  auto* text = Gtk::manage(new Gtk::Label(message));
  text->set_xalign(0);
  text->set_valign(Gtk::ALIGN_START);
  text->set_line_wrap(true);
  text->set_hexpand(true);
  ui::style::addClass(*text, ui::style::kSnackBarText);
  row->pack_start(*text, Gtk::PACK_EXPAND_WIDGET);

  openButton_ = Gtk::manage(new Gtk::Button(appLocalizationsOf(*this).local_action_open()));
  openButton_->set_valign(Gtk::ALIGN_START);
  openButton_->set_relief(Gtk::RELIEF_NONE);
  ui::style::addClass(*openButton_, ui::style::kTextButton);
  // One step above the application priority, so that these rules win over style sheets added at
  // that priority.
  openButton_->get_style_context()->add_provider(openButtonStyle(),
                                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
  openButton_->signal_clicked().connect([onOpen = std::move(onOpen)] {
    // Calling an empty std::function would throw, so a missing callback is skipped.
    if (onOpen) onOpen();
  });
  row->pack_end(*openButton_, Gtk::PACK_SHRINK);
  pack_start(*row, Gtk::PACK_SHRINK);

  // 3 px high; the filled part in the palette's primary colour (the theme's indicator colour),
  // the track in the same colour at 24 % opacity.
  bar_ = Gtk::manage(new ui::LinearProgressIndicator(3));
  bar_->set_hexpand(true);
  bar_->setValue(value());
  pack_start(*bar_, Gtk::PACK_SHRINK);
}

// The tick callback captures this, so an id still held here has to be removed before the widget
// goes.
OrvantaBottomNotification::~OrvantaBottomNotification() {
  if (tickId_) remove_tick_callback(tickId_);
}

double OrvantaBottomNotification::value() const {
  // Avoids a division by zero; such a notification counts as run out.
  if (duration_.count() <= 0) return 0;
  const double elapsed = std::chrono::duration<double, std::milli>(clock_.now() - start_).count();
  // After 1250 ms of 5000 the value is 0.75; after 6000 ms it would be -0.2 and is held at 0.
  return std::clamp(1.0 - elapsed / double(duration_.count()), 0.0, 1.0);
}

void OrvantaBottomNotification::on_map() {
  Gtk::Box::on_map();
  // Keeps a single callback however often the widget is mapped.
  if (!tickId_) {
    tickId_ = add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock>&) {
      bar_->setValue(value());
      return true;
    });
  }
}

void OrvantaBottomNotification::on_unmap() {
  if (tickId_) {
    remove_tick_callback(tickId_);
    // Zero lets the next on_map add a callback again and keeps the destructor from removing this
    // one twice.
    tickId_ = 0;
  }
  Gtk::Box::on_unmap();
}

namespace {

// Both parameters are taken by value, so the coroutine owns them across its wait. onClosed must
// not be empty; the caller checks that.
platform::Future<void> reportClose(platform::Future<ui::SnackBarClosedReason> closed,
                                   std::function<void(ui::SnackBarClosedReason)> onClosed) {
  ui::SnackBarClosedReason reason = co_await closed;
  onClosed(reason);
}

}  // namespace

std::optional<ui::SnackBarController> showOrvantaBottomNotification(
    std::string message, std::function<void()> onOpen,
    std::function<void(ui::SnackBarClosedReason)> onClosed, const std::string& openTarget) {
  try {
    ui::Messenger* messenger = rootScaffoldMessengerKey.currentState();
    if (!messenger) return std::nullopt;
    auto open = [onOpen = std::move(onOpen)] {
      // Looked up again at the tap, as the messenger that showed the notification may be gone by
      // then.
      if (ui::Messenger* current = rootScaffoldMessengerKey.currentState()) {
        current->hideCurrentSnackBar();
      }
      if (onOpen) onOpen();
    };
    ui::SnackBar snackBar;
    // Copied, because the notification takes the string itself just below.
    snackBar.text = message;
    auto* notification = Gtk::manage(new OrvantaBottomNotification(
        std::move(message), std::move(open), OrvantaBottomNotification::kDuration,
        &messenger->clock()));
    if (!openTarget.empty()) {
      ui::setAccessibleLabel(notification->openButton(),
                             ui::rowActionName(currentAppLocalizations().local_action_open(),
                                               openTarget));
    }
    snackBar.content = notification;
    snackBar.duration = OrvantaBottomNotification::kDuration;
    snackBar.persistent = false;
    ui::SnackBarController controller = messenger->showSnackBar(std::move(snackBar));
    if (onClosed) platform::spawn(reportClose(controller.closed(), std::move(onClosed)));
    return controller;
  } catch (...) {
    // An exception gives the same empty result as a missing messenger, so callers cannot tell the
    // two apart.
    return std::nullopt;
  }
}

}  // namespace orvanta
