/*
 * Builds a popover of buttons for showMenu() and turns whatever ends it into one optional string.
 * A click resolves the promise with the entry's value; closing or destruction resolves it with
 * none, and the code relies on the first of these winning. MenuButton starts a coroutine on each
 * click, which awaits the menu and passes a choice on while the button still exists.
 */
#include "platform/ui/popup_menu.h"

#include <glibmm/main.h>
#include <gtk/gtk.h>
#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/popover.h>

#include "platform/ui/automation.h"
#include "platform/ui/icon.h"
#include "platform/ui/mounted.h"
#include "platform/ui/navigator.h"
#include "platform/ui/style.h"

namespace platform::ui {

Future<std::optional<std::string>> showMenu(Gtk::Widget& anchor, std::vector<MenuEntry> entries) {
  Promise<std::optional<std::string>> promise;
  auto* popover = Gtk::manage(new Gtk::Popover(anchor));
  style::addClass(*popover, style::kMenu);
  setAccessibleRole(*popover, ATK_ROLE_MENU);
  popover->set_position(Gtk::POS_BOTTOM);
  auto* list = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
  // Handlers keep the popover as a raw pointer, so each tests this token before using it: the menu
  // may be destroyed before they run.
  Mounted popoverAlive = Mounted::of(*popover);
  for (const MenuEntry& entry : entries) {
    auto* item = Gtk::manage(new Gtk::Button());
    style::addClass(*item, style::kMenuItem);
    setAccessibleRole(*item, ATK_ROLE_MENU_ITEM);
    auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 12));
    if (entry.icon) row->pack_start(*Gtk::manage(new Icon(*entry.icon, 18)), Gtk::PACK_SHRINK);
    auto* label = Gtk::manage(new Gtk::Label(entry.label));
    label->set_xalign(0.0f);
    row->pack_start(*label, Gtk::PACK_EXPAND_WIDGET);
    item->add(*row);
    item->set_sensitive(entry.enabled);
    if (!entry.automationId.empty()) setAutomationId(*item, entry.automationId);
    item->signal_clicked().connect([promise, popover, popoverAlive, value = entry.value] {
      // Resolving resumes the awaiter at once, and what it does may destroy the menu, this item
      // and this handler with it: work on copies, and close the menu only while it is there.
      Promise<std::optional<std::string>> chosen = promise;
      Mounted alive = popoverAlive;
      Gtk::Popover* menu = popover;
      chosen.resolve(value);
      if (alive) menu->popdown();
    });
    list->pack_start(*item, Gtk::PACK_SHRINK);
  }
  popover->add(*list);
  list->show_all();

  // The menu closes with its anchor, and goes once it has closed.
  auto anchorUnmapped =
      std::make_shared<sigc::connection>(anchor.signal_unmap().connect([popover, popoverAlive] {
        // Goes through popdown() so that the closed handler below does the clean-up and completes
        // with none.
        if (popoverAlive) popover->popdown();
      }));
  // Modal: while it is open the routes are out of assistive tools' reach, as of the keyboard's.
  struct Cover {
    Navigator* navigator = nullptr;
    Mounted alive;
    // Runs from both the closed and the destroy handler. Clearing the pointer makes the second
    // call do nothing, so one coverForPopup(true) is matched by at most one false.
    void release() {
      if (navigator && alive) navigator->coverForPopup(false);
      navigator = nullptr;
    }
  };
  auto cover = std::make_shared<Cover>();
  if (Navigator* navigator = Navigator::of(anchor)) {
    cover->navigator = navigator;
    cover->alive = Mounted::of(*navigator);
    navigator->coverForPopup(true);
  }
  // Covers destruction without a close. The handler owns a heap copy of the shared pointer, which
  // the closure's notify function deletes.
  g_signal_connect_data(
      popover->gobj(), "destroy",
      G_CALLBACK(+[](GtkWidget*, gpointer data) { (*static_cast<std::shared_ptr<Cover>*>(data))->release(); }),
      new std::shared_ptr<Cover>(cover),
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Cover>*>(data); },
      GConnectFlags(0));
  popover->signal_closed().connect([promise, popover, popoverAlive, anchorUnmapped, cover] {
    // The routes are uncovered before the promise resolves, since that resumes the awaiter at
    // once.
    cover->release();
    anchorUnmapped->disconnect();
    promise.resolve(std::nullopt);
    // The popover is still emitting its closed signal here, so its destruction waits for the main
    // loop to be idle.
    Glib::signal_idle().connect_once([popover, popoverAlive] {
      if (popoverAlive) gtk_widget_destroy(GTK_WIDGET(popover->gobj()));
    });
  });
  g_signal_connect_data(
      popover->gobj(), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        static_cast<Promise<std::optional<std::string>>*>(data)->resolve(std::nullopt);
      }),
      new Promise<std::optional<std::string>>(promise),
      [](gpointer data, GClosure*) {
        delete static_cast<Promise<std::optional<std::string>>*>(data);
      },
      GConnectFlags(0));
  popover->popup();
  return promise.future();
}

namespace {

struct MenuButtonChoice {
  static Future<void> run(Mounted mounted, Gtk::Widget* anchor,
                          std::function<void(const std::string&)>* onSelected,
                          std::vector<MenuEntry> entries) {
    std::optional<std::string> choice = co_await showMenu(*anchor, std::move(entries));
    // onSelected points into the button, so the mounted test has to come before it is read.
    if (!mounted || !choice) co_return;
    if (*onSelected) (*onSelected)(*choice);
  }
};

}  // namespace

MenuButton::MenuButton(std::vector<MenuEntry> entries,
                       std::function<void(const std::string&)> onSelected, char32_t icon)
    : entries_(std::move(entries)), onSelected_(std::move(onSelected)) {
  style::addClass(*this, style::kIconButton);
  add(*Gtk::manage(new Icon(icon, 20)));
  // entries_ is copied into the coroutine, so setEntries() while a menu is open takes effect the
  // next time it opens.
  signal_clicked().connect(
      [this] { spawn(MenuButtonChoice::run(Mounted::of(*this), this, &onSelected_, entries_)); });
}

}  // namespace platform::ui
