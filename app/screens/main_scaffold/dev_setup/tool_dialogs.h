#pragma once

// The tool dialogs of the main window (folder-internal): the settings of one tool and the installed
// versions of an asdf plugin.

#include <gtkmm/box.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/models/developer_tool_models.h"
#include "l10n/app_localizations.h"
#include "platform/async/future.h"
#include "platform/ui/buttons.h"
#include "platform/ui/decorated_box.h"
#include "platform/ui/dialog.h"

namespace orvanta::main_scaffold {

// ---- Tool settings ----

// A tool dialog's title: the tool's picture (in the success colour when it is installed) and the
// title, the tool's name unless another is given.
class ToolDialogTitle : public Gtk::Box {
 public:
  explicit ToolDialogTitle(const DeveloperToolStatus& status,
                           std::optional<std::string> title = std::nullopt);
};

// One editor of the editor extension, from the status metadata "extension_editors": entries
// "<editor>=<status>[|<tool path>]" joined with ";". A status other than "installed" or
// "missing" means the editor's command-line tool was not found.
struct ExtensionEditorStatus {
  std::string editorId;
  std::string status;
  std::optional<std::string> toolPath;

  // The well-formed entries in their order (malformed ones are skipped).
  static std::vector<ExtensionEditorStatus> parseFromMetadata(const DeveloperToolMetadata& metadata);
  bool operator==(const ExtensionEditorStatus&) const = default;
};

// The editor's name ("code" is VS Code); an unknown id as it is.
std::string extensionEditorLabel(const AppLocalizations& l10n, const std::string& editorId);
// Installed (with the trimmed tool path on a second line when there is one), not installed, or
// editor not found.
std::string extensionEditorStatusLabel(const AppLocalizations& l10n,
                                       const ExtensionEditorStatus& entry);

// What the settings dialog offers to configure: the git setup, the installed versions, nothing.
enum class ToolConfigureKind { git, versions, none };

// The values the settings dialog of a status opens with.
struct ToolSettingsValues {
  // The executable path, trimmed; none when blank.
  std::optional<std::string> installPath;
  std::string hint;
  // The localized info text, only when the status's info text is not blank and differs from its
  // install hint.
  std::optional<std::string> info;
  // Installed, needing attention or with an update, and the engine can remove the tool.
  bool canUninstall = false;
  // git for an installed git; versions for an installed plugin or version manager; else none
  // (asdf itself included: it has no plugin whose versions could be listed).
  ToolConfigureKind configureKind = ToolConfigureKind::none;
};

// `uninstallSupported`: whether the engine has removal steps for the status's tool id.
ToolSettingsValues toolSettingsValues(const AppLocalizations& l10n,
                                      const DeveloperToolStatus& status, bool uninstallSupported);

// The details of one tool and the actions beyond its card's button. Built once from the values it
// opens with; a callback left empty leaves out its control.
class ToolSettingsDialog : public platform::ui::DialogSurface {
 public:
  struct Fields {
    DeveloperToolStatus status;
    std::string hint;
    std::string versionLabel;
    std::optional<std::string> installPath;
    std::optional<std::string> info;
    std::function<void()> onClose;
    std::function<void()> onReveal;
    std::function<void()> onConfigure;
    std::optional<std::string> configureLabel;
    std::optional<std::string> configureTitle;
    std::function<void()> onUninstall;
  };
  explicit ToolSettingsDialog(Fields fields);
};

// The installed versions of a tool as chips ("No versions installed" when there are none), with a
// Close button.
class ToolVersionsDialog : public platform::ui::DialogSurface {
 public:
  ToolVersionsDialog(const DeveloperToolStatus& status, const std::vector<std::string>& versions);
};

}  // namespace orvanta::main_scaffold
