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
  constexpr double gap = 12;
  auto tileFor = [&](double columns) { return (width - (columns - 1) * gap) / columns; };
  double columns = std::clamp(std::ceil((width + gap) / 252), 1.0, 999.0);
  double tile = tileFor(columns);
  if (tile < 180 && columns > 1) {
    columns = std::clamp(std::floor((width + gap) / 192), 1.0, 999.0);
    tile = tileFor(columns);
  }
  return {tile};
}

std::string devSetupLastCheckedTime(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  const size_t length = std::strftime(text, sizeof text, "%d.%m.%Y %H:%M", &local);
  return std::string(text, length);
}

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

Gtk::Box* barContent(std::string_view icon, const std::string& label, ui::Color color) {
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6));
  row->set_halign(Gtk::ALIGN_CENTER);
  row->pack_start(*coloredIcon(icon, 16, color), Gtk::PACK_SHRINK);
  auto* text = Gtk::manage(new Gtk::Label());
  text->set_markup("<span foreground=\"" + color.withAlpha(0xFF).css() + "\"><b>" +
                   Glib::Markup::escape_text(label) + "</b></span>");
  text->set_ellipsize(Pango::ELLIPSIZE_END);
  row->pack_start(*text, Gtk::PACK_SHRINK);
  return row;
}

ui::DecoratedBox* filledBar(ui::Color fill, Gtk::Widget& content, int height = 36) {
  auto* bar = Gtk::manage(new ui::DecoratedBox({.color = fill, .radius = 10}));
  bar->set_size_request(-1, height);
  content.set_valign(Gtk::ALIGN_CENTER);
  bar->pack_start(content, Gtk::PACK_EXPAND_WIDGET);
  return bar;
}

}  // namespace

SetupToolActionBar::SetupToolActionBar(const DeveloperToolStatus& status, bool updateAvailable,
                                       bool needsAttention, ToolCallback onInstall)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL) {
  const AppLocalizations& l10n = currentAppLocalizations();
  const std::string installLabel = LocalClientMessages::localizedToolInstallLabel(l10n, status);
  const bool startLabel = installLabel == l10n.local_action_start();
  ui::Color fill, color;
  std::string_view icon;
  std::string label;
  bool acts = true;
  if (updateAvailable) {
    fill = AppColors::primarySoft();
    color = AppColors::primary();
    icon = "system_update";
    label = l10n.local_action_update();
  } else if (status.installed && needsAttention) {
    fill = AppColors::warning().withOpacity(0.14);
    color = AppColors::warning();
    icon = startLabel ? "play_arrow" : "link";
    label = installLabel;
    acts = status.installEnabled;
  } else if (status.installed) {
    const ui::Color pillFill = isDarkMode() ? AppColors::success().withOpacity(0.12)
                                            : ui::Color(0xFFE8F7F1);
    auto* pill = filledBar(pillFill,
                           *barContent("check_circle", l10n.local_tool_status_installed(),
                                       ui::Color(0xFF5ACBA8)),
                           28);
    pill->set_halign(Gtk::ALIGN_END);
    pill->set_hexpand(true);
    for (Gtk::Widget* child : pill->get_children()) {
      child->set_margin_start(10);
      child->set_margin_end(10);
    }
    ui::setAutomationId(*pill, "local-dev-setup-tool-" + status.executable + "-status-installed");
    pack_start(*pill, Gtk::PACK_EXPAND_WIDGET);
    return;
  } else if (status.installEnabled) {
    fill = AppColors::primarySoft();
    color = AppColors::textPrimary();
    icon = startLabel ? "play_arrow" : "download";
    label = installLabel;
  } else {
    fill = AppColors::warning().withOpacity(0.14);
    color = AppColors::warning();
    icon = "lock_outline";
    label = LocalClientMessages::localizedToolVersionLabel(l10n, status);
  }
  ui::DecoratedBox* bar = filledBar(fill, *barContent(icon, label, color));
  if (!acts) {
    pack_start(*bar, Gtk::PACK_EXPAND_WIDGET);
    return;
  }
  // The button draws nothing of its own, hovered or pressed: the bar is its face.
  Gtk::Button* button = bareButton(*bar);
  ui::setAccessibleRole(*button, ATK_ROLE_PUSH_BUTTON);
  // Every card has one: named by its text and the tool it is for.
  ui::setAccessibleLabel(*button, ui::rowActionName(label, status.name));
  ui::setAutomationId(*button, "local-dev-setup-tool-" + status.executable + "-install");
  button->signal_clicked().connect([onInstall, status] {
    if (onInstall) onInstall(status);
  });
  pack_start(*button, Gtk::PACK_EXPAND_WIDGET);
}

