// The dev setup tab: the last tool check, the project filter and the re-check in a header row,
// then the tools as cards in category sections.

#include "app/screens/main_scaffold/dev_setup/dev_setup_tab.h"

#include <glibmm/markup.h>
#include <gtkmm/label.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include "app/l10n/local_client_messages.h"
#include "app/screens/main_scaffold/common/dialogs.h"
#include "app/screens/main_scaffold/common/widgets.h"
#include "app/screens/main_scaffold/dev_setup/dev_setup_section.h"
#include "app/screens/main_scaffold/dev_setup/install_queue_dialogs.h"
#include "app/screens/main_scaffold/dev_setup/project_filter.h"
#include "app/screens/main_scaffold/projects/projects_tab.h"
#include "app/services/developer_workspace/developer_workspace_service.h"
#include "app/services/project_tool_requirements.h"
#include "app/theme/app_color_classes.h"
#include "app/theme/app_colors.h"
#include "app/ui/app_localizations_scope.h"
#include "platform/ui/automation.h"
#include "platform/ui/buttons.h"
#include "platform/ui/decorated_box.h"
#include "platform/ui/icon.h"
#include "platform/ui/progress_indicator.h"
#include "platform/ui/style.h"
#include "platform/ui/wrap_layout.h"

namespace orvanta::main_scaffold {

namespace ui = platform::ui;
using platform::Future;
using platform::ui::Mounted;

// ---- Rules ----

DevSetupToolGridMetrics DevSetupToolGridMetrics::forWidth(double width) {
  // Works out the tile width for a row of the given width with 12 between tiles. The first count
  // aims at tiles no wider than 240 (240 + 12 = 252), rounding up: a width of 1000 gives ceil(1012
  // / 252) = 5 columns of (1000 - 48) / 5 = 190.4.
  constexpr double gap = 12;
  auto tileFor = [&](double columns) { return (width - (columns - 1) * gap) / columns; };
  double columns = std::clamp(std::ceil((width + gap) / 252), 1.0, 999.0);
  double tile = tileFor(columns);
  // Rounding up can make tiles too narrow, so below 180 the count is taken again, rounding down,
  // with 192 = 180 + 12. A width of 500 first gives 3 columns of about 158.7, then floor(512 /
  // 192) = 2 columns of 244, so a tile may pass 240. A single column is left as it is, however
  // narrow, and the clamp keeps at least one column, so the division never meets zero.
  if (tile < 180 && columns > 1) {
    columns = std::clamp(std::floor((width + gap) / 192), 1.0, 999.0);
    tile = tileFor(columns);
  }
  return {tile};
}

// Formats the time in the machine's local time zone, as in "05.03.2024 14:07". localtime_r fills
// the local struct instead of a shared static one. The text is built from the length strftime
// returns, and its 16 characters fit the buffer.
std::string devSetupLastCheckedTime(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  const size_t length = std::strftime(text, sizeof text, "%d.%m.%Y %H:%M", &local);
  return std::string(text, length);
}

// Works on its own copy and returns it. Names compare by character code, not by locale, so "Zed"
// comes before "apple". The stable sort leaves tools of equal name in the order given; a steady
// order matters because ToolCategorySection::update compares tools with cards by position.
std::vector<DeveloperToolStatus> orderIdeTools(std::vector<DeveloperToolStatus> tools) {
  std::stable_sort(tools.begin(), tools.end(),
                   [](const DeveloperToolStatus& a, const DeveloperToolStatus& b) {
                     const bool aFirst = a.executable == "orvanta-extension";
                     const bool bFirst = b.executable == "orvanta-extension";
                     if (aFirst != bFirst) return aFirst;
                     return a.name < b.name;
                   });
  return tools;
}

// ---- Views ----

namespace {

// What an action bar shows: its colours, icon and label, and whether it is a button, a bar that
// does nothing, or the installed pill.
struct ActionFace {
  enum class Kind { button, bar, pill };
  Kind kind = Kind::button;
  ui::Color fill, color;
  // A view, not a copy: actionFace fills it only with string literals, which outlive every face.
  // The label is an owned string because it is put together from localized texts.
  std::string_view icon;
  std::string label;
};

// The order of the branches decides. An available update wins over everything, even over a tool
// that needs attention or is not marked as installed; an installed tool that needs attention comes
// before the plain installed pill; only then does it count whether the tool can be installed.
ActionFace actionFace(const DeveloperToolStatus& status, bool updateAvailable,
                      bool needsAttention) {
  const AppLocalizations& l10n = currentAppLocalizations();
  const std::string installLabel = LocalClientMessages::localizedToolInstallLabel(l10n, status);
  // The start action is recognised by its localized text, so the icon follows the label:
  // "play_arrow" when the label equals the start text, otherwise "link" or "download" depending on
  // the branch.
  const bool startLabel = installLabel == l10n.local_action_start();
  ActionFace face;
  if (updateAvailable) {
    face = {ActionFace::Kind::button, AppColors::primarySoft(), AppColors::primary(),
            "system_update", l10n.local_action_update()};
  } else if (status.installed && needsAttention) {
    // Attention alone does not make the face clickable: when installing is not enabled the same
    // colours and label appear on a bar without a button.
    face = {status.installEnabled ? ActionFace::Kind::button : ActionFace::Kind::bar,
            AppColors::warning().withOpacity(0.14), AppColors::warning(),
            startLabel ? "play_arrow" : "link", installLabel};
  } else if (status.installed) {
    face = {ActionFace::Kind::pill,
            isDarkMode() ? AppColors::success().withOpacity(0.12) : ui::Color(0xFFE8F7F1),
            ui::Color(0xFF5ACBA8), "check_circle", l10n.local_tool_status_installed()};
  } else if (status.installEnabled) {
    face = {ActionFace::Kind::button, AppColors::primarySoft(), AppColors::textPrimary(),
            startLabel ? "play_arrow" : "download", installLabel};
  } else {
    // A tool that cannot be installed still gets a button, showing its version label beside a
    // lock. The click goes to the same install callback, and DevSetupSection::installTool answers
    // it with the reason.
    face = {ActionFace::Kind::button, AppColors::warning().withOpacity(0.14), AppColors::warning(),
            "lock_outline", LocalClientMessages::localizedToolVersionLabel(l10n, status)};
  }
  return face;
}

// Joins all that is visible of a face into one string, so that showBottom can tell by a single
// comparison whether anything changed. A field added to ActionFace must be added here too, or a
// change in it alone will not be drawn.
std::string faceKey(const ActionFace& face) {
  return std::to_string(static_cast<int>(face.kind)) + '\n' + face.fill.css() + '\n' +
         face.color.css() + '\n' + std::string(face.icon) + '\n' + face.label;
}

// The acting bar's button (it draws nothing of its own, hovered or pressed: the bar is its face),
// named by its text and the tool it is for.
Gtk::Button* actionButton(Gtk::Widget& face, const std::string& label,
                          const DeveloperToolStatus& status) {
  Gtk::Button* button = bareButton(face);
  ui::setAccessibleRole(*button, ATK_ROLE_PUSH_BUTTON);
  ui::setAccessibleLabel(*button, ui::rowActionName(label, status.name));
  ui::setAutomationId(*button, "local-dev-setup-tool-" + status.executable + "-install");
  return button;
}

}  // namespace

// Builds both contents at once, the icon with its label and the spinner with the task text, and
// leaves both hidden until showFace or showTask picks one. Whether it is a pill is fixed here: it
// sets the height (28 instead of 36), the alignment to the end and the automation id, so a change
// of it needs a new object.
SetupActionFace::SetupActionFace(const std::string& toolId, bool pill)
    : ui::DecoratedBox({.radius = 10}), pill_(pill) {
  set_size_request(-1, pill ? 28 : 36);
  if (pill) {
    set_halign(Gtk::ALIGN_END);
    set_hexpand(true);
    ui::setAutomationId(*this, "local-dev-setup-tool-" + toolId + "-status-installed");
  }
  auto* rows = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0));
  rows->set_halign(Gtk::ALIGN_CENTER);
  rows->set_valign(Gtk::ALIGN_CENTER);
  if (pill) {
    rows->set_margin_start(10);
    rows->set_margin_end(10);
  }
  faceRow_ = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6));
  icon_ = Gtk::manage(new ui::Icon(char32_t{0}, 16));
  faceRow_->pack_start(*icon_, Gtk::PACK_SHRINK);
  label_ = Gtk::manage(new Gtk::Label());
  label_->set_ellipsize(Pango::ELLIPSIZE_END);
  faceRow_->pack_start(*label_, Gtk::PACK_SHRINK);
  rows->pack_start(*faceRow_, Gtk::PACK_SHRINK);
  taskRow_ = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  spinner_ = Gtk::manage(new ui::CircularProgressIndicator(14, 2));
  taskRow_->pack_start(*spinner_, Gtk::PACK_SHRINK);
  taskLabel_ = wrappedLabel("", colorClass::kTextPrimary);
  ui::setAutomationId(*taskLabel_, "local-dev-setup-tool-" + toolId + "-queue-status");
  taskRow_->pack_start(*taskLabel_, Gtk::PACK_SHRINK);
  rows->pack_start(*taskRow_, Gtk::PACK_SHRINK);
  pack_start(*rows, Gtk::PACK_EXPAND_WIDGET);
  // Must run before the two set_no_show_all calls below: show_all skips a widget with that flag
  // together with its children, so the icon, labels and spinner have to be made visible first.
  // Later only the rows themselves are shown or hidden.
  rows->show_all();
  // Only the row shown by showFace or showTask shows, also under a later show_all.
  faceRow_->set_no_show_all(true);
  taskRow_->set_no_show_all(true);
  faceRow_->hide();
  taskRow_->hide();
}

