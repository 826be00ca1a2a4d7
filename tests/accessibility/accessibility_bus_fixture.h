// The fixture of the tests of the screens as a screen reader meets them, over the real
// accessibility bus (accessibility_bus_test.cc, keyboard_walk_test.cc): the tree as the reader
// reads it and the checks every screen must pass, the focus as the reader follows it, the reader
// (atspi_reader.py) itself, a private Xvfb display, and the app started against the sandbox.
#pragma once

#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <deque>
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/async/run_loop.h"
#include "platform/process/process.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/private_session_bus.h"
#include "tests/support/stub_commands.h"
#include "tests/support/test_paths.h"
#include "tests/support/tool_status_fixture.h"
#include "tools/sandbox/sandbox.h"

namespace a11ybus {

namespace fs = std::filesystem;
namespace sb = orvanta::sandbox;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kAppName[] = "de.quendel.orvanta_app";
constexpr char kPython[] = "/usr/bin/python3";

// ---- the tree ----

struct Node {
  std::string role, name, description, id;
  std::set<std::string> states;
  // What an object that tells a value (a progress bar) says: current, minimum, maximum.
  std::optional<std::array<double, 3>> value;
  std::map<std::string, std::vector<std::string>> relations;
  std::vector<Node> children;

  bool has(const std::string& state) const { return states.count(state) > 0; }
  std::string label() const {
    std::string text = role + " '" + name + "'";
    if (!id.empty()) text += " (" + id + ")";
    return text;
  }
};

inline Node parseNode(const json& value) {
  Node node;
  node.role = value.value("role", "");
  node.name = value.value("name", "");
  node.description = value.value("description", "");
  node.id = value.value("id", "");
  const json states = value.value("states", json::array());
  for (const auto& state : states) node.states.insert(state.get<std::string>());
  const json relations = value.value("relations", json::object());
  for (const auto& [type, targets] : relations.items()) {
    for (const auto& target : targets) {
      node.relations[type].push_back(target.is_string() ? target.get<std::string>() : "");
    }
  }
  if (value.contains("value")) {
    const json& told = value["value"];
    node.value = {told.value("current", -1.0), told.value("minimum", -1.0),
                  told.value("maximum", -1.0)};
  }
  const json children = value.value("children", json::array());
  for (const auto& child : children) node.children.push_back(parseNode(child));
  return node;
}

inline void forEach(const Node& node, const std::function<void(const Node&)>& visit) {
  visit(node);
  for (const Node& child : node.children) forEach(child, visit);
}

inline const Node* findNode(const Node& node, const std::function<bool(const Node&)>& match) {
  if (match(node)) return &node;
  for (const Node& child : node.children) {
    if (const Node* found = findNode(child, match)) return found;
  }
  return nullptr;
}

inline const Node* byId(const Node& root, const std::string& id) {
  return findNode(root, [&](const Node& n) { return n.id == id; });
}

inline std::vector<const Node*> allOf(const Node& root, const std::function<bool(const Node&)>& match) {
  std::vector<const Node*> found;
  std::function<void(const Node&)> walk = [&](const Node& node) {
    if (match(node)) found.push_back(&node);
    for (const Node& child : node.children) walk(child);
  };
  walk(root);
  return found;
}

inline const std::set<std::string>& controlRoles() {
  static const std::set<std::string> roles = {
      "push button", "toggle button",   "radio button", "check box",  "menu item",
      "check menu item", "radio menu item", "link",     "combo box",  "page tab",
      "slider",      "spin button",     "switch",       "list item"};
  return roles;
}

inline bool isControl(const Node& node) {
  if (controlRoles().count(node.role)) return true;
  return (node.role == "text" || node.role == "entry") && node.has("editable");
}

inline bool blank(const std::string& text) {
  return text.find_first_not_of(" \t\n\r") == std::string::npos;
}

// Whether `text` holds a code point of a private-use area (where icon fonts put their glyphs).
inline bool hasGlyph(const std::string& text) {
  const char* p = text.c_str();
  while (*p != '\0') {
    const gunichar c = g_utf8_get_char_validated(p, -1);
    if (c == gunichar(-1) || c == gunichar(-2)) return false;
    if (g_unichar_type(c) == G_UNICODE_PRIVATE_USE) return true;
    p = g_utf8_next_char(p);
  }
  return false;
}

inline std::string escaped(const std::string& text) {
  std::string out;
  for (const char* p = text.c_str(); *p != '\0'; p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    if (g_unichar_type(c) == G_UNICODE_PRIVATE_USE) {
      char code[16];
      std::snprintf(code, sizeof code, "\\u%04X", static_cast<unsigned>(c));
      out += code;
    } else {
      out.append(p, static_cast<size_t>(g_utf8_next_char(p) - p));
    }
  }
  return out;
}

// What a screen reader user cannot work with, in one window.
inline std::vector<std::string> problemsOf(const Node& window) {
  std::vector<std::string> problems;
  // Controls of one role and name are told apart by their descriptions.
  std::map<std::tuple<std::string, std::string, std::string>, int> controlNames;
  std::map<std::vector<std::string>, std::vector<const Node*>> radioGroups;
  forEach(window, [&](const Node& node) {
    for (const std::string* text : {&node.name, &node.description}) {
      if (hasGlyph(*text)) {
        problems.push_back(node.role + " (" + node.id + ") is named by an icon glyph: '" +
                           escaped(*text) + "'");
      }
    }
    if (!isControl(node)) return;
    const bool labelled = node.relations.count("labelled-by") > 0;
    if (blank(node.name) && !labelled) {
      problems.push_back(node.role + " (" + node.id + ") has no name");
    } else {
      ++controlNames[{node.role, node.name, node.description}];
    }
    if (node.role == "radio button") {
      auto it = node.relations.find("member-of");
      if (it == node.relations.end() || it->second.size() < 2) {
        problems.push_back(node.label() + " belongs to no group of radio buttons");
      } else {
        std::vector<std::string> members = it->second;
        std::sort(members.begin(), members.end());
        radioGroups[members].push_back(&node);
      }
      if (!node.has("checkable")) problems.push_back(node.label() + " is not checkable");
    }
  });
  for (const auto& [key, count] : controlNames) {
    if (count > 1) {
      problems.push_back(std::to_string(count) + " " + std::get<0>(key) + "s named '" +
                         escaped(std::get<1>(key)) + "': a listener cannot tell them apart");
    }
  }
  for (const auto& [members, radios] : radioGroups) {
    const auto checked = std::count_if(radios.begin(), radios.end(),
                                       [](const Node* n) { return n->has("checked"); });
    if (checked != 1) {
      problems.push_back("the radio group of " + std::to_string(radios.size()) + " has " +
                         std::to_string(checked) + " checked");
    }
  }
  // A dialog: modal, named, and the only thing in reach.
  std::vector<const Node*> dialogs = allOf(window, [](const Node& n) { return n.role == "dialog"; });
  for (const Node* dialog : dialogs) {
    if (blank(dialog->name)) problems.push_back("a dialog (" + dialog->id + ") has no name");
    if (!dialog->has("modal")) problems.push_back("the dialog '" + dialog->name + "' is not modal");
  }
  if (!dialogs.empty()) {
    const Node* top = dialogs.back();
    std::set<const Node*> inside;
    forEach(*top, [&](const Node& n) { inside.insert(&n); });
    forEach(window, [&](const Node& n) {
      if (isControl(n) && !inside.count(&n)) {
        problems.push_back(n.label() + " is in reach behind the dialog '" + top->name + "'");
      }
    });
  }
  return problems;
}

// ---- the keyboard walk ----

// What held the focus after a key press: the object of a focus event, as the reader had it.
struct Stop {
  std::string id;     // its accessible id, or its nearest ancestor's
  std::string ownId;  // its own ("" when it has none)
  std::string role, name;
  bool labelled = false;
  bool showing = false;
  bool focused = false;
  std::string error;       // why the reader could not read it (it was gone)
  std::vector<Node> path;  // its ancestors (role, name, id), the nearest first

