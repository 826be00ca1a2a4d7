// The sidebar, the page header and the toolbar of the main window.

#include "app/screens/main_scaffold/shell/shell_views.h"

#include <glibmm/markup.h>
#include <gtkmm/overlay.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/viewport.h>

#include "app/models/json_fields.h"
#include "app/screens/main_scaffold/shell/shell_section.h"
#include "app/services/auth_session_service.h"
#include "app/theme/app_color_classes.h"
#include "app/ui/app_localizations_scope.h"
#include "app/widgets/organization_switcher_dialog.h"
#include "platform/ui/automation.h"
#include "platform/ui/buttons.h"
#include "platform/ui/decorated_box.h"
#include "platform/ui/icon.h"
#include "platform/ui/style.h"

namespace orvanta::main_scaffold {

namespace ui = platform::ui;

namespace {

// A plain button without hover, highlight or ripple colour.
Gtk::Button* flatButton() {
  // The button is managed, so the container it is added to owns it and destroys it with itself.
  auto* button = Gtk::manage(new Gtk::Button());
  button->set_relief(Gtk::RELIEF_NONE);
  button->get_style_context()->add_class("orv-flat");
  return button;
}

// The result is in fact a Gtk::Button, and callers cast it back to connect their click handler;
// returning another widget here would break those casts. Centring keeps the button 40 wide where a
// vertical box would stretch it to the full column.
Gtk::Widget* squareButton(Gtk::Widget& content, const std::string& tooltip) {
  Gtk::Button* button = flatButton();
  button->set_size_request(40, 40);
  button->set_halign(Gtk::ALIGN_CENTER);
  button->add(content);
  ui::setTooltip(*button, tooltip);
  return button;
}

}  // namespace

// ---- Navigation entry ----

SidebarNavButton::SidebarNavButton(char32_t icon, const std::string& label, bool selected,
                                   std::function<void()> onTap, bool compact,
                                   const std::string& automationId)
    : ui::Tappable(std::move(onTap)), compact_(compact), selected_(selected) {
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 12));
  icon_ = Gtk::manage(new ui::Icon(icon, 20));
  row->pack_start(*icon_, Gtk::PACK_SHRINK);
  // In the compact form label_ stays unset, which applyHighlight checks before it styles the text,
  // and the tooltip carries the label instead.
  if (compact_) {
    set_size_request(40, 40);
    set_halign(Gtk::ALIGN_CENTER);
    row->set_halign(Gtk::ALIGN_CENTER);
    ui::setTooltip(*this, label);
  } else {
    row->set_margin_start(14);
    row->set_margin_end(10);
    row->set_margin_top(9);
    row->set_margin_bottom(9);
    label_ = Gtk::manage(new Gtk::Label(label));
    label_->set_xalign(0);
    // Long labels wrap to a second line and are cut with an ellipsis after it; the line limit
    // takes effect through wrapping and ellipsizing together.
    label_->set_line_wrap(true);
    label_->set_lines(2);
    label_->set_ellipsize(Pango::ELLIPSIZE_END);
    row->pack_start(*label_, Gtk::PACK_EXPAND_WIDGET);
  }
  add(*row);
  // Reachable by the keyboard and named also without an identifier (the no-organization entry).
  ui::setAccessibleLabel(*this, label);
  // An identifier that is empty or blank leaves the entry without the toggle role and the checked
  // state.
  const std::string id = json_fields::trimmed(automationId);
  if (!id.empty()) {
    // A section: a toggle, checked while it is the one shown, so that a reader says which is.
    ui::setAutomationId(*this, id);
    ui::setAccessibleRole(*this, ATK_ROLE_TOGGLE_BUTTON);
    ui::setAccessibleChecked(*this, selected);
  }
  // The first state is applied at once, without a fade. It also sets t_, from which on_draw paints
  // and a later animation starts.
  applyHighlight(selected ? 1.0 : 0.0);
}

