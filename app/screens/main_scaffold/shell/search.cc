// The main window's search: the targets, their filter, the dialog and carrying out the choice.

#include "app/screens/main_scaffold/shell/search.h"

#include <glibmm/main.h>
#include <glibmm/markup.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/viewport.h>

#include <algorithm>

#include "app/core/logger.h"
#include "app/models/json_fields.h"
#include "app/screens/failure_message.h"
#include "app/screens/main_scaffold/shell/shell_section.h"
#include "app/services/auth_session_service.h"
#include "app/theme/app_color_classes.h"
#include "app/theme/app_colors.h"
#include "app/ui/app_localizations_scope.h"
#include "app/widgets/organization_switcher_dialog.h"
#include "platform/async/frame.h"
#include "platform/ui/automation.h"
#include "platform/ui/decorated_box.h"
#include "platform/ui/frame_paced.h"
#include "platform/ui/icon.h"
#include "platform/ui/mounted.h"
#include "platform/ui/navigator.h"
#include "platform/ui/style.h"
#include "platform/ui/tappable.h"
#include "platform/ui/text_field.h"
#include "platform/ui/wrap_layout.h"
#include "platform/util/text_case.h"

namespace orvanta::main_scaffold {

namespace ui = platform::ui;
using platform::Future;
using platform::ui::Mounted;

namespace {

// Collects what the search can open, filters it by the typed text, shows the matches in a dialog
// and carries out the choice. SearchTargetsPreparation builds the list ahead, one step a frame,
// and starts over when the session notifies or the snapshot's projects change. openSearch takes
// that list through targetsFor, which builds one on the spot if the prepared one does not fit, and
// hands it to SearchDialog. The dialog shares ownership of the list, because its matches point
// into it. A tapped row closes the dialog with a copy of its target, and runOpenSearch acts on
// that copy.
SearchTarget sectionTarget(std::string title, std::string subtitle, DesktopSection section) {
  SearchTarget target;
  target.title = std::move(title);
  target.subtitle = std::move(subtitle);
  target.section = section;
  return target;
}

}  // namespace

namespace {

// The four sections and the documentation.
void appendSectionTargets(const AppLocalizations& l10n, std::vector<SearchTarget>& targets) {
  targets.push_back(sectionTarget(l10n.local_search_projects_title(),
                                  l10n.local_search_projects_subtitle(), DesktopSection::projects));
  targets.push_back(sectionTarget(l10n.local_search_remote_development_title(),
                                  l10n.local_search_remote_development_subtitle(),
                                  DesktopSection::remoteDevelopment));
  targets.push_back(sectionTarget(l10n.local_search_dev_setup_title(),
                                  l10n.local_search_dev_setup_subtitle(), DesktopSection::devSetup));
  targets.push_back(sectionTarget(l10n.local_search_settings_title(),
                                  l10n.local_search_settings_subtitle(), DesktopSection::settings));
  // The documentation borrows the settings section. The flag set on it is what counts:
  // buildSearchResultLeading and runOpenSearch both test it before they look at the section.
  targets.push_back(sectionTarget(l10n.local_docs_page_label(), l10n.local_docs_open_body(),
                                  DesktopSection::settings));
  targets.back().documentation = true;
}

// The snapshot's projects from `from` up to `to` (at most its count).
void appendProjectTargets(const DeveloperWorkspaceSnapshot& snapshot, std::size_t from,
                          std::size_t to, const ProjectIconUrls& iconUrls,
                          std::vector<SearchTarget>& targets) {
  const std::vector<WorkspaceProject>& projects = snapshot.projects();
  // The end is clamped, so step() may pass one beyond the last project: with 10 projects, 8 to 16
  // appends only 8 and 9.
  for (std::size_t i = from; i < std::min(to, projects.size()); ++i) {
    const WorkspaceProject& project = projects[i];
    SearchTarget target = sectionTarget(project.name, project.path, DesktopSection::projects);
    target.projectId = project.id;
    // A target with a project gets the project's tile in buildSearchResultLeading; the plain
    // Projects entry has none and gets the folder icon.
    target.project = snapshot.sharedProject(i);
    target.iconUrl = projectIconUrlForProject(project.id, iconUrls);
    targets.push_back(std::move(target));
  }
}

// Organizations carry the settings section, so once the switch has succeeded runOpenSearch goes on
// to show the settings.
void appendOrganizationTargets(const AppLocalizations& l10n,
                               const std::vector<UserOrganization>& organizations,
                               std::vector<SearchTarget>& targets) {
  for (const UserOrganization& organization : organizations) {
    SearchTarget target = sectionTarget(organization.name, l10n.local_search_organization_subtitle(),
                                        DesktopSection::settings);
    target.organizationId = organization.id;
    target.organization = organization;
    targets.push_back(std::move(target));
  }
}

// The lower-cased texts of the targets from `from` on.
void lowerCaseTargets(std::vector<SearchTarget>& targets, std::size_t from) {
  // filterSearchTargets compares only these lower-cased texts, so newly appended targets must pass
  // through here before the list is used. Starting at `from` spares the targets of earlier steps a
  // second conversion.
  for (std::size_t i = from; i < targets.size(); ++i) {
    targets[i].lowerTitle = platform::unicodeLowerCase(targets[i].title);
    targets[i].lowerSubtitle = platform::unicodeLowerCase(targets[i].subtitle);
  }
}

}  // namespace

// Builds the whole list in one go. The order is sections, projects, organizations, the same as in
// step(), and it is also the order of the results, since the filter keeps it. A null snapshot
// simply yields no projects.
std::vector<SearchTarget> searchTargets(const AppLocalizations& l10n,
                                        const DeveloperWorkspaceSnapshot* snapshot,
                                        const std::vector<UserOrganization>& organizations,
                                        const ProjectIconUrls& iconUrls) {
  std::vector<SearchTarget> targets;
  // The 5 stands for the entries of appendSectionTargets; with 20 projects and 2 organizations
  // this reserves 27.
  targets.reserve(5 + (snapshot ? snapshot->projects().size() : 0) + organizations.size());
  appendSectionTargets(l10n, targets);
  if (snapshot) appendProjectTargets(*snapshot, 0, snapshot->projects().size(), iconUrls, targets);
  appendOrganizationTargets(l10n, organizations, targets);
  lowerCaseTargets(targets, 0);
  return targets;
}

// ---- Prepared ahead ----

namespace {

// Whether two snapshots share their projects (snapshots share them until a load changes them), or
// both are absent.
bool holdSameProjects(const std::optional<DeveloperWorkspaceSnapshot>& a,
                      const std::optional<DeveloperWorkspaceSnapshot>& b) {
  // Compares the addresses of the project lists, not their contents, so the cost does not grow
  // with the projects. Equal projects in another list count as different, and so does one snapshot
  // present and the other absent.
  return a && b ? &a->projects() == &b->projects() : a.has_value() == b.has_value();
}

}  // namespace

SearchTargetsPreparation::SearchTargetsPreparation(Gtk::Widget& window,
                                                   AuthSessionService& session,
                                                   WorkspaceSnapshotNotifier& snapshots)
    : window_(window), session_(session), snapshots_(snapshots) {
  // The listener holds the token: it goes with the listener, also when the session ends first.
  auto sessionToken = std::make_shared<int>(0);
  // A weak pointer to the listener's token: step() tests it before it reads session_, since a run
  // already spawned may come to its next frame after the session has ended.
  sessionAlive_ = sessionToken;
  sessionSubscription_ = session_.addListener([this, sessionToken] { restart(); });
  snapshotSubscription_ = snapshots_.addListener([this] {
    // A notification over the same projects (a tool refresh, a load's progress) keeps the list.
    if (!holdSameProjects(snapshots_.snapshot(), snapshot_)) restart();
  });
  // The first preparation begins at once, without waiting for a notification.
  restart();
}

// Both listeners capture this object and must not fire after it. A run still waiting for its frame
// needs no cancelling: generation_ goes with the object, the run's weak pointer expires, and
// step() is not called.
SearchTargetsPreparation::~SearchTargetsPreparation() {
  sessionSubscription_.cancel();
  snapshotSubscription_.cancel();
}

// Drops the prepared list and begins from the first project. Until the last step has set targets_
// again, targetsFor builds its lists on the spot.
void SearchTargetsPreparation::restart() {
  targets_.reset();
  building_.clear();
  nextProject_ = 0;
  // (Snapshots are copied, not assigned.)
  snapshot_.reset();
  // This copy is what later snapshots are compared with by address, so it has to share its project
  // list with the notifier's snapshot. A deep copy would make every notification look like a
  // change.
  if (const auto& held = snapshots_.snapshot()) snapshot_.emplace(*held);
  // Replacing the token expires the weak pointer of the run before, so only the newest run works
  // on building_ and nextProject_. After two restarts in a row, the first run ends at its next
  // frame and the second starts at project 0.
  generation_ = std::make_shared<int>(0);
  std::weak_ptr<int> generation = generation_;
  SearchTargetsPreparation* self = this;
  spawn(ui::runOneStepAFrame(window_, [self, generation] {
    // A newer preparation (or the end of this one's owner) ends this one.
    return !generation.expired() && self->step();
  }));
}

// One frame's share of the work; true asks for another frame. The first call adds the sections,
// each call adds up to kProjectsPerStep projects, and the call that reaches the last project also
// adds the organizations and publishes the list. Two and a half batches of projects therefore take
// three calls, and without projects a single call does everything.
bool SearchTargetsPreparation::step() {
  if (sessionAlive_.expired()) return false;
  const AppLocalizations& l10n = appLocalizationsOf(window_);
  // Empty only in the first call of a run: the sections fill it right away, and it is emptied
  // again only by restart() or at the end.
  if (building_.empty()) {
    // Titles and subtitles are translated while the list is built, so targetsFor needs to know for
    // which locale that was.
    locale_ = l10n.localeName();
    appendSectionTargets(l10n, building_);
    lowerCaseTargets(building_, 0);
    if (snapshot_) building_.reserve(building_.size() + snapshot_->projects().size());
  }
  if (snapshot_ && nextProject_ < snapshot_->projects().size()) {
    // The session's project pictures only where there are projects to show them.
    if (nextProject_ == 0) iconUrls_ = projectIconUrls(session_);
    const std::size_t from = building_.size();
    appendProjectTargets(*snapshot_, nextProject_, nextProject_ + kProjectsPerStep, iconUrls_,
                         building_);
    lowerCaseTargets(building_, from);
    // May end up past the project count. That is harmless, because it is only compared with the
    // count and clamped in appendProjectTargets.
    nextProject_ += kProjectsPerStep;
    if (nextProject_ < snapshot_->projects().size()) return true;
  }
  const std::size_t from = building_.size();
  appendOrganizationTargets(l10n, session_.organizations(), building_);
  lowerCaseTargets(building_, from);
  // Published as a shared constant list: a dialog that is open keeps its own reference, so a
  // restart() that resets targets_ does not pull the list from under its matches.
  targets_ = std::make_shared<const std::vector<SearchTarget>>(std::move(building_));
  building_.clear();
  iconUrls_.clear();
  return false;
}

// Does the whole work within the call and stores nothing, so a preparation under way is left as it
// is.
std::shared_ptr<const std::vector<SearchTarget>> SearchTargetsPreparation::build(
    const DeveloperWorkspaceSnapshot* snapshot) const {
  return std::make_shared<const std::vector<SearchTarget>>(
      searchTargets(appLocalizationsOf(window_), snapshot, session_.organizations(),
                    projectIconUrls(session_)));
}

// The prepared list is handed out only if it is finished, was made from the same projects and is
// in the current language. Otherwise the caller gets a fresh list for exactly the snapshot it
// passed.
std::shared_ptr<const std::vector<SearchTarget>> SearchTargetsPreparation::targetsFor(
    const std::optional<DeveloperWorkspaceSnapshot>& snapshot) {
  if (targets_ && holdSameProjects(snapshot, snapshot_) && locale_ == appLocalizationsOf(window_).localeName()) {
    return targets_;
  }
  return build(snapshot ? &*snapshot : nullptr);
}

// Finds the query anywhere in a title or subtitle, not just at the start: " SET " becomes "set"
// and finds "Settings". An empty or blank query matches every target. The results point into
// `targets`, which must outlive them and stay unchanged.
std::vector<const SearchTarget*> filterSearchTargets(const std::vector<SearchTarget>& targets,
                                                     const std::string& query) {
  const std::string needle = platform::unicodeLowerCase(json_fields::trimmed(query));
  std::vector<const SearchTarget*> matches;
  for (const SearchTarget& target : targets) {
    if (needle.empty() || target.lowerTitle.find(needle) != std::string::npos ||
        target.lowerSubtitle.find(needle) != std::string::npos) {
      matches.push_back(&target);
    }
  }
  return matches;
}

// Picks the picture by the most specific thing the target holds: project, organization,
// documentation, then section. The caller takes charge of the returned widget; SearchResultRow
// does so with Gtk::manage.
Gtk::Widget* buildSearchResultLeading(const AuthSessionService& session, const SearchTarget& target) {
  if (target.project) return buildProjectIconTile(target.project.get(), target.iconUrl, 36);
  if (target.organization) return new OrganizationLogo(session, *target.organization, 36);
  const AppColorPalette& colors = AppColors::current();
  // The corner radius follows the tile's size: 0.22 * 36 is 7.92.
  auto* box = ui::DecoratedBox::sized({.color = colors.primarySoft, .radius = 0.22 * 36}, 36, 36);
  std::string_view name = "settings";
  if (target.documentation) {
    name = "menu_book";
  } else {
    switch (target.section) {
      case DesktopSection::projects:
        name = "folder";
        break;
      case DesktopSection::remoteDevelopment:
        name = "terminal";
        break;
      case DesktopSection::devSetup:
        name = "build_circle";
        break;
      case DesktopSection::settings:
        name = "settings";
        break;
    }
  }
  auto* icon = Gtk::manage(new ui::Icon(name, 20));
  icon->setColor(colors.primary);
  icon->set_halign(Gtk::ALIGN_CENTER);
  icon->set_valign(Gtk::ALIGN_CENTER);
  box->pack_start(*icon, Gtk::PACK_EXPAND_WIDGET);
  return box;
}

namespace {

// One result; a tap (or Enter) closes the dialog with its target.
class SearchResultRow : public ui::Tappable {
 public:
  SearchResultRow(const AuthSessionService& session, const SearchTarget& target, int index)
      : target_(target) {
    setOnTap([this] {
      // The value must be a SearchTarget, the type runOpenSearch asks showDialog for. Outside a
      // route the tap does nothing.
      if (auto route = ui::Route::of(*this)) route->close(std::any(target_));
    });
    auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 12));
    row->set_valign(Gtk::ALIGN_CENTER);
    row->set_margin_start(10);
    row->set_margin_end(10);
    row->set_margin_top(8);
    row->set_margin_bottom(8);
    Gtk::Widget* leading = Gtk::manage(buildSearchResultLeading(session, target));
    leading->set_valign(Gtk::ALIGN_CENTER);
    row->pack_start(*leading, Gtk::PACK_SHRINK);
    auto* texts = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2));
    texts->set_valign(Gtk::ALIGN_CENTER);
    auto* title = Gtk::manage(new Gtk::Label());
    // Names are free text: without the escaping, one such as "R&D" would be invalid markup and the
    // label would not show it.
    title->set_markup("<b>" + Glib::Markup::escape_text(target.title) + "</b>");
    title->set_xalign(0);
    title->set_ellipsize(Pango::ELLIPSIZE_END);
    title->get_style_context()->add_class(colorClass::kTextPrimary);
    texts->pack_start(*title, Gtk::PACK_SHRINK);
    auto* subtitle = Gtk::manage(new Gtk::Label());
    subtitle->set_markup("<small>" + Glib::Markup::escape_text(target.subtitle) + "</small>");
    subtitle->set_xalign(0);
    // Wrapping and ellipsizing are both needed for the limit of two lines to apply; a longer
    // subtitle ends in an ellipsis.
    subtitle->set_line_wrap(true);
    subtitle->set_lines(2);
    subtitle->set_ellipsize(Pango::ELLIPSIZE_END);
    subtitle->get_style_context()->add_class(colorClass::kTextSecondary);
    texts->pack_start(*subtitle, Gtk::PACK_SHRINK);
    row->pack_start(*texts, Gtk::PACK_EXPAND_WIDGET);
    add(*row);
    // The id carries the place among the results. It stays right because showMatches keeps a built
    // row only in the same place.
    ui::setAutomationId(*this, "search-result-" + std::to_string(index));
    ui::setAccessibleLabel(*this, target.title);
  }

 private:
  // The row's own copy, so that a tap does not depend on the dialog's current matches.
  SearchTarget target_;
};