// Leaves the decoration alone when the colour is the same, which spares a redraw on repeated
// updates. The current decoration is copied and only its colour replaced, so the corner radius
// from the constructor stays.
void SetupActionFace::setFill(ui::Color fill) {
  if (decoration().color && decoration().color->css() == fill.css()) return;
  ui::BoxDecoration decoration = this->decoration();
  decoration.color = fill;
  setDecoration(decoration);
}

void SetupActionFace::showFace(ui::Color fill, std::string_view icon, const std::string& label,
                               ui::Color color) {
  setFill(fill);
  const char32_t glyph = ui::iconGlyph(icon);
  if (icon_->codePoint() != glyph) icon_->setCodePoint(glyph);
  icon_->setColor(color);
  // The label is escaped because it goes into Pango markup: a "&" or "<" in it would otherwise
  // make the markup invalid. The alpha is set to full so that the text is opaque whatever the
  // alpha of the given colour. The finished markup is kept in markup_ and set again only when it
  // differs.
  const std::string markup = "<span foreground=\"" + color.withAlpha(0xFF).css() + "\"><b>" +
                             Glib::Markup::escape_text(label) + "</b></span>";
  if (markup != markup_) {
    markup_ = markup;
    label_->set_markup(markup);
  }
  taskRow_->hide();
  faceRow_->show();
}

