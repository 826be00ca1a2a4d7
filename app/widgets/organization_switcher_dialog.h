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

}  // namespace orvanta