  // A control by its place, role and name (a control without an id of its own by its nearest
  // ancestor's).
  std::string identity() const { return id + "|" + role + "|" + name; }
  // Gone before the reader could read it (a control rebuilt right after it took the focus): a
  // reader has nothing to say of it, and says the control that replaced it.
  bool gone() const { return role.empty() && !error.empty(); }
  std::string label() const {
    if (gone()) return "(gone before it could be read: " + error + ")";
    std::string text = role + " '" + name + "'";
    if (!id.empty()) text += " (" + (ownId.empty() ? std::string("in ") : std::string()) + id + ")";
    return text;
  }
};

inline Stop parseStop(const json& value) {
  Stop stop;
  if (!value.is_object()) return stop;
  Node own = parseNode(value);
  stop.role = own.role;
  stop.name = own.name;
  stop.ownId = stop.id = own.id;
  stop.labelled = own.relations.count("labelled-by") > 0;
  stop.focused = own.has("focused");
  stop.showing = value.value("showing", false);
  stop.error = value.value("error", "");
  if (value.contains("said")) stop.error += "; its event said " + value["said"].dump();
  const json path = value.value("path", json::array());
  for (const auto& ancestor : path) {
    stop.path.push_back(parseNode(ancestor));
    if (stop.id.empty()) stop.id = stop.path.back().id;
  }
  return stop;
}

// The modal the stop lies in: its nearest dialog or menu ("dialog:<id>", "menu:<id>"), itself
// included; "" for the window outside them.
inline std::string modalOf(const Stop& stop) {
  const auto modal = [](const std::string& role) { return role == "dialog" || role == "menu"; };
  if (modal(stop.role)) return stop.role + ":" + stop.ownId;
  for (const Node& ancestor : stop.path) {
    if (modal(ancestor.role)) return ancestor.role + ":" + ancestor.id;
  }
  return "";
}

// A name that says no more than the role ("panel", "push button", "button").
inline bool onlyRole(const Stop& stop) {
  std::string name = stop.name;
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::string lastWord = stop.role.substr(stop.role.rfind(' ') + 1);
  return name == stop.role || name == lastWord;
}

// What is wrong with the focus on `stop` while `modal` is on top ("" when none is).
inline std::vector<std::string> focusProblems(const Stop& stop, const std::string& modal) {
  std::vector<std::string> problems;
  if (stop.role.empty()) {
    problems.push_back("the focus is on nothing" + (stop.error.empty() ? "" : " (" + stop.error + ")"));
    return problems;
  }
  if (blank(stop.name) && !stop.labelled) problems.push_back(stop.label() + " has no name");
  if (!blank(stop.name) && onlyRole(stop)) problems.push_back(stop.label() + " is named only by its role");
  const std::string in = modalOf(stop);
  if (in != modal) {
    problems.push_back(stop.label() + " is " + (in.empty() ? "outside any modal" : "in " + in) +
                       (modal.empty() ? ", with no modal open" : ", not in " + modal + " on top"));
  }
  return problems;
}

// ---- the reader ----

// atspi_reader.py, connected for as long as the test runs; each question waits for its answer
// while the main loop (the sandbox) runs.
class ScreenReader {
 public:
  ScreenReader(const std::string& sessionBus, const std::string& accessibilityBus) {
    platform::process::Command command = platform::process::Command::program(
        {kPython, testsupport::testPath("ATSPI_READER"), kAppName, "60"});
    command.environment["DBUS_SESSION_BUS_ADDRESS"] = sessionBus;
    command.environment["AT_SPI_BUS_ADDRESS"] = accessibilityBus;
    command.environment["PYTHONDONTWRITEBYTECODE"] = "1";
    command.input = platform::process::Input::pipe;
    process_ = platform::process::start(command);
    lines_ = std::make_shared<std::deque<std::string>>();
    errors_ = std::make_shared<std::string>();
    auto lines = lines_;
    auto errors = errors_;
    stdout_ = process_->stdoutLines().listen([lines](std::string line) { lines->push_back(line); });
    stderr_ = process_->stderrLines().listen([errors](std::string line) {
      if (errors->size() < 8000) *errors += line + "\n";
    });
  }
  ~ScreenReader() {
    if (!process_) return;
    process_->write("quit\n");
    process_->closeStdin();
    Future<platform::process::ExitStatus> exit = process_->exitStatus();
    if (!platform::pumpUntil([&] { return exit.isDone(); }, 5s)) process_->cancel(1s);
  }

