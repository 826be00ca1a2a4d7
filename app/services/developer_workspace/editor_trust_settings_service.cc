#include "app/services/developer_workspace/editor_trust_settings_service.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "app/core/logger.h"
#include "app/models/json_fields.h"
#include "platform/crash/stack_trace.h"
#include "platform/json/bounded_json.h"
#include "platform/util/atomic_file.h"

namespace orvanta {
namespace {

// The trust keys and their values, in order.
const std::vector<std::pair<std::string, nlohmann::ordered_json>>& trustKeys() {
  static const std::vector<std::pair<std::string, nlohmann::ordered_json>> keys = {
      {"security.workspace.trust.enabled", false},
      {"security.workspace.trust.startupPrompt", "never"},
      {"security.workspace.trust.emptyWindow", true},
  };
  return keys;
}

// Where `byte` lies in `text`: line and column, both from 1.
std::pair<size_t, size_t> lineAndColumn(const std::string& text, size_t byte) {
  size_t line = 1;
  size_t column = 1;
  for (size_t i = 0; i < byte && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return {line, column};
}

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::system_error(errno, std::generic_category(), "cannot read " + path);
  }
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), "cannot read " + path);
  return content.str();
}

}  // namespace

const std::vector<std::string>& EditorTrustSettingsService::editors() {
  static const std::vector<std::string> ids = {"code", "cursor", "antigravity"};
  return ids;
}

std::vector<std::string> EditorTrustSettingsService::launchArgumentsFor(const std::string& toolId) {
  if (toolId == "cursor") return {"--disable-workspace-trust", "--new-window", "--classic"};
  if (toolId == "code" || toolId == "antigravity") return {"--disable-workspace-trust"};
  return {};
}

std::optional<std::string> EditorTrustSettingsService::userSettingsPath(
    const std::string& editor) const {
  std::optional<std::string> home = home_;
  if (!homeGiven_) {
    const char* value = std::getenv("HOME");
    home = value ? std::optional<std::string>(value) : std::nullopt;
  }
  if (!home) return std::nullopt;
  std::string trimmed = json_fields::trimmed(*home);
  // A HOME that is not absolute would put the file under the working folder.
  if (trimmed.empty() || trimmed.front() != '/') return std::nullopt;
  std::string folder = editor == "cursor"        ? "Cursor"
                       : editor == "antigravity" ? "Antigravity"
                                                 : "Code";
  return trimmed + "/.config/" + folder + "/User/settings.json";
}

void EditorTrustSettingsService::mergeSettings(const std::string& path) {
  // 1. The folder, with its missing parents.
  std::filesystem::path file(path);
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  if (error) {
    throw std::system_error(error, "cannot create the folder of " + path);
  }
  // 2. The starting object.
  struct stat info {};
  bool exists = stat(path.c_str(), &info) == 0;
  if (!exists && errno != ENOENT) {
    throw std::system_error(errno, std::generic_category(), "cannot look at " + path);
  }
  nlohmann::ordered_json settings = nlohmann::ordered_json::object();
  if (exists) {
    std::string content = readWhole(path);
    if (!json_fields::trimmed(content).empty()) {
      try {
        settings = platform::readJson<nlohmann::ordered_json>(content);
      } catch (const nlohmann::json::parse_error& failure) {
        auto [line, column] = lineAndColumn(content, failure.byte > 0 ? failure.byte - 1 : 0);
        throw std::runtime_error(path + " is not valid JSON (line " + std::to_string(line) +
                                 ", column " + std::to_string(column) + ")");
      }
      if (!settings.is_object()) {
        throw std::runtime_error(path + " holds a JSON " + settings.type_name() +
                                 ", not an object");
      }
    }
  }
  // 3. The keys: a present one keeps its place, a new one goes after all others.
  bool changed = false;
  for (const auto& [key, wanted] : trustKeys()) {
    auto current = settings.find(key);
    // Equal only with the same type: 0 is not false, "true" is not true.
    if (current != settings.end() && current->type() == wanted.type() && *current == wanted) {
      continue;
    }
    settings[key] = wanted;
    changed = true;
  }
  // 4. Nothing to write.
  if (!changed && exists) return;
  // 5. The whole object, two spaces per level, one line feed at the end.
  platform::writeFileAtomically(path, platform::dumpJson(settings, 2) + "\n");
}

platform::Future<void> EditorTrustSettingsService::ensureConfigured() const {
  for (const std::string& editor : editors()) {
    std::optional<std::string> path = userSettingsPath(editor);
    if (!path) continue;
    try {
      mergeSettings(*path);
    } catch (...) {
      QnLogger::error("[EditorTrustSettings] failed for " + editor, std::current_exception(),
                      platform::crash::captureStackTrace());
    }
  }
  return platform::Future<void>::ready();
}

}  // namespace orvanta
