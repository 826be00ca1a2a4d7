#pragma once

// The settings section: the signed-in user, the selected organization, the workspace settings
// (default tool, workspace root), links to the product's web pages, the app's update check and
// its version. SettingsContent is the section's content (the main window embeds it in its
// settings pane); SettingsScreen (route "/settings") shows it on a page of its own.
//
// The content reads the session and the developer workspace from the service registry and
// writes through them; it keeps no settings of its own. The workspace settings are read once per
// content, on its first build; a failure of a service call ends its skeleton or spinner, shows
// the failure's text and is logged.

#include <gtkmm/box.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/services/developer_workspace/developer_workspace_service.h"
#include "platform/async/future.h"
#include "platform/async/subscription.h"

namespace orvanta {

class AuthSessionService;

namespace settings {
class SettingsContentState;
}  // namespace settings

struct SettingsContentOptions {
  // Required.
  std::function<platform::Future<void>()> onLogout;
  // When given, the organization row calls it instead of opening the switcher itself.
  std::function<platform::Future<void>()> onOpenOrganizationSwitcher;
  // Called after the workspace root was stored.
  std::function<void()> onWorkspaceRootChanged;
};

class SettingsContent : public Gtk::Box {
 public:
  static constexpr char kLogoutId[] = "local-settings-logout";

  explicit SettingsContent(SettingsContentOptions options);
  ~SettingsContent() override;

  settings::SettingsContentState& state() { return *state_; }
  // Shows what the session and the state changed: each part of the column whose content changed
  // is built anew, the others stay.
  void rebuild();
  // The parts built so far (tests).
  int builds() const { return builds_; }

 private:
  struct Part {
    std::string key;
    Gtk::Widget* widget;
  };
  std::unique_ptr<settings::SettingsContentState> state_;
  platform::Subscription sessionSubscription_;
  Gtk::Box* column_ = nullptr;
  std::vector<Part> parts_;
  int builds_ = 0;
};

// Avatar initials: the first characters of the first two runs of letters and digits (Unicode),
// upper-cased; one run gives one or two characters; none gives "OV".
std::string initialsFromUser(const std::string& source);

class SettingsScreen : public Gtk::Box {
 public:
  SettingsScreen();
};

}  // namespace orvanta