// Selecting fades the highlight in, while deselecting drops it in one step, so a change between
// two entries animates just the new one. The checked state changes at once, ahead of the fade.
void SidebarNavButton::setSelected(bool selected) {
  if (selected == selected_) return;
  selected_ = selected;
  if (!ui::automationId(*this).empty()) ui::setAccessibleChecked(*this, selected);
  if (!selected || !ui::animationsEnabled()) {
    // A running fade has to stop first, or its next tick would overwrite the final value set here.
    animation_.stop();
    applyHighlight(selected ? 1.0 : 0.0);
    return;
  }
  // An entry that is not on screen yet would spend its fade unseen. The request is remembered and
  // on_map starts it; until then the highlight keeps its old value. buildAppSidebar relies on
  // this, as it selects the entry before the sidebar is shown.
  if (!get_mapped()) {
    animateOnMap_ = true;
    return;
  }
  animation_.start(*this, t_, 1.0, kHighlightDuration, ui::curves::easeOutCubic,
                   [this](double t) { applyHighlight(t); });
}

void SidebarNavButton::on_map() {
  ui::Tappable::on_map();
  // The flag is cleared before the start, so hiding and showing the sidebar again does not replay
  // the fade.
  if (animateOnMap_) {
    animateOnMap_ = false;
    animation_.start(*this, t_, 1.0, kHighlightDuration, ui::curves::easeOutCubic,
                     [this](double t) { applyHighlight(t); });
  }
}

// The one place that moves the highlight, with t from 0 (plain) to 1 (selected). Icon and label
// colours are set here, while the background, outline and bar are painted by on_draw from the
// stored t_. At t = 0.5 the icon is halfway between the secondary and the primary colour.
void SidebarNavButton::applyHighlight(double t) {
  t_ = t;
  const AppColorPalette& colors = AppColors::current();
  icon_->setColor(colors.textSecondary.lerp(colors.primary, t));
  if (label_) {
    label_->override_color(colors.textSecondary.lerp(colors.textPrimary, t).rgba());
    Pango::AttrList attributes;
    // The weight follows selected_ and not t, as it has no steps between: from the first tick of a
    // fade the label is bold while its colour is still on the way.
    auto weight = Pango::Attribute::create_attr_weight(selected_ ? Pango::WEIGHT_BOLD
                                                                 : Pango::WEIGHT_NORMAL);
    attributes.insert(weight);
    label_->set_attributes(attributes);
  }
  // The background and the bar depend on t_ alone, so they need a repaint of the whole entry even
  // where the child widgets have not changed.
  queue_draw();
}

// Paints the highlight first and lets the base class draw the icon and label over it; the other
// way round the fill would cover them.
bool SidebarNavButton::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const AppColorPalette& colors = AppColors::of(*this);
  const double width = get_allocated_width();
  const double height = get_allocated_height();
  // The half-pixel inset puts the 1-wide outline on whole pixels: at a width of 200 the path runs
  // from 0.5 to 199.5, and the stroke covers 0 to 1 and 199 to 200.
  ui::roundedRectangle(cr, 0.5, 0.5, width - 1, height - 1, 10);
  ui::setSourceColor(cr, Color(0x00000000).lerp(colors.primarySoft, t_));
  // The path is kept for the outline below; a plain fill would clear it and leave the stroke
  // nothing to draw.
  cr->fill_preserve();
  // The outline stays faint: its opacity is 0.12 at full highlight and 0.06 halfway through the
  // fade.
  ui::setSourceColor(cr, colors.primary, t_ * 0.12);
  cr->set_line_width(1);
  cr->stroke();
  // The bar at the left edge belongs to the wide form and is skipped while it would be next to
  // invisible. It is centred on half the height: in an entry 40 high it runs from 10 to 30. The
  // radius of 1.5 is half its width, so its ends are round.
  if (!compact_ && t_ > 0.02) {
    ui::roundedRectangle(cr, 3, height * 0.25, 3, height * 0.5, 1.5);
    ui::setSourceColor(cr, colors.primary, t_);
    cr->fill();
  }
  return ui::Tappable::on_draw(cr);
}

