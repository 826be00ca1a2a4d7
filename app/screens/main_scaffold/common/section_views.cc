/*
 * Answers the sections' questions about theme and titles and builds the small views the panes use.
 * The theme answer goes from a remembered window up the widget tree to its app shell, and falls
 * back on the platform's brightness when either is absent. RebuildSlot subscribes to its notifiers
 * in its constructor, builds its first child at the end of it, and then swaps that child when a
 * notification passes the structure key test.
 */
#include "app/screens/main_scaffold/common/section_views.h"

#include <gtkmm/label.h>

#include "app/screens/main_scaffold/main_scaffold.h"
#include "app/theme/app_color_classes.h"
#include "platform/ui/platform_brightness.h"
#include "platform/ui/automation.h"
#include "platform/ui/style.h"

namespace orvanta::main_scaffold {

namespace ui = platform::ui;

namespace {

// Returned by reference, so the setter, the clearer and isDarkMode work on the same static
// pointer. It owns nothing; a window must clear it before it is destroyed.
MainScaffold*& lastBuiltWindow() {
  static MainScaffold* window = nullptr;
  return window;
}

}  // namespace

// The walk begins with the widget itself, so a shell passed in is its own answer, and the nearest
// shell wins.
const ui::AppShell* shellOf(const Gtk::Widget& widget) {
  for (const Gtk::Widget* w = &widget; w; w = w->get_parent()) {
    if (const auto* shell = dynamic_cast<const ui::AppShell*>(w)) return shell;
  }
  return nullptr;
}

// ---- Library values ----

void setLastBuiltWindow(MainScaffold* window) { lastBuiltWindow() = window; }

void clearLastBuiltWindow(MainScaffold* window) {
  // The comparison matters when a newer window has registered before the old one is disposed: the
  // newer pointer then stays.
  if (lastBuiltWindow() == window) lastBuiltWindow() = nullptr;
}

bool isDarkMode() {
  if (MainScaffold* window = lastBuiltWindow()) {
    if (const ui::AppShell* shell = shellOf(*window)) {
      return shell->brightness() == Brightness::dark;
    }
  }
  return ui::platformBrightness() == Brightness::dark;
}

std::string desktopSectionTitle(const AppLocalizations& l10n, DesktopSection section) {
  switch (section) {
    case DesktopSection::projects:
      return l10n.local_tab_projects();
    case DesktopSection::remoteDevelopment:
      return l10n.local_section_remote_development();
    case DesktopSection::devSetup:
      return l10n.local_tab_dev_setup();
    case DesktopSection::settings:
      return l10n.local_tab_settings();
  }
  // Reached only by a value outside the enumerators.
  return {};
}

// ---- Small views ----

RebuildSlot::RebuildSlot(std::vector<platform::Notifier*> notifiers, Builder builder,
                         StructureKey structureKey)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      builder_(std::move(builder)),
      structureKey_(std::move(structureKey)) {
  set_hexpand(true);
  for (platform::Notifier* notifier : notifiers) {
    subscriptions_.push_back(notifier->addListener([this] {
      if (!structureKey_) return replaceChild();
      // (The key reads every project for some views: once a notice.)
      std::string key = structureKey_();
      if (key == builtKey_) return;
      // Stored before the build, so a notification sent during the build finds the same key and
      // does not start another one.
      builtKey_ = std::move(key);
      replaceChild();
    }));
  }
  rebuild();
}

// Builds even when the key is unchanged, and records it so that the next notification compares
// with what is shown now.
void RebuildSlot::rebuild() {
  if (structureKey_) builtKey_ = structureKey_();
  replaceChild();
}

void RebuildSlot::replaceChild() {
  // A missing builder or a null result leaves the slot empty.
  Gtk::Widget* next = builder_ ? builder_() : nullptr;
  ++builds_;
  Gtk::Widget* old = child_;
  child_ = nullptr;
  if (next) {
    child_ = Gtk::manage(next);
    pack_start(*child_, Gtk::PACK_EXPAND_WIDGET);
    child_->show_all();
  }
  // The new view takes the focus the old one held.
  if (old) ui::replaceView(*old, child_);
}

PanelSurface::PanelSurface(Gtk::Widget& child) : Gtk::Box(Gtk::ORIENTATION_VERTICAL) {
  set_hexpand(true);
  child.set_hexpand(true);
  child.set_halign(Gtk::ALIGN_FILL);
  pack_start(child, Gtk::PACK_SHRINK);
}

EmptyState::EmptyState(const std::string& title, const std::string& body)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 10) {
  auto* heading = Gtk::manage(new Gtk::Label(title));
  heading->set_halign(Gtk::ALIGN_START);
  heading->set_xalign(0);
  heading->set_line_wrap(true);
  ui::style::addClass(*heading, ui::style::kHeading);
  heading->get_style_context()->add_class(colorClass::kTextPrimary);
  pack_start(*heading, Gtk::PACK_SHRINK);
  auto* text = Gtk::manage(new Gtk::Label(body));
  text->set_halign(Gtk::ALIGN_START);
  text->set_xalign(0);
  text->set_line_wrap(true);
  text->get_style_context()->add_class(colorClass::kTextSecondary);
  pack_start(*text, Gtk::PACK_SHRINK);
}

}  // namespace orvanta::main_scaffold
