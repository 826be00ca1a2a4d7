/*
 * Lets the user pick an organization from a searchable dialog and hands the choice to the caller
 * or to a switch callback. The session is refreshed first, then its organizations and current
 * selection are copied into the dialog, which rebuilds its rows whenever the search text changes.
 * A tapped row closes the route with its id, and that id travels back through the awaited futures.
 * The code after a wait can find the calling widget gone, so it tests the mounted handle before it
 * touches the widget or reports to it.
 */
#include "app/widgets/organization_switcher_dialog.h"

#include <glib.h>
#include <glibmm/main.h>
#include <glibmm/markup.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/viewport.h>

#include "app/l10n/local_client_messages.h"
#include "app/models/json_fields.h"
#include "app/services/auth_session_service.h"
#include "app/theme/app_color_classes.h"
#include "app/theme/app_colors.h"
#include "app/ui/app_localizations_scope.h"
#include "platform/ui/animation.h"
#include "platform/ui/automation.h"
#include "platform/ui/buttons.h"
#include "platform/ui/decorated_box.h"
#include "platform/ui/dialog.h"
#include "platform/ui/icon.h"
#include "platform/ui/image.h"
#include "platform/ui/mounted.h"
#include "platform/ui/navigator.h"
#include "platform/ui/style.h"
#include "platform/ui/tappable.h"
#include "platform/ui/text_field.h"
#include "platform/util/text_case.h"

namespace orvanta {

namespace ui = platform::ui;
using platform::Future;

namespace {

// The organization's placeholder: a business icon on the soft primary colour.
Gtk::Widget* logoPlaceholder(double size) {
  const AppColorPalette& colors = AppColors::current();
  const int side = static_cast<int>(size);
  auto* box = ui::DecoratedBox::sized({.color = colors.primarySoft, .radius = 0.22 * size}, side,
                                      side);
  // The icon takes half the side but at least 12: size 40 gives 20, while size 20 gives 12 instead
  // of 10.
  auto* icon = Gtk::manage(new ui::Icon(ui::iconGlyph("business"), std::max(12, side / 2)));
  icon->setColor(colors.primary);
  icon->set_halign(Gtk::ALIGN_CENTER);
  icon->set_valign(Gtk::ALIGN_CENTER);
  box->pack_start(*icon, Gtk::PACK_EXPAND_WIDGET);
  ui::setAutomationId(*box, "organization-logo-placeholder");
  return box;
}

// A size × size picture of a media URL ("file://" a local file, else a download) that shows the
// fallback when it cannot be loaded or decoded.
Gtk::Widget* buildResolvedMediaImage(std::function<Gtk::Widget*()> fallback, const std::string& url,
                                     double size) {
  std::optional<ui::ImageSource> source;
  if (url.rfind("file://", 0) == 0) {
    // Undoes the percent escapes and returns a string that has to be freed here. For a URL it
    // cannot convert it returns null, and source stays empty.
    gchar* path = g_filename_from_uri(url.c_str(), nullptr, nullptr);
    if (path) {
      source = ui::ImageSource::file(path);
      g_free(path);
    }
  } else {
    source = ui::ImageSource::network(url);
  }
  const int side = static_cast<int>(size);
  // Returned without Gtk::manage; OrganizationLogo makes it managed when it packs it.
  auto* image = new ui::Image(source, side, side, ui::ImageFit::cover, std::move(fallback));
  // The same share of the size as in logoPlaceholder, so picture and placeholder have equal
  // corners: 8.8 at size 40.
  image->view().setCornerRadius(0.22 * size);
  return image;
}

}  // namespace

// The logo URL is resolved once, here. An empty result goes straight to the placeholder; otherwise
// the placeholder is passed along as the picture's fallback.
OrganizationLogo::OrganizationLogo(const AuthSessionService& session,
                                   const UserOrganization& organization, double size)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0) {
  url_ = session.resolveBackendMediaUrl(organization.logoUrl);
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
  if (url_.empty()) {
    pack_start(*Gtk::manage(logoPlaceholder(size)), Gtk::PACK_SHRINK);
  } else {
    // size is captured by value because the fallback can be needed after this constructor has
    // returned.
    pack_start(*Gtk::manage(buildResolvedMediaImage([size] { return logoPlaceholder(size); }, url_,
                                                    size)),
               Gtk::PACK_SHRINK);
  }
  ui::setAutomationId(*this, "organization-logo");
}