// Takes the place of the face while a task exists. The fill is the soft primary one for every task
// state; only the spinner tells them apart, in the primary colour while the task runs and in the
// secondary text colour otherwise.
void SetupActionFace::showTask(const ToolInstallTask& task) {
  setFill(AppColors::primarySoft());
  const bool running = task.status() == ToolInstallTaskStatus::running;
  spinner_->setColor(running ? AppColors::primary() : AppColors::textSecondary());
  const std::string label = installTaskStatusLabel(currentAppLocalizations(), task);
  if (taskLabel_->get_text() != label) taskLabel_->set_text(label);
  faceRow_->hide();
  taskRow_->show();
}

// Lays out picture, name and settings button on top and the action area at the bottom. picture_
// and bottom_ start as empty boxes that showPicture and showBottom fill, the same methods update
// uses later. They are called last because they need those boxes, and showBottom may also use
// settings_.
SetupToolCard::SetupToolCard(const DeveloperToolStatus& status, ToolCallback onInstall,
                             ToolCallback onSettings, ToolInstallQueueService::TaskPtr task)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 10),
      status_(status),
      task_(std::move(task)),
      onInstall_(std::move(onInstall)),
      onSettings_(std::move(onSettings)) {
  const AppLocalizations& l10n = currentAppLocalizations();
  const AppColorPalette& colors = AppColors::current();
  ui::setAutomationId(*this, "local-dev-setup-tool-" + status.executable);
  set_size_request(-1, 116);
  auto* card = Gtk::manage(new ui::DecoratedBox(
      {.color = colors.panel, .borderColor = colors.border, .radius = 14},
      Gtk::ORIENTATION_VERTICAL, 10));
  card->set_size_request(-1, 116);
  auto* inner = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 10));
  inner->set_margin_start(12);
  inner->set_margin_end(12);
  inner->set_margin_top(12);
  inner->set_margin_bottom(12);
  auto* top = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 10));
  picture_ = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0));
  top->pack_start(*picture_, Gtk::PACK_SHRINK);
  name_ = wrappedLabel(status.name, colorClass::kTextPrimary);
  name_->set_lines(2);
  name_->set_ellipsize(Pango::ELLIPSIZE_END);
  top->pack_start(*name_, Gtk::PACK_EXPAND_WIDGET);
  auto* settings =
      Gtk::manage(new ui::Button(ui::ButtonStyle::icon, "", ui::iconGlyph("settings")));
  ui::setTooltip(*settings, l10n.local_action_tool_settings_tooltip());
  ui::setAutomationId(*settings, "local-dev-setup-tool-" + status.executable + "-settings");
  ui::setAccessibleLabel(*settings,
                         ui::rowActionName(l10n.local_action_tool_settings_tooltip(), status.name));
  // Reads status_ at the moment of the click, so after an update the callback gets the newest
  // status and not the one the card was built with.
  settings->signal_clicked().connect([this] {
    if (onSettings_) onSettings_(*status_);
  });
  settings->set_valign(Gtk::ALIGN_START);
  settings_ = settings;
  top->pack_start(*settings, Gtk::PACK_SHRINK);
  inner->pack_start(*top, Gtk::PACK_EXPAND_WIDGET);
  bottom_ = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0));
  inner->pack_end(*bottom_, Gtk::PACK_SHRINK);
  card->pack_start(*inner, Gtk::PACK_EXPAND_WIDGET);
  pack_start(*card, Gtk::PACK_EXPAND_WIDGET);
  showPicture();
  showBottom();
}

