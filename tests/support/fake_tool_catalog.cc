/*
 * Builds catalogues whose inspectors are coroutines over one shared State. An inspector logs its
 * start, waits out its delay, waits again if its tool is held, logs its end and then yields a
 * status or throws. The test steers this through set(), hold() and release(), and reads the log
 * and counters from the same State. Tools are looked up by executable, so these must be unique
 * within a catalogue.
 */
#include "tests/support/fake_tool_catalog.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <utility>

#include "platform/async/future.h"
#include "platform/async/timer.h"

namespace testsupport {

using orvanta::DeveloperToolCategory;
using orvanta::DeveloperToolStatus;
using orvanta::GitIdentity;
using orvanta::ToolCheckEntry;

// Held by shared_ptr from the catalogue, the factory and every inspector, so a check still in
// flight may outlive the FakeToolCatalog.
struct FakeToolCatalog::State {
  std::vector<FakeTool> tools;
  std::map<std::string, int> calls;
  // An entry means the tool is held; release() removes it.
  std::map<std::string, platform::Promise<void>> held;
  std::vector<std::string> log;
  int running = 0;
  int mostRunning = 0;
  std::vector<std::optional<GitIdentity>> identities;
  std::function<void(const std::string&)> onStart;

  // Finds the tool or throws, so a mistyped id fails the test instead of passing unnoticed.
  FakeTool& tool(const std::string& executable) {
    for (FakeTool& tool : tools) {
      if (tool.executable == executable) return tool;
    }
    throw std::invalid_argument("no fake tool " + executable);
  }
};

namespace {

// Both parameters are taken by value, because the coroutine needs them after it has been
// suspended.
platform::Future<DeveloperToolStatus> inspect(std::shared_ptr<FakeToolCatalog::State> state,
                                              std::string executable) {
  // A copy, so that set() during the delay changes later calls and not this one.
  const FakeTool tool = state->tool(executable);
  const int call = ++state->calls[executable];
  state->log.push_back("start " + executable);
  // The count rises before the comparison: with one inspector running and a peak of 1, a second
  // start makes both 2.
  state->mostRunning = std::max(state->mostRunning, ++state->running);
  // Runs after the log and counters are updated, so the callback sees its own tool as started.
  if (state->onStart) state->onStart(executable);
  if (tool.inspector.delay.count() > 0) co_await platform::delay(tool.inspector.delay);
  // Looked up only after the delay, so a hold() or release() made during the delay still counts.
  auto held = state->held.find(executable);
  if (held != state->held.end()) {
    // The future is taken out before suspending, because release() erases the map entry and would
    // leave the iterator dangling.
    platform::Future<void> released = held->second.future();
    co_await released;
  }
  // Done before the throw, so an inspector that raises also counts as ended.
  --state->running;
  state->log.push_back("end " + executable);
  if (tool.inspector.raises) throw std::runtime_error("inspector of " + executable + " failed");
  co_return FakeToolCatalog::statusOf(tool, call);
}

}  // namespace

FakeToolCatalog::FakeToolCatalog(std::vector<FakeTool> tools)
    : state_(std::make_shared<State>()) {
  state_->tools = std::move(tools);
}

std::function<std::vector<ToolCheckEntry>(std::optional<GitIdentity>)> FakeToolCatalog::factory()
    const {
  std::shared_ptr<State> state = state_;
  return [state](std::optional<GitIdentity> identity) {
    state->identities.push_back(identity);
    std::vector<ToolCheckEntry> entries;
    for (const FakeTool& tool : state->tools) {
      ToolCheckEntry entry;
      entry.name = tool.name;
      entry.executable = tool.executable;
      entry.category = tool.category;
      // Captures the id rather than the tool, so each call reads the behaviour last given to
      // set(), even in a catalogue built earlier.
      entry.inspect = [state, executable = tool.executable] { return inspect(state, executable); };
      entries.push_back(std::move(entry));
    }
    return entries;
  };
}

// An installed tool on its second call gives "1.0.2". With orvUpdate as well it keeps that version
// label but reports installed as false and asks for attention.
DeveloperToolStatus FakeToolCatalog::statusOf(const FakeTool& tool, int call) {
  DeveloperToolStatus status;
  status.name = tool.name;
  status.executable = tool.executable;
  status.category = tool.category;
  status.installLabel = tool.name + " installieren";
  status.installed = tool.inspector.installed && !tool.inspector.orvUpdate;
  status.versionLabel =
      tool.inspector.installed ? "1.0." + std::to_string(call) : "Nicht installiert";
  status.installHint = "Hinweis zu " + tool.name;
  if (tool.inspector.orvUpdate) {
    status.metadata[orvanta::developer_tool_metadata::kOrvUpdate] = "true";
    status.needsAttention = true;
  }
  return status;
}

void FakeToolCatalog::set(const std::string& executable, FakeInspector inspector) {
  state_->tool(executable).inspector = inspector;
}

void FakeToolCatalog::hold(const std::string& executable) {
  // Holding a tool twice keeps the first promise, so calls already waiting on it are still
  // released.
  state_->held.emplace(executable, platform::Promise<void>());
}

void FakeToolCatalog::release(const std::string& executable) {
  auto held = state_->held.find(executable);
  if (held == state_->held.end()) return;
  // Copied and erased before resolving, so code that resumes from resolve() finds the tool no
  // longer held.
  platform::Promise<void> promise = held->second;
  state_->held.erase(held);
  promise.resolve();
}

const std::vector<std::string>& FakeToolCatalog::log() const { return state_->log; }

std::vector<std::string> FakeToolCatalog::started() const {
  std::vector<std::string> ids;
  for (const std::string& line : state_->log) {
    // A prefix test: "start git" gives "git", while "end" lines are passed over.
    if (line.rfind("start ", 0) == 0) ids.push_back(line.substr(6));
  }
  return ids;
}

std::vector<std::string> FakeToolCatalog::ended() const {
  std::vector<std::string> ids;
  for (const std::string& line : state_->log) {
    if (line.rfind("end ", 0) == 0) ids.push_back(line.substr(4));
  }
  return ids;
}

// Covers the time from start to end, so delayed and held inspectors count as running.
int FakeToolCatalog::running() const { return state_->running; }
int FakeToolCatalog::mostRunningAtOnce() const { return state_->mostRunning; }

const std::vector<std::optional<GitIdentity>>& FakeToolCatalog::identities() const {
  return state_->identities;
}

void FakeToolCatalog::onStart(std::function<void(const std::string&)> callback) {
  // Replaces the earlier callback; an empty function turns the notice off.
  state_->onStart = std::move(callback);
}

std::vector<FakeTool> catalogueOfTwentyFour(const FakeInspector& inspector) {
  struct Row {
    const char* name;
    const char* executable;
    DeveloperToolCategory category;
  };
  using C = DeveloperToolCategory;
  // The row order is the catalogue order that the factory's entries follow.
  static const Row rows[] = {
      {"Git", "git", C::system},
      {"Homebrew", "brew", C::system},
      {"asdf", "asdf", C::system},
      {"Orvanta CLI", "orv", C::system},
      {"Node.js Plugin", "asdf-plugin-nodejs", C::asdfPlugin},
      {"Flutter Plugin", "asdf-plugin-flutter", C::asdfPlugin},
      {"Java Plugin", "asdf-plugin-java", C::asdfPlugin},
      {"Hugo Plugin", "asdf-plugin-hugo", C::asdfPlugin},
      {"Python Plugin", "asdf-plugin-python", C::asdfPlugin},
      {"PHP Plugin", "asdf-plugin-php", C::asdfPlugin},
      {"Ruby Plugin", "asdf-plugin-ruby", C::asdfPlugin},
      {"Docker", "docker", C::system},
      {"Google Chrome", "chrome", C::system},
      {"Claude Code CLI", "claude", C::aiTerminal},
      {"Codex CLI", "codex", C::aiTerminal},
      {"Claude Code Desktop", "claude-desktop", C::aiApp},
      {"ChatGPT Desktop", "codex-desktop", C::aiApp},
      {"Cursor", "cursor", C::aiApp},
      {"Antigravity", "antigravity", C::aiApp},
      {"VS Code", "code", C::ide},
      {"Code-Server", "code-server", C::ide},
      {"IntelliJ IDEA Ultimate Edition", "idea", C::ide},
      {"Orvanta Extension", "orvanta-extension", C::ide},
      {"Android SDK", "android-sdk", C::mobile},
  };
  std::vector<FakeTool> tools;
  for (const Row& row : rows) {
    FakeTool tool;
    tool.name = row.name;
    tool.executable = row.executable;
    // Each tool gets its own copy, so a later set() on one leaves the others as they were.
    tool.inspector = inspector;
    tool.category = row.category;
    tools.push_back(std::move(tool));
  }
  return tools;
}

}  // namespace testsupport