// As tall as its content up to kListMaxHeight, and scrolling vertically beyond that. It never
// scrolls sideways, so the rows have to fit its width.
class BoundedList : public Gtk::ScrolledWindow {
 public:
  BoundedList() {
    set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
    set_propagate_natural_height(true);
    set_max_content_height(SearchDialog::kListMaxHeight);
    set_can_focus(false);  // the focus goes to the results, never to the pane
  }
};

}  // namespace

// Opens with an empty results area of the list's full height, so that the dialog does not change
// size when the rows arrive. The list itself is created by the first showMatches() that has
// matches.
SearchDialog::SearchDialog(const AuthSessionService& session,
                           std::shared_ptr<const std::vector<SearchTarget>> targets)
    : ui::DialogSurface(560, 14), session_(session), targets_(std::move(targets)) {
  const AppLocalizations& l10n = currentAppLocalizations();
  ui::setAutomationId(*this, "search-dialog");
  auto* title = Gtk::manage(new Gtk::Label(l10n.local_search_title()));
  title->set_xalign(0);
  ui::style::addClass(*title, ui::style::kDialogTitle);
  pack_start(*title, Gtk::PACK_SHRINK);
  Gtk::Widget* field = buildDialogSearchField(l10n.local_search_hint(), "search-field",
                                              [this] { showMatches(); });
  field_ = field;
  pack_start(*field, Gtk::PACK_SHRINK);
  results_ = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
  pack_start(*results_, Gtk::PACK_SHRINK);
  results_->show();
  // Nothing to see: the list shows the results. A pixel, so that it counts as on the screen.
  resultCount_ = Gtk::manage(new Gtk::Box());
  resultCount_->set_size_request(1, 1);
  resultCount_->set_halign(Gtk::ALIGN_START);
  // Showing the dialog as a whole passes this by. It first appears in showMatches, when its label
  // already holds a result.
  resultCount_->set_no_show_all(true);
  ui::setAccessibleRole(*resultCount_, ATK_ROLE_NOTIFICATION);
  ui::setAutomationId(*resultCount_, "search-result-count");
  pack_start(*resultCount_, Gtk::PACK_SHRINK);
  // Every target matches the empty query, and the sections alone fill the list's height.
  results_->set_size_request(-1, kListMaxHeight);
  // The dialog is first drawn in the frame after the one it opens in (that one shows it without
  // opacity); the list joins after that.
  ui::Mounted alive = ui::Mounted::of(*this);
  platform::afterFrame([this, alive] {
    if (!alive) return;
    platform::afterFrame([this, alive] {
      // Typing may have called showMatches() before this frame. Then the list or the box for no
      // results exists already and there is nothing left to do.
      if (alive && !list_ && !noResults_) showMatches();
    });
  });
}