// Brings an existing card up to date without replacing it, so it keeps its place and, where
// possible, its focus. The automation ids keep the executable from the constructor, so the new
// status must be for the same tool; ToolCategorySection::update checks that before it calls this.
void SetupToolCard::update(const DeveloperToolStatus& status,
                           ToolInstallQueueService::TaskPtr task) {
  // Compared before status_ takes the new value; afterwards the two names would be equal and the
  // label and the accessible name would stay stale.
  if (status.name != status_->name) {
    name_->set_text(status.name);
    ui::setAccessibleLabel(
        *settings_, ui::rowActionName(
                        currentAppLocalizations().local_action_tool_settings_tooltip(), status.name));
  }
  status_.emplace(status);
  task_ = std::move(task);
  showPicture();
  showBottom();
}

void SetupToolCard::showPicture() {
  const DeveloperToolStatus& status = *status_;
  // An available update counts as present even if the tool is not marked as installed. An absent
  // tool is drawn in the secondary colour even when it needs attention, since that test comes
  // first.
  const bool present = status.installed || status.hasUpdateAvailable();
  const ui::Color iconColor = !present                ? AppColors::textSecondary()
                              : status.needsAttention ? AppColors::warning()
                                                      : AppColors::success();
  const std::optional<std::string> asset = toolAssetPath(status);
  const std::string_view icon = toolIcon(status);
  // The picture is rebuilt only when its asset, icon or colour changes. The key must cover each
  // varying input of AssetOrIcon below; the executable is left out because it stays the same for a
  // card.
  std::string pictureKey = asset.value_or("") + '\n' + std::string(icon) + '\n' + iconColor.css();
  if (pictureKey != pictureKey_) {
    pictureKey_ = std::move(pictureKey);
    for (Gtk::Widget* old : picture_->get_children()) gtk_widget_destroy(old->gobj());
    auto* picture = Gtk::manage(new AssetOrIcon(asset, icon, 32, iconColor, status.executable));
    picture_->pack_start(*picture, Gtk::PACK_SHRINK);
    picture->show_all();
  }
}

// Decides the shape of the action area, rebuilds it only if the shape changed, then fills in the
// content. Example: a click on install queues a task, and the button stays and shows it; once the
// tool is installed the task is gone, the face is a pill, and the button is replaced by it.
void SetupToolCard::showBottom() {
  const DeveloperToolStatus& status = *status_;
  const ActionFace face = actionFace(status, status.hasUpdateAvailable(), status.needsAttention);
  // A task shows in the button that started it (or another that was there), else in a bar.
  const bool button = task_ ? action_ != nullptr : face.kind == ActionFace::Kind::button;
  const bool pill = !task_ && face.kind == ActionFace::Kind::pill;
  const std::string label =
      task_ ? installTaskStatusLabel(currentAppLocalizations(), *task_) : face.label;
  // Holds what the bottom shows, including the tool's name, which is part of the button's
  // accessible name. The running state is added on its own because the spinner's colour depends on
  // it, even if the label should read the same.
  std::string key = std::string(button ? "button\n" : "bar\n") + status.name + '\n' +
                    (task_ ? "task\n" + label +
                                 (task_->status() == ToolInstallTaskStatus::running ? "\nrunning" : "")
                           : faceKey(face));
  if (key == bottomKey_ && face_) return;
  bottomKey_ = std::move(key);
  // The bottom's shape (a button around the bar, the bar alone, the pill) is built anew only when
  // it changes; within it the face shows what changed.
  if (!face_ || (action_ != nullptr) != button || face_->pill() != pill) {
    // Has to be read before the loop below destroys the button. A rebuild that starts from a
    // button always ends without one, so a focus held here would otherwise be lost.
    const bool focused = action_ && action_->is_focus();
    for (Gtk::Widget* old : bottom_->get_children()) gtk_widget_destroy(old->gobj());
    // The button was just destroyed, so the pointer must not survive: it is also what tells, here
    // and in later calls, whether the present shape is a button.
    action_ = nullptr;
    face_ = Gtk::manage(new SetupActionFace(status.executable, pill));
    Gtk::Widget* content = face_;
    if (button) {
      action_ = actionButton(*face_, label, status);
      // The button stays clickable while it shows a task, so the handler itself ignores clicks as
      // long as task_ is set; otherwise a second click would ask for the installation again. Task
      // and status are read at click time.
      action_->signal_clicked().connect([this] {
        if (!task_ && onInstall_) onInstall_(*status_);
      });
      content = action_;
    }
    bottom_->pack_start(*content, Gtk::PACK_EXPAND_WIDGET);
    content->show_all();
    // The bar that follows the button acts no more: the card's other control takes the focus.
    if (focused && !action_) settings_->grab_focus();
  }
  if (task_) {
    face_->showTask(*task_);
  } else {
    face_->showFace(face.fill, face.icon, face.label, face.color);
  }
  if (action_) {
    // Runs for kept buttons as well as new ones, because the label changes with the task while the
    // button stays. The name is set only when it differs, and the busy state is on exactly while
    // there is a task.
    const std::string name = ui::rowActionName(label, status.name);
    if (action_->get_accessible()->get_name() != name) ui::setAccessibleLabel(*action_, name);
    ui::setAccessibleBusy(*action_, task_ != nullptr);
  }
}