  // The reader's next line (its answer), or none within `timeout`.
  std::optional<json> next(std::chrono::milliseconds timeout) {
    if (!platform::pumpUntil([&] { return !lines_->empty() || process_->hasExited(); }, timeout) ||
        lines_->empty()) {
      return std::nullopt;
    }
    std::string line = lines_->front();
    lines_->pop_front();
    return json::parse(line, nullptr, false);
  }
  std::optional<json> ask(const std::string& command) {
    process_->write(command + "\n");
    return next(60s);
  }
  const std::string& errors() const { return *errors_; }

 private:
  template <class T>
  using Future = platform::Future<T>;
  std::optional<platform::process::Process> process_;
  std::shared_ptr<std::deque<std::string>> lines_;
  std::shared_ptr<std::string> errors_;
  platform::Subscription stdout_;
  platform::Subscription stderr_;
};

// An X display of the test's own (Xvfb): on the display the other test programs share, their
// windows take the keyboard's focus, and a window without it has no focused control to read.
class PrivateDisplay {
 public:
  // ":N", or "" when Xvfb did not come up within 20 s.
  std::string start() {
    platform::process::Command command = platform::process::Command::program(
        {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1920x1080x24"});
    process_ = platform::process::start(command);
    auto number = std::make_shared<std::string>();
    stdout_ = process_->stdoutLines().listen([number](std::string line) {
      if (number->empty()) *number = line;
    });
    if (!platform::pumpUntil([&] { return !number->empty() || process_->hasExited(); }, 20s)) {
      return "";
    }
    return number->empty() ? "" : ":" + *number;
  }
  ~PrivateDisplay() {
    if (!process_) return;
    process_->cancel(2s);
    platform::Future<platform::process::ExitStatus> exit = process_->exitStatus();
    platform::pumpUntil([&] { return exit.isDone(); }, 5s);
  }

 private:
  std::optional<platform::process::Process> process_;
  platform::Subscription stdout_;
};

class AccessibilityBusTest : public e2e::EndToEndTest {
 protected:
  void SetUp() override {
    EndToEndTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    platform::process::RunResult probe = e2e::runCommand({kPython, "-c", "import pyatspi"});
    if (!probe.status.success()) {
      GTEST_SKIP() << "Debian's python3 cannot import pyatspi: ./x test installs python3-pyatspi";
    }
    std::string whyNot;
    bus_ = testsupport::PrivateSessionBus::start(root / "bus", &whyNot);
    ASSERT_TRUE(bus_) << whyNot;
    accessibilityBus_ = bus_->startAccessibilityBus(&whyNot);
    ASSERT_FALSE(accessibilityBus_.empty()) << whyNot;
    display_ = std::make_unique<PrivateDisplay>();
    displayName_ = display_->start();
    ASSERT_FALSE(displayName_.empty()) << "Xvfb did not start";
  }
  void TearDown() override {
    reader_.reset();
    app_.reset();
    bus_.reset();
    display_.reset();
    EndToEndTest::TearDown();
  }

  // The app as a desktop starts it: the accessibility bridge on (GTK_MODULES as a desktop sets
  // it, before the probe), on the session bus and its accessibility bus.
  void startApp(const std::string& script, const std::string& path = "") {
    testsupport::ChildProcess::Environment environment{
            {"NO_AT_BRIDGE", std::nullopt},
            {"GTK_MODULES", std::string("gail:atk-bridge:") + testsupport::testPath("E2E_PROBE_MODULE")},
            {"DBUS_SESSION_BUS_ADDRESS", bus_->address()},
            {"AT_SPI_BUS_ADDRESS", accessibilityBus_},
            {"DISPLAY", displayName_},
            {"GSETTINGS_BACKEND", "memory"},
            {"E2E_PROBE_STEPS", (root / "steps").string()}};
    if (!path.empty()) environment["PATH"] = path;
    app_ = std::make_unique<e2e::App>(root.path(), "light", "", "", std::vector<std::string>{},
                                      environment, fs::path(), script);
  }

  void connectReader() {
    reader_ = std::make_unique<ScreenReader>(bus_->address(), accessibilityBus_);
    std::optional<json> ready = reader_->next(90s);
    ASSERT_TRUE(ready && ready->value("ready", false))
        << (ready ? ready->dump() : "no answer") << "\n" << reader_->errors();
  }

  // Waits until the probe saw `key` showing, then until the reader's tree has it too ("id:X" by
  // its id, "text:X" by its name).
  void waitFor(const std::string& key, std::chrono::milliseconds timeout = 60s) {
    ASSERT_TRUE(pumpUntil([&] { return app_->showing(key); }, timeout))
        << key << "\n" << app_->eventLog();
    const std::string wanted = key.substr(key.find(':') + 1);
    const bool byName = key.rfind("text:", 0) == 0;
    Node w = windowOnce(
        [&](const Node& n) {
          return findNode(n, [&](const Node& o) { return (byName ? o.name : o.id) == wanted; });
        },
        timeout);
    ASSERT_TRUE(findNode(w, [&](const Node& o) { return (byName ? o.name : o.id) == wanted; }))
        << key << " is not in the reader's tree";
  }

  // Asks `ask()` again, a tenth of a second apart, until `wanted` holds of its answer or
  // `timeout` has passed; the last answer.
  template <class T>
  T askUntil(const std::function<T()>& ask, const std::function<bool(const T&)>& wanted,
             std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    T seen = ask();
    while (!wanted(seen) && std::chrono::steady_clock::now() < deadline) {
      pumpUntil([] { return false; }, 100ms);
      seen = ask();
    }
    return seen;
  }
  Node windowOnce(const std::function<bool(const Node&)>& wanted,
                  std::chrono::milliseconds timeout = 15s) {
    return askUntil<Node>([&] { return window(); }, wanted, timeout);
  }
  // The window once the app shows the notice `text` (within `timeout`) and the reader sees it as
  // a notification by that name; the notice stays five seconds: the reader looks until it has
  // seen it. A failure is added when it does not come.
  Node windowWithNotice(const std::string& text, std::chrono::milliseconds timeout = 90s) {
    if (!pumpUntil([&] { return app_->showing("text:" + text); }, timeout)) {
      ADD_FAILURE() << "no notice '" << text << "': " << app_->eventLog();
      return {};
    }
    return windowOnce([&](const Node& n) { return noticeIn(n, text) != nullptr; }, 10s);
  }
  static const Node* noticeIn(const Node& window, const std::string& text) {
    return findNode(window,
                    [&](const Node& o) { return o.role == "notification" && o.name == text; });
  }
  using Focus = std::pair<std::string, std::string>;
  Focus focusOnce(const std::function<bool(const Focus&)>& wanted,
                  std::chrono::milliseconds timeout = 15s) {
    return askUntil<Focus>([&] { return focus(); }, wanted, timeout);
  }
  // The focus once it is on a control that shows and the last focus event was for it.
  Focus settledFocus() {
    return focusOnce([](const Focus& f) {
      return !f.first.empty() && f.first[0] != '(' && f.first == f.second;
    });
  }

  // Opens the probe's next gate.
  void open(const std::string& gate) { testsupport::writeFile(root / gate, "go"); }
  std::string gate(const std::string& name) const { return (root / name).string(); }

  // The frame of the main window as the reader sees it now.
  Node window() {
    std::optional<json> answer = reader_->ask("tree");
    EXPECT_TRUE(answer && answer->contains("tree")) << (answer ? answer->dump() : "no answer")
                                                    << "\n" << reader_->errors();
    if (!answer || !answer->contains("tree") || (*answer)["tree"].empty()) return {};
    return parseNode((*answer)["tree"][0]);
  }

  // Every showing window of the app as the reader sees it now, as the children of one node.
  Node allWindows() {
    std::optional<json> answer = reader_->ask("tree");
    Node all;
    if (!answer || !answer->contains("tree")) return all;
    for (const auto& window : (*answer)["tree"]) all.children.push_back(parseNode(window));
    return all;
  }

  // The object the keyboard focus is on now (its state) and the last focus event's, by their
  // id or their nearest ancestor's.
  std::pair<std::string, std::string> focus() {
    std::optional<json> answer = reader_->ask("focus");
    if (!answer) return {"(no answer)", ""};
    auto idOf = [&](const char* key) -> std::string {
      const json& node = (*answer)[key];
      if (node.is_null()) return "(none)";
      std::string id = node.value("id", "");
      const json path = node.value("path", json::array());
      for (const auto& ancestor : path) {
        if (!id.empty()) break;
        id = ancestor.value("id", "");
      }
      if (!node.value("showing", false)) return "(not showing) " + id;
      return id;
    };
    return {idOf("focused"), idOf("focus")};
  }

  // Counts the events the app sends from now on, until countEvents().
  void startCounting() {
    std::optional<json> answer = reader_->ask("count on");
    ASSERT_TRUE(answer && answer->value("done", false)) << (answer ? answer->dump() : "no answer");
  }
  // The events the app sent since startCounting() (all of them, object:* and window:*), as the
  // reader received them; counting ends.
  struct EventCount {
    int events = 0;
    int defunct = 0;  // for objects gone by the time the reader read them
    std::map<std::string, int> types;
    std::string summary() const {
      std::vector<std::pair<int, std::string>> byCount;
      for (const auto& [type, n] : types) byCount.emplace_back(n, type);
      std::sort(byCount.rbegin(), byCount.rend());
      std::string text = std::to_string(events) + " events, " + std::to_string(defunct) +
                         " for objects gone:";
      for (size_t i = 0; i < byCount.size() && i < 12; ++i) {
        text += " " + byCount[i].second + " " + std::to_string(byCount[i].first) + ";";
      }
      return text;
    }
  };
  EventCount countEvents() {
    std::optional<json> answer = reader_->ask("count");
    EventCount count;
    if (!answer || !answer->contains("count")) {
      ADD_FAILURE() << "the reader did not count: " << (answer ? answer->dump() : "no answer");
      return count;
    }
    const json& counted = (*answer)["count"];
    count.events = counted.value("events", 0);
    count.defunct = counted.value("defunct", 0);
    const json types = counted.value("types", json::object());
    for (const auto& [type, n] : types.items()) {
      count.types[type] = n.get<int>();
    }
    return count;
  }

  // Moves the focus to `id`, asking again while the object is not there yet (a view that is being
  // built again has it only once it is done).
  void grab(const std::string& id) {
    std::optional<json> answer = askUntil<std::optional<json>>(
        [&] { return reader_->ask("grab " + id); },
        [](const std::optional<json>& a) { return a && a->value("done", false); }, 15s);
    ASSERT_TRUE(answer && answer->value("done", false)) << (answer ? answer->dump() : "none");
    EXPECT_EQ(focusOnce([&](const Focus& f) { return f.first == id; }).first, id);
  }

  // ---- the keyboard walk ----

  // The focus events the reader has had since `from`, and the last one's object as it is now.
  std::pair<std::vector<Stop>, Stop> trail() {
    std::optional<json> answer = reader_->ask("trail " + std::to_string(trailCount_));
    std::vector<Stop> events;
    if (!answer || !answer->contains("trail")) return {events, Stop{}};
    for (const auto& entry : (*answer)["trail"]) events.push_back(parseStop(entry));
    trailCount_ = answer->value("count", trailCount_);
    return {events, parseStop((*answer)["last"])};
  }
  // The walk from here on starts where the focus is now.
  void followFocus() {
    Stop now = trail().second;
    at_ = now;
    walked_.push_back("(here) " + now.label());
  }

  // The probe's "focus" lines so far.
  std::vector<std::string> probeFocus() const {
    std::vector<std::string> lines;
    for (const std::string& line : app_->events()) {
      if (line.rfind("focus ", 0) == 0) lines.push_back(line.substr(6));
    }
    return lines;
  }

  std::string walkSoFar() const {
    std::string text = "The walk:\n";
    const size_t from = walked_.size() > 400 ? walked_.size() - 400 : 0;
    for (size_t i = from; i < walked_.size(); ++i) text += "  " + walked_[i] + "\n";
    return text;
  }

  // Presses `chord` in the main window (to its focus); the probe's "focus" line after it (the
  // window's focus then), or "" when the probe did not press it.
  std::string sendKey(const std::string& chord) {
    const size_t before = probeFocus().size();
    std::ofstream(root / "steps", std::ios::app) << "key|window|0|" << chord << "\n";
    std::string focus;
    if (!pumpUntil([&] {
          std::vector<std::string> lines = probeFocus();
          if (lines.size() > before) focus = lines.back();
          return !focus.empty();
        },
                   30s)) {
      ADD_FAILURE() << "the probe did not press " << chord << "\n" << walkSoFar();
    }
    return focus;
  }

  // The reader's focus events until the last one's object is focused, shows, and `settled` holds
  // of it (30 s at most), written down as the walk's step for `chord`; the events on the way
  // (but those for the control the last step ended on, which can come again late) and the last.
  std::pair<std::vector<Stop>, Stop> awaitFocus(const std::string& chord,
                                                const std::function<bool(const Stop&)>& settled) {
    const auto pressed = std::chrono::steady_clock::now();
    const auto done = [&](const Stop& s) { return s.focused && s.showing && settled(s); };
    std::vector<Stop> events;
    Stop last;
    for (;;) {
      auto [more, now] = trail();
      events.insert(events.end(), more.begin(), more.end());
      last = now;
      if (done(last) || std::chrono::steady_clock::now() >= pressed + 30s) break;
      pumpUntil([] { return false; }, 50ms);
    }
    while (!events.empty() && events.front().identity() == at_.identity()) events.erase(events.begin());
    std::string step = chord + " -> " + (last.role.empty() ? "nothing" : last.label());
    for (size_t i = 0; i + 1 < events.size(); ++i) step += " [on the way: " + events[i].label() + "]";
    step += " (" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - pressed).count()) + " ms)";
    walked_.push_back(step);
    at_ = last;
    if (!done(last)) {
      ADD_FAILURE() << "after " << chord << " the focus did not settle: the last focus event was for "
                    << (last.role.empty() ? "nothing" : last.label())
                    << (last.focused ? "" : ", not focused now") << (last.showing ? "" : ", not showing")
                    << "\n" << walkSoFar();
    }
    return {events, last};
  }