// Brings the widgets in line with the search text: first the matches, then the spoken count, the
// rows already built, and last either the list or the box for no results. matches_ has to be
// replaced before rows_ is touched, because the row builder reads it by index.
void SearchDialog::showMatches() {
  // Gives up the height reserved in the constructor; from here on the area is as tall as what it
  // shows.
  results_->set_size_request(-1, -1);
  // Old and new matches can be compared as pointers, since both point into the same constant list.
  const std::vector<const SearchTarget*> previous = std::move(matches_);
  matches_ = filterSearchTargets(*targets_, dialogSearchText(field_));
  // Only a changed count is announced: going from 3 results to 3 others stays silent.
  if (announced_ != matches_.size()) {
    announced_ = matches_.size();
    const AppLocalizations& l10n = currentAppLocalizations();
    ui::setAccessibleLabel(*resultCount_,
                           matches_.empty() ? l10n.local_search_no_results()
                                            : l10n.local_search_result_count(
                                                  static_cast<int>(matches_.size())));
    // Shown anew, it is spoken anew.
    resultCount_->hide();
    resultCount_->show();
  }
  // No built row may stay to stand for a match of the last query; one that shows the same target
  // in the same place is that row already.
  if (rows_) {
    // If the matches were A, B, C and are now A, C, the row at 0 stays, while the one at 1 showed
    // B and has to be built anew for C.
    rows_->setCount(matches_.size(), [&](std::size_t index) {
      return index < previous.size() && previous[index] == matches_[index];
    });
  }
  if (matches_.empty()) {
    // Hidden rather than destroyed, so the next query with matches can use the same list and rows.
    if (list_) list_->hide();
    if (!noResults_) {
      const AppColorPalette& colors = AppColors::current();
      auto* box = Gtk::manage(new ui::DecoratedBox(
          {.color = colors.surfaceMuted, .borderColor = colors.border, .radius = 10}));
      auto* none = Gtk::manage(new Gtk::Label(currentAppLocalizations().local_search_no_results()));
      none->set_margin_top(18);
      none->set_margin_bottom(18);
      none->get_style_context()->add_class(colorClass::kTextSecondary);
      box->pack_start(*none, Gtk::PACK_SHRINK);
      ui::setAutomationId(*box, "search-no-results");
      results_->pack_start(*box, Gtk::PACK_SHRINK);
      box->show_all();
      noResults_ = box;
    }
    return;
  }
  if (noResults_) {
    // Destroying the box also takes it out of results_. The pointer must be cleared with it, as
    // the next query without matches tests it to decide whether to build a new box.
    gtk_widget_destroy(GTK_WIDGET(noResults_->gobj()));
    noResults_ = nullptr;
  }
  if (list_) {
    // The new matches from the top, in the list widget the dialog already has.
    list_->get_vadjustment()->set_value(0);
    list_->show();
    return;
  }
  list_ = Gtk::manage(new BoundedList());
  // The rows read the matches of the newest query (the list lives in this dialog).
  SearchDialog* self = this;
  // Each item is given the full width, which makes the wrapping layout a single column. The
  // builder is kept and called later with an index into the matches of that moment.
  rows_ = Gtk::manage(new ui::LazyWrapLayout(
      matches_.size(), kResultRowHeight, [](double width) { return width; },
      [self](std::size_t index) -> Gtk::Widget* {
        auto* row = Gtk::manage(
            new SearchResultRow(self->session_, *self->matches_[index], static_cast<int>(index)));
        row->show_all();
        return row;
      },
      0, kResultRowGap));
  // As wide as the dialog lets it be.
  rows_->setNaturalWidth(560);
  rows_->setMaxBuildsPerFrame(3);
  list_->add(*rows_);
  // A ScrolledWindow wraps a child that cannot scroll by itself in a viewport of its own, whose
  // frame is taken off here.
  if (auto* viewport = dynamic_cast<Gtk::Viewport*>(list_->get_child())) {
    viewport->set_shadow_type(Gtk::SHADOW_NONE);
  }
  ui::setAutomationId(*list_, "search-list");
  // Shown and hidden by the matches alone, also when the dialog is shown as a whole.
  list_->show_all();
  // Has to follow show_all(), which would otherwise skip the list and leave its rows unshown.
  list_->set_no_show_all(true);
  results_->pack_start(*list_, Gtk::PACK_SHRINK);
}

