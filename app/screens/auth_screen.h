#pragma once

// The sign-in screen (route "/"). Signed out, it shows the brand, a welcome text, the session's
// error text in a banner when there is one (or, where the stored session is kept but could not be
// loaded, why, with "Try again", which loads it without the browser), and the sign-in button
// ("local-auth-sign-in"), which starts the session's sign-in; while the session is busy the button
// is disabled and shows a small progress indicator in place of its icon. Signed in (bearer token
// and user), it shows a progress indicator and, after the frame, replaces its route with "/home"
// when that route is still the current one; a session that becomes signed in while another route
// lies on top is forwarded once this route is current again.

#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/stack.h>

#include <optional>
#include <string>

#include "app/widgets/local_client_shell.h"
#include "platform/async/subscription.h"

namespace platform::ui {
class Button;
class Navigator;
}  // namespace platform::ui

namespace orvanta {

class AuthSessionService;

class AuthScreen : public LocalClientShellBackground {
 public:
  static constexpr char kSignInId[] = "local-auth-sign-in";
  static constexpr char kHeadingId[] = "local-auth-heading";
  // Shown while a stored session could not be loaded: loads it again.
  static constexpr char kRetryId[] = "local-auth-retry";

  AuthScreen();
  ~AuthScreen() override;

  // The banner's text, or none while no banner is shown.
  std::optional<std::string> errorBannerText() const;
  bool isShowingForm() const;

 protected:
  void on_hierarchy_changed(Gtk::Widget* previousToplevel) override;

 private:
  class ErrorBanner;
  AuthScreen(Gtk::Stack* pages);
  Gtk::Widget* buildForm();
  Gtk::Widget* buildForwarding();
  void rebuild();
  // The banner's text: the sign-in's failure, else why the stored session could not be loaded;
  // each in the catalogue's words where it has them.
  std::optional<std::string> bannerText() const;
  void followNavigator();

  AuthSessionService& session_;
  Gtk::Stack* pages_;
  ErrorBanner* banner_ = nullptr;
  platform::ui::Button* signInButton_ = nullptr;
  platform::ui::Button* retryButton_ = nullptr;
  // The form, busy while the sign-in waits, and its heading, which holds the keyboard focus then
  // (the insensitive button cannot).
  Gtk::Widget* form_ = nullptr;
  Gtk::Widget* heading_ = nullptr;
  platform::Subscription sessionSubscription_;
  platform::Subscription navigatorSubscription_;
  // The navigator whose changes this screen follows; only compared, never used after it is gone.
  platform::ui::Navigator* followedNavigator_ = nullptr;
};

}  // namespace orvanta
