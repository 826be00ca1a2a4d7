#pragma once

// The main window (route "/home"), shown after sign-in: the sidebar, the page header and one
// section pane (projects, remote development, dev setup, settings) over the workspace snapshot of
// the selected organization. Before the session is ready it shows a waiting page; signed out, it
// hands over to the sign-in screen ("/") after the frame; while the first-run tool check is due
// it shows that check on a page of its own.
//
// Each new main window creates a fresh state (main_scaffold_state.h) and opens on the section
// selected last in this run.

#include <gtkmm/box.h>

#include <memory>

namespace orvanta {

namespace main_scaffold {
class MainScaffoldState;
}  // namespace main_scaffold

class MainScaffold : public Gtk::Box {
 public:
  MainScaffold();
  ~MainScaffold() override;

  main_scaffold::MainScaffoldState& state() { return *state_; }

 private:
  std::unique_ptr<main_scaffold::MainScaffoldState> state_;
};

}  // namespace orvanta
