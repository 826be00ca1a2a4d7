/*
 * Keeps the settings column in step with the session and the settings state, and puts it on a page
 * with a title and a scroll view. The content owns the state and rebuilds when the session
 * notifies it; a rebuild asks settingsBlocks for the parts and compares their keys with the shown
 * ones by position, so the list must keep its order. On the page, logout is a callback that waits
 * for the session service and then moves the navigator to sign-in.
 */
#include "app/screens/main_scaffold/settings/settings_screen.h"

#include <glib.h>
#include <gtkmm/label.h>

#include "app/core/di.h"
#include "app/routing/app_routes.h"
#include "app/screens/main_scaffold/settings/settings_content_state.h"
#include "app/services/auth_session_service.h"
#include "app/theme/app_color_classes.h"
#include "app/ui/app_localizations_scope.h"
#include "app/widgets/local_client_shell.h"
#include "platform/ui/automation.h"
#include "platform/ui/navigator.h"
#include "platform/ui/scroll_view.h"
#include "platform/ui/style.h"

namespace orvanta {

namespace ui = platform::ui;

SettingsContent::SettingsContent(SettingsContentOptions options)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0) {
  state_ = std::make_unique<settings::SettingsContentState>(*this, std::move(options));
  // The session is reached through the state, so the state must exist before this subscription.
  sessionSubscription_ = state_->session().addListener([this] { rebuild(); });
  state_->loadDependenciesOnce();
  rebuild();
}

// The listener holds a bare this, so it is cancelled before the members it uses are destroyed.
SettingsContent::~SettingsContent() { sessionSubscription_.cancel(); }

void SettingsContent::rebuild() {
  if (!column_) {
    column_ = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 22));
    column_->set_margin_start(24);
    column_->set_margin_end(24);
    column_->set_margin_top(8);
    pack_start(*column_, Gtk::PACK_SHRINK);
    column_->show();
  }
  // A part is built anew only when what it shows has changed; the others keep their widgets.
  std::vector<settings::SettingsBlock> blocks = settings::settingsBlocks(*state_);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i < parts_.size() && parts_[i].key == blocks[i].key) continue;
    ++builds_;
    Gtk::Widget* next = blocks[i].build();
    column_->pack_start(*next, Gtk::PACK_SHRINK);
    // pack_start appends at the end. On a replacement the new part moves to index i, just before
    // the old one, which is still in the column.
    column_->reorder_child(*next, static_cast<int>(i));
    next->show_all();
    if (i < parts_.size()) {
      // The old pointer is saved first, because the next line overwrites the entry that holds it.
      Gtk::Widget* old = parts_[i].widget;
      parts_[i] = {blocks[i].key, next};
      // The new part takes the focus the old one held.
      platform::ui::replaceView(*old, next);
    } else {
      parts_.push_back({blocks[i].key, next});
    }
  }
}

// For example, "anna-maria lee" has the runs anna, maria and lee and gives "AM"; "bob" gives "BO"
// and "x" gives "X".
std::string initialsFromUser(const std::string& source) {
  // Runs of Unicode letters and digits, as code points.
  std::vector<std::vector<gunichar>> parts;
  bool inPart = false;
  const gchar* text = source.c_str();
  // The walk below needs valid UTF-8, so malformed text gets the fallback before a character is
  // read.
  if (!g_utf8_validate(text, -1, nullptr)) return "OV";
  for (const gchar* p = text; *p; p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    if (g_unichar_isalnum(c)) {
      if (!inPart) parts.emplace_back();
      parts.back().push_back(c);
      inPart = true;
    } else {
      inPart = false;
    }
  }
  std::vector<gunichar> picked;
  if (parts.empty()) return "OV";
  if (parts.size() == 1) {
    picked.push_back(parts[0][0]);
    if (parts[0].size() > 1) picked.push_back(parts[0][1]);
  } else {
    picked = {parts[0][0], parts[1][0]};
  }
  std::string initials;
  for (gunichar c : picked) {
    gchar buffer[8] = {};
    // The bytes are written without a terminator, so the append below uses the returned length.
    const gint length = g_unichar_to_utf8(g_unichar_toupper(c), buffer);
    initials.append(buffer, length);
  }
  return initials;
}

namespace {

Gtk::Widget* settingsPage(SettingsScreen& screen) {
  const AppLocalizations& l10n = currentAppLocalizations();
  auto* column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
  auto* title = Gtk::manage(new Gtk::Label(l10n.local_tab_settings()));
  title->set_xalign(0);
  ui::style::addClass(*title, ui::style::kHeading);
  title->get_style_context()->add_class(colorClass::kTextPrimary);
  title->set_margin_start(24);
  title->set_margin_top(18);
  title->set_margin_bottom(14);
  column->pack_start(*title, Gtk::PACK_SHRINK);
  ui::Mounted mounted = ui::Mounted::of(screen);
  SettingsScreen* self = &screen;
  SettingsContentOptions options;
  options.onLogout = [mounted, self]() -> platform::Future<void> {
    // The coroutine takes its values as parameters, which are copied into its frame; captures
    // would live in the lambda object, which is gone once the call returns.
    return [](ui::Mounted mounted, SettingsScreen* self) -> platform::Future<void> {
      co_await di.get<AuthSessionService>().logout();
      if (!mounted) co_return;
      if (ui::Navigator* navigator = ui::Navigator::of(*self)) {
        // The predicate accepts no route, so the earlier pages are removed and going back cannot
        // reach them after logout.
        spawn(navigator->pushNamedAndRemoveUntil(AppRoutes::kSignIn,
                                                 [](const ui::Route&) { return false; }));
      }
    }(mounted, self);
  };
  auto* scroll = Gtk::manage(new ui::ScrollView("settings_screen_scroll"));
  scroll->set_vexpand(true);
  scroll->add(*Gtk::manage(new SettingsContent(std::move(options))));
  column->pack_start(*scroll, Gtk::PACK_EXPAND_WIDGET);
  return column;
}

}  // namespace

SettingsScreen::SettingsScreen() : Gtk::Box(Gtk::ORIENTATION_VERTICAL) {
  set_hexpand(true);
  set_vexpand(true);
  pack_start(*Gtk::manage(new LocalClientShellBackground(*settingsPage(*this))),
             Gtk::PACK_EXPAND_WIDGET);
}

}  // namespace orvanta
