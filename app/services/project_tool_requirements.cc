#include "app/services/project_tool_requirements.h"

#include <algorithm>
#include <optional>

#include "app/models/json_fields.h"

namespace orvanta {
namespace {

constexpr const char* kBaseTools[] = {"git", "orv", "brew", "asdf"};
constexpr char kCodeServer[] = "code-server";
constexpr char kOrvantaExtension[] = "orvanta-extension";

void addOnce(ToolIdSet& set, std::string id) {
  if (std::find(set.begin(), set.end(), id) == set.end()) set.push_back(std::move(id));
}

void addAll(ToolIdSet& set, const std::vector<std::string>& ids) {
  for (const std::string& id : ids) addOnce(set, id);
}

void addRecommended(ToolIdSet& set, bool hasApp) {
  addOnce(set, "chrome");
  addOnce(set, kOrvantaExtension);
  if (hasApp) addOnce(set, "android-sdk");
}

bool isPresent(const DeveloperToolStatus& status) {
  return status.installed || status.hasUpdateAvailable();
}

void sortByName(std::vector<DeveloperToolStatus>& statuses) {
  std::stable_sort(
      statuses.begin(), statuses.end(),
      [](const DeveloperToolStatus& a, const DeveloperToolStatus& b) { return a.name < b.name; });
}

std::string trimmedOrEmpty(const std::optional<std::string>& text) {
  return text ? json_fields::trimmed(*text) : std::string();
}

DeveloperToolStatus fallbackStatus(std::string name, std::string executable,
                                   std::string installLabel, std::string installHint) {
  DeveloperToolStatus status;
  status.name = std::move(name);
  status.executable = std::move(executable);
  status.category = DeveloperToolCategory::ide;
  status.installLabel = std::move(installLabel);
  status.installed = false;
  status.versionLabel = "Nicht geprüft";
  status.installHint = std::move(installHint);
  status.required = false;
  status.installEnabled = true;
  status.needsAttention = false;
  return status;
}

}  // namespace

std::vector<std::string> ProjectToolRequirements::unixStackExecutables(
    std::string_view techStack, std::string_view componentType) {
  if (techStack == "flutter") {
    return {"asdf-plugin-flutter", "asdf-plugin-nodejs", "asdf-plugin-java"};
  }
  if (techStack == "react-native-expo" || techStack == "nextjs" || techStack == "astro" ||
      techStack == "nestjs" || techStack == "npm") {
    return {"asdf-plugin-nodejs"};
  }
  if (techStack == "native-ios") return {"xcode"};
  if (techStack == "native-android") return {"asdf-plugin-java"};
  if (techStack == "hugo") return {"asdf-plugin-hugo"};
  if (techStack == "fastapi" || techStack == "pypi") return {"asdf-plugin-python"};
  if (techStack == "laravel") return {"asdf-plugin-php"};
  if (techStack == "dart-package") return {"asdf-plugin-flutter"};
  if (techStack == "docker-image") return {"docker"};
  if (techStack == "go") return {};
  if (componentType == "backend") return {"asdf-plugin-nodejs", "docker"};
  if (componentType == "homepage") return {"asdf-plugin-hugo"};
  return {"asdf-plugin-nodejs"};
}

std::string ProjectToolRequirements::resolveTechStack(const ProjectComponentDescriptor& component) {
  std::string techStack = trimmedOrEmpty(component.techStack);
  if (!techStack.empty()) return techStack;
  std::string type = trimmedOrEmpty(component.componentType);
  if (type == "app") return "flutter";
  if (type == "homepage") return "hugo";
  if (type == "backend") return "nestjs";
  if (type == "package") return "dart-package";
  return "flutter";
}

ToolIdSet ProjectToolRequirements::executablesForProject(const WorkspaceProject& project,
                                                         bool includeRecommended) {
  ToolIdSet set;
  for (const char* id : kBaseTools) addOnce(set, id);
  if (project.components.empty()) {
    addAll(set, unixStackExecutables("flutter", ""));
    if (includeRecommended) addRecommended(set, false);
    return set;
  }
  bool hasApp = false;
  for (const ProjectComponentDescriptor& component : project.components) {
    std::string type = trimmedOrEmpty(component.componentType);
    if (type == "app") hasApp = true;
    addAll(set, unixStackExecutables(resolveTechStack(component), type));
  }
  if (includeRecommended) addRecommended(set, hasApp);
  return set;
}

ToolIdSet ProjectToolRequirements::remoteDevelopmentExecutablesForProject(
    const WorkspaceProject& project) {
  ToolIdSet set{kCodeServer, kOrvantaExtension};
  addAll(set, executablesForProject(project, false));
  return set;
}

std::vector<DeveloperToolStatus> ProjectToolRequirements::toolsForProject(
    const DeveloperWorkspaceSnapshot& snapshot, const WorkspaceProject& project) {
  std::vector<DeveloperToolStatus> statuses;
  for (const std::string& id : executablesForProject(project, false)) {
    if (auto status = snapshot.toolByExecutable(id)) statuses.push_back(std::move(*status));
  }
  sortByName(statuses);
  return statuses;
}

std::vector<DeveloperToolStatus> ProjectToolRequirements::missingToolsForProject(
    const DeveloperWorkspaceSnapshot& snapshot, const WorkspaceProject& project) {
  std::vector<DeveloperToolStatus> statuses = toolsForProject(snapshot, project);
  std::erase_if(statuses, isPresent);
  return statuses;
}

std::vector<DeveloperToolStatus> ProjectToolRequirements::missingRemoteDevelopmentToolsForProject(
    const DeveloperWorkspaceSnapshot& snapshot, const WorkspaceProject& project) {
  std::vector<DeveloperToolStatus> statuses;
  for (const std::string& id : remoteDevelopmentExecutablesForProject(project)) {
    if (auto status = snapshot.toolByExecutable(id)) {
      if (!isPresent(*status)) statuses.push_back(std::move(*status));
    } else if (id == kCodeServer) {
      statuses.push_back(codeServerFallbackStatus());
    } else if (id == kOrvantaExtension) {
      statuses.push_back(orvantaExtensionFallbackStatus());
    }
  }
  sortByName(statuses);
  return statuses;
}

DeveloperToolStatus ProjectToolRequirements::codeServerFallbackStatus() {
  return fallbackStatus("Code-Server", kCodeServer, "Code-Server installieren",
                        "Startet VS Code im Browser für die lokale Remote-Entwicklung pro Projekt");
}

DeveloperToolStatus ProjectToolRequirements::orvantaExtensionFallbackStatus() {
  return fallbackStatus(
      "Orvanta Extension", kOrvantaExtension, "Extension installieren",
      "VS-Code-Extension für Projekt-Workflows in VS Code, Cursor, Antigravity und Code-Server");
}

}  // namespace orvanta