std::vector<UserOrganization> filterOrganizations(const std::vector<UserOrganization>& organizations,
                                                  const std::string& query) {
  // Trimmed and lower-cased once before the loop; each field is lower-cased the same way, so "
  // ACME " finds "Acme Labs".
  const std::string needle = platform::unicodeLowerCase(json_fields::trimmed(query));
  std::vector<UserOrganization> matches;
  for (const UserOrganization& organization : organizations) {
    // A blank query matches everything. The conditions are joined in one test, so an organization
    // that matches by name and slug is still added once, and the input order is kept.
    if (needle.empty() ||
        platform::unicodeLowerCase(organization.name).find(needle) != std::string::npos ||
        platform::unicodeLowerCase(organization.slug).find(needle) != std::string::npos ||
        platform::unicodeLowerCase(organization.role).find(needle) != std::string::npos) {
      matches.push_back(organization);
    }
  }
  return matches;
}

namespace {

// One organization's row; a tap (or Enter) closes the dialog with its id.
class OrganizationRow : public ui::Tappable {
 public:
  OrganizationRow(const AuthSessionService& session, const UserOrganization& organization,
                  bool selected)
      : id_(organization.id), selected_(selected) {
    setOnTap([this] {
      // The route is looked up at the tap, since the row is not yet inside a dialog while it is
      // being constructed. The std::any holds a copy of the id as std::string, the type that
      // showDialog is called with; the two must stay the same.
      if (auto route = ui::Route::of(*this)) route->close(std::any(id_));
    });
    const AppLocalizations& l10n = currentAppLocalizations();
    auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 12));
    row->set_margin_start(12);
    row->set_margin_end(12);
    row->set_margin_top(10);
    row->set_margin_bottom(10);
    row->pack_start(*Gtk::manage(new OrganizationLogo(session, organization, 40)), Gtk::PACK_SHRINK);
    auto* column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2));
    column->set_valign(Gtk::ALIGN_CENTER);
    auto* name = Gtk::manage(new Gtk::Label());
    // The name is put into markup, so it has to be escaped: the ampersand in "R&D" would otherwise
    // be read as the start of an entity.
    name->set_markup("<b>" + Glib::Markup::escape_text(organization.name) + "</b>");
    name->set_xalign(0);
    // Lets the label shrink below its text. BoundedList never scrolls sideways, so a long name
    // would otherwise force the list wider.
    name->set_ellipsize(Pango::ELLIPSIZE_END);
    name->get_style_context()->add_class(colorClass::kTextPrimary);
    column->pack_start(*name, Gtk::PACK_SHRINK);
    const std::string lineText =
        LocalClientMessages::organizationProjectLine(l10n, organization.role, organization.projectCount);
    auto* line = Gtk::manage(new Gtk::Label(lineText));
    line->set_xalign(0);
    line->get_style_context()->add_class(colorClass::kTextSecondary);
    column->pack_start(*line, Gtk::PACK_SHRINK);
    row->pack_start(*column, Gtk::PACK_EXPAND_WIDGET);
    if (selected) {
      auto* check = Gtk::manage(new ui::Icon(ui::iconGlyph("check_circle"), 20));
      check->setColor(AppColors::current().primary);
      row->pack_start(*check, Gtk::PACK_SHRINK);
    }
    add(*row);
    ui::setAutomationId(*this, "org-switcher-row-" + organization.slug);
    // A choice of the list: the current organization is read as checked, as the check shows it,
    // and the second line as the row's description.
    ui::setAccessibleLabel(*this, organization.name);
    ui::setAccessibleDescription(*this, lineText);
    ui::setAccessibleChoice(*this, selected);
  }

 protected:
  void on_map() override {
    ui::Tappable::on_map();
    // The highlight fades in over 160 ms.
    if (selected_ && highlight_ == 0) {
      animation_.start(*this, 0, 1, std::chrono::milliseconds(160), ui::curves::easeOut,
                       [this](double t) {
                         highlight_ = t;
                         queue_draw();
                       });
    }
  }
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    // highlight_ blends both colours: 0 gives surface and border, 1 gives primarySoft and primary,
    // 0.5 the middle of each. The box is painted before the base call so that the row's content
    // lies on top.
    const AppColorPalette& colors = AppColors::of(*this);
    ui::paintOutlinedBox(cr, get_allocated_width(), get_allocated_height(), 10,
                         colors.surface.lerp(colors.primarySoft, highlight_),
                         colors.border.lerp(colors.primary, highlight_));
    return ui::Tappable::on_draw(cr);
  }

 private:
  std::string id_;
  bool selected_;
  double highlight_ = 0;
  ui::WidgetAnimation animation_;
};