SetupQueueStatusBadge::SetupQueueStatusBadge(const ToolInstallTask& task)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL) {
  const DeveloperToolStatus& status = task.tool();
  const bool running = task.status() == ToolInstallTaskStatus::running;
  const std::string label = installTaskStatusLabel(currentAppLocalizations(), task);
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  row->set_halign(Gtk::ALIGN_CENTER);
  auto* spinner = Gtk::manage(new ui::CircularProgressIndicator(14, 2));
  spinner->setColor(running ? AppColors::primary() : AppColors::textSecondary());
  row->pack_start(*spinner, Gtk::PACK_SHRINK);
  auto* text = wrappedLabel(label, colorClass::kTextPrimary);
  ui::setAutomationId(*text, "local-dev-setup-tool-" + status.executable + "-queue-status");
  row->pack_start(*text, Gtk::PACK_SHRINK);
  pack_start(*filledBar(AppColors::primarySoft(), *row), Gtk::PACK_EXPAND_WIDGET);
}

SetupToolCard::SetupToolCard(const DeveloperToolStatus& status, ToolCallback onInstall,
                             ToolCallback onSettings, ToolInstallQueueService::TaskPtr task)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 10) {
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
  const bool present = status.installed || status.hasUpdateAvailable();
  const ui::Color iconColor = !present                ? AppColors::textSecondary()
                              : status.needsAttention ? AppColors::warning()
                                                      : AppColors::success();
  top->pack_start(*Gtk::manage(new AssetOrIcon(toolAssetPath(status), toolIcon(status), 32,
                                               iconColor, status.executable)),
                  Gtk::PACK_SHRINK);
  auto* name = wrappedLabel(status.name, colorClass::kTextPrimary);
  name->set_lines(2);
  name->set_ellipsize(Pango::ELLIPSIZE_END);
  top->pack_start(*name, Gtk::PACK_EXPAND_WIDGET);
  auto* settings =
      Gtk::manage(new ui::Button(ui::ButtonStyle::icon, "", ui::iconGlyph("settings")));
  ui::setTooltip(*settings, l10n.local_action_tool_settings_tooltip());
  ui::setAccessibleLabel(*settings,
                         ui::rowActionName(l10n.local_action_tool_settings_tooltip(), status.name));
  ui::setAutomationId(*settings, "local-dev-setup-tool-" + status.executable + "-settings");
  settings->signal_clicked().connect([onSettings, status] {
    if (onSettings) onSettings(status);
  });
  settings->set_valign(Gtk::ALIGN_START);
  top->pack_start(*settings, Gtk::PACK_SHRINK);
  inner->pack_start(*top, Gtk::PACK_EXPAND_WIDGET);
  if (task) {
    inner->pack_end(*Gtk::manage(new SetupQueueStatusBadge(*task)),
                    Gtk::PACK_SHRINK);
  } else {
    inner->pack_end(*Gtk::manage(new SetupToolActionBar(status, status.hasUpdateAvailable(),
                                                        status.needsAttention, onInstall)),
                    Gtk::PACK_SHRINK);
  }
  card->pack_start(*inner, Gtk::PACK_EXPAND_WIDGET);
  pack_start(*card, Gtk::PACK_EXPAND_WIDGET);
}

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
  grid->setChildWidthForWidth(
      [](double width) { return DevSetupToolGridMetrics::forWidth(width).tileWidth; });
  for (const DeveloperToolStatus& tool : tools) {
    grid->append(*Gtk::manage(
        new SetupToolCard(tool, onInstall, onSettings, taskFor ? taskFor(tool) : nullptr)));
  }
  pack_start(*grid, Gtk::PACK_SHRINK);
}

// ---- The tab ----

ui::Button* buildDevSetupProjectFilterButton(const WorkspaceProject* selected,
                                             std::optional<std::string> iconUrl) {
  const AppLocalizations& l10n = currentAppLocalizations();
  auto* button = Gtk::manage(new ui::Button(
      ui::ButtonStyle::outlined, selected ? selected->name : l10n.local_dev_setup_project_filter_button()));
  if (selected) {
    // Highlighted (the soft primary fill, a primary border), with the project's icon tile.
    button->setIconWidget(buildProjectIconTile(selected, std::move(iconUrl), 20));
    ui::style::addClass(*button, ui::style::kSelected);
    button->labelWidget().set_ellipsize(Pango::ELLIPSIZE_END);
    button->labelWidget().set_max_width_chars(28);
  } else {
    button->setIcon(ui::iconGlyph("filter_list"));
  }
  button->setTrailingIcon(ui::iconGlyph("expand_more"));
  ui::setAutomationId(*button, "local-dev-setup-project-filter");
  return button;
}