// Creates one card per tool, in the order given, and keeps the cards in cards_ in that same order,
// which update relies on. Each card gets its own copy of the callbacks. Without a lookup the cards
// start with no task.
ToolCategorySection::ToolCategorySection(const std::string& title,
                                         std::vector<DeveloperToolStatus> tools,
                                         ToolCallback onInstall, ToolCallback onSettings,
                                         const std::string& automationId, TaskLookup taskFor)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 12) {
  auto* heading = wrappedLabel(title, colorClass::kTextPrimary);
  ui::style::addClass(*heading, ui::style::kTitle);
  ui::setAccessibleRole(*heading, ATK_ROLE_HEADER);
  ui::setAutomationId(*heading, automationId);
  pack_start(*heading, Gtk::PACK_SHRINK);
  auto* grid = Gtk::manage(new ui::WrapLayout(240, 12, 12));
  // Asked for the width of a card at the present row width, so the columns adapt as the window is
  // resized: a row of 500 gets cards of 244, a row of 1000 cards of 190.4.
  grid->setChildWidthForWidth(
      [](double width) { return DevSetupToolGridMetrics::forWidth(width).tileWidth; });
  for (const DeveloperToolStatus& tool : tools) {
    auto* card = Gtk::manage(
        new SetupToolCard(tool, onInstall, onSettings, taskFor ? taskFor(tool) : nullptr));
    cards_.push_back(card);
    grid->append(*card);
  }
  pack_start(*grid, Gtk::PACK_SHRINK);
}

// Returns false when the tools differ in number, identity or order, and the caller then rebuilds
// the sections. All ids are checked before the first card is touched, so a false result leaves
// this section unchanged. The same tools in another order also count as different.
bool ToolCategorySection::update(const std::vector<DeveloperToolStatus>& tools,
                                 const TaskLookup& taskFor) {
  if (tools.size() != cards_.size()) return false;
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (tools[i].executable != cards_[i]->toolId()) return false;
  }
  for (std::size_t i = 0; i < tools.size(); ++i) {
    cards_[i]->update(tools[i], taskFor ? taskFor(tools[i]) : nullptr);
  }
  return true;
}

// ---- The tab ----

ui::Button* buildDevSetupProjectFilterButton(const WorkspaceProject* selected,
                                             std::optional<std::string> iconUrl) {
  auto* button = Gtk::manage(new ui::Button(ui::ButtonStyle::outlined));
  button->setTrailingIcon(ui::iconGlyph("expand_more"));
  ui::setAutomationId(*button, "local-dev-setup-project-filter");
  // The first look comes from the same function that DevSetupTab::update uses for later changes,
  // so a new button and an updated one cannot differ.
  showDevSetupProjectFilter(*button, selected, std::move(iconUrl));
  return button;
}

// The same button is switched back and forth, so each branch must set everything the other one
// changes: text, icon, selected class, ellipsis and width limit. A project name is cut at about 28
// characters, while the plain label has no limit (-1).
void showDevSetupProjectFilter(ui::Button& button, const WorkspaceProject* selected,
                               std::optional<std::string> iconUrl) {
  if (selected) {
    // Highlighted (the soft primary fill, a primary border), with the project's icon tile.
    button.setText(selected->name);
    button.setIconWidget(buildProjectIconTile(selected, std::move(iconUrl), 20));
    ui::style::addClass(button, ui::style::kSelected);
    button.labelWidget().set_ellipsize(Pango::ELLIPSIZE_END);
    button.labelWidget().set_max_width_chars(28);
  } else {
    button.setText(currentAppLocalizations().local_dev_setup_project_filter_button());
    button.setIcon(ui::iconGlyph("filter_list"));
    button.get_style_context()->remove_class(ui::style::kSelected);
    button.labelWidget().set_ellipsize(Pango::ELLIPSIZE_NONE);
    button.labelWidget().set_max_width_chars(-1);
  }
}

