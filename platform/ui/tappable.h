#pragma once

// A view that acts as a button without being one (a list row, a tile, a navigation entry): a
// primary-button click on it calls its tap action, and so do Enter and Space while it has the
// keyboard focus. With a tap action it takes the focus (Tab reaches it, the arrow keys move
// between such rows), draws the theme's focus ring when the focus is visible, and is a button to
// assistive tools. Without one it does none of this. A view that can be selected (a navigation
// entry, a chip) tells assistive tools whether it is (ATK's selectable and selected states).

#include <gtkmm/eventbox.h>

#include <functional>

namespace platform::ui {

class Tappable : public Gtk::EventBox {
 public:
  explicit Tappable(std::function<void()> onTap = {});

  void setOnTap(std::function<void()> onTap);
  bool hasTap() const { return static_cast<bool>(onTap_); }
  // Marks the view selectable, and selected or not.
  void setAccessibleSelected(bool selected);

 protected:
  // Calls the tap action (a copy: the action may destroy this view).
  void tap();

  bool on_button_press_event(GdkEventButton* event) override;
  bool on_button_release_event(GdkEventButton* event) override;
  bool on_key_press_event(GdkEventKey* event) override;
  // Tab reaches the view itself and then the controls inside it (a card's buttons), Shift+Tab
  // the other way round; an arrow key leaves it for the next view in its direction.
  bool on_focus(Gtk::DirectionType direction) override;
  // Subclasses that draw call this last, so the ring lies over what they drew.
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  std::function<void()> onTap_;
  bool pressed_ = false;
};

}  // namespace platform::ui