// The list of matches, at most 360 high (scrolling beyond), only as high as its rows below.
class BoundedList : public Gtk::ScrolledWindow {
 public:
  BoundedList() {
    set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
    // A scrolled window does not ask for its content's height by itself. With this it requests the
    // height of its rows, and the maximum below caps that request.
    set_propagate_natural_height(true);
    set_max_content_height(360);
  }
};

// Works on its own copies of the organizations and the selected id, so the list does not follow
// later changes in the session. The session itself is held by reference for resolving logos and
// must outlive the dialog.
class OrganizationSwitcherDialog : public ui::DialogSurface {
 public:
  OrganizationSwitcherDialog(const AuthSessionService& session,
                             std::vector<UserOrganization> organizations,
                             std::optional<std::string> selectedId)
      : ui::DialogSurface(480, 14),
        session_(session),
        organizations_(std::move(organizations)),
        selectedId_(std::move(selectedId)) {
    const AppLocalizations& l10n = currentAppLocalizations();
    ui::setAutomationId(*this, "org-switcher-dialog");
    auto* header = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
    auto* title = Gtk::manage(new Gtk::Label(l10n.local_org_switcher_title()));
    title->set_xalign(0);
    ui::style::addClass(*title, ui::style::kDialogTitle);
    header->pack_start(*title, Gtk::PACK_EXPAND_WIDGET);
    auto* close = Gtk::manage(new ui::Button(ui::ButtonStyle::icon, "", ui::iconGlyph("close")));
    ui::setTooltip(*close, l10n.orvanta_action_close());
    ui::setAutomationId(*close, "org-switcher-close");
    // Closes the route without a value, unlike a row, which passes its id.
    close->signal_clicked().connect([close] {
      if (auto route = ui::Route::of(*close)) route->close();
    });
    header->pack_start(*close, Gtk::PACK_SHRINK);
    pack_start(*header, Gtk::PACK_SHRINK);

    ui::TextField::Options options;
    options.hint = l10n.local_search_hint();
    options.leadingIcon = ui::iconGlyph("search");
    options.autofocus = true;
    search_ = Gtk::manage(new ui::TextField(options));
    ui::setAutomationId(*search_, "org-switcher-search");
    // showMatches uses results_, which is still null at this point, so the field's text must not
    // be changed before results_ is created below.
    search_->signal_changed().connect([this] { showMatches(); });
    // The field takes the focus as the dialog shows (autofocus), and the dialog's route keeps it.
    pack_start(*search_, Gtk::PACK_SHRINK);

    results_ = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
    pack_start(*results_, Gtk::PACK_SHRINK);
    // Comes last because it reads search_ and fills results_. This first call builds the list that
    // is there when the dialog opens.
    showMatches();
  }

 private:
  // Throws away the old content and builds either the empty notice or a new list for the current
  // search text. Rows are not reused, so a row must not hold state that has to survive a
  // keystroke.
  void showMatches() {
    // get_children returns a separate vector, so destroying the children does not disturb the
    // loop.
    for (Gtk::Widget* child : results_->get_children()) {
      gtk_widget_destroy(GTK_WIDGET(child->gobj()));
    }
    std::vector<UserOrganization> matches = filterOrganizations(organizations_, search_->text());
    if (matches.empty()) {
      auto* none = Gtk::manage(new Gtk::Label(currentAppLocalizations().local_search_no_results()));
      none->set_hexpand(true);
      none->set_margin_top(18);
      none->set_margin_bottom(18);
      none->get_style_context()->add_class(colorClass::kTextSecondary);
      ui::setAutomationId(*none, "org-switcher-no-results");
      results_->pack_start(*none, Gtk::PACK_SHRINK);
    } else {
      auto* list = Gtk::manage(new BoundedList());
      auto* rows = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6));
      ui::setAccessibleChoiceList(*rows);
      for (const UserOrganization& organization : matches) {
        // With no selected id every row is built unselected; the optional is tested before it is
        // dereferenced.
        rows->pack_start(*Gtk::manage(new OrganizationRow(
                             session_, organization, selectedId_ && *selectedId_ == organization.id)),
                         Gtk::PACK_SHRINK);
      }
      list->add(*rows);
      // A Gtk::Box cannot scroll by itself, so add() wraps it in a viewport. That viewport, not
      // the box, is the list's child, and it draws a frame by default.
      if (auto* viewport = dynamic_cast<Gtk::Viewport*>(list->get_child())) {
        viewport->set_shadow_type(Gtk::SHADOW_NONE);
      }
      ui::setAutomationId(*list, "org-switcher-list");
      results_->pack_start(*list, Gtk::PACK_SHRINK);
    }
    // New GTK 3 widgets start hidden, and a rebuild after the dialog is open gets no other show
    // call here.
    results_->show_all();
  }

  const AuthSessionService& session_;
  std::vector<UserOrganization> organizations_;
  std::optional<std::string> selectedId_;
  ui::TextField* search_ = nullptr;
  Gtk::Box* results_ = nullptr;
};

}  // namespace