std::optional<WorkspaceProject> DevSetupSection::devSetupSelectedProject(
    const DeveloperWorkspaceSnapshot& snapshot) const {
  const std::optional<std::string>& id = model_->devSetupProjectFilterNotifier().value();
  // An id the snapshot lacks gives the same result as no filter, but the id stays in the model: if
  // a later snapshot has the project again, the filter takes effect again. The project is returned
  // as a copy, so it does not depend on the snapshot staying alive.
  if (!id || id->empty()) return std::nullopt;
  for (const WorkspaceProject& project : snapshot.projects()) {
    if (project.id == *id) return project;
  }
  return std::nullopt;
}

std::vector<DeveloperToolStatus> DevSetupSection::filterDevSetupTools(
    const DeveloperWorkspaceSnapshot& snapshot,
    const std::vector<DeveloperToolStatus>& tools) const {
  std::optional<WorkspaceProject> project = devSetupSelectedProject(snapshot);
  // No project means no filtering, so all tools are returned. With one, the result keeps the order
  // of the given tools and holds only those present there: a required executable without a status
  // does not appear.
  if (!project) return tools;
  const auto wanted = ProjectToolRequirements::executablesForProject(*project, true);
  std::vector<DeveloperToolStatus> kept;
  for (const DeveloperToolStatus& tool : tools) {
    if (std::find(wanted.begin(), wanted.end(), tool.executable) != wanted.end()) {
      kept.push_back(tool);
    }
  }
  return kept;
}

Gtk::Widget* DevSetupSection::buildDevSetupTab() {
  return Gtk::manage(new PanelSurface(*Gtk::manage(new DevSetupTab(*this))));
}

DevSetupTab::DevSetupTab(DevSetupSection& section)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 20), section_(&section) {
  const AppLocalizations& l10n = appLocalizationsOf(section.window_);
  ui::setAutomationId(*this, "local-dev-setup-tab");

  // 1. The header row.
  auto* header = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 10));
  lastChecked_ = wrappedLabel("", colorClass::kTextSecondary);
  ui::setAutomationId(*lastChecked_, "local-dev-setup-last-checked");
  header->pack_start(*lastChecked_, Gtk::PACK_EXPAND_WIDGET);
  filter_ = buildDevSetupProjectFilterButton(nullptr, std::nullopt);
  // Keeps a show_all on the tab from revealing the filter; its visibility is set by update alone,
  // which hides it when the snapshot has no projects. The clear button and the hint are handled
  // the same way.
  filter_->set_no_show_all(true);
  filter_->signal_clicked().connect([this] { openFilter(); });
  header->pack_start(*filter_, Gtk::PACK_SHRINK);
  auto* clear = Gtk::manage(new ui::Button(ui::ButtonStyle::icon, "", ui::iconGlyph("close")));
  ui::setTooltip(*clear, l10n.local_dev_setup_project_filter_clear());
  ui::setAutomationId(*clear, "local-dev-setup-project-filter-clear");
  clear->set_no_show_all(true);
  // Only changes the model. The tab listens to this notifier, so update then resets the filter
  // button, hides this one and shows all tools again.
  clear->signal_clicked().connect(
      [this] { section_->model_->devSetupProjectFilterNotifier().setValue(std::nullopt); });
  clearFilter_ = clear;
  header->pack_start(*clear, Gtk::PACK_SHRINK);
  auto* recheck = Gtk::manage(new ui::Button(
      ui::ButtonStyle::outlined, l10n.local_tool_check_refresh_action(), ui::iconGlyph("refresh")));
  ui::setAutomationId(*recheck, "local-dev-setup-recheck");
  recheck->signal_clicked().connect(
      [this] { section_->model_->workspaceNotifier().requestToolCheck(); });
  recheck_ = recheck;
  header->pack_start(*recheck, Gtk::PACK_SHRINK);
  pack_start(*header, Gtk::PACK_SHRINK);

  // 2. The filter's hint.
  hint_ = wrappedLabel("", colorClass::kTextSecondary);
  ui::setAutomationId(*hint_, "local-dev-setup-project-filter-hint");
  hint_->set_no_show_all(true);
  pack_start(*hint_, Gtk::PACK_SHRINK);

  // 3. The sections.
  sectionsSlot_ = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
  pack_start(*sectionsSlot_, Gtk::PACK_SHRINK);

  MainWindowModel& model = *section.model_;
  // Changes of the snapshot, the install queue or the filter all lead to the same update, which
  // compares before it changes anything and so can run often. The listeners hold this tab, so what
  // addListener returns is kept in subscriptions_.
  for (platform::Notifier* notifier :
       std::initializer_list<platform::Notifier*>{&model.workspaceNotifier(), &model.installQueue(),
                                                  &model.devSetupProjectFilterNotifier()}) {
    subscriptions_.push_back(notifier->addListener([this] { update(); }));
  }
  // Fills the tab for the first time. It must come last, since update uses the header widgets, the
  // hint and the slot created above.
  update();
}

