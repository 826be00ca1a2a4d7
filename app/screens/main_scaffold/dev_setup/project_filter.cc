/*
 * Lets the user narrow the dev setup section to one project through a searchable list. The dialog
 * owns the projects, and each search yields pointers into that list, from which the lazy list
 * builds rows by index: 0 is the row for all projects, n is match n - 1. Tapping a row closes the
 * dialog's route with that row's id, which becomes the answer of the future from
 * showDevSetupProjectFilterDialog. Since matches and rows rely on those pointers, the owned list
 * must stay unchanged while the dialog lives.
 */
#include "app/screens/main_scaffold/dev_setup/project_filter.h"

#include <glibmm/main.h>
#include <glibmm/markup.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/viewport.h>

#include "app/models/json_fields.h"
#include "app/screens/main_scaffold/projects/projects_tab.h"
#include "app/theme/app_color_classes.h"
#include "app/theme/app_colors.h"
#include "app/ui/app_localizations_scope.h"
#include "app/widgets/organization_switcher_dialog.h"
#include "platform/ui/automation.h"
#include "platform/ui/decorated_box.h"
#include "platform/ui/icon.h"
#include "platform/ui/mounted.h"
#include "platform/ui/navigator.h"
#include "platform/ui/style.h"
#include "platform/ui/text_field.h"
#include "platform/util/text_case.h"

namespace orvanta::main_scaffold {

namespace ui = platform::ui;
using platform::Future;

// The result points into `projects`, so that vector must outlive it and must not be resized or
// reassigned in the meantime.
std::vector<const WorkspaceProject*> filterDevSetupProjects(
    const std::vector<WorkspaceProject>& projects, const std::string& query) {
  // Lower-casing both sides makes the search ignore case: "  API " becomes "api" and finds the
  // name "Api Gateway". A query of blanks only trims to nothing and so matches every project.
  const std::string needle = platform::unicodeLowerCase(json_fields::trimmed(query));
  std::vector<const WorkspaceProject*> matches;
  for (const WorkspaceProject& project : projects) {
    if (needle.empty() ||
        platform::unicodeLowerCase(project.name).find(needle) != std::string::npos ||
        platform::unicodeLowerCase(project.slug).find(needle) != std::string::npos) {
      matches.push_back(&project);
    }
  }
  return matches;
}

// A null `project` makes the row for all projects, with the placeholder icon and a fixed
// automation id.
DevSetupProjectChip::DevSetupProjectChip(const std::string& label, const WorkspaceProject* project,
                                         std::optional<std::string> iconUrl, bool selected,
                                         std::function<void()> onTap)
    : ui::Tappable(std::move(onTap)), selected_(selected) {
  const AppColorPalette& colors = AppColors::current();
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 10));
  row->set_margin_start(10);
  row->set_margin_end(10);
  row->set_margin_top(8);
  row->set_margin_bottom(8);
  Gtk::Widget* leading = Gtk::manage(project ? buildProjectIconTile(project, iconUrl, 22)
                                             : buildProjectIconPlaceholder(nullptr, 22));
  row->pack_start(*leading, Gtk::PACK_SHRINK);
  auto* text = Gtk::manage(new Gtk::Label());
  // The label goes through markup, so it must be escaped: a project named "R&D" would otherwise be
  // invalid markup. The text colour is fixed here, while on_draw looks its palette up at each
  // paint.
  text->set_markup("<span font_weight=\"" + std::string(selected ? "700" : "500") +
                   "\" foreground=\"" + (selected ? colors.primaryText : colors.textSecondary).css() +
                   "\">" + Glib::Markup::escape_text(label) + "</span>");
  text->set_xalign(0);
  text->set_ellipsize(Pango::ELLIPSIZE_END);
  row->pack_start(*text, Gtk::PACK_EXPAND_WIDGET);
  add(*row);
  set_hexpand(true);
  // The list is given the same kHeight for its rows, so the two must agree. The width stays free
  // (-1).
  set_size_request(-1, kHeight);
  ui::setAutomationId(*this, project ? "dev-setup-project-chip-" + project->slug
                                     : std::string("dev-setup-project-chip-all"));
  ui::setAccessibleLabel(*this, label);
  ui::setAccessibleChoice(*this, selected);
}

bool DevSetupProjectChip::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const AppColorPalette& colors = AppColors::of(*this);
  // The box is painted before the base class draws, so that the row's content lies on top of it.
  ui::paintOutlinedBox(cr, get_allocated_width(), get_allocated_height(), 10,
                       selected_ ? colors.primarySoft : colors.surfaceMuted,
                       selected_ ? colors.primary : colors.border);
  return ui::Tappable::on_draw(cr);
}

