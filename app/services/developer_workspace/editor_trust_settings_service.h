#pragma once

// EditorTrustSettingsService: switches the workspace-trust prompt of VS Code, Cursor and
// Antigravity off in their user settings, and gives the arguments each editor is started with for
// a project. Stateless: every user makes one where it needs it.
//
// The settings file of an editor is <home>/.config/<Code|Cursor|Antigravity>/User/settings.json.
// Three keys are merged into its JSON object ("security.workspace.trust.enabled": false,
// "security.workspace.trust.startupPrompt": "never", "security.workspace.trust.emptyWindow":
// true); every other key keeps its value and place. A file that is not a JSON object (comments
// included, as the editors allow them) is left byte for byte as it was. Writes are atomic.

#include <optional>
#include <string>
#include <vector>

#include "platform/async/future.h"

namespace orvanta {

class EditorTrustSettingsService {
 public:
  // The editors handled, in order.
  static const std::vector<std::string>& editors();

  // HOME of this process, read at each use.
  EditorTrustSettingsService() = default;
  // A given HOME (none: unset), for callers that keep an environment of their own.
  explicit EditorTrustSettingsService(std::optional<std::string> home)
      : home_(std::move(home)), homeGiven_(true) {}

  // "cursor": "--disable-workspace-trust", "--new-window", "--classic"; "code" and "antigravity":
  // "--disable-workspace-trust"; any other id: none.
  static std::vector<std::string> launchArgumentsFor(const std::string& toolId);

  // Merges the keys into the three editors' settings, one after another. Never fails: an
  // editor's failure is logged ("[EditorTrustSettings] failed for <editor>") and the next goes on.
  platform::Future<void> ensureConfigured() const;

 private:
  friend class EditorTrustSettingsServiceTestPeer;

  // The settings file of `editor`; none when HOME is unset, blank or not an absolute path.
  std::optional<std::string> userSettingsPath(const std::string& editor) const;
  // Merges the keys into the file at `path`. Throws on failure, naming the path and the kind of
  // failure, never the file's content.
  static void mergeSettings(const std::string& path);

  std::optional<std::string> home_;
  bool homeGiven_ = false;
};

}  // namespace orvanta
