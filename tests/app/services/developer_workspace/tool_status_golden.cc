// Prints the statuses of one tool catalogue as JSON, in catalogue order: this machine's tools, or
// a fixture's. All inspectors start at once, as in a full check.
//
//   tool_status_golden                      this machine (its HOME, PATH, SHELL, …)
//   tool_status_golden --root DIR           fixed absolute paths ("/usr/bin/git") resolve under
//                                           DIR, and DIR is printed as "$ROOT"
//     [--probe-timeout-ms N]                a shorter probe time-out
//     [--orv-update VERSION]                the orv update check reports VERSION as published
//
// The environment (HOME, PATH, SHELL, ANDROID_HOME, …) is this process's own.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/models/developer_tool_models.h"
#include "platform/async/run_loop.h"
#include "platform/process/process.h"
#include "platform/store/settings_store.h"
#include "tests/app/services/developer_workspace/developer_workspace_fixture.h"
#include "tests/support/orv_cli_version_check_fake.h"

namespace {

using orvanta::DeveloperToolStatus;
using orvanta::ToolCheckEntry;

platform::Future<std::vector<DeveloperToolStatus>> inspectAll(std::vector<ToolCheckEntry> entries) {
  std::vector<platform::Future<DeveloperToolStatus>> running;
  running.reserve(entries.size());
  for (const ToolCheckEntry& entry : entries) running.push_back(entry.inspect());
  std::vector<DeveloperToolStatus> statuses;
  statuses.reserve(running.size());
  for (platform::Future<DeveloperToolStatus>& future : running) {
    statuses.push_back(co_await future);
  }
  co_return statuses;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

int usage() {
  std::fprintf(stderr,
               "usage: tool_status_golden [--root DIR] [--probe-timeout-ms N] "
               "[--orv-update VERSION]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  platform::process::ignoreSigpipe();
  std::string root;
  std::optional<long> probeTimeoutMs;
  std::optional<std::string> orvUpdate;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (i + 1 >= argc) return usage();
    if (argument == "--root") {
      root = argv[++i];
    } else if (argument == "--probe-timeout-ms") {
      probeTimeoutMs = std::strtol(argv[++i], nullptr, 10);
    } else if (argument == "--orv-update") {
      orvUpdate = argv[++i];
    } else {
      return usage();
    }
  }

  // The statuses are only printed: the settings live in a file nobody keeps.
  char folder[] = "/tmp/tool-status-golden-XXXXXX";
  if (mkdtemp(folder) == nullptr) return 1;
  int result = 0;
  {
    platform::store::SettingsStore settings(std::string(folder) + "/settings.json");
    orvanta::DeveloperWorkspaceOptions options;
    options.settings = &settings;
    options.session = []() -> orvanta::AuthSessionService& { std::abort(); };
    options.rootPrefix = root;
    if (probeTimeoutMs) options.probeTimeout = std::chrono::milliseconds(*probeTimeoutMs);
    options.orvCliVersionCheck = std::make_shared<testsupport::FixedOrvCliVersionCheck>(orvUpdate);
    // A fixture's statuses never depend on the network: its extension manifest is an address that
    // refuses at once (the discard port), so no extension update is ever published.
    if (!root.empty()) options.extension.manifestUrl = "http://127.0.0.1:9/vscode-plugin-version.json";
    orvanta::DeveloperWorkspaceService service(std::move(options));

    std::vector<DeveloperToolStatus> statuses = platform::runUntilComplete(
        inspectAll(orvanta::DeveloperWorkspaceServiceTestPeer::toolCheckEntries(service,
                                                                                std::nullopt)));
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const DeveloperToolStatus& status : statuses) list.push_back(status.toJson());
    std::string text = list.dump(2) + "\n";
    std::cout << (root.empty() ? text : replaceAll(std::move(text), root, "$ROOT"));
  }
  std::error_code error;
  std::filesystem::remove_all(folder, error);
  return result;
}