// ---- Organization button ----

namespace {

// The organization's button takes no taps while the session is busy: its sensitivity follows the
// session for as long as the button lives (the sidebar is not built anew for it).
void followSessionBusy(Gtk::Widget& button, AuthSessionService& session) {
  // The listener below reports later changes, so the state at the time of building is set here.
  button.set_sensitive(!session.busy());
  // (The raw widget: the subscription lives until the object is finalized, past the wrapper.)
  GtkWidget* widget = button.gobj();
  // The listener holds the session by reference, so the session must outlive the button.
  auto* subscription = new platform::Subscription(session.addListener(
      [widget, &session] { gtk_widget_set_sensitive(widget, !session.busy()); }));
  // The button owns the subscription through this data entry: GObject calls the deleter when the
  // button is finalized. A second call for the same button would replace the entry and delete the
  // earlier subscription.
  g_object_set_data_full(G_OBJECT(button.gobj()), "orvanta-session-busy", subscription,
                         [](gpointer data) { delete static_cast<platform::Subscription*>(data); });
}

}  // namespace

// Builds one of four forms: with or without a selected organization, each compact or wide. Name
// and logo are read once here, so another organization needs a new sidebar, which is why
// sidebarStructureKey includes them. The two forms with an organization follow the session's busy
// state; the two without do not.
Gtk::Widget* buildSidebarOrganizationButton(AuthSessionService& session,
                                            std::function<void()> onTap, bool compact) {
  const AppLocalizations& l10n = currentAppLocalizations();
  const AppColorPalette& colors = AppColors::current();
  std::optional<UserOrganization> organization = session.selectedOrganization();
  if (!organization) {
    if (compact) {
      auto* icon = Gtk::manage(new ui::Icon(ui::iconGlyph("add_business"), 22));
      icon->setColor(colors.primary);
      Gtk::Widget* button = squareButton(*icon, l10n.orvanta_sidebar_no_org_selected());
      static_cast<Gtk::Button*>(button)->signal_clicked().connect(onTap);
      ui::setAutomationId(*button, "sidebar-no-org");
      return button;
    }
    // Usable while the session is busy as well.
    auto* entry = Gtk::manage(new SidebarNavButton(ui::iconGlyph("add_business"),
                                                   l10n.orvanta_sidebar_no_org_selected(), false,
                                                   onTap, false, ""));
    auto* holder = Gtk::manage(new Gtk::EventBox());
    holder->set_visible_window(false);
    holder->add(*entry);
    ui::setAutomationId(*entry, "sidebar-no-org");
    // Built with an empty identifier, the entry got no role in its constructor. It opens something
    // rather than showing a section, so it is a push button and not a toggle.
    ui::setAccessibleRole(*entry, ATK_ROLE_PUSH_BUTTON);
    return holder;
  }
  if (compact) {
    auto* logo = Gtk::manage(new OrganizationLogo(session, *organization, 28));
    Gtk::Widget* button = squareButton(*logo, l10n.orvanta_tooltip_switch_org());
    static_cast<Gtk::Button*>(button)->signal_clicked().connect(onTap);
    followSessionBusy(*button, session);
    // The wide form below uses the same identifier, so the button is found by one name in either
    // layout.
    ui::setAutomationId(*button, "sidebar-organization-name");
    // The content is a logo without text, so the organization's name is given here, while the
    // tooltip says what a click does.
    ui::setAccessibleLabel(*button, organization->name);
    return button;
  }
  Gtk::Button* button = flatButton();
  auto* panel = Gtk::manage(new ui::DecoratedBox(
      {.color = colors.surface, .borderColor = colors.border, .radius = 12}, Gtk::ORIENTATION_HORIZONTAL, 10));
  panel->set_margin_start(2);
  panel->set_margin_end(2);
  auto* logo = Gtk::manage(new OrganizationLogo(session, *organization, 32));
  logo->set_margin_start(10);
  logo->set_margin_top(8);
  logo->set_margin_bottom(8);
  panel->pack_start(*logo, Gtk::PACK_SHRINK);
  auto* column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2));
  column->set_valign(Gtk::ALIGN_CENTER);
  auto* caption = Gtk::manage(new Gtk::Label(l10n.orvanta_sidebar_active_org()));
  caption->set_xalign(0);
  caption->get_style_context()->add_class(colorClass::kTextSecondary);
  column->pack_start(*caption, Gtk::PACK_SHRINK);
  auto* name = Gtk::manage(new Gtk::Label(organization->name));
  name->set_xalign(0);
  name->set_ellipsize(Pango::ELLIPSIZE_END);
  // This replaces the plain text set above. The name is user text and must be escaped: "R&D"
  // becomes "R&amp;D", where a bare ampersand would make the markup invalid and the name would not
  // show.
  name->set_markup("<b>" + Glib::Markup::escape_text(organization->name) + "</b>");
  name->get_style_context()->add_class(colorClass::kTextPrimary);
  column->pack_start(*name, Gtk::PACK_SHRINK);
  panel->pack_start(*column, Gtk::PACK_EXPAND_WIDGET);
  auto* unfold = Gtk::manage(new ui::Icon(ui::iconGlyph("unfold_more"), 20));
  unfold->setColor(colors.textSecondary);
  unfold->set_margin_end(10);
  panel->pack_start(*unfold, Gtk::PACK_SHRINK);
  button->add(*panel);
  button->signal_clicked().connect(onTap);
  followSessionBusy(*button, session);
  ui::setTooltip(*button, l10n.orvanta_tooltip_switch_org());
  ui::setAutomationId(*button, "sidebar-organization-name");
  // Named by the organization (the caption above it would be the button's name otherwise) and
  // labelled by the caption: "Active organization", "Nordlicht".
  ui::setAccessibleLabel(*button, organization->name);
  ui::setLabelledBy(*button, *caption);
  return button;
}