std::optional<WorkspaceProject> DevSetupSection::devSetupSelectedProject(
    const DeveloperWorkspaceSnapshot& snapshot) const {
  const std::optional<std::string>& id = model_->devSetupProjectFilterNotifier().value();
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

Gtk::Widget* DevSetupSection::buildDevSetupTab(const DeveloperWorkspaceSnapshot& snapshot) {
  const AppLocalizations& l10n = appLocalizationsOf(window_);
  auto* tab = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 20));
  ui::setAutomationId(*tab, "local-dev-setup-tab");

  // 1. The header row.
  auto* header = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 10));
  const auto& savedAt = workspace_->toolStatusesSavedAt();
  auto* lastChecked = wrappedLabel(
      savedAt ? l10n.local_tool_check_last_checked(devSetupLastCheckedTime(*savedAt)) : "",
      colorClass::kTextSecondary);
  ui::setAutomationId(*lastChecked, "local-dev-setup-last-checked");
  header->pack_start(*lastChecked, Gtk::PACK_EXPAND_WIDGET);
  std::optional<WorkspaceProject> selected = devSetupSelectedProject(snapshot);
  if (!snapshot.projects().empty()) {
    const ProjectIconUrls urls = projectIconUrls(*session_);
    std::map<std::string, std::optional<std::string>> iconUrls;
    for (const WorkspaceProject& project : snapshot.projects()) {
      iconUrls[project.id] = projectIconUrlForProject(project.id, urls);
    }
    ui::Button* filter =
        buildDevSetupProjectFilterButton(selected ? &*selected : nullptr,
                                         selected ? iconUrls[selected->id] : std::nullopt);
    Mounted mounted = mounted_;
    std::vector<WorkspaceProject> projects = snapshot.projects();
    std::optional<std::string> selectedId =
        selected ? std::optional<std::string>(selected->id) : std::nullopt;
    filter->signal_clicked().connect([this, mounted, projects, iconUrls, selectedId] {
      spawn(runDevSetupProjectFilter(mounted, this, projects, iconUrls, selectedId));
    });
    header->pack_start(*filter, Gtk::PACK_SHRINK);
    if (selected) {
      auto* clear = Gtk::manage(new ui::Button(ui::ButtonStyle::icon, "", ui::iconGlyph("close")));
      ui::setTooltip(*clear, l10n.local_dev_setup_project_filter_clear());
      ui::setAutomationId(*clear, "local-dev-setup-project-filter-clear");
      clear->signal_clicked().connect(
          [this] { model_->devSetupProjectFilterNotifier().setValue(std::nullopt); });
      header->pack_start(*clear, Gtk::PACK_SHRINK);
    }
  }
  auto* recheck = Gtk::manage(new ui::Button(
      ui::ButtonStyle::outlined, l10n.local_tool_check_refresh_action(), ui::iconGlyph("refresh")));
  ui::setAutomationId(*recheck, "local-dev-setup-recheck");
  recheck->set_sensitive(!model_->workspaceNotifier().toolCheckRequired());
  recheck->signal_clicked().connect([this] { model_->workspaceNotifier().requestToolCheck(); });
  header->pack_start(*recheck, Gtk::PACK_SHRINK);
  tab->pack_start(*header, Gtk::PACK_SHRINK);

  // 2. The filter's hint.
  if (selected) {
    auto* hint = wrappedLabel(l10n.local_dev_setup_project_filter_hint(selected->name),
                              colorClass::kTextSecondary);
    ui::setAutomationId(*hint, "local-dev-setup-project-filter-hint");
    tab->pack_start(*hint, Gtk::PACK_SHRINK);
  }

  // 3. The sections.
  struct Section {
    std::vector<DeveloperToolCategory> categories;
    std::string title;
    const char* id;
  };
  const Section sections[] = {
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
  const std::vector<DeveloperToolStatus> tools = filterDevSetupTools(snapshot, snapshot.tools());
  for (const Section& section : sections) {
    std::vector<DeveloperToolStatus> members;
    for (const DeveloperToolStatus& tool : tools) {
      if (std::find(section.categories.begin(), section.categories.end(), tool.category) !=
          section.categories.end()) {
        members.push_back(tool);
      }
    }
    if (members.empty()) continue;
    if (section.categories.front() == DeveloperToolCategory::ide) {
      members = orderIdeTools(std::move(members));
    }
    tab->pack_start(
        *Gtk::manage(new ToolCategorySection(
            section.title, std::move(members),
            [this](const DeveloperToolStatus& status) { spawn(installTool(status)); },
            [this](const DeveloperToolStatus& status) { spawn(showToolSettings(status)); },
            section.id, [this](const DeveloperToolStatus& status) { return installTaskFor(status); })),
        Gtk::PACK_SHRINK);
  }
  return Gtk::manage(new PanelSurface(*tab));
}

Future<void> DevSetupSection::runDevSetupProjectFilter(
    Mounted mounted, DevSetupSection* self, std::vector<WorkspaceProject> projects,
    std::map<std::string, std::optional<std::string>> iconUrls,
    std::optional<std::string> selectedId) {
  std::optional<DevSetupProjectFilterResult> result = co_await showDevSetupProjectFilterDialog(
      self->window_, std::move(projects), std::move(iconUrls), std::move(selectedId));
  if (!mounted || !result) co_return;
  self->model_->devSetupProjectFilterNotifier().setValue(result->projectId);
}

}  // namespace orvanta::main_scaffold
