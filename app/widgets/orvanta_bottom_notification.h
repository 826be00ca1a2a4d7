#pragma once

// The bottom notification: a short floating notice with an "Open" action and a bar that drains
// over its duration (5 s), shown through the root messenger.

#include <gtkmm/box.h>
#include <gtkmm/button.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/async/timer.h"
#include "platform/ui/messenger.h"
#include "platform/ui/progress_indicator.h"

namespace orvanta {

class OrvantaBottomNotification : public Gtk::Box {
 public:
  static constexpr std::chrono::milliseconds kDuration{5000};

  // `clock` measures the bar's time (the system clock when null); it must outlive the view.
  OrvantaBottomNotification(std::string message, std::function<void()> onOpen,
                            std::chrono::milliseconds duration = kDuration,
                            platform::Clock* clock = nullptr);
  ~OrvantaBottomNotification() override;

  // The bar's value: 1 when shown, falling to 0 over the duration, then staying there.
  double value() const;
  Gtk::Button& openButton() { return *openButton_; }

 protected:
  void on_map() override;
  void on_unmap() override;

 private:
  std::chrono::milliseconds duration_;
  platform::Clock& clock_;
  platform::Clock::TimePoint start_;
  Gtk::Button* openButton_ = nullptr;
  platform::ui::LinearProgressIndicator* bar_ = nullptr;
  guint tickId_ = 0;
};

// Shows an OrvantaBottomNotification through the root messenger for 5 s. Its "Open" action first
// hides the snack bar and then calls `onOpen`. `onClosed`, when given, gets the close reason once
// the snack bar has closed, whatever closed it. Without a mounted root messenger nothing is shown,
// none is returned and `onClosed` is never called. The bar drains on the root messenger's clock,
// the one its time-out runs on. Assistive tools read a notification named by the message, and
// "Open" named by what it opens (`openTarget`, a task's name: "Open: Homebrew"). Never throws.
std::optional<platform::ui::SnackBarController> showOrvantaBottomNotification(
    std::string message, std::function<void()> onOpen,
    std::function<void(platform::ui::SnackBarClosedReason)> onClosed = {},
    const std::string& openTarget = {});

}  // namespace orvanta
