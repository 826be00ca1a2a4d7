#pragma once

// Texts for the screens from the tool engine's German labels and a few other values: the catalogue
// message for every German input that the tables in local_client_messages.cc name, and the input
// itself, unchanged, for every other one.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/models/developer_tool_models.h"
#include "l10n/app_localizations.h"

namespace orvanta {

class LocalClientMessages {
 public:
  LocalClientMessages() = delete;

  // The status line of a tool card.
  static std::string localizedToolVersionLabel(const AppLocalizations& l10n,
                                               const DeveloperToolStatus& status);
  // The text of a tool's action button.
  static std::string localizedToolInstallLabel(const AppLocalizations& l10n,
                                               const DeveloperToolStatus& status);
  // Whether the tool's action is the start action.
  static bool toolIsStartAction(const AppLocalizations& l10n, const DeveloperToolStatus& status);
  // The hint under a tool's name.
  static std::string localizedToolInstallHint(const AppLocalizations& l10n,
                                              const DeveloperToolStatus& status);
  // The longer info text of a tool.
  static std::string localizedToolInfoText(const AppLocalizations& l10n,
                                           const DeveloperToolStatus& status);

  // The remaining validity of a token; negative means expired.
  static std::string tokenValidityLabel(const AppLocalizations& l10n,
                                        std::chrono::microseconds remaining);
  // The label of a member role ("admin", "developer"); another role text is returned unchanged.
  static std::string roleLabel(const AppLocalizations& l10n, std::string_view role);
  // "<role label> · <project count>".
  static std::string organizationProjectLine(const AppLocalizations& l10n, std::string_view role,
                                             std::int64_t projectCount);

  // Labels and failure messages of the desktop shell actions on Linux.
  static std::string openInTerminalLabel(const AppLocalizations& l10n);
  static std::string openInFileManagerLabel(const AppLocalizations& l10n);
  static std::string openInTerminalFailureMessage(const AppLocalizations& l10n);
  static std::string openInFileManagerFailureMessage(const AppLocalizations& l10n);
  static std::string workspaceRootOpenFailureMessage(const AppLocalizations& l10n);
};

}  // namespace orvanta