  // What is wrong with the focus events of a step, each in the modal `modalOf` gives it.
  void checkFocus(const std::vector<Stop>& events, const Stop& last,
                  const std::function<std::string(const Stop&)>& modalFor) {
    std::vector<std::string> problems;
    for (const Stop& event : events) {
      if (event.gone()) continue;  // rebuilt at once: the control that replaced it follows
      for (const std::string& problem : focusProblems(event, modalFor(event))) problems.push_back(problem);
    }
    for (const std::string& problem : focusProblems(last, modalFor(last))) problems.push_back(problem);
    if (!problems.empty()) ADD_FAILURE() << ::testing::PrintToString(problems) << "\n" << walkSoFar();
  }

  // Presses `chord` and waits until the focus event of the control that has the focus then has
  // come, or (a key whose effect comes later, `until` given) of one `until` holds of. Fails when
  // the focus is then, or was on the way, on nothing, on something unnamed, or outside `modal`
  // (the dialog or menu on top, "" when none is).
  Stop press(const std::string& chord, const std::string& modal,
             const std::function<bool(const Stop&)>& until = nullptr) {
    const std::string focus = sendKey(chord);
    if (focus.empty()) return {};
    if (focus == "(none)") {
      ADD_FAILURE() << "after " << chord << " no widget of the window has the focus\n" << walkSoFar();
      return {};
    }
    auto [events, last] = awaitFocus(chord, [&](const Stop& s) {
      return until ? until(s) : "id:" + s.id == focus;
    });
    checkFocus(events, last, [&](const Stop&) { return modal; });
    return last;
  }

