#pragma once

// Popup menus of text entries, shown in a popover next to an anchor widget: a menu of menu items
// to assistive tools.

#include <gtkmm/button.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/future.h"

namespace platform::ui {

struct MenuEntry {
  std::string value;
  std::string label;
  std::optional<char32_t> icon;
  bool enabled = true;
  std::string automationId;
};

// Shows the entries under `anchor`; completes with the chosen entry's value, or none when the
// menu closed without a choice (Escape, a click elsewhere, the anchor went away).
Future<std::optional<std::string>> showMenu(Gtk::Widget& anchor, std::vector<MenuEntry> entries);

// An icon button (a "more" icon by default) that opens a menu and reports the choice.
class MenuButton : public Gtk::Button {
 public:
  MenuButton(std::vector<MenuEntry> entries, std::function<void(const std::string&)> onSelected,
             char32_t icon = 0xe5d4);

  void setEntries(std::vector<MenuEntry> entries) { entries_ = std::move(entries); }

 private:
  std::vector<MenuEntry> entries_;
  std::function<void(const std::string&)> onSelected_;
};

}  // namespace platform::ui