namespace {

// Gives nullopt when no dialog could be shown as well as when nothing was chosen. The parameters
// are values and pointers, so the coroutine keeps them across its waits; the session behind the
// pointer must live until it finishes.
Future<std::optional<std::string>> runOrganizationSwitcher(ui::Mounted mounted, Gtk::Widget* anchor,
                                                           AuthSessionService* session) {
  // A failure reaches the caller.
  co_await session->refreshOrganizations();
  // Nothing to choose from, or no longer shown: no dialog.
  if (!mounted || session->organizations().empty()) co_return std::nullopt;
  // The anchor may have gone during the refresh, so it must not be used before the mounted check
  // above.
  ui::Navigator* navigator = ui::Navigator::of(*anchor);
  if (!navigator) co_return std::nullopt;
  // The dialog over what the session has now.
  std::vector<UserOrganization> organizations = session->organizations();
  std::optional<std::string> selected = session->selectedOrganizationId();
  const AuthSessionService* shown = session;
  // The dialog's future is made apart from the wait (no temporaries inside a co_await).
  Future<std::optional<std::string>> dialog =
      navigator->showDialog<std::string>([shown, organizations, selected] {
        // The lambda captures the list and the selection by value, so the dialog gets this
        // snapshot even if the session changes in the meantime.
        return new OrganizationSwitcherDialog(*shown, organizations, selected);
      });
  std::optional<std::string> chosen = co_await dialog;
  co_return chosen;
}

// Chooses and then switches, with one handler around both steps. When the dialog is dismissed, or
// the current organization is picked again, neither select nor failed is called.
Future<void> runOrganizationSwitch(
    ui::Mounted mounted, Gtk::Widget* context, AuthSessionService* session,
    std::function<Future<void>(std::string)> select,
    std::function<void(OrganizationSwitchFailure, std::exception_ptr)> failed) {
  // Tells failed which step broke. Errors from the refresh and from showing the dialog both count
  // as refresh.
  OrganizationSwitchFailure stage = OrganizationSwitchFailure::refresh;
  std::exception_ptr failure;
  try {
    // Each future made apart from its wait (no temporaries inside a co_await).
    Future<std::optional<std::string>> choosing = runOrganizationSwitcher(mounted, context, session);
    std::optional<std::string> chosen = co_await choosing;
    // The selection is read again after the dialog has closed, so a change made while it was open
    // is taken into account. If "a" is selected by then and "a" was chosen, nothing is switched.
    if (mounted && chosen && *chosen != session->selectedOrganizationId().value_or("")) {
      // Set before select is called, so an exception thrown directly by the call is reported as
      // switching too, not just one from its future.
      stage = OrganizationSwitchFailure::switching;
      Future<void> switching = select(*chosen);
      co_await switching;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The exception does not pass into the returned future; failed is the one way to learn of it,
  // and it is skipped once the widget is gone.
  if (failure && mounted) failed(stage, failure);
}

}  // namespace

// The mounted handle is taken before the coroutine starts, while the reference is certainly valid.
// A failed refresh comes out of the returned future as an exception.
Future<std::optional<std::string>> showOrganizationSwitcherDialog(Gtk::Widget& context,
                                                                  AuthSessionService* session) {
  return runOrganizationSwitcher(ui::Mounted::of(context), &context, session);
}

Future<void> switchOrganizationByDialog(
    Gtk::Widget& context, AuthSessionService* session,
    std::function<Future<void>(std::string)> select,
    std::function<void(OrganizationSwitchFailure, std::exception_ptr)> failed) {
  // The callbacks are moved into by-value parameters, so the coroutine owns them and the caller's
  // copies may go away during the waits.
  return runOrganizationSwitch(ui::Mounted::of(context), &context, session, std::move(select),
                               std::move(failed));
}

}  // namespace orvanta
