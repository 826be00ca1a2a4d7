/*
 * Shows the sign-in form and hands over to the home route once the session is authenticated. The
 * session service holds the state: the buttons only start its operations, and its change notices
 * lead to rebuild(), which sets page, banner, buttons and focus anew from what the service
 * reports. The navigator is followed as well, so that a hand-over that had to wait is asked for
 * again when this route is current. Both pages must exist before the first rebuild, since it
 * touches their widgets.
 */
#include "app/screens/auth_screen.h"

#include <gtkmm/box.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/viewport.h>

#include "app/core/di.h"
#include "app/routing/app_routes.h"
#include "app/screens/failure_message.h"
#include "app/services/auth_session_service.h"
#include "app/theme/app_color_classes.h"
#include "app/ui/app_localizations_scope.h"
#include "app/widgets/orvanta_brand.h"
#include "platform/ui/automation.h"
#include "platform/ui/buttons.h"
#include "platform/ui/decorated_box.h"
#include "platform/ui/icon.h"
#include "platform/ui/navigator.h"
#include "platform/ui/progress_indicator.h"
#include "platform/ui/route_handover.h"
#include "platform/ui/style.h"

namespace orvanta {

namespace ui = platform::ui;

namespace {

constexpr int kColumnWidth = 400;

// Wrapping together with the 48-character cap keeps a long message from widening the column; it
// grows in height instead.
Gtk::Label* centredText(const std::string& text, const char* colorClass) {
  auto* label = Gtk::manage(new Gtk::Label(text));
  label->set_justify(Gtk::JUSTIFY_CENTER);
  label->set_halign(Gtk::ALIGN_CENTER);
  label->set_line_wrap(true);
  label->set_max_width_chars(48);
  label->set_hexpand(true);
  label->get_style_context()->add_class(colorClass);
  return label;
}

}  // namespace

// A full-width box tinted and outlined in the error colour, with the message centred in it.
class AuthScreen::ErrorBanner : public Gtk::EventBox {
 public:
  ErrorBanner() {
    // Without a window of its own the box draws on its parent's, so the translucent tint blends
    // with what lies behind it.
    set_visible_window(false);
    // Keeps a show_all on the screen from revealing an empty banner. show_all then doesn't reach
    // the label either, which is why the label is shown by hand below.
    set_no_show_all(true);
    label_ = centredText("", colorClass::kDanger);
    label_->set_margin_top(10);
    label_->set_margin_bottom(10);
    label_->set_margin_start(12);
    label_->set_margin_end(12);
    label_->show();
    add(*label_);
  }
  // Absence of a message hides the banner, not an empty text: a present "" would still show the
  // box.
  void setMessage(const std::optional<std::string>& message) {
    label_->set_text(message.value_or(""));
    set_visible(message.has_value());
  }
  std::string message() const { return label_->get_text(); }

 protected:
  // The box is painted first and the base class then draws the label over it. Alpha 0x1A is about
  // 10 percent for the fill, 0x80 about 50 percent for the outline.
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    const Color danger = AppColors::of(*this).danger;
    ui::paintOutlinedBox(cr, get_allocated_width(), get_allocated_height(), 8,
                         danger.withAlpha(0x1A), danger.withAlpha(0x80));
    return Gtk::EventBox::on_draw(cr);
  }

 private:
  Gtk::Label* label_;
};

// The base class needs the stack while it is being constructed, before any member exists, so the
// stack is created here and passed on.
AuthScreen::AuthScreen() : AuthScreen(Gtk::manage(new Gtk::Stack())) {}

AuthScreen::AuthScreen(Gtk::Stack* pages)
    : LocalClientShellBackground(*pages), session_(di.get<AuthSessionService>()), pages_(pages) {
  pages_->set_transition_type(Gtk::STACK_TRANSITION_TYPE_NONE);
  pages_->add(*buildForm(), "form");
  pages_->add(*buildForwarding(), "forwarding");
  // Subscribed only after both pages are built, because the listener uses the banner and the
  // buttons. The rebuild that follows applies the state the session already has, for which no
  // change notice will come.
  sessionSubscription_ = session_.addListener([this] { rebuild(); });
  rebuild();
}

// Both listeners capture `this`, so they have to be gone before the widget is.
AuthScreen::~AuthScreen() {
  sessionSubscription_.cancel();
  navigatorSubscription_.cancel();
}