// ---- Search trigger ----

Gtk::Widget* buildShellSearchTrigger(std::function<void()> onTap, bool compact) {
  const AppLocalizations& l10n = currentAppLocalizations();
  const AppColorPalette& colors = AppColors::current();
  // Text for display. No key is bound here, so this and the accessible key binding below have to
  // be changed together with the handler that opens the search.
  const std::string shortcut = "Ctrl+K";
  Gtk::Widget* trigger = nullptr;
  if (compact) {
    auto* icon = Gtk::manage(new ui::Icon(ui::iconGlyph("search"), 22));
    icon->setColor(colors.textSecondary);
    // The compact form has no keycap, so the tooltip shows the shortcut in brackets after the
    // hint.
    trigger = squareButton(*icon, l10n.orvanta_sidebar_search_hint() + " (" + shortcut + ")");
  } else {
    Gtk::Button* button = flatButton();
    auto* field = Gtk::manage(new ui::DecoratedBox(
        {.color = colors.surface, .borderColor = colors.border, .radius = 10}, Gtk::ORIENTATION_HORIZONTAL, 8));
    auto* icon = Gtk::manage(new ui::Icon(ui::iconGlyph("search"), 18));
    icon->setColor(colors.textSecondary);
    icon->set_margin_start(10);
    field->pack_start(*icon, Gtk::PACK_SHRINK);
    auto* hint = Gtk::manage(new Gtk::Label(l10n.orvanta_sidebar_search_hint()));
    hint->set_xalign(0);
    hint->set_ellipsize(Pango::ELLIPSIZE_END);
    hint->get_style_context()->add_class(colorClass::kTextSecondary);
    field->pack_start(*hint, Gtk::PACK_EXPAND_WIDGET);
    auto* keycap = Gtk::manage(new ui::DecoratedBox(
        {.color = colors.surfaceMuted, .borderColor = colors.border, .radius = 6}));
    auto* key = Gtk::manage(new Gtk::Label(shortcut));
    key->get_style_context()->add_class(colorClass::kTextSecondary);
    key->set_margin_start(6);
    key->set_margin_end(6);
    key->set_margin_top(2);
    key->set_margin_bottom(2);
    keycap->pack_start(*key, Gtk::PACK_SHRINK);
    keycap->set_valign(Gtk::ALIGN_CENTER);
    keycap->set_margin_end(8);
    keycap->set_margin_top(7);
    keycap->set_margin_bottom(7);
    field->pack_start(*keycap, Gtk::PACK_SHRINK);
    button->add(*field);
    trigger = button;
  }
  // The cast holds for both branches: squareButton and flatButton each create a Gtk::Button.
  static_cast<Gtk::Button*>(trigger)->signal_clicked().connect(onTap);
  ui::setAutomationId(*trigger, "sidebar-search");
  ui::setAccessibleRole(*trigger, ATK_ROLE_PUSH_BUTTON);
  // The name is the hint alone in both forms: the compact button has no text to be named by, and
  // in the wide one the keycap's text stays out of the name.
  ui::setAccessibleLabel(*trigger, l10n.orvanta_sidebar_search_hint());
  // Written in GTK's accelerator syntax; it tells assistive tools about the shortcut and does not
  // bind it.
  ui::setAccessibleKeyBinding(*trigger, "<Control>k");
  return trigger;
}

