#pragma once

// A text field: an optional label above a framed entry (`.ui-text-field`, with an optional
// leading icon and a hint shown while empty), and an error line below it that shows while an
// error is set (the frame then takes the error colour).

#include <gtkmm/box.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>

#include <optional>
#include <string>

namespace platform::ui {

class Icon;

class TextField : public Gtk::Box {
 public:
  struct Options {
    std::string label;
    std::string hint;
    std::optional<char32_t> leadingIcon;
    // Takes the keyboard focus when first shown.
    bool autofocus = false;
    // Hides the typed characters.
    bool obscured = false;
  };

  explicit TextField(Options options);

  Gtk::Entry& entry() { return *entry_; }
  std::string text() const { return entry_->get_text(); }
  void setText(const std::string& text);
  // None clears the error.
  void setError(std::optional<std::string> error);
  std::optional<std::string> error() const { return error_; }
  Glib::SignalProxy<void> signal_changed() { return entry_->signal_changed(); }

 protected:
  void on_map() override;

 private:
  Gtk::Label* label_;
  Gtk::Box* frame_;
  Gtk::Entry* entry_;
  Gtk::Label* errorLabel_;
  std::optional<std::string> error_;
  bool autofocus_;
  bool focusedOnce_ = false;
};

}  // namespace platform::ui
