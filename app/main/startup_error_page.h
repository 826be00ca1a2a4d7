#pragma once

// What the window shows when the app could not register its services: the failure's message and
// the log of the start-up so far, selectable so it can be copied into a report.
//
// Automation ids: "startup-error" (the page), "startup-error-message", "startup-error-log".

#include <gtkmm/box.h>

#include <string>
#include <vector>

namespace orvanta {

class StartupErrorPage : public Gtk::Box {
 public:
  StartupErrorPage(const std::string& message, const std::vector<std::string>& logLines);
};

}  // namespace orvanta
