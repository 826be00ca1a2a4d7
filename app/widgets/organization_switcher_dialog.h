#pragma once

// The organization switcher and the organization's logo.
//
// showOrganizationSwitcherDialog refreshes the session's organizations (a failure reaches the
// caller, before any dialog shows), then, when there are any, offers them in a dialog with a
// focused search field (name, slug or stored role, compared lower-cased, Unicode included) and
// yields the id of the row the user taps (the selected one too), or none (close button, a tap
// outside, no organizations). It only chooses: callers switch the session.
//
// OrganizationLogo shows the organization's logo through the session's media URL rule, or a
// placeholder (a business icon on the soft primary colour) when there is none or it cannot be
// loaded.

#include <gtkmm/box.h>

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "app/models/auth_models.h"
#include "platform/async/future.h"

namespace orvanta {

class AuthSessionService;

class OrganizationLogo : public Gtk::Box {
 public:
  OrganizationLogo(const AuthSessionService& session, const UserOrganization& organization,
                   double size);
  // The media URL the logo loads; empty for the placeholder alone.
  const std::string& url() const { return url_; }

 private:
  std::string url_;
};

// The organizations whose name, slug or role contains the trimmed, lower-cased query (all for an
// empty query), in the list's order.
std::vector<UserOrganization> filterOrganizations(const std::vector<UserOrganization>& organizations,
                                                  const std::string& query);

platform::Future<std::optional<std::string>> showOrganizationSwitcherDialog(
    Gtk::Widget& context, AuthSessionService* session);

// Where an organization switch failed: the refresh of the organizations before the dialog, or
// the switch to the chosen one.
enum class OrganizationSwitchFailure { refresh, switching };

// The organization switch of the organization button, in the main window and in the settings:
// the switcher's dialog at `context`, then `select` with the chosen organization's id when it is
// another one than the selected (the session's switch, and what the caller's view follows it
// with). A failure of the organizations' refresh or of `select` goes to `failed`; nothing goes on
// once `context` has gone.
platform::Future<void> switchOrganizationByDialog(
    Gtk::Widget& context, AuthSessionService* session,
    std::function<platform::Future<void>(std::string)> select,
    std::function<void(OrganizationSwitchFailure, std::exception_ptr)> failed);

}  // namespace orvanta
