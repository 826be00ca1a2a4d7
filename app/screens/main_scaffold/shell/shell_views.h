#pragma once

// The main window's shell views (folder-internal): the sidebar with its organization button,
// search trigger and navigation entries, and the page header with the downloads and help
// buttons. The window builds them anew when the section, the session or the organization changes;
// the downloads button follows the install queue itself.

#include <gtkmm/button.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>

#include <functional>
#include <optional>
#include <string>

#include "app/screens/main_scaffold/common/section_views.h"
#include "app/services/tool_install_queue_service.h"
#include "app/theme/app_colors.h"
#include "platform/async/subscription.h"
#include "platform/ui/animation.h"
#include "platform/ui/tappable.h"

namespace platform::ui {
class DecoratedBox;
class Icon;
}  // namespace platform::ui

namespace orvanta {

class AuthSessionService;

namespace main_scaffold {

// One navigation entry's data.
struct SidebarItemData {
  char32_t icon;
  std::string label;
  bool selected;
  std::function<void()> onTap;
  std::string automationId;
};

// A navigation entry: icon and label in a rounded row (wide), or the icon alone in a 40 × 40
// square with the label as tooltip (compact). Its highlight t rises to 1 over 150 ms (ease-out
// cubic) when it becomes selected and drops at once when deselected or without animations.
// Assistive tools see a button with the label and its selected state.
class SidebarNavButton : public platform::ui::Tappable {
 public:
  static constexpr std::chrono::milliseconds kHighlightDuration{150};

  SidebarNavButton(char32_t icon, const std::string& label, bool selected,
                   std::function<void()> onTap, bool compact, const std::string& automationId);

  // Selects or deselects the entry (animating the highlight as above).
  void setSelected(bool selected);
  bool selected() const { return selected_; }
  double highlight() const { return t_; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void on_map() override;

 private:
  void applyHighlight(double t);

  bool compact_;
  bool selected_;
  double t_ = 0;
  bool animateOnMap_ = false;
  platform::ui::Icon* icon_ = nullptr;
  Gtk::Label* label_ = nullptr;
  platform::ui::WidgetAnimation animation_;
};

// The downloads button with its badge: the active count (or "!" after a failure with nothing
// active) on a pill in the primary colour (warning: failed and nothing active).
class DownloadsToolbarButton : public Gtk::Button {
 public:
  DownloadsToolbarButton(std::function<void()> onTap, int activeCount, bool hasFailedTasks,
                         const std::string& tooltip);
  // Shows the queue's counts: the badge and the description change, the button stays.
  void showCounts(int activeCount, bool hasFailedTasks);
  // Shows the queue's counts whenever it notifies, while the button lives.
  void follow(ToolInstallQueueService& queue);
  // The badge's text, or none when no badge shows.
  std::optional<std::string> badgeText() const { return badgeText_; }
  // Whether the badge takes the warning colour (else the primary one).
  bool badgeWarns() const { return badgeWarns_; }

 private:
  Gtk::Overlay* overlay_ = nullptr;
  platform::ui::DecoratedBox* badge_ = nullptr;
  Gtk::Label* badgeLabel_ = nullptr;
  std::optional<std::string> badgeText_;
  bool badgeWarns_ = false;
  std::string description_;
  platform::Subscription queue_;
};

// The sidebar's background: the palette's sidebar colour with a border line on its right edge.
void paintShellSidebarDecoration(const Cairo::RefPtr<Cairo::Context>& cr, const Gtk::Widget& widget);

// The views, built as managed widgets.
Gtk::Widget* buildAppSidebar(AuthSessionService& session, DesktopSection selected, bool compact,
                             std::function<void(DesktopSection)> onSelect,
                             std::function<void()> onOrganization, std::function<void()> onSearch,
                             bool fadeInSelection = false);
Gtk::Widget* buildSidebarOrganizationButton(AuthSessionService& session,
                                            std::function<void()> onTap, bool compact);
Gtk::Widget* buildShellSearchTrigger(std::function<void()> onTap, bool compact);
// The header's downloads button follows the queue.
Gtk::Widget* buildShellPageHeader(const std::string& title, std::function<void()> onHelp,
                                  std::function<void()> onDownloads,
                                  ToolInstallQueueService& queue);
Gtk::Widget* buildShellUtilityButton(char32_t icon, const std::string& label,
                                     std::function<void()> onPressed);

}  // namespace main_scaffold
}  // namespace orvanta
