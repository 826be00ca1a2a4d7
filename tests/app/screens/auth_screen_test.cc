#include "app/screens/auth_screen.h"

#include <gdk/gdkkeysyms.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtkmm/button.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "app/routing/app_routes.h"
#include "app/ui/app_localizations_scope.h"
#include "app/ui/orvanta_app.h"
#include "app/ui/root_keys.h"
#include "app/widgets/update_available_dialog.h"
#include "platform/ui/automation.h"
#include "platform/ui/buttons.h"
#include "platform/ui/progress_indicator.h"
#include "tests/app/screens/shell_fixture.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/read_only_folder.h"
#include "tests/support/ui_harness.h"

namespace orvanta {

// Sets session state that no backend answer produces on its own.
class AuthSessionServiceTestPeer {
 public:
  static void setErrorText(AuthSessionService& session, std::optional<std::string> text) {
    session.errorText_ = std::move(text);
    session.notifyListeners();
  }
  static void setBearerToken(AuthSessionService& session, std::optional<std::string> token) {
    session.bearerToken_ = std::move(token);
    session.notifyListeners();
  }
};

namespace testing_support {
namespace {

namespace harness = testsupport::ui;
using namespace std::chrono_literals;

class AuthScreenTest : public ShellFixture {
 protected:
  // Starts the root view and waits for the sign-in screen.
  AuthScreen* showSignIn(platform::ui::ThemeMode mode = platform::ui::ThemeMode::light) {
    OrvantaAppOptions options;
    options.preferredLanguages = std::vector<std::string>{"en"};
    options.themeMode = mode;
    window->setChild(*createOrvantaApp(options));
    EXPECT_TRUE(waitForRoute(AppRoutes::kSignIn));
    return screen();
  }
  static AuthScreen* screen() {
    auto route = rootNavigatorKey.currentState()->currentRoute();
    return route ? dynamic_cast<AuthScreen*>(route->content()) : nullptr;
  }
  static Gtk::Button* button() { return harness::findByIdAs<Gtk::Button>(AuthScreen::kSignInId); }
  // Whether the small indicator inside the button is showing.
  static bool buttonShowsIndicator() {
    for (Gtk::Widget* widget : harness::descendants(*button())) {
      if (dynamic_cast<platform::ui::ProgressIndicator*>(widget) && harness::isShowing(*widget)) {
        return true;
      }
    }
    return false;
  }
};

TEST_F(AuthScreenTest, SignsInThroughTheBrowserAndForwardsToHome) {
  registerServices();
  AuthScreen* auth = showSignIn();
  ASSERT_NE(auth, nullptr);
  EXPECT_TRUE(auth->isShowingForm());
  EXPECT_FALSE(auth->errorBannerText().has_value());
  ASSERT_NE(button(), nullptr);
  EXPECT_THAT(harness::textOf(*button()),
              ::testing::HasSubstr(currentAppLocalizations().local_auth_sign_in_cta()));
  EXPECT_TRUE(harness::findByText(currentAppLocalizations().intro_title()));
  EXPECT_TRUE(harness::findByText(currentAppLocalizations().local_auth_subtitle()));

  EXPECT_TRUE(harness::clickById(AuthScreen::kSignInId));
  EXPECT_TRUE(waitForRoute(AppRoutes::kHome, 15s));
  EXPECT_TRUE(session().isAuthenticated());
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_EQ(rootNavigatorKey.currentState()->routes().size(), 1u);
}

TEST_F(AuthScreenTest, BusySessionDisablesTheButtonAndAFailureShowsTheBanner) {
  browserMode = BrowserMode::ignore;  // the browser never comes back: the wait runs out
  signInTimeout = 5s;                 // long enough to see the busy state on a loaded machine
  registerServices();
  AuthScreen* auth = showSignIn();
  // The button's own label (the login glyph before it gives way to the indicator).
  const auto labelOf = [] { return dynamic_cast<platform::ui::Button*>(button())->text(); };
  const std::string label = labelOf();
  EXPECT_EQ(label, currentAppLocalizations().local_auth_sign_in_cta());
  EXPECT_FALSE(buttonShowsIndicator());

  EXPECT_TRUE(harness::clickById(AuthScreen::kSignInId));
  EXPECT_TRUE(harness::pumpUntil([&] { return session().busy(); }));
  EXPECT_TRUE(harness::pumpUntil([&] { return opened.size() == 1; }));  // the browser was asked
  EXPECT_FALSE(button()->get_sensitive());
  EXPECT_TRUE(buttonShowsIndicator());
  EXPECT_EQ(labelOf(), label);
  EXPECT_FALSE(harness::clickById(AuthScreen::kSignInId));  // ignored
  EXPECT_EQ(opened.size(), 1u);

  // The session gives up.
  EXPECT_TRUE(harness::pumpUntil([&] { return !session().busy(); }, 20s));
  ASSERT_TRUE(session().errorText().has_value());
  EXPECT_EQ(auth->errorBannerText(), session().errorText());
  EXPECT_TRUE(harness::findByText(*session().errorText()));
  EXPECT_TRUE(button()->get_sensitive());
  EXPECT_FALSE(buttonShowsIndicator());
  EXPECT_EQ(currentRouteName(), AppRoutes::kSignIn);
}

// Enter on the sign-in button: while the sign-in waits (the button insensitive) the focus is on
// the screen's heading and the form reads as busy, with the indicator named by what it waits for;
// once the wait has ended the button has the focus again. It is never nowhere.
TEST_F(AuthScreenTest, WhileTheSignInWaitsTheFocusIsOnTheHeading) {
  browserMode = BrowserMode::ignore;
  signInTimeout = 5s;
  registerServices();
  showSignIn();
  Gtk::Window& top = window->window();
  ASSERT_TRUE(harness::pumpUntil([&] { return button() && harness::isShowing(*button()); }));
  button()->grab_focus();
  int nowhere = 0;
  const gulong handler = g_signal_connect(
      top.gobj(), "set-focus", G_CALLBACK(+[](GtkWindow*, GtkWidget* next, gpointer data) {
        if (next == nullptr) ++*static_cast<int*>(data);
      }),
      &nowhere);
  const auto focusId = [&] {
    Gtk::Widget* focus = top.get_focus();
    return focus ? platform::ui::automationId(*focus) : std::string("<none>");
  };
  harness::pressKey(top, GDK_KEY_Return);
  ASSERT_TRUE(harness::pumpUntil([&] { return session().busy(); }));
  EXPECT_FALSE(button()->get_sensitive());
  EXPECT_EQ(focusId(), AuthScreen::kHeadingId);
  AtkObject* heading = gtk_widget_get_accessible(top.get_focus()->gobj());
  EXPECT_EQ(atk_object_get_role(heading), ATK_ROLE_HEADING);
  EXPECT_STREQ(atk_object_get_name(heading), currentAppLocalizations().intro_title().c_str());
  // The form is busy, and its indicator says for what.
  bool busy = false;
  std::string indicator;
  for (Gtk::Widget* widget : harness::descendants(*screen())) {
    AtkObject* accessible = gtk_widget_get_accessible(widget->gobj());
    AtkStateSet* states = atk_object_ref_state_set(accessible);
    busy = busy || atk_state_set_contains_state(states, ATK_STATE_BUSY);
    g_object_unref(states);
    if (dynamic_cast<platform::ui::ProgressIndicator*>(widget) && harness::isShowing(*widget)) {
      EXPECT_EQ(atk_object_get_role(accessible), ATK_ROLE_PROGRESS_BAR);
      indicator = atk_object_get_name(accessible) ? atk_object_get_name(accessible) : "";
    }
  }
  EXPECT_TRUE(busy);
  EXPECT_EQ(indicator, currentAppLocalizations().local_auth_sign_in_cta());
  EXPECT_TRUE(harness::pumpUntil([&] { return !session().busy(); }, 20s));
  EXPECT_EQ(focusId(), AuthScreen::kSignInId);
  g_signal_handler_disconnect(top.gobj(), handler);
  EXPECT_EQ(nowhere, 0);
}

TEST_F(AuthScreenTest, ErrorTextDecidesTheBanner) {
  registerServices();
  AuthScreen* auth = showSignIn();
  AuthSessionServiceTestPeer::setErrorText(session(), std::string());
  EXPECT_EQ(auth->errorBannerText(), std::optional<std::string>(""));
  AuthSessionServiceTestPeer::setErrorText(session(), std::string("Anmeldung fehlgeschlagen."));
  EXPECT_EQ(auth->errorBannerText(), std::optional<std::string>("Anmeldung fehlgeschlagen."));
  AuthSessionServiceTestPeer::setErrorText(session(), std::nullopt);
  EXPECT_FALSE(auth->errorBannerText().has_value());
}

TEST_F(AuthScreenTest, TokenWithoutUserShowsTheForm) {
  registerServices();
  AuthScreen* auth = showSignIn();
  ASSERT_NE(auth, nullptr);
  AuthSessionServiceTestPeer::setBearerToken(session(), std::string("token-without-user"));
  EXPECT_FALSE(session().user().has_value());
  harness::pumpFor(100ms);
  EXPECT_TRUE(auth->isShowingForm());
  ASSERT_NE(button(), nullptr);
  EXPECT_TRUE(harness::isShowing(*button()));
  EXPECT_TRUE(button()->get_sensitive());
  EXPECT_EQ(currentRouteName(), AppRoutes::kSignIn);
}

// Each rebuild in the signed-in state asks for a replacement after the frame; only the first one,
// while the sign-in route is still current, replaces it.
TEST_F(AuthScreenTest, RebuildsWhileSignedInReplaceTheRouteOnce) {
  registerServices();
  showSignIn();
  platform::ui::Navigator* navigator = rootNavigatorKey.currentState();
  std::vector<std::shared_ptr<platform::ui::Route>> homes;
  platform::Subscription changes = navigator->changes().addListener([&] {
    std::shared_ptr<platform::ui::Route> route = navigator->currentRoute();
    if (route && route->name() == AppRoutes::kHome &&
        std::find(homes.begin(), homes.end(), route) == homes.end()) {
      homes.push_back(route);
    }
  });

  storeSession();
  run(session().restoreSession());
  ASSERT_TRUE(session().isAuthenticated());
  // More notifications of the signed-in session before the frame has come.
  AuthSessionServiceTestPeer::setErrorText(session(), std::nullopt);
  AuthSessionServiceTestPeer::setErrorText(session(), std::nullopt);
  EXPECT_TRUE(waitForRoute(AppRoutes::kHome));
  harness::pumpFor(400ms);
  EXPECT_EQ(homes.size(), 1u);
  EXPECT_EQ(navigator->routes().size(), 1u);
}

TEST_F(AuthScreenTest, SignedInUnderAnotherRouteForwardsOnceCurrentAgain) {
  registerServices();
  showSignIn();
  platform::ui::Navigator* navigator = rootNavigatorKey.currentState();
  platform::spawn(navigator->pushNamed(AppRoutes::kSettings));
  ASSERT_TRUE(waitForRoute(AppRoutes::kSettings));

  storeSession();
  run(session().restoreSession());
  ASSERT_TRUE(session().isAuthenticated());
  harness::pumpFor(300ms);
  EXPECT_EQ(currentRouteName(), AppRoutes::kSettings);
  ASSERT_EQ(navigator->routes().size(), 2u);
  EXPECT_EQ(navigator->routes()[0]->name(), AppRoutes::kSignIn);

  navigator->pop();
  EXPECT_TRUE(waitForRoute(AppRoutes::kHome));
  EXPECT_EQ(navigator->routes().size(), 1u);
}

// The version dialog offered at start lies over the sign-in screen: a sign-in that completes
// meanwhile forwards once the dialog has closed (a dialog keeps the screen mapped, so no new
// build would ask again).
TEST_F(AuthScreenTest, SignedInUnderADialogForwardsOnceItHasClosed) {
  registerServices();
  showSignIn();
  platform::ui::Navigator* navigator = rootNavigatorKey.currentState();
  AppVersionCheckResult result;
  result.currentVersionLabel = "0.1.0 (7)";
  result.latestVersionLabel = "0.2.0 (9)";
  result.updateAvailable = true;
  platform::Future<void> dialog = showVersionCheckResultDialog(*screen(), result);
  ASSERT_TRUE(harness::pumpUntil([&] { return navigator->currentRoute()->isDialog(); }));

  storeSession();
  run(session().restoreSession());
  ASSERT_TRUE(session().isAuthenticated());
  harness::pumpFor(300ms);
  EXPECT_TRUE(navigator->currentRoute()->isDialog());
  EXPECT_EQ(navigator->routes()[0]->name(), AppRoutes::kSignIn);

  navigator->currentRoute()->close();
  EXPECT_TRUE(waitForRoute(AppRoutes::kHome));
  EXPECT_TRUE(harness::pumpUntil([&] { return dialog.isDone(); }));
  EXPECT_EQ(navigator->routes().size(), 1u);
}

// A stored session that could not be loaded at start (the backend unreachable, an error, an
// answer that cannot be read, none in time) is kept: the sign-in screen says why, in the
// catalogue's words, and "Try again" loads it once the backend answers, without the browser.
struct KeptSessionCase {
  const char* name;
  std::optional<sandbox::Fault> fault;  // on /auth/me; none: the backend cannot be reached
  std::string (*reason)(const AppLocalizations&);
};
void PrintTo(const KeptSessionCase& c, std::ostream* out) { *out << c.name; }

class KeptSessionTest : public AuthScreenTest,
                        public ::testing::WithParamInterface<KeptSessionCase> {};

TEST_P(KeptSessionTest, TheSignInScreenSaysWhyAndTryAgainOpensTheMainWindow) {
  const KeptSessionCase& c = GetParam();
  if (!c.fault) backendUrl = "http://127.0.0.1:" + std::to_string(testsupport::freeLoopbackPorts(1));
  registerServices();
  storeSession();
  const std::optional<std::string> stored = run(secrets.read(AuthSessionService::kAccessTokenKey));
  if (c.fault) sandbox.setFault("/auth/me", *c.fault);
  run(session().restoreSession());
  ASSERT_FALSE(session().isAuthenticated());
  AuthScreen* auth = showSignIn();
  ASSERT_NE(auth, nullptr);
  const AppLocalizations& l10n = currentAppLocalizations();
  EXPECT_EQ(auth->errorBannerText(), l10n.local_auth_restore_failed(c.reason(l10n)));
  Gtk::Widget* retry = harness::findById(AuthScreen::kRetryId);
  ASSERT_TRUE(retry && harness::isShowing(*retry));
  EXPECT_EQ(run(secrets.read(AuthSessionService::kAccessTokenKey)), stored);
  if (!c.fault) return;  // nothing to answer a try

  sandbox.clearFaults();
  ASSERT_TRUE(harness::clickById(AuthScreen::kRetryId));
  EXPECT_TRUE(waitForRoute(AppRoutes::kHome));
  EXPECT_TRUE(session().isAuthenticated());
  EXPECT_TRUE(opened.empty());  // no browser
  EXPECT_FALSE(session().keptSessionFailure());
}

std::string unreachable(const AppLocalizations& l) { return l.local_error_backend_unreachable(); }
std::string timedOut(const AppLocalizations& l) { return l.local_error_backend_timeout(); }
std::string badAnswer(const AppLocalizations& l) { return l.local_error_backend_bad_answer(); }
std::string status500(const AppLocalizations& l) { return l.local_error_backend_status("500"); }

INSTANTIATE_TEST_SUITE_P(
    Restore, KeptSessionTest,
    ::testing::Values(
        KeptSessionCase{"Unreachable", std::nullopt, unreachable},
        KeptSessionCase{"ServerError", sandbox::Fault::fail(500), status500},
        KeptSessionCase{"Garbage", sandbox::Fault::garbageBody(), badAnswer},
        KeptSessionCase{"Huge", sandbox::Fault::outsizedBody(sandbox::OutsizedBody::huge), badAnswer},
        KeptSessionCase{"Deep", sandbox::Fault::outsizedBody(sandbox::OutsizedBody::deepObjects),
                        badAnswer},
        KeptSessionCase{"Hangs", sandbox::Fault::hang(), timedOut}),
    [](const auto& info) { return std::string(info.param.name); });

// A sign-in that fails tells an unreadable answer of the provider and a session that could not be
// stored on this computer from a connection failure, in the catalogue's words; the detail goes
// to the log.
TEST_F(AuthScreenTest, ASignInFailureNamesItsOwnCause) {
  registerServices();
  AuthScreen* auth = showSignIn();
  ASSERT_NE(auth, nullptr);
  const AppLocalizations& l10n = currentAppLocalizations();
  auto signIn = [&] {
    EXPECT_TRUE(harness::clickById(AuthScreen::kSignInId));
    EXPECT_TRUE(harness::pumpUntil([&] { return session().busy(); }));
    EXPECT_TRUE(harness::pumpUntil([&] { return !session().busy(); }, 20s));
  };
  for (const char* path : {"/auth/oidc/config", "/oidc/token"}) {
    SCOPED_TRACE(path);
    sandbox.clearFaults();
    sandbox.setFault(path, sandbox::Fault::garbageBody());
    signIn();
    EXPECT_EQ(auth->errorBannerText(), l10n.local_error_backend_bad_answer());
  }
  sandbox.clearFaults();
  sandbox.setFault("/oidc/token", sandbox::Fault::outsizedBody(sandbox::OutsizedBody::deepArrays));
  signIn();
  EXPECT_EQ(auth->errorBannerText(), l10n.local_error_backend_bad_answer());
  EXPECT_TRUE(std::ranges::any_of(logs, [](const std::string& line) {
    return line.starts_with("[AuthSession] Sign-in failed: [json.exception.parse_error");
  }));

  // The settings file's folder read-only: the tokens came, but could not be stored.
  sandbox.clearFaults();
  ReadOnlyFolder readOnly(dir.path());
  if (!readOnly.problem().empty()) GTEST_SKIP() << "no read-only folder: " << readOnly.problem();
  signIn();
  readOnly.writable();
  EXPECT_EQ(auth->errorBannerText(), l10n.local_error_not_writable());
  EXPECT_FALSE(session().isAuthenticated());
}

TEST_F(AuthScreenTest, ScreenshotsOfTheSignInScreen) {
  registerServices();
  for (auto mode : {platform::ui::ThemeMode::light, platform::ui::ThemeMode::dark}) {
    showSignIn(mode);
    harness::pumpFor(500ms);  // the page has faded in
    ASSERT_TRUE(harness::waitForFrame(window->window()));
    const bool dark = mode == platform::ui::ThemeMode::dark;
    EXPECT_TRUE(testsupport::ui::saveScreenshot(window->window(),
                                  screenshotPath(dark ? "sign_in_dark" : "sign_in_light")));
  }
}

}  // namespace
}  // namespace testing_support
}  // namespace orvanta
