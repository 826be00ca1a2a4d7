#include "tests/support/stub_editors.h"

#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"

namespace testsupport {
namespace fs = std::filesystem;
namespace {

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

}  // namespace

fs::path StubEditors::place(const std::string& name, const fs::path& folder,
                            const std::string& linkName) const {
  fs::create_directories(folder);
  fs::path link = folder / (linkName.empty() ? name : linkName);
  fs::create_symlink(fs::path(testsupport::testPath("ORVANTA_STUB_EDITORS_DIR")) / name, link);
  return link;
}

fs::path StubEditors::listFile(const std::string& name,
                               const std::optional<fs::path>& folder) const {
  if (folder) return *folder / "extensions.list";
  if (name == "code-server") return codeServerDefaultFolder() / "extensions.list";
  return state(name) / "extensions.list";
}

void StubEditors::setExtensions(const std::string& name, const std::vector<std::string>& lines,
                                const std::optional<fs::path>& folder) const {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  writeFile(listFile(name, folder), text);
}

std::vector<std::string> StubEditors::extensions(const std::string& name,
                                                 const std::optional<fs::path>& folder) const {
  return split(readFile(listFile(name, folder)), '\n');
}

std::vector<std::vector<std::string>> StubEditors::calls(const std::string& name) const {
  std::vector<std::vector<std::string>> calls;
  for (const std::string& line : split(readFile(state(name) / "calls"), '\n')) {
    std::vector<std::string> fields = split(line, '\t');
    if (fields.empty()) continue;
    calls.emplace_back(fields.begin() + 1, fields.end());
  }
  return calls;
}

std::vector<StubEditorPackage> StubEditors::packages(const std::string& name) const {
  std::vector<StubEditorPackage> packages;
  for (const std::string& line : split(readFile(state(name) / "packages"), '\n')) {
    std::vector<std::string> fields = split(line, '\t');
    if (fields.size() == 2) packages.push_back({fields[0], fields[1]});
  }
  return packages;
}

pid_t StubEditors::hangingChild(const std::string& name) const {
  std::string text = readFile(state(name) / "hang.pid");
  if (text.empty()) return -1;
  return static_cast<pid_t>(std::stol(text));
}

void StubEditors::serveCodeServer(const FakeCodeServerSwitches& switches) const {
  std::string text = std::string(testsupport::testPath("ORVANTA_FAKE_CODE_SERVER")) + "\n";
  if (switches.listenAfterMs > 0) {
    text += "listen-after-ms=" + std::to_string(switches.listenAfterMs) + "\n";
  }
  if (switches.neverListen) text += "never-listen\n";
  if (switches.exitAtOnce) text += "exit-at-once\n";
  if (switches.ignoreSigterm) text += "ignore-sigterm\n";
  writeFile(state("code-server") / "serve", text);
}

std::vector<ServedCodeServer> StubEditors::servedCodeServers() const {
  std::vector<ServedCodeServer> served;
  for (const std::string& line : split(readFile(state("code-server") / "served"), '\n')) {
    std::vector<std::string> fields = split(line, '\t');
    if (fields.size() == 4 && fields[0] == "start") {
      ServedCodeServer start;
      start.pid = static_cast<pid_t>(std::stol(fields[1]));
      start.argv = nlohmann::json::parse(fields[2]).get<std::vector<std::string>>();
      start.environmentNames = nlohmann::json::parse(fields[3]).get<std::vector<std::string>>();
      served.push_back(std::move(start));
    } else if (fields.size() == 3 && fields[0] == "listen") {
      pid_t leader = static_cast<pid_t>(std::stol(fields[1]));
      for (ServedCodeServer& start : served) {
        if (start.pid == leader) start.listenerPid = static_cast<pid_t>(std::stol(fields[2]));
      }
    }
  }
  return served;
}

}  // namespace testsupport
