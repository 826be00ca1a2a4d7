#pragma once

// The messenger: floating snack bars at the bottom of the window, one at a time. Showing a new
// one replaces the shown one (which closes with `replaced`). A snack bar closes by itself after
// its duration (measured on the messenger's Clock), by its action, or when hidden; its closed()
// future gives the reason as soon as it closes, before the bar has faded out.

#include <gtkmm/box.h>
#include <gtkmm/overlay.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/future.h"
#include "platform/async/timer.h"
#include "platform/ui/animation.h"
#include "platform/ui/global_key.h"

namespace platform::ui {

enum class SnackBarClosedReason {
  timeout,   // its duration ran out
  action,    // its action was pressed
  hidden,    // hideCurrentSnackBar() or close()
  replaced,  // a newer snack bar took its place
  removed,   // removeCurrentSnackBar(), or the messenger went away
};

const char* toString(SnackBarClosedReason reason);

struct SnackBarAction {
  std::string label;
  std::function<void()> onPressed;
};

struct SnackBar {
  // The text of a plain snack bar; with `content`, what assistive tools read as its name (the
  // snack bar is a notification to them, which a screen reader speaks as it shows).
  std::string text;
  // Custom content (the messenger takes ownership).
  Gtk::Widget* content = nullptr;
  std::chrono::milliseconds duration{4000};
  // Does not close by itself when set.
  bool persistent = false;
  std::optional<SnackBarAction> action;
  std::string automationId;
};

class Messenger;

// A handle on one shown snack bar. Copies share it; it may outlive the messenger.
class SnackBarController {
 public:
  // Completes with the close reason.
  Future<SnackBarClosedReason> closed() const { return closed_; }
  bool isOpen() const;
  // Closes this snack bar (if it is still open) with `reason`.
  void close(SnackBarClosedReason reason = SnackBarClosedReason::hidden) const;
  // The snack bar's frame (null once it is gone).
  Gtk::Widget* widget() const;

  struct Entry;

 private:
  friend class Messenger;
  explicit SnackBarController(std::shared_ptr<Entry> entry);
  std::shared_ptr<Entry> entry_;
  Future<SnackBarClosedReason> closed_;
};

class Messenger : public Gtk::Overlay {
 public:
  struct Options {
    MessengerKey* key = nullptr;
    // The clock of the snack bars' durations; must outlive the messenger.
    Clock* clock = nullptr;
    std::chrono::milliseconds transition{250};
    // Floating layout: the bar's width is clamped between these (and to the window less margins).
    int minWidth = 344;
    int maxWidth = 672;
    int margin = 16;
  };

  explicit Messenger(Options options);
  Messenger() : Messenger(Options{}) {}
  ~Messenger() override;

  // The nearest messenger around `widget`, or null.
  static Messenger* of(const Gtk::Widget& widget);

  // The content under the snack bars (the navigator).
  void setContent(Gtk::Widget& content);

  SnackBarController showSnackBar(SnackBar snackBar);
  // Closes the shown snack bar with `hidden` (it fades out).
  void hideCurrentSnackBar();
  // Closes the shown snack bar with `removed`, without fading.
  void removeCurrentSnackBar();
  std::optional<SnackBarController> currentSnackBar() const;
  // The clock of the snack bars' durations (the system clock unless the options gave one).
  Clock& clock() const { return *options_.clock; }

 private:
  friend class SnackBarController;
  void closeEntry(const std::shared_ptr<SnackBarController::Entry>& entry,
                  SnackBarClosedReason reason, bool animate);
  bool positionChild(Gtk::Widget* widget, Gdk::Rectangle& allocation);
  // Drops a closed snack bar's frame (at the end of its fade).
  void dropFrame(const std::shared_ptr<SnackBarController::Entry>& entry);

  // The children assistive tools see: the content and the open snack bar.
  std::vector<GtkWidget*> exposedChildren() const;

  Options options_;
  std::shared_ptr<SnackBarController::Entry> current_;
  // Closed snack bars whose frames still fade out.
  std::vector<std::shared_ptr<SnackBarController::Entry>> fading_;
};

}  // namespace platform::ui