// ---- Sidebar ----

void paintShellSidebarDecoration(const Cairo::RefPtr<Cairo::Context>& cr,
                                 const Gtk::Widget& widget) {
  const AppColorPalette& colors = AppColors::of(widget);
  const double width = widget.get_allocated_width();
  const double height = widget.get_allocated_height();
  ui::setSourceColor(cr, colors.sidebar);
  cr->rectangle(0, 0, width, height);
  cr->fill();
  // The divider is a strip 1 wide inside the right edge, from 239 to 240 at a width of 240. It
  // comes after the background, which would otherwise cover it.
  ui::setSourceColor(cr, colors.border);
  cr->rectangle(width - 1, 0, 1, height);
  cr->fill();
}

namespace {

// An event box without a window of its own, which paints the sidebar's background and then draws
// its children over it.
class SidebarBackground : public Gtk::EventBox {
 public:
  SidebarBackground() { set_visible_window(false); }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    paintShellSidebarDecoration(cr, *this);
    return Gtk::EventBox::on_draw(cr);
  }
};

}  // namespace

Gtk::Widget* buildAppSidebar(AuthSessionService& session, DesktopSection selected, bool compact,
                             std::function<void(DesktopSection)> onSelect,
                             std::function<void()> onOrganization, std::function<void()> onSearch,
                             bool fadeInSelection) {
  const AppLocalizations& l10n = currentAppLocalizations();
  // The background is not managed, unlike the widgets inside it, so the caller receives it and has
  // to take ownership.
  auto* background = new SidebarBackground();
  auto* column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
  const int inset = compact ? 16 : 14;
  column->set_margin_top(16);
  column->set_margin_bottom(16);
  // Compact entries have a fixed width and centre themselves, so they need no side margins.
  column->set_margin_start(compact ? 0 : inset);
  column->set_margin_end(compact ? 0 : inset);
  // The organization's button and the search above the sections.
  column->pack_start(*buildSidebarOrganizationButton(session, onOrganization, compact),
                     Gtk::PACK_SHRINK);
  Gtk::Widget* search = buildShellSearchTrigger(onSearch, compact);
  search->set_margin_top(14);
  column->pack_start(*search, Gtk::PACK_SHRINK);
  // The sections.
  const std::vector<SidebarItemData> items = {
      {ui::iconGlyph("folder_copy"), l10n.local_tab_projects(),
       selected == DesktopSection::projects, [onSelect] { onSelect(DesktopSection::projects); },
       "local-tab-projects"},
      {ui::iconGlyph("terminal"), l10n.local_section_remote_development(),
       selected == DesktopSection::remoteDevelopment,
       [onSelect] { onSelect(DesktopSection::remoteDevelopment); }, "local-tab-remote-development"},
      {ui::iconGlyph("build_circle"), l10n.local_tab_dev_setup(),
       selected == DesktopSection::devSetup, [onSelect] { onSelect(DesktopSection::devSetup); },
       "local-tab-dev-setup"},
      {ui::iconGlyph("settings"), l10n.local_tab_settings(), selected == DesktopSection::settings,
       [onSelect] { onSelect(DesktopSection::settings); }, "local-tab-settings"},
  };
  auto* list = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4));
  for (const SidebarItemData& item : items) {
    // An entry that fades in is built unselected and selected afterwards. Built as selected it
    // would start at full highlight, and setSelected(true) would return early because nothing
    // changes. Without fadeInSelection the selected entry is highlighted from the start.
    const bool fadeIn = item.selected && fadeInSelection;
    auto* entry = Gtk::manage(new SidebarNavButton(item.icon, item.label, item.selected && !fadeIn,
                                                   item.onTap, compact, item.automationId));
    if (fadeIn) entry->setSelected(true);
    list->pack_start(*entry, Gtk::PACK_SHRINK);
  }
  auto* scroller = Gtk::manage(new Gtk::ScrolledWindow());
  // The list never scrolls sideways; a vertical scrollbar appears when the window is too low for
  // the entries.
  scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller->set_can_focus(false);  // the focus goes to its controls, never to the pane
  scroller->add(*list);
  // A box cannot scroll by itself, so GTK wraps it in a viewport when it is added. That viewport
  // draws a frame by default, which is removed here.
  if (auto* viewport = dynamic_cast<Gtk::Viewport*>(scroller->get_child())) {
    viewport->set_shadow_type(Gtk::SHADOW_NONE);
  }
  scroller->set_margin_top(18);
  // The scroller takes the height that is left, so the organization button and the search stay in
  // place while the sections scroll.
  column->pack_start(*scroller, Gtk::PACK_EXPAND_WIDGET);
  background->add(*column);
  return background;
}