void DevSetupTab::update() {
  const std::optional<DeveloperWorkspaceSnapshot>& snapshot =
      section_->model_->workspaceNotifier().snapshot();
  if (!snapshot) return;  // the pane replaces the tab
  const AppLocalizations& l10n = appLocalizationsOf(section_->window_);

  // The header: the last check, the filter, the re-check.
  const auto& savedAt = section_->workspace_->toolStatusesSavedAt();
  const std::string lastChecked =
      savedAt ? l10n.local_tool_check_last_checked(devSetupLastCheckedTime(*savedAt)) : "";
  if (lastChecked_->get_text() != lastChecked) lastChecked_->set_text(lastChecked);
  const std::optional<WorkspaceProject> selected = section_->devSetupSelectedProject(*snapshot);
  const bool filterable = !snapshot->projects().empty();
  std::optional<std::string> iconUrl;
  if (selected) {
    iconUrl = projectIconUrlForProject(selected->id, projectIconUrls(*section_->session_));
  }
  // Covers what the filter's widgets show: whether there are projects at all, and the chosen
  // project's id, name and icon address. With projects but no choice it is just "filter" and a
  // line break. While it stays the same, the button, its icon tile and the hint are not touched.
  std::string filterKey = filterable ? "filter\n" : "";
  if (selected) filterKey += selected->id + '\n' + selected->name + '\n' + iconUrl.value_or("");
  if (filterKey != filterKey_) {
    filterKey_ = std::move(filterKey);
    // Read before the visibility changes below, because a hidden button no longer holds the focus.
    const bool clearFocused = clearFilter_->is_focus();
    showDevSetupProjectFilter(*filter_, selected ? &*selected : nullptr, iconUrl);
    filter_->set_visible(filterable);
    if (filterable) filter_->show_all();
    clearFilter_->set_visible(filterable && selected);
    if (clearFilter_->get_visible()) clearFilter_->show_all();
    // The cleared filter's button goes: the focus stays on the filter.
    if (clearFocused && !clearFilter_->get_visible() && filterable) filter_->grab_focus();
    hint_->set_visible(selected.has_value());
    if (selected) hint_->set_text(l10n.local_dev_setup_project_filter_hint(selected->name));
  }
  // The button is off while a requested check is still outstanding, so a second click cannot ask
  // for another one.
  recheck_->set_sensitive(!section_->model_->workspaceNotifier().toolCheckRequired());

  // The sections: each card updated in place while they hold the same tools.
  std::vector<SectionPlan> plans = planSections(*snapshot);
  const ToolCategorySection::TaskLookup taskFor = [section = section_](
                                                      const DeveloperToolStatus& status) {
    return section->installTaskFor(status);
  };
  // In-place updating needs the same sections in the same order, so all ids are compared before
  // any card is updated. If a later section then refuses its tools, the sections before it have
  // already been updated; that does no harm, as all of them are rebuilt below.
  bool same = sectionsView_ && plans.size() == sections_.size();
  for (std::size_t i = 0; same && i < plans.size(); ++i) {
    same = sections_[i].first == plans[i].id;
  }
  for (std::size_t i = 0; same && i < plans.size(); ++i) {
    same = sections_[i].second->update(plans[i].tools, taskFor);
  }
  if (same) return;
  // Remembered before sectionsView_ is overwritten. The new view is packed and shown first, and
  // only then do both go to replaceView, so the focus has a visible place to move to.
  Gtk::Widget* old = sectionsView_;
  sectionsView_ = buildSections(std::move(plans));
  sectionsSlot_->pack_start(*sectionsView_, Gtk::PACK_SHRINK);
  sectionsView_->show_all();
  // The new sections take the focus the old ones held.
  if (old) ui::replaceView(*old, sectionsView_);
}