Gtk::Widget* AuthScreen::buildForm() {
  const AppLocalizations& l10n = appLocalizationsOf(*this);

  auto* column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
  // 400 is a minimum width; the height follows the content.
  column->set_size_request(kColumnWidth, -1);
  column->set_halign(Gtk::ALIGN_CENTER);
  column->set_valign(Gtk::ALIGN_CENTER);
  column->set_margin_top(32);
  column->set_margin_bottom(32);
  column->set_margin_start(24);
  column->set_margin_end(24);

  column->pack_start(
      *Gtk::manage(new OrvantaBrandLockup(OrvantaBrandLockup::kDefaultMarkSize, true)),
      Gtk::PACK_SHRINK);

  auto* title = centredText(l10n.intro_title(), colorClass::kTextPrimary);
  ui::style::addClass(*title, ui::style::kHeading);
  title->set_margin_top(28);
  auto* heading = Gtk::manage(new Gtk::EventBox());
  // The event box exists to carry the heading role and to hold the keyboard focus while the
  // buttons are busy; it needs no window for that.
  heading->set_visible_window(false);
  heading->add(*title);
  ui::setAccessibleRole(*heading, ATK_ROLE_HEADING);
  ui::setAccessibleLabel(*heading, l10n.intro_title());
  ui::setAutomationId(*heading, kHeadingId);
  heading_ = heading;
  column->pack_start(*heading, Gtk::PACK_SHRINK);
  form_ = column;

  auto* subtitle = centredText(l10n.local_auth_subtitle(), colorClass::kTextSecondary);
  subtitle->set_margin_top(8);
  column->pack_start(*subtitle, Gtk::PACK_SHRINK);

  banner_ = Gtk::manage(new ErrorBanner());
  banner_->set_margin_top(20);
  column->pack_start(*banner_, Gtk::PACK_SHRINK);

  retryButton_ = Gtk::manage(new ui::Button(ui::ButtonStyle::outlined,
                                            l10n.local_auth_restore_retry()));
  ui::setAutomationId(*retryButton_, kRetryId);
  retryButton_->set_margin_top(12);
  retryButton_->set_hexpand(true);
  // Visibility belongs to rebuild() alone, so a show_all must not bring the button up.
  retryButton_->set_no_show_all(true);
  retryButton_->signal_clicked().connect([this] {
    // A click that arrives while an operation runs is dropped, so no second one starts beside it.
    if (session_.busy()) return;
    spawn(session_.restoreSession());
  });
  column->pack_start(*retryButton_, Gtk::PACK_SHRINK);

  // The login icon before the label, and the small indicator in its place while busy; named by
  // its label.
  signInButton_ = Gtk::manage(new ui::Button(ui::ButtonStyle::filled,
                                             l10n.local_auth_sign_in_cta(), ui::icons::login));
  ui::setAutomationId(*signInButton_, kSignInId);
  signInButton_->set_margin_top(24);
  signInButton_->set_hexpand(true);
  signInButton_->signal_clicked().connect([this] {
    if (session_.busy()) return;
    spawn(session_.startSignIn());
  });
  column->pack_start(*signInButton_, Gtk::PACK_SHRINK);

  auto* scroller = Gtk::manage(new Gtk::ScrolledWindow());
  scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller->set_can_focus(false);  // the focus goes to its controls, never to the pane
  scroller->add(*column);
  // GTK wraps a child that cannot scroll by itself in a Viewport, so get_child() gives that
  // wrapper instead of the column. Its default shadow would draw a frame around the form.
  if (auto* viewport = dynamic_cast<Gtk::Viewport*>(scroller->get_child())) {
    viewport->set_shadow_type(Gtk::SHADOW_NONE);
  }
  return scroller;
}

Gtk::Widget* AuthScreen::buildForwarding() {
  auto* indicator = Gtk::manage(new ui::CircularProgressIndicator(32, 3.5));
  indicator->set_halign(Gtk::ALIGN_CENTER);
  indicator->set_valign(Gtk::ALIGN_CENTER);
  return indicator;
}

// The banner keeps its old text while the forwarding page is up, so the page is checked as well as
// the banner's own visibility.
std::optional<std::string> AuthScreen::errorBannerText() const {
  if (!isShowingForm() || !banner_->get_visible()) return std::nullopt;
  return banner_->message();
}