// ---- Page header ----

DownloadsToolbarButton::DownloadsToolbarButton(std::function<void()> onTap, int activeCount,
                                               bool hasFailedTasks, const std::string& tooltip) {
  const AppColorPalette& colors = AppColors::current();
  set_relief(Gtk::RELIEF_NONE);
  // The overlay lets showCounts put the badge over the icon's box without changing the button's
  // size.
  overlay_ = Gtk::manage(new Gtk::Overlay());
  auto* box = Gtk::manage(new ui::DecoratedBox(
      {.color = colors.surface, .borderColor = colors.border, .radius = 10}));
  box->set_size_request(40, 40);
  auto* icon = Gtk::manage(new ui::Icon(ui::iconGlyph("download"), 20));
  icon->setColor(colors.textSecondary);
  icon->set_halign(Gtk::ALIGN_CENTER);
  icon->set_valign(Gtk::ALIGN_CENTER);
  box->pack_start(*icon, Gtk::PACK_EXPAND_WIDGET);
  overlay_->add(*box);
  add(*overlay_);
  signal_clicked().connect(std::move(onTap));
  ui::setAutomationId(*this, "nav-tool-download");
  ui::setTooltip(*this, tooltip);
  // Named by what it does, whatever the badge shows; the badge's count and state after the name.
  ui::setAccessibleLabel(*this, tooltip);
  showCounts(activeCount, hasFailedTasks);
}