DevSetupProjectFilterDialog::DevSetupProjectFilterDialog(
    std::vector<WorkspaceProject> projects,
    ProjectIconUrls iconUrls,
    std::optional<std::string> selectedProjectId)
    : ui::DialogSurface(480, 14),
      projects_(std::move(projects)),
      iconUrls_(std::move(iconUrls)),
      selectedProjectId_(std::move(selectedProjectId)) {
  const AppLocalizations& l10n = currentAppLocalizations();
  ui::setAutomationId(*this, "dev-setup-project-filter-dialog");
  auto* title = Gtk::manage(new Gtk::Label(l10n.local_dev_setup_project_filter_title()));
  title->set_xalign(0);
  ui::style::addClass(*title, ui::style::kDialogTitle);
  pack_start(*title, Gtk::PACK_SHRINK);
  Gtk::Widget* field =
      buildDialogSearchField(l10n.local_dev_setup_project_filter_search_hint(),
                             "dev-setup-project-filter-search", [this] { showMatches(); });
  field_ = field;
  pack_start(*field, Gtk::PACK_SHRINK);
  auto* scroll = Gtk::manage(new Gtk::ScrolledWindow());
  // No horizontal scrolling: rows take the width there is, and long names are ellipsized.
  scroll->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroll->set_can_focus(false);  // the focus goes to its controls, never to the pane
  // The pane asks for its content's height up to 360 and scrolls beyond that: ten rows of 38
  // already need 380.
  scroll->set_propagate_natural_height(true);
  scroll->set_max_content_height(360);
  DevSetupProjectFilterDialog* self = this;
  // Returning the full width as the item width puts one row on each line.
  chips_ = Gtk::manage(new ui::LazyWrapLayout(
      0, DevSetupProjectChip::kHeight, [](double width) { return width; },
      [self](std::size_t index) { return self->buildChip(index); }, 0, 6));
  // A few rows a frame: a row's build, first layout and paint take a millisecond or two.
  chips_->setMaxBuildsPerFrame(4);
  ui::setAccessibleChoiceList(*chips_);
  ui::setAutomationId(*chips_, "dev-setup-project-filter-list");
  scroll->add(*chips_);
  if (auto* viewport = dynamic_cast<Gtk::Viewport*>(scroll->get_child())) {
    viewport->set_shadow_type(Gtk::SHADOW_NONE);
  }
  pack_start(*scroll, Gtk::PACK_SHRINK);
  auto* none = Gtk::manage(new Gtk::Label(l10n.local_search_no_results()));
  none->set_margin_top(12);
  none->set_margin_bottom(12);
  none->get_style_context()->add_class(colorClass::kTextSecondary);
  // Keeps a show_all on the dialog from revealing this label; only showMatches decides whether it
  // is visible.
  none->set_no_show_all(true);
  ui::setAutomationId(*none, "dev-setup-project-filter-no-results");
  noResults_ = none;
  pack_start(*none, Gtk::PACK_SHRINK);
  // Comes last because it uses field_, chips_ and noResults_.
  showMatches();
}

// Runs once at construction and again from the search field's callback. The old matches are kept
// aside so that rows can be compared by pointer, which works because both lists point into
// projects_.
void DevSetupProjectFilterDialog::showMatches() {
  std::vector<const WorkspaceProject*> previous = std::move(matches_);
  matches_ = filterDevSetupProjects(projects_, dialogSearchText(field_));
  // A built row that shows the same project in the same place stays ("All projects" always).
  chips_->setCount(1 + matches_.size(), [&](std::size_t index) {
    // Both bounds are checked before index - 1 is used. With A, B, C before and A, C now, row 1
    // (A) stays, while row 2 showed B and must be rebuilt for C. The callback refers to the local
    // `previous`, so it is valid only during this call.
    return index == 0 || (index <= previous.size() && index <= matches_.size() &&
                          previous[index - 1] == matches_[index - 1]);
  });
  // The row for all projects remains in the list even when this label shows.
  noResults_->set_visible(matches_.empty());
}

Gtk::Widget* DevSetupProjectFilterDialog::buildChip(std::size_t index) {
  // The answer at once; the selection shown does not change while the dialog is open.
  auto answer = [this](std::optional<std::string> projectId) {
    // The id is captured by value, so the tap handler does not depend on matches_, which the next
    // search replaces.
    return [this, projectId] {
      if (auto route = ui::Route::of(*this)) {
        // The type inside the std::any is the one showDialog is instantiated with below; keep the
        // two the same.
        route->close(std::any(DevSetupProjectFilterResult{projectId}));
      }
    };
  };
  Gtk::Widget* chip = nullptr;
  if (index == 0) {
    chip = Gtk::manage(new DevSetupProjectChip(
        currentAppLocalizations().local_dev_setup_project_filter_all(), nullptr, std::nullopt,
        !selectedProjectId_, answer(std::nullopt)));
  } else {
    const WorkspaceProject* project = matches_[index - 1];
    // If the selected id belongs to none of the projects, no row is checked.
    chip = Gtk::manage(new DevSetupProjectChip(
        project->name, project, projectIconUrlForProject(project->id, iconUrls_),
        selectedProjectId_ && *selectedProjectId_ == project->id, answer(project->id)));
  }
  // Rows may be built after the dialog was shown, and GTK widgets start hidden, so each row shows
  // itself.
  chip->show_all();
  return chip;
}

Future<std::optional<DevSetupProjectFilterResult>> showDevSetupProjectFilterDialog(
    Gtk::Widget& context, std::vector<WorkspaceProject> projects,
    ProjectIconUrls iconUrls,
    std::optional<std::string> selectedProjectId) {
  ui::Navigator* navigator = ui::Navigator::of(context);
  // Without a navigator the answer is an empty outer optional, the same as for a dismissed dialog.
  // Choosing all projects differs: it gives a result whose projectId is empty.
  if (!navigator) return Future<std::optional<DevSetupProjectFilterResult>>::ready(std::nullopt);
  // The builder runs once, as the dialog is pushed: the projects move into it (a thousand of them
  // are not copied on the way).
  return navigator->showDialog<DevSetupProjectFilterResult>(
      [projects = std::move(projects), iconUrls = std::move(iconUrls),
       selectedProjectId = std::move(selectedProjectId)]() mutable {
        return new DevSetupProjectFilterDialog(std::move(projects), std::move(iconUrls),
                                               std::move(selectedProjectId));
      });
}

}  // namespace orvanta::main_scaffold