// ---- The window's search ----

void ShellSection::openSearch() {
  ++searchRequests_;
  // Not waited for.
  spawn(openSearchWith(model_->workspaceNotifier().snapshot()));
}

Future<void> ShellSection::openSearchWith(std::optional<DeveloperWorkspaceSnapshot> snapshot) {
  return runOpenSearch(mounted_, this, std::move(snapshot));
}

// Gets the section and its Mounted as parameters, so both are kept for as long as the coroutine
// runs. The section may go away during any wait: after a co_await, `self` may be used only once
// `mounted` has been tested.
Future<void> ShellSection::runOpenSearch(Mounted mounted, ShellSection* self,
                                         std::optional<DeveloperWorkspaceSnapshot> snapshot) {
  if (!mounted) co_return;
  ui::Navigator* navigator = ui::Navigator::of(self->window_);
  if (!navigator) co_return;
  AuthSessionService* session = self->session_;
  std::shared_ptr<const std::vector<SearchTarget>> targets =
      self->searchTargets_->targetsFor(snapshot);
  Future<std::optional<SearchTarget>> shown = navigator->showDialog<SearchTarget>(
      [session, targets] { return new SearchDialog(*session, targets); });
  std::optional<SearchTarget> chosen = co_await shown;
  // Nothing chosen (or the window gone); the documentation opens on its own.
  if (!chosen || !mounted) co_return;
  if (chosen->documentation) {
    Future<void> docs = self->operations_->openDocs();
    co_await docs;
    co_return;
  }
  // Also when it is the selected one; a failed switch selects no section.
  if (chosen->organizationId) {
    Future<void> switched = self->operations_->selectOrganization(*chosen->organizationId);
    try {
      co_await switched;
    } catch (...) {
      if (mounted) {
        // openSearch does not wait for this coroutine, so the failure is told to the user here and
        // the selected section stays as it was.
        self->showSnackBar(failureMessage(currentAppLocalizations(), std::current_exception(),
                                          "[Search] The organization could not be switched"));
      }
      co_return;
    }
  }
  // The chosen section.
  if (!mounted) co_return;
  switch (chosen->section) {
    case DesktopSection::projects: {
      // Each step is waited for before the next, so the section changes only after the refresh and
      // the snapshot restart are done. If either throws, the section stays unchanged.
      co_await self->session_->refreshProjectsForSelectedOrganization();
      if (!mounted) co_return;
      co_await self->operations_->restartWorkspaceSnapshot(true, false, true);
      if (!mounted) co_return;
      self->model_->sectionNotifier().setValue(DesktopSection::projects);
      // The chosen project's card takes the focus, in the turn its section shows.
      if (chosen->projectId) self->operations_->focusProjectCard(*chosen->projectId);
      break;
    }
    case DesktopSection::remoteDevelopment:
      co_await self->operations_->restartWorkspaceSnapshot(true, false, true);
      if (mounted) self->model_->sectionNotifier().setValue(DesktopSection::remoteDevelopment);
      break;
    case DesktopSection::devSetup: {
      // This case does not set the section itself but leaves the rest to activateDevSetupTab.
      Future<void> activated = self->operations_->activateDevSetupTab();
      co_await activated;
      break;
    }
    // Reached by the Settings entry and by an organization after its switch; the documentation has
    // returned before.
    case DesktopSection::settings:
      self->model_->sectionNotifier().setValue(DesktopSection::settings);
      break;
  }
}

}  // namespace orvanta::main_scaffold