  // Tab from where the focus is until it comes round to the first stop (within `limit` presses),
  // then Shift+Tab back the same way: each stop in reverse order. The stops, once round.
  std::vector<Stop> round(const std::string& modal, int limit) {
    std::vector<Stop> stops;
    const Stop first = press("Tab", modal);
    if (::testing::Test::HasFailure()) return stops;
    stops.push_back(first);
    for (int i = 1; i <= limit; ++i) {
      const Stop next = press("Tab", modal);
      if (::testing::Test::HasFailure()) return stops;
      if (next.identity() == first.identity()) break;
      if (i == limit) {
        ADD_FAILURE() << "Tab did not come round to " << first.label() << " within " << limit
                      << " presses\n" << walkSoFar();
        return stops;
      }
      stops.push_back(next);
    }
    // Back: from the first stop to the last, and on round to the first again.
    for (size_t k = 1; k <= stops.size(); ++k) {
      const Stop& expected = stops[stops.size() - k];
      const Stop back = press("ISO_Left_Tab+shift", modal);
      if (::testing::Test::HasFailure()) return stops;
      if (back.identity() != expected.identity()) {
        ADD_FAILURE() << "Shift+Tab went to " << back.label() << ", not back to "
                      << expected.label() << "\n" << walkSoFar();
        return stops;
      }
    }
    return stops;
  }