// Updates the badge and the accessible description, each just when it differs from the last one
// shown, so it may be called on every queue change. Running tasks take precedence over failures: 3
// active gives "3", 2 active with a failure still gives "2", none active with a failure gives "!"
// in the warning colour, and neither hides the badge.
void DownloadsToolbarButton::showCounts(int activeCount, bool hasFailedTasks) {
  std::optional<std::string> text;
  if (activeCount > 0 || hasFailedTasks) {
    text = activeCount >= 1 ? std::to_string(activeCount) : std::string("!");
  }
  const bool warns = text && hasFailedTasks && activeCount <= 0;
  if (text != badgeText_ || warns != badgeWarns_) {
    badgeText_ = text;
    badgeWarns_ = warns;
    // The badge is built once and set: the label's text, the pill's colour, shown or hidden.
    const AppColorPalette& colors = AppColors::current();
    if (!badge_) {
      badge_ = Gtk::manage(new ui::DecoratedBox({.radius = 8}));
      badgeLabel_ = Gtk::manage(new Gtk::Label());
      badgeLabel_->override_color(Color(0xFFFFFFFF).rgba());
      badgeLabel_->set_margin_start(5);
      badgeLabel_->set_margin_end(5);
      auto attributes = Pango::AttrList();
      auto small = Pango::Attribute::create_attr_scale(0.75);
      attributes.insert(small);
      badgeLabel_->set_attributes(attributes);
      badge_->pack_start(*badgeLabel_, Gtk::PACK_SHRINK);
      badge_->set_halign(Gtk::ALIGN_END);
      badge_->set_valign(Gtk::ALIGN_START);
      badge_->set_margin_top(2);
      badge_->set_margin_end(2);
      // The badge is kept out of show_all, so that showing the window does not reveal a hidden
      // one. This also keeps show_all from reaching the label, which is therefore shown by itself.
      badgeLabel_->show();
      badge_->set_no_show_all(true);
      overlay_->add_overlay(*badge_);
    }
    badge_->setDecoration({.color = warns ? colors.warning : colors.primary, .radius = 8});
    badgeLabel_->set_text(text.value_or(""));
    badge_->set_visible(text.has_value());
  }
  const AppLocalizations& l10n = currentAppLocalizations();
  // Unlike the badge, the description names both states: with 2 active tasks and a failure it is
  // "2", the running text, a comma and the failure text. With neither it is empty, which clears an
  // earlier description.
  std::string description;
  if (activeCount > 0) {
    description = std::to_string(activeCount) + " " + l10n.local_install_queue_status_running();
  }
  if (hasFailedTasks) {
    description += (description.empty() ? "" : ", ") + l10n.local_install_queue_status_failure();
  }
  if (description != description_) {
    description_ = description;
    ui::setAccessibleDescription(*this, description);
  }
}

// Reports changes from now on and does not show the current counts, which the constructor has been
// given. The queue is held by reference and must outlive the button; following another queue
// replaces the earlier subscription.
void DownloadsToolbarButton::follow(ToolInstallQueueService& queue) {
  queue_ = queue.addListener(
      [this, &queue] { showCounts(queue.activeCount(), queue.hasFailedTasks()); });
}

Gtk::Widget* buildShellUtilityButton(char32_t icon, const std::string& label,
                                     std::function<void()> onPressed) {
  auto* button = Gtk::manage(new ui::Button(ui::ButtonStyle::outlined, label, icon));
  button->signal_clicked().connect(std::move(onPressed));
  return button;
}

