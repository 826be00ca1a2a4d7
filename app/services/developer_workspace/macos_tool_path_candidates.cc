#include "app/services/developer_workspace/macos_tool_path_candidates.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace orvanta {
namespace {

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::vector<std::string> macosJetBrainsIdeaCandidates(const std::optional<std::string>& home,
                                                      const std::string& rootPrefix) {
  std::vector<std::string> candidates;
  auto add = [&](std::string path) {
    if (std::find(candidates.begin(), candidates.end(), path) == candidates.end()) {
      candidates.push_back(std::move(path));
    }
  };
  std::vector<std::string> bases{rootPrefix + "/Applications"};
  if (home) bases.push_back(*home + "/Applications");
  for (const std::string& base : bases) {
    for (const char* bundle : {"IntelliJ IDEA.app", "IntelliJ IDEA Ultimate.app",
                               "IntelliJ IDEA CE.app", "IntelliJ IDEA Community Edition.app"}) {
      add(base + "/" + bundle + "/Contents/MacOS/idea");
    }
    std::error_code error;
    if (!std::filesystem::is_directory(base, error)) continue;
    for (std::filesystem::directory_iterator it(base, error), end; !error && it != end;
         it.increment(error)) {
      if (!it->is_directory(error)) continue;
      std::string name = it->path().filename().string();
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      });
      if (startsWith(lower, "intellij idea") && endsWith(lower, ".app")) {
        add(base + "/" + name + "/Contents/MacOS/idea");
      }
    }
  }
  if (home) add(*home + "/Library/Application Support/JetBrains/Toolbox/scripts/idea");
  return candidates;
}

}  // namespace orvanta