// Turns the filtered tools into the list of sections to show. The order of the table below is the
// order on the screen, and its ids serve both as automation ids and for the comparison in update.
// A tool whose category is in no row of the table is not shown.
std::vector<DevSetupTab::SectionPlan> DevSetupTab::planSections(
    const DeveloperWorkspaceSnapshot& snapshot) const {
  const AppLocalizations& l10n = appLocalizationsOf(section_->window_);
  struct Category {
    std::vector<DeveloperToolCategory> categories;
    std::string title;
    const char* id;
  };
  const Category categories[] = {
      {{DeveloperToolCategory::system}, l10n.local_section_system(),
       "local-dev-setup-category-system"},
      {{DeveloperToolCategory::asdfPlugin, DeveloperToolCategory::versionManager},
       l10n.local_section_dev_tools(), "local-dev-setup-category-dev-tools"},
      {{DeveloperToolCategory::mobile}, l10n.local_section_mobile(),
       "local-dev-setup-category-mobile"},
      {{DeveloperToolCategory::aiApp}, l10n.local_section_ai_tools_apps(),
       "local-dev-setup-category-ai-apps"},
      {{DeveloperToolCategory::aiTerminal}, l10n.local_section_ai_tools_terminal(),
       "local-dev-setup-category-ai-terminal"},
      {{DeveloperToolCategory::ide}, l10n.local_section_ides(), "local-dev-setup-category-ide"},
      {{DeveloperToolCategory::remoteDevelopment}, l10n.local_section_remote_development(),
       "local-dev-setup-category-remote-development"},
  };
  const std::vector<DeveloperToolStatus> tools =
      section_->filterDevSetupTools(snapshot, snapshot.tools());
  std::vector<SectionPlan> plans;
  for (const Category& category : categories) {
    std::vector<DeveloperToolStatus> members;
    for (const DeveloperToolStatus& tool : tools) {
      if (std::find(category.categories.begin(), category.categories.end(), tool.category) !=
          category.categories.end()) {
        members.push_back(tool);
      }
    }
    // An empty category gets no section. When the filter empties one, the number of plans changes
    // and update rebuilds the sections.
    if (members.empty()) continue;
    // Looking at the first category is enough because the IDE row holds only that one. The other
    // sections keep the order of the snapshot.
    if (category.categories.front() == DeveloperToolCategory::ide) {
      members = orderIdeTools(std::move(members));
    }
    plans.push_back({category.title, category.id, std::move(members)});
  }
  return plans;
}

Gtk::Widget* DevSetupTab::buildSections(std::vector<SectionPlan> plans) {
  ++sectionBuilds_;
  auto* column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 20));
  // The entries point to the old section widgets, which update is about to replace, so they are
  // dropped before the new ones are added. The old widgets themselves are not destroyed here.
  sections_.clear();
  // The callbacks hold the section and not the tab, so an installation or a settings dialog
  // started from a card does not depend on this tab still existing.
  DevSetupSection* section = section_;
  for (SectionPlan& plan : plans) {
    auto* view = Gtk::manage(new ToolCategorySection(
        plan.title, std::move(plan.tools),
        [section](const DeveloperToolStatus& status) { spawn(section->installTool(status)); },
        [section](const DeveloperToolStatus& status) { spawn(section->showToolSettings(status)); },
        plan.id,
        [section](const DeveloperToolStatus& status) { return section->installTaskFor(status); }));
    sections_.emplace_back(plan.id, view);
    column->pack_start(*view, Gtk::PACK_SHRINK);
  }
  return column;
}

void DevSetupTab::openFilter() {
  const std::optional<DeveloperWorkspaceSnapshot>& snapshot =
      section_->model_->workspaceNotifier().snapshot();
  if (!snapshot) return;
  // The rows look their icons up as they are built.
  ProjectIconUrls iconUrls = projectIconUrls(*section_->session_);
  const std::optional<WorkspaceProject> selected = section_->devSetupSelectedProject(*snapshot);
  // The coroutine gets its own copies of the projects, icons and id, because the snapshot can be
  // replaced while the dialog is open. If the filter names an unknown project, the dialog opens
  // without a selection.
  spawn(DevSetupSection::runDevSetupProjectFilter(
      section_->mounted_, section_, snapshot->projects(), std::move(iconUrls),
      selected ? std::optional<std::string>(selected->id) : std::nullopt));
}

Future<void> DevSetupSection::runDevSetupProjectFilter(
    Mounted mounted, DevSetupSection* self, std::vector<WorkspaceProject> projects,
    ProjectIconUrls iconUrls,
    std::optional<std::string> selectedId) {
  std::optional<DevSetupProjectFilterResult> result = co_await showDevSetupProjectFilterDialog(
      self->window_, std::move(projects), std::move(iconUrls), std::move(selectedId));
  // The window may be gone after the wait, so the handle is checked before self is touched. No
  // result leaves the filter as it was, while a result is written to the model, whose listeners
  // then update the tab.
  if (!mounted || !result) co_return;
  self->model_->devSetupProjectFilterNotifier().setValue(result->projectId);
}

}  // namespace orvanta::main_scaffold
