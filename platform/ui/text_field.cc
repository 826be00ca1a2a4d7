/*
 * Stacks a caption, a framed entry and an error line in a vertical box. The entry's own frame is
 * off, so focus and error show as style classes on the box around it. The constructor connects the
 * focus handlers, setError switches the error state, and on_map gives the entry its initial focus
 * when that was asked for.
 */
#include "platform/ui/text_field.h"

#include <gtk/gtk.h>

#include "platform/ui/icon.h"
#include "platform/ui/style.h"

namespace platform::ui {

TextField::TextField(Options options)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6),
      label_(Gtk::manage(new Gtk::Label(options.label))),
      frame_(Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8))),
      entry_(Gtk::manage(new Gtk::Entry())),
      errorLabel_(Gtk::manage(new Gtk::Label())),
      autofocus_(options.autofocus) {
  style::addClass(*label_, style::kFieldLabel);
  label_->set_xalign(0.0f);
  // An empty caption stays hidden when a parent calls show_all.
  label_->set_no_show_all(options.label.empty());
  label_->set_mnemonic_widget(*entry_);
  pack_start(*label_, Gtk::PACK_SHRINK);

  style::addClass(*frame_, style::kTextField);
  if (options.leadingIcon) {
    auto* icon = Gtk::manage(new Icon(*options.leadingIcon, 18));
    frame_->pack_start(*icon, Gtk::PACK_SHRINK);
  }
  entry_->set_placeholder_text(options.hint);
  // Assistive tools name the field by its label, else by its hint.
  const std::string& name = options.label.empty() ? options.hint : options.label;
  if (!name.empty()) {
    if (AtkObject* accessible = gtk_widget_get_accessible(GTK_WIDGET(entry_->gobj()))) {
      atk_object_set_name(accessible, name.c_str());
    }
  }
  entry_->set_visibility(!options.obscured);
  entry_->set_has_frame(false);
  entry_->set_hexpand(true);
  frame_->pack_start(*entry_, Gtk::PACK_EXPAND_WIDGET);
  pack_start(*frame_, Gtk::PACK_SHRINK);
  entry_->signal_focus_in_event().connect(
      [this](GdkEventFocus*) {
        style::addClass(*frame_, style::kFocused);
        // False lets the entry's own focus handling run, which this handler precedes.
        return false;
      },
      false);
  entry_->signal_focus_out_event().connect(
      [this](GdkEventFocus*) {
        frame_->get_style_context()->remove_class(style::kFocused);
        return false;
      },
      false);

  style::addClass(*errorLabel_, style::kFieldError);
  errorLabel_->set_xalign(0.0f);
  errorLabel_->set_line_wrap(true);
  // Keeps a parent's show_all from revealing the line while there is no error; setError decides
  // when it shows.
  errorLabel_->set_no_show_all(true);
  pack_start(*errorLabel_, Gtk::PACK_SHRINK);
}

void TextField::setText(const std::string& text) { entry_->set_text(text); }

void TextField::setError(std::optional<std::string> error) {
  error_ = std::move(error);
  style::setClass(*frame_, style::kError, error_.has_value());
  // An empty string still counts as an error: the frame is marked and a blank line shown. Only
  // nullopt clears both.
  errorLabel_->set_text(error_.value_or(""));
  errorLabel_->set_visible(error_.has_value());
}

void TextField::on_map() {
  Gtk::Box::on_map();
  // Limits autofocus to the first mapping, so a field that is hidden and shown again does not take
  // the focus back.
  if (autofocus_ && !focusedOnce_) {
    focusedOnce_ = true;
    entry_->grab_focus();
  }
}

}  // namespace platform::ui