bool AuthScreen::isShowingForm() const { return pages_->get_visible_child_name() == "form"; }

// Safe to call repeatedly: apart from the focus hand-over it only sets values derived from the
// session. When signed in it returns early and leaves the form's widgets as they were.
void AuthScreen::rebuild() {
  if (session_.isAuthenticated()) {
    pages_->set_visible_child("forwarding");
    // Every build while signed in asks; once the first has replaced the route, it is no longer
    // active and the others do nothing. Under a dialog (the version dialog offered at start) the
    // hand-over waits until the dialog has closed, instead of leaving the screen forwarding.
    ui::replaceRouteWhenCurrent(*this, [] { return std::string(AppRoutes::kHome); });
    return;
  }
  pages_->set_visible_child("form");
  banner_->setMessage(bannerText());
  const bool busy = session_.busy();
  // Depends on the kept session alone, so the button can also stand beside a banner that tells of
  // a different, newer error.
  retryButton_->set_visible(session_.keptSessionFailure() != nullptr);
  // The focus moves before the button goes insensitive, and back once it is sensitive again: it
  // is never nowhere.
  if (busy && !heading_->get_can_focus()) {
    // The heading can take the focus only during a busy phase, so this flag also records that the
    // phase has begun and further rebuilds within it skip the block. The focus is moved only if
    // one of the two buttons had it.
    heading_->set_can_focus(true);
    if (signInButton_->is_focus() || retryButton_->is_focus()) heading_->grab_focus();
  }
  signInButton_->setBusy(busy);
  retryButton_->set_sensitive(!busy);
  ui::setAccessibleBusy(*form_, busy);
  if (!busy && heading_->get_can_focus()) {
    // The focus returns only if it is still on the heading, so a user who has moved on is not
    // pulled back. It goes to the sign-in button even when it came from the retry button, which
    // may be hidden by now.
    if (heading_->is_focus()) signInButton_->grab_focus();
    heading_->set_can_focus(false);
  }
}

// The session's current error takes precedence over a failure to restore a kept session; with
// neither, the result is nullopt and the banner hides.
std::optional<std::string> AuthScreen::bannerText() const {
  const AppLocalizations& l10n = appLocalizationsOf(*this);
  if (const std::optional<std::string>& error = session_.errorText()) {
    // A connection failure keeps the session's own text, which names the backend's address.
    const FailureCause cause = failureCause(session_.errorFailure());
    // These three causes get the localized catalogue text; all others fall through to the
    // session's own wording.
    if (cause == FailureCause::badAnswer || cause == FailureCause::diskFull ||
        cause == FailureCause::notWritable) {
      return catalogueFailureText(l10n, session_.errorFailure());
    }
    return error;
  }
  if (std::exception_ptr kept = session_.keptSessionFailure()) {
    // The catalogue text fills the localized sentence where there is one, else the service's
    // description of the same failure does.
    return l10n.local_auth_restore_failed(
        catalogueFailureText(l10n, kept).value_or(session_.failureText(kept)));
  }
  return std::nullopt;
}

void AuthScreen::on_hierarchy_changed(Gtk::Widget* previousToplevel) {
  LocalClientShellBackground::on_hierarchy_changed(previousToplevel);
  // The constructor runs before the screen has a parent, so the navigator can be looked up only
  // once the widget is placed, and again whenever it moves.
  followNavigator();
}

// Rebuilds when this route becomes the current one again.
void AuthScreen::followNavigator() {
  ui::Navigator* navigator = ui::Navigator::of(*this);
  // Hierarchy changes can come repeatedly with the same navigator; its subscription is then kept.
  // On a real change the old one is cancelled first, and a null navigator is remembered too, so
  // that a later return subscribes anew.
  if (navigator == followedNavigator_) return;
  navigatorSubscription_.cancel();
  followedNavigator_ = navigator;
  if (!navigator) return;
  navigatorSubscription_ = navigator->changes().addListener([this] {
    std::shared_ptr<ui::Route> route = ui::Route::of(*this);
    // Signed out there is nothing to do, as the session listener already keeps the form up to
    // date. Signed in, the rebuild asks for the hand-over again.
    if (route && route->isCurrent() && session_.isAuthenticated()) rebuild();
  });
}

}  // namespace orvanta
