/*
 * Shows snack bars over a content widget, one open at a time. showSnackBar closes the open one,
 * builds a frame, adds it to the overlay and starts its fade and its time-out. While the messenger
 * lives, closing goes through closeEntry, which marks the entry closed, fades the frame out or
 * drops it at once, and then resolves the future. The messenger and the handles share each entry,
 * while callbacks hold it weakly. The destructor cuts the entries' pointers back to the messenger,
 * so a handle that outlives it finds a closed snack bar.
 */
#include "platform/ui/messenger.h"

#include <gtk/gtk.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>

#include <algorithm>

#include "platform/ui/accessible_types.h"
#include "platform/ui/automation.h"
#include "platform/ui/style.h"

namespace platform::ui {

const char* toString(SnackBarClosedReason reason) {
  switch (reason) {
    case SnackBarClosedReason::timeout:
      return "timeout";
    case SnackBarClosedReason::action:
      return "action";
    case SnackBarClosedReason::hidden:
      return "hidden";
    case SnackBarClosedReason::replaced:
      return "replaced";
    case SnackBarClosedReason::removed:
      return "removed";
  }
  return "unknown";
}

// One snack bar: its frame on the overlay, its time-out and its close reason.
struct SnackBarController::Entry {
  Messenger* messenger = nullptr;
  // Owned by the overlay through Gtk::manage, and set to null before dropFrame destroys it.
  Gtk::Box* frame = nullptr;
  Promise<SnackBarClosedReason> closed;
  Timer timeout;
  WidgetAnimation animation;
  bool open = true;
};

// entry_ is declared before closed_ in the class, so it is set by the time closed_ reads its
// future.
SnackBarController::SnackBarController(std::shared_ptr<Entry> entry)
    : entry_(std::move(entry)), closed_(entry_->closed.future()) {}

bool SnackBarController::isOpen() const { return entry_->open; }

Gtk::Widget* SnackBarController::widget() const { return entry_->frame; }

void SnackBarController::close(SnackBarClosedReason reason) const {
  if (entry_->open && entry_->messenger) entry_->messenger->closeEntry(entry_, reason, true);
}

Messenger::Messenger(Options options) : options_(options) {
  if (!options_.clock) options_.clock = &systemClock();
  set_hexpand(true);
  set_vexpand(true);
  signal_get_child_position().connect(sigc::mem_fun(*this, &Messenger::positionChild), false);
  if (options_.key) options_.key->attach(this);
  // A snack bar that fades out has been closed: assistive tools no longer see it (nor its action,
  // which no longer acts, beside the one of the snack bar that replaced it).
  accessibility::setExposedChildren(GTK_WIDGET(gobj()), [this] { return exposedChildren(); });
}

std::vector<GtkWidget*> Messenger::exposedChildren() const {
  std::vector<GtkWidget*> children;
  if (const Gtk::Widget* content = get_child()) children.push_back(const_cast<GtkWidget*>(content->gobj()));
  if (current_ && current_->frame) children.push_back(GTK_WIDGET(current_->frame->gobj()));
  return children;
}

Messenger::~Messenger() {
  if (options_.key) options_.key->detach(this);
  if (gobj()) accessibility::setExposedChildren(GTK_WIDGET(gobj()), nullptr);
  // The frames go with the messenger; fades still running stop with them.
  std::vector<std::shared_ptr<SnackBarController::Entry>> entries = std::move(fading_);
  fading_.clear();
  if (current_) entries.push_back(std::move(current_));
  for (const auto& entry : entries) {
    entry->timeout.cancel();
    entry->animation.stop();
    // Cleared before the future resolves, so code that it wakes finds isOpen() false and widget()
    // null.
    entry->open = false;
    entry->messenger = nullptr;
    entry->frame = nullptr;
    entry->closed.resolve(SnackBarClosedReason::removed);  // a no-op for the closed ones
  }
}

Messenger* Messenger::of(const Gtk::Widget& widget) {
  for (const Gtk::Widget* w = &widget; w; w = w->get_parent()) {
    if (const auto* messenger = dynamic_cast<const Messenger*>(w)) {
      return const_cast<Messenger*>(messenger);
    }
  }
  return nullptr;
}

void Messenger::setContent(Gtk::Widget& content) {
  // A Gtk::Bin holds one child, so the old content must go before the new is added; snack bar
  // frames are overlay children and stay.
  if (get_child()) Gtk::Bin::remove();
  add(content);
}

std::optional<SnackBarController> Messenger::currentSnackBar() const {
  if (!current_) return std::nullopt;
  return SnackBarController(current_);
}

SnackBarController Messenger::showSnackBar(SnackBar snackBar) {
  if (current_) closeEntry(current_, SnackBarClosedReason::replaced, true);

  auto entry = std::make_shared<SnackBarController::Entry>();
  entry->messenger = this;
  auto* frame = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  style::addClass(*frame, style::kSnackBar);
  frame->set_valign(Gtk::ALIGN_END);
  if (!snackBar.automationId.empty()) setAutomationId(*frame, snackBar.automationId);
  // A notification to assistive tools, named by its text: a screen reader speaks it as it shows.
  setAccessibleRole(*frame, ATK_ROLE_NOTIFICATION);
  if (!snackBar.text.empty()) setAccessibleLabel(*frame, snackBar.text);
  if (snackBar.content) {
    Gtk::manage(snackBar.content);
    snackBar.content->set_hexpand(true);
    frame->pack_start(*snackBar.content, Gtk::PACK_EXPAND_WIDGET);
  } else {
    auto* label = Gtk::manage(new Gtk::Label(snackBar.text));
    style::addClass(*label, style::kSnackBarText);
    label->set_xalign(0.0f);
    label->set_line_wrap(true);
    label->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
    label->set_hexpand(true);
    frame->pack_start(*label, Gtk::PACK_EXPAND_WIDGET);
  }
  // The entry owns the timer, so a strong pointer in the timer's callback would keep the entry
  // alive through itself.
  std::weak_ptr<SnackBarController::Entry> weak = entry;
  if (snackBar.action) {
    auto* button = Gtk::manage(new Gtk::Button(snackBar.action->label));
    style::addClass(*button, style::kTextButton);
    style::addClass(*button, style::kSnackBarAction);
    button->set_valign(Gtk::ALIGN_CENTER);
    button->signal_clicked().connect([weak, onPressed = snackBar.action->onPressed] {
      if (onPressed) onPressed();
      if (auto entry = weak.lock(); entry && entry->open && entry->messenger) {
        entry->messenger->closeEntry(entry, SnackBarClosedReason::action, true);
      }
    });
    frame->pack_end(*button, Gtk::PACK_SHRINK);
  }
  entry->frame = frame;
  current_ = entry;
  add_overlay(*frame);
  frame->show_all();
  // Set before the first frame is drawn; otherwise the bar would flash at full opacity before
  // fading in.
  frame->set_opacity(0.0);
  entry->animation.start(*frame, 0.0, 1.0, options_.transition, curves::easeOut,
                         [frame](double value) { frame->set_opacity(value); });
  if (!snackBar.persistent) {
    // The time runs from here, so with the defaults the 250 ms fade in is part of the 4000 ms.
    entry->timeout = Timer(
        snackBar.duration,
        [weak] {
          if (auto entry = weak.lock(); entry && entry->open && entry->messenger) {
            entry->messenger->closeEntry(entry, SnackBarClosedReason::timeout, true);
          }
        },
        *options_.clock);
  }
  return SnackBarController(entry);
}

void Messenger::hideCurrentSnackBar() {
  if (current_) closeEntry(current_, SnackBarClosedReason::hidden, true);
}

void Messenger::removeCurrentSnackBar() {
  if (current_) closeEntry(current_, SnackBarClosedReason::removed, false);
}

void Messenger::closeEntry(const std::shared_ptr<SnackBarController::Entry>& closing,
                           SnackBarClosedReason reason, bool animate) {
  // Callers may pass current_ itself, which is reset below; the copy keeps the entry alive until
  // its future is resolved.
  std::shared_ptr<SnackBarController::Entry> entry = closing;
  // Only the first close counts: later ones neither change the reason nor restart the fade.
  if (!entry->open) return;
  entry->open = false;
  entry->timeout.cancel();
  // Taken before current_ is reset, so that the lists before and after the close can be compared.
  const std::vector<GtkWidget*> exposed = exposedChildren();
  if (current_ == entry) current_.reset();
  if (Gtk::Box* frame = entry->frame) {
    // The frame fades out, then goes; its action no longer acts (the entry is closed).
    if (animate) {
      accessibility::exposedChildrenChanged(GTK_WIDGET(gobj()), exposed, exposedChildren());
      // fading_ keeps the entry, and with it the running animation, alive when no handle is left;
      // the end callback holds it only weakly.
      fading_.push_back(entry);
      std::weak_ptr<SnackBarController::Entry> weak = entry;
      // Starting at the present opacity avoids a jump: a bar closed when its fade in has reached
      // 0.4 goes from 0.4 to 0.
      entry->animation.start(
          *frame, frame->get_opacity(), 0.0, options_.transition, curves::easeOut,
          [frame](double value) { frame->set_opacity(value); },
          [this, weak] {
            if (auto entry = weak.lock()) dropFrame(entry);
          });
    } else {
      // A fade in may still be running, and its callback would write to the destroyed frame.
      entry->animation.stop();
      dropFrame(entry);
    }
  }
  entry->closed.resolve(reason);
}

void Messenger::dropFrame(const std::shared_ptr<SnackBarController::Entry>& dropping) {
  std::shared_ptr<SnackBarController::Entry> entry = dropping;
  fading_.erase(std::remove(fading_.begin(), fading_.end(), entry), fading_.end());
  if (Gtk::Box* frame = entry->frame) {
    // Nulled first, so that widget() gives null to code that runs during the destruction.
    entry->frame = nullptr;
    gtk_widget_destroy(GTK_WIDGET(frame->gobj()));
  }
}

// Centres the bar above the bottom margin. With the default options, a 400 px wide window leaves
// 368 px: a natural width of 500 becomes 368 and x is 16. In a 1000 px window a natural width of
// 200 is raised to 344 and x is 328.
bool Messenger::positionChild(Gtk::Widget* widget, Gdk::Rectangle& allocation) {
  if (!widget) return false;
  const int width = get_allocated_width();
  const int height = get_allocated_height();
  const int available = std::max(0, width - 2 * options_.margin);
  int minimum = 0, natural = 0;
  widget->get_preferred_width(minimum, natural);
  // The content's minimum width wins over maxWidth and the margins. std::clamp needs its lower
  // bound not above the upper one, so minWidth must not exceed maxWidth.
  int barWidth = std::clamp(natural, std::min(options_.minWidth, available),
                            std::max(std::min(options_.maxWidth, available), minimum));
  barWidth = std::max(barWidth, minimum);
  int minHeight = 0, natHeight = 0;
  // Asked for the final width, since wrapped text grows taller as the bar gets narrower.
  widget->get_preferred_height_for_width(barWidth, minHeight, natHeight);
  allocation.set_width(barWidth);
  allocation.set_height(natHeight);
  allocation.set_x((width - barWidth) / 2);
  allocation.set_y(std::max(0, height - natHeight - options_.margin));
  return true;
}

}  // namespace platform::ui
