/*
 * Operations that return Future<void> go through record(), which appends one line and returns a
 * resolved future, so a caller awaiting it needs no real work to finish. The others append to the
 * same list themselves, which keeps one order across all kinds of call. Arguments are joined by
 * single spaces without quoting, so a test compares whole lines.
 */
#pragma once

// A stand-in for the main window's operations, for a section tested on its own (without the
// window, its state or the sandbox): it records every call in `calls` ("restart quiet
// reuseTools", "activateDevSetupTab <project>", "openUrl <uri> <label>", "snackBar <text>", ...)
// and completes each at once; a clone answers `cloneAnswer`, a focus `focusAnswer`.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/screens/main_scaffold/common/main_window_operations.h"

namespace testsupport {

class FakeMainWindowOperations : public orvanta::main_scaffold::MainWindowOperations {
 public:
  using Future = platform::Future<void>;

  // Public and mutable, so a test can clear it between steps.
  std::vector<std::string> calls;
  // Both answers are read at the time of the call and apply to whichever project is passed.
  bool cloneAnswer = false;
  bool focusAnswer = false;

  // The texts of the snack bars asked for, in their order.
  std::vector<std::string> snackBars() const {
    // Picked out of the common list by prefix: "snackBar Saved" yields "Saved", and other calls
    // are skipped.
    std::vector<std::string> texts;
    for (const std::string& call : calls) {
      if (call.starts_with(kSnackBar)) texts.push_back(call.substr(kSnackBar.size()));
    }
    return texts;
  }

  Future restartWorkspaceSnapshot(bool quiet = false, bool refreshToolsOnly = false,
                                  bool reuseTools = false) override {
    // Flags are appended in this fixed order and only when set: quiet with reuseTools gives
    // "restart quiet reuseTools", and no flag gives "restart".
    std::string call = "restart";
    if (quiet) call += " quiet";
    if (refreshToolsOnly) call += " refreshToolsOnly";
    if (reuseTools) call += " reuseTools";
    return record(call);
  }
  Future selectOrganization(std::string organizationId) override {
    return record("selectOrganization " + organizationId);
  }
  // The session service is ignored, so a test may pass nullptr.
  Future showOrganizationSwitcher(orvanta::AuthSessionService*) override {
    return record("showOrganizationSwitcher");
  }
  Future logout() override { return record("logout"); }
  void selectDesktopSection(orvanta::main_scaffold::DesktopSection section) override {
    calls.push_back("selectDesktopSection " + sectionName(section));
  }
  Future activateDevSetupTab(std::optional<std::string> projectId = std::nullopt) override {
    // A missing project id is recorded as "(all)", which tells it apart from an empty one.
    return record("activateDevSetupTab " + projectId.value_or("(all)"));
  }
  bool focusProjectCard(const std::string& projectId) override {
    calls.push_back("focusProjectCard " + projectId);
    return focusAnswer;
  }
  platform::Future<bool> cloneProject(orvanta::WorkspaceProject project) override {
    // Only the id is kept; the other fields of the project leave no trace in the record.
    calls.push_back("cloneProject " + project.id);
    return platform::Future<bool>::ready(cloneAnswer);
  }
  Future openInstallQueueDialog() override { return record("openInstallQueueDialog"); }
  Future openUrl(std::string uri, std::string label) override {
    return record("openUrl " + uri + " " + label);
  }
  Future openHelp() override { return record("openHelp"); }
  Future openDocs() override { return record("openDocs"); }
  Future openCreateProjectInOrvanta() override { return record("openCreateProjectInOrvanta"); }
  Future openRemoteDevelopmentOverview(std::string uri, std::string label) override {
    return record("openRemoteDevelopmentOverview " + uri + " " + label);
  }
  Future showRemoteDevelopmentPrerequisitesMissing(
      std::vector<orvanta::DeveloperToolStatus> tools) override {
    // No space after the name here, since toolIds() puts one before each id: git and docker give
    // "showRemoteDevelopmentPrerequisitesMissing git docker", an empty list the bare name.
    return record("showRemoteDevelopmentPrerequisitesMissing" + toolIds(tools));
  }
  Future showRemoteDevelopmentMissingTools(
      orvanta::WorkspaceProject project, std::vector<orvanta::DeveloperToolStatus> tools) override {
    return record("showRemoteDevelopmentMissingTools " + project.id + toolIds(tools));
  }
  void showSnackBar(const std::string& text) override {
    // An empty text asks for no snack bar and leaves no entry.
    if (!text.empty()) calls.push_back(std::string(kSnackBar) + text);
  }

 private:
  // Shared by showSnackBar(), which writes it, and snackBars(), which strips it; the trailing
  // space belongs to the prefix.
  static constexpr std::string_view kSnackBar = "snackBar ";

  Future record(std::string call) {
    calls.push_back(std::move(call));
    return Future::ready();
  }
  static std::string toolIds(const std::vector<orvanta::DeveloperToolStatus>& tools) {
    std::string ids;
    for (const orvanta::DeveloperToolStatus& tool : tools) ids += " " + tool.executable;
    return ids;
  }
  static std::string sectionName(orvanta::main_scaffold::DesktopSection section) {
    // Without a default case the compiler can warn when a section is added; the return below
    // covers values outside the enumeration.
    switch (section) {
      case orvanta::main_scaffold::DesktopSection::projects:
        return "projects";
      case orvanta::main_scaffold::DesktopSection::remoteDevelopment:
        return "remoteDevelopment";
      case orvanta::main_scaffold::DesktopSection::devSetup:
        return "devSetup";
      case orvanta::main_scaffold::DesktopSection::settings:
        return "settings";
    }
    return "?";
  }
};

}  // namespace testsupport
