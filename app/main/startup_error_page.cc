#include "app/main/startup_error_page.h"

#include <glibmm/markup.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/textview.h>

#include "platform/ui/automation.h"

namespace orvanta {

namespace {
constexpr char kTitle[] = "Orvanta App konnte nicht gestartet werden";
constexpr char kLogHeading[] = "Protokoll";
}  // namespace

StartupErrorPage::StartupErrorPage(const std::string& message,
                                   const std::vector<std::string>& logLines)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 12) {
  platform::ui::setAutomationId(*this, "startup-error");
  set_border_width(32);

  auto* title = Gtk::manage(new Gtk::Label());
  title->set_markup("<b><big>" + Glib::Markup::escape_text(kTitle) + "</big></b>");
  title->set_xalign(0);
  platform::ui::setAccessibleRole(*title, ATK_ROLE_HEADING);
  pack_start(*title, Gtk::PACK_SHRINK);

  auto* text = Gtk::manage(new Gtk::Label(message));
  platform::ui::setAutomationId(*text, "startup-error-message");
  text->set_xalign(0);
  text->set_line_wrap(true);
  text->set_selectable(true);
  pack_start(*text, Gtk::PACK_SHRINK);

  auto* heading = Gtk::manage(new Gtk::Label(kLogHeading));
  heading->set_xalign(0);
  pack_start(*heading, Gtk::PACK_SHRINK);

  auto* log = Gtk::manage(new Gtk::TextView());
  platform::ui::setAutomationId(*log, "startup-error-log");
  log->set_editable(false);
  log->set_cursor_visible(false);
  log->set_monospace(true);
  log->set_wrap_mode(Gtk::WRAP_WORD_CHAR);
  std::string joined;
  for (const auto& line : logLines) joined += line + "\n";
  log->get_buffer()->set_text(joined);

  auto* scroll = Gtk::manage(new Gtk::ScrolledWindow());
  scroll->set_shadow_type(Gtk::SHADOW_IN);
  scroll->add(*log);
  pack_start(*scroll, Gtk::PACK_EXPAND_WIDGET);
  show_all();
}

}  // namespace orvanta
