#pragma once

// The main window's fixture with helpers for the projects tab: more projects of the signed-in
// user's organization on the sandbox, and the details dialog of a card.

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/app/screens/main_window_fixture.h"

namespace orvanta::testing_support {

class ProjectsFixture : public MainWindowFixture {
 protected:
  // Adds the project "proj-<slug>" (named after the slug, capitalised) to Nordlicht, with the
  // signed-in user as a developer; `fields` are merged in.
  void addNordlichtProject(const std::string& slug, const nlohmann::json& fields = nlohmann::json::object()) {
    std::string name = slug;
    if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    nlohmann::json project = {{"id", "proj-" + slug},
                              {"organizationId", "org-nordlicht"},
                              {"name", name},
                              {"slug", slug},
                              {"description", ""},
                              {"gitlabGroupPath", "nordlicht/" + slug},
                              {"createdAt", "2025-06-01T10:00:00Z"},
                              {"access", {{"user-ada", "developer"}}},
                              {"repositories", nlohmann::json::array()}};
    project.merge_patch(fields);
    sandbox.addProject(project);
  }

  // The snapshot's record of the project.
  static WorkspaceProject project(const std::string& slug) {
    for (const WorkspaceProject& p : holder().snapshot()->projects()) {
      if (p.slug == slug) return p;
    }
    ADD_FAILURE() << "no project " << slug;
    return {};
  }
  // Puts folders of the project's repositories on disk and reloads the snapshot (tools kept).
  void putRepositoriesOnDisk(const std::string& slug, const std::vector<std::string>& names) {
    const std::filesystem::path folder = project(slug).path;
    for (const std::string& name : names) std::filesystem::create_directories(folder / name);
    run(state().restartWorkspaceSnapshot(true, false, true));
  }

  // Taps the card's "More" and waits for the details dialog.
  static void openDetails(const std::string& slug) {
    namespace harness = testsupport::ui;
    ASSERT_TRUE(harness::pumpUntil(
        [&] { return harness::findById("local-project-" + slug + "-details") != nullptr; }));
    ASSERT_TRUE(harness::clickById("local-project-" + slug + "-details"));
    ASSERT_TRUE(harness::pumpUntil(
        [] { return harness::findById("local-project-details-dialog") != nullptr; }));
  }
};

}  // namespace orvanta::testing_support
