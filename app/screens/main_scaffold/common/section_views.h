#pragma once

// What the main window's sections share (folder-internal): the sections and their titles, the
// window's theme and shell, and the small views the panes are made of.

#include <gtkmm/box.h>

#include <functional>
#include <string>
#include <vector>

#include "l10n/app_localizations.h"
#include "platform/async/notifier.h"
#include "platform/async/subscription.h"
#include "platform/ui/app_shell.h"

namespace orvanta {

class MainScaffold;

namespace main_scaffold {

enum class DesktopSection { projects, remoteDevelopment, devSetup, settings };

// The section's title text.
std::string desktopSectionTitle(const AppLocalizations& l10n, DesktopSection section);

// The app shell holding `widget`, if any.
const platform::ui::AppShell* shellOf(const Gtk::Widget& widget);

// Whether the main window's theme is dark; the system's setting decides while no window is built.
bool isDarkMode();
// The window whose build ran last (read by isDarkMode); cleared by that window's dispose.
void setLastBuiltWindow(MainScaffold* window);
void clearLastBuiltWindow(MainScaffold* window);

// A view that builds its one child anew when the structure it shows changes: whenever one of its
// notifiers notifies, or, with a structure key, only when the key has changed (the child's own
// views follow the other changes). The notifiers must outlive it or go with it. The keyboard focus
// stays where it was: on the rebuilt control with the same automation id, else on the first
// control of the new child.
class RebuildSlot : public Gtk::Box {
 public:
  using Builder = std::function<Gtk::Widget*()>;
  using StructureKey = std::function<std::string()>;
  RebuildSlot(std::vector<platform::Notifier*> notifiers, Builder builder,
              StructureKey structureKey = {});
  void rebuild();
  int builds() const { return builds_; }

 private:
  // A new child from the builder in place of the old one.
  void replaceChild();

  Builder builder_;
  StructureKey structureKey_;
  std::string builtKey_;
  std::vector<platform::Subscription> subscriptions_;
  Gtk::Widget* child_ = nullptr;
  int builds_ = 0;
};

// Stretches its one child to the full width offered.
class PanelSurface : public Gtk::Box {
 public:
  explicit PanelSurface(Gtk::Widget& child);
};

// A left-aligned title (large, heavy) with the body 10 below it in the secondary text colour.
class EmptyState : public Gtk::Box {
 public:
  EmptyState(const std::string& title, const std::string& body);
};

}  // namespace main_scaffold
}  // namespace orvanta