  // Presses `chord` on the control that has the focus, which opens `modalId` (a dialog's or a
  // menu item's id) a moment later, and waits until the focus is in `modal` (its "dialog:<id>" or
  // "menu:"). Fails when the focus was on the way on something unnamed or on nothing, or stays
  // outside.
  Stop openWith(const std::string& chord, const std::string& modalId, const std::string& modal) {
    if (sendKey(chord).empty()) return {};
    if (!pumpUntil([&] { return app_->showing("id:" + modalId); }, 60s)) {
      ADD_FAILURE() << chord << " did not open " << modalId << "\n" << walkSoFar();
      return {};
    }
    auto [events, last] = awaitFocus(chord, [&](const Stop& s) { return modalOf(s) == modal; });
    // On the way the focus may be where the key was pressed, or already inside.
    checkFocus(events, last, [&](const Stop& s) { return s.identity() == last.identity() ? modal : modalOf(s); });
    return last;
  }

  // From the control that has the focus, `chord` opens `modal` ("dialog:<id>", or "menu:" with
  // `showing` one of its items): the focus goes into it, Tab goes round it (at most `limit`
  // presses) and back, and Escape closes it with the focus on one of `back`.
  void walkModal(const std::string& chord, const std::string& showing, const std::string& modal,
                 int limit, const std::set<std::string>& back) {
    openWith(chord, showing, modal);
    if (HasFailure()) return;
    walkOpened(showing, modal, limit, back);
  }
  // The same for `modal` once it has the focus.
  void walkOpened(const std::string& showing, const std::string& modal, int limit,
                  const std::set<std::string>& back) {
    if (modal.rfind("dialog:", 0) == 0) {
      Node w = window();
      EXPECT_THAT(problemsOf(w), ::testing::IsEmpty()) << modal;
    }
    round(modal, limit);
    if (HasFailure()) return;
    press("Escape", "", [&](const Stop& s) { return back.count(s.id) > 0; });
    if (HasFailure()) return;
    EXPECT_TRUE(pumpUntil([&] { return !app_->showing("id:" + showing); }, 30s)) << showing;
  }
  // The same from the control `opener` (the reader moves the focus there, as a reader's "focus
  // this" does), for the dialog `dialogId`; Escape gives the focus back to the opener, or to one
  // of `back`.
  void walkDialog(const std::string& opener, const std::string& chord, const std::string& dialogId,
                  int limit, std::set<std::string> back = {}) {
    SCOPED_TRACE(dialogId);
    walked_.push_back("(" + dialogId + ", from " + opener + ")");
    grab(opener);
    followFocus();
    if (back.empty()) back = {opener};
    walkModal(chord, dialogId, "dialog:" + dialogId, limit, back);
  }

  std::unique_ptr<testsupport::PrivateSessionBus> bus_;
  std::string accessibilityBus_;
  std::unique_ptr<PrivateDisplay> display_;
  std::string displayName_;
  std::unique_ptr<e2e::App> app_;
  std::unique_ptr<ScreenReader> reader_;
  int trailCount_ = 0;
  Stop at_;
  std::vector<std::string> walked_;
};

}  // namespace a11ybus