Gtk::Widget* buildShellPageHeader(const std::string& title, std::function<void()> onHelp,
                                  std::function<void()> onDownloads,
                                  ToolInstallQueueService& queue) {
  const AppLocalizations& l10n = currentAppLocalizations();
  // Not managed, as with the sidebar: the caller takes ownership of the row.
  auto* row = new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 10);
  row->set_margin_start(24);
  row->set_margin_end(24);
  row->set_margin_top(18);
  row->set_margin_bottom(14);
  auto* heading = Gtk::manage(new Gtk::Label(title));
  heading->set_xalign(0);
  heading->set_ellipsize(Pango::ELLIPSIZE_END);
  ui::style::addClass(*heading, ui::style::kHeading);
  heading->get_style_context()->add_class(colorClass::kTextPrimary);
  ui::setAutomationId(*heading, "shell-page-title");
  ui::setAccessibleRole(*heading, ATK_ROLE_HEADING);
  // The title takes the free width, which pushes the two buttons to the right edge, and is cut
  // with an ellipsis when the window is narrow.
  row->pack_start(*heading, Gtk::PACK_EXPAND_WIDGET);
  auto* downloads = Gtk::manage(new DownloadsToolbarButton(
      std::move(onDownloads), queue.activeCount(), queue.hasFailedTasks(),
      l10n.local_install_queue_tooltip()));
  downloads->follow(queue);
  row->pack_start(*downloads, Gtk::PACK_SHRINK);
  Gtk::Widget* help = buildShellUtilityButton(ui::iconGlyph("help_outline"),
                                              l10n.orvanta_nav_help(), std::move(onHelp));
  // Without this the button would be stretched to the full height of the row.
  help->set_valign(Gtk::ALIGN_CENTER);
  ui::setAutomationId(*help, "shell-help");
  row->pack_start(*help, Gtk::PACK_SHRINK);
  return row;
}

// ---- The section ----

ShellSection::ShellSection(MainWindowModel& model, MainWindowOperations& operations,
                           AuthSessionService& session)
    : model_(&model),
      operations_(&operations),
      window_(model.window()),
      mounted_(model.mounted()),
      session_(&session),
      searchTargets_(std::make_unique<SearchTargetsPreparation>(window_, *session_,
                                                                model_->workspaceNotifier())) {}

// One line for the section's number, then one each for the organization's id, name and logo.
// Section 2 with organization "a1", "Nordlicht" and no logo gives "2\na1\nNordlicht\n"; without an
// organization the key is just "2". A missing logo and an empty logo address give the same key.
std::string ShellSection::sidebarStructureKey() const {
  std::string key = std::to_string(static_cast<int>(model_->sectionNotifier().value()));
  if (const std::optional<UserOrganization> organization = session_->selectedOrganization()) {
    key += '\n' + organization->id + '\n' + organization->name + '\n' +
           organization->logoUrl.value_or("");
  }
  return key;
}

Gtk::Widget* ShellSection::buildSidebar(bool compact) {
  ++sidebarBuilds_;
  AuthSessionService* session = session_;
  // The entry that became selected since the last build fades its highlight in.
  const DesktopSection section = model_->sectionNotifier().value();
  // The comparison has to come before the new section is stored. The first build has nothing to
  // compare with and does not fade, nor does a rebuild for another reason, such as a new
  // organization or a change between compact and wide.
  const bool fadeIn = lastSidebarSection_ && *lastSidebarSection_ != section;
  lastSidebarSection_ = section;
  // The handlers hold this section, so it must outlive the sidebar it builds. The organization
  // switcher is started without waiting for its result.
  return buildAppSidebar(
      *session_, model_->sectionNotifier().value(), compact,
      [this](DesktopSection section) { operations_->selectDesktopSection(section); },
      [this, session] { spawn(operations_->showOrganizationSwitcher(session)); },
      [this] { openSearch(); }, fadeIn);
}

// The title is read once, so a change of section needs a new header, while the downloads button
// follows the install queue by itself. As with the sidebar, the handlers hold this section.
Gtk::Widget* ShellSection::buildHeader() {
  ++headerBuilds_;
  return buildShellPageHeader(
      desktopSectionTitle(appLocalizationsOf(window_), model_->sectionNotifier().value()),
      [this] { spawn(operations_->openHelp()); },
      [this] { spawn(operations_->openInstallQueueDialog()); }, model_->installQueue());
}

}  // namespace orvanta::main_scaffold
