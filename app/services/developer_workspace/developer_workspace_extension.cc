// The product's editor extension: its status in the catalogue.

#include "app/models/developer_tool_labels.h"
#include "app/services/developer_workspace/developer_workspace_service.h"

namespace orvanta {

platform::Future<DeveloperToolStatus> DeveloperWorkspaceService::inspectOrvantaExtension() {
  // No editor is inspected yet, so the extension reads as it does without any editor.
  co_return DeveloperToolStatus{
      .name = "Orvanta Extension",
      .executable = "orvanta-extension",
      .category = DeveloperToolCategory::ide,
      .installLabel = "Extension installieren",
      .installed = false,
      .versionLabel = std::string(developer_tool_labels::kExtensionNoEditors),
      .installHint = "VS-Code-Extension für VS Code, Cursor, Antigravity und Code-Server "
                     "(Projekt-Workflows, Services starten)",
      .required = false,
      .installEnabled = false,
      .infoText = "Installiert die Orvanta-Extension in VS Code, Cursor, Antigravity und "
                  "Code-Server. Mindestens ein Editor muss installiert sein."};
}

}  // namespace orvanta
