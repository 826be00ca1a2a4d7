#pragma once

// Themed buttons: filled, outlined, text and icon buttons with an optional leading icon (a glyph
// of the icon font, or any widget such as an asset image). A busy button is disabled and shows a
// small circular progress indicator in place of its icon; its label stays.
//
// The keyboard's focus ring of a filled button has two bands of 2 px, so that it stands out from
// both the button's fill and the surface around it: the theme's outline at the button's edge
// (contrasting with the surface) and, within it, a band the button draws in the outline colour
// the theme gives it with the style class style::kFocusRingInner (contrasting with the fill).

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>

#include <optional>
#include <string>

namespace platform::ui {

class CircularProgressIndicator;
class Icon;

enum class ButtonStyle { filled, outlined, text, icon };

class Button : public Gtk::Button {
 public:
  explicit Button(ButtonStyle style, const std::string& label = {},
                  std::optional<char32_t> icon = std::nullopt, int iconSize = 18);

  void setText(const std::string& label);
  std::string text() const;
  Gtk::Label& labelWidget() { return *label_; }
  void setIcon(std::optional<char32_t> icon);
  // Shows `widget` (managed) as the icon instead of a glyph.
  void setIconWidget(Gtk::Widget* widget);
  // A glyph after the label (an expand mark), none to remove it.
  void setTrailingIcon(std::optional<char32_t> icon);
  void setBusy(bool busy);
  bool isBusy() const { return busy_; }
  ButtonStyle buttonStyle() const { return style_; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  void updateIconSlot();

  ButtonStyle style_;
  int iconSize_;
  Gtk::Box* row_;
  Gtk::Box* iconSlot_;
  Gtk::Label* label_;
  Gtk::Widget* iconWidget_ = nullptr;
  Gtk::Widget* trailingIcon_ = nullptr;
  CircularProgressIndicator* busyIndicator_ = nullptr;
  bool busy_ = false;
  bool enabledBeforeBusy_ = true;
};

const char* styleClassOf(ButtonStyle style);

}  // namespace platform::ui
