#pragma once

// A tool catalogue of fake inspectors for the tool checks (DeveloperWorkspaceOptions::toolCatalog):
// each entry yields a status after a given delay (a timer on the main loop), or raises, or waits
// until the test releases it. Every inspector call is recorded, so a test sees which inspectors
// ran, in which order and how many at once.
//
//   testsupport::FakeToolCatalog catalog({{"Git", "git", {.delay = 20ms, .installed = true}}});
//   options.toolCatalog = catalog.factory();

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/models/workspace_models.h"
#include "app/services/developer_workspace/tool_check_entry.h"

namespace testsupport {

struct FakeInspector {
  std::chrono::milliseconds delay{0};
  bool installed = false;
  // Raises (after the delay) instead of yielding a status.
  bool raises = false;
  // A newer orv is published: metadata orv_update "true" (the status says not installed).
  bool orvUpdate = false;
};

struct FakeTool {
  std::string name;
  std::string executable;
  FakeInspector inspector;
  orvanta::DeveloperToolCategory category = orvanta::DeveloperToolCategory::system;
};

class FakeToolCatalog {
 public:
  explicit FakeToolCatalog(std::vector<FakeTool> tools);

  // The catalogue factory: a new catalogue of the tools per call.
  std::function<std::vector<orvanta::ToolCheckEntry>(std::optional<orvanta::GitIdentity>)>
  factory() const;

  // The status the inspector of `executable` yields on its n-th call (from 1): versionLabel
  // "1.0.<n>" when installed, else "Nicht installiert".
  static orvanta::DeveloperToolStatus statusOf(const FakeTool& tool, int call);

  // Changes how the tool's inspector behaves from its next call on.
  void set(const std::string& executable, FakeInspector inspector);
  // The tool's inspector waits (after its delay) until release(); release() lets every waiting
  // and later call go on.
  void hold(const std::string& executable);
  void release(const std::string& executable);

  // "start <id>" and "end <id>" for every inspector call, in the order they happened.
  const std::vector<std::string>& log() const;
  std::vector<std::string> started() const;
  std::vector<std::string> ended() const;
  int running() const;
  int mostRunningAtOnce() const;
  // The expected identities the catalogue was built for, one per build.
  const std::vector<std::optional<orvanta::GitIdentity>>& identities() const;
  // Called with the tool id whenever an inspector starts.
  void onStart(std::function<void(const std::string&)> callback);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The 24 tools of the catalogue by display name and tool id, in catalogue order, each with the
// given inspector.
std::vector<FakeTool> catalogueOfTwentyFour(const FakeInspector& inspector = {});

}  // namespace testsupport
