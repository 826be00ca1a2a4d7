// The screens as a screen reader meets them, over the real accessibility bus: the real bundle
// on an Xvfb display of its own with the desktop's accessibility bridge (GTK_MODULES as a desktop sets it) on a
// private session bus with its accessibility bus, against the sandbox. atspi_reader.py reads the
// tree over that bus with pyatspi and follows the focus, as Orca does; the end-to-end probe
// presses what a user presses, step by step at the test's gates.
//
// On every screen: no control without a name, no name that is an icon glyph (a private-use code
// point), no two controls of one role and name (a button repeated on every row carries its row),
// radio buttons in one group with one of them checked, and a dialog that is modal, named by its
// title, with nothing behind it in reach.
#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

namespace {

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
  std::map<std::string, std::vector<std::string>> relations;
  std::vector<Node> children;

  bool has(const std::string& state) const { return states.count(state) > 0; }
  std::string label() const {
    std::string text = role + " '" + name + "'";
    if (!id.empty()) text += " (" + id + ")";
    return text;
  }
};

Node parseNode(const json& value) {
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
  const json children = value.value("children", json::array());
  for (const auto& child : children) node.children.push_back(parseNode(child));
  return node;
}

void forEach(const Node& node, const std::function<void(const Node&)>& visit) {
  visit(node);
  for (const Node& child : node.children) forEach(child, visit);
}

const Node* findNode(const Node& node, const std::function<bool(const Node&)>& match) {
  if (match(node)) return &node;
  for (const Node& child : node.children) {
    if (const Node* found = findNode(child, match)) return found;
  }
  return nullptr;
}

const Node* byId(const Node& root, const std::string& id) {
  return findNode(root, [&](const Node& n) { return n.id == id; });
}

std::vector<const Node*> allOf(const Node& root, const std::function<bool(const Node&)>& match) {
  std::vector<const Node*> found;
  std::function<void(const Node&)> walk = [&](const Node& node) {
    if (match(node)) found.push_back(&node);
    for (const Node& child : node.children) walk(child);
  };
  walk(root);
  return found;
}

const std::set<std::string>& controlRoles() {
  static const std::set<std::string> roles = {
      "push button", "toggle button",   "radio button", "check box",  "menu item",
      "check menu item", "radio menu item", "link",     "combo box",  "page tab",
      "slider",      "spin button",     "switch",       "list item"};
  return roles;
}

bool isControl(const Node& node) {
  if (controlRoles().count(node.role)) return true;
  return (node.role == "text" || node.role == "entry") && node.has("editable");
}

bool blank(const std::string& text) {
  return text.find_first_not_of(" \t\n\r") == std::string::npos;
}

// Whether `text` holds a code point of a private-use area (where icon fonts put their glyphs).
bool hasGlyph(const std::string& text) {
  const char* p = text.c_str();
  while (*p != '\0') {
    const gunichar c = g_utf8_get_char_validated(p, -1);
    if (c == gunichar(-1) || c == gunichar(-2)) return false;
    if (g_unichar_type(c) == G_UNICODE_PRIVATE_USE) return true;
    p = g_utf8_next_char(p);
  }
  return false;
}

std::string escaped(const std::string& text) {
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
std::vector<std::string> problemsOf(const Node& window) {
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

Stop parseStop(const json& value) {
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
std::string modalOf(const Stop& stop) {
  const auto modal = [](const std::string& role) { return role == "dialog" || role == "menu"; };
  if (modal(stop.role)) return stop.role + ":" + stop.ownId;
  for (const Node& ancestor : stop.path) {
    if (modal(ancestor.role)) return ancestor.role + ":" + ancestor.id;
  }
  return "";
}

// A name that says no more than the role ("panel", "push button", "button").
bool onlyRole(const Stop& stop) {
  std::string name = stop.name;
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::string lastWord = stop.role.substr(stop.role.rfind(' ') + 1);
  return name == stop.role || name == lastWord;
}

// What is wrong with the focus on `stop` while `modal` is on top ("" when none is).
std::vector<std::string> focusProblems(const Stop& stop, const std::string& modal) {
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
        << key << "\n" << ::testing::PrintToString(app_->events());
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

  void grab(const std::string& id) {
    std::optional<json> answer = reader_->ask("grab " + id);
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

std::vector<std::string> sidebarSelection(const Node& window) {
  std::vector<std::string> selected;
  for (const char* id : {"local-tab-projects", "local-tab-remote-development",
                         "local-tab-dev-setup", "local-tab-settings"}) {
    const Node* entry = byId(window, id);
    if (!entry) {
      selected.push_back(std::string(id) + ": missing");
      continue;
    }
    if (entry->has("checked")) selected.push_back(entry->name);
    if (!entry->has("checkable")) selected.push_back(entry->name + ": not checkable");
    if (entry->role != "toggle button") selected.push_back(entry->name + ": a " + entry->role);
  }
  return selected;
}

// Signed out, a finished check's 24 tools cached: the sign-in screen; signed in, the main
// window's four sections, the access-mode choice, the local-network question, the dev setup
// rows, the settings' menu and the search.
TEST_F(AccessibilityBusTest, SignInAndTheMainWindowsSectionsReadOverTheBus) {
  const std::string cache = testsupport::toolStatusCacheEntry(
      testsupport::twentyFourToolStatuses(),
      e2e::bundleVersion(testsupport::testPath("E2E_BUNDLE_DIR"))).dump();
  testsupport::writeFile(root / "data/de.quendel.orvanta_app/shared_preferences.json",
                         json{{"orvanta_tool_status_cache", cache}}.dump());
  // The token exchange is slow: the sign-in wait lasts long enough to be read.
  sandbox.setFault("/oidc/token", sb::Fault::delayed(4s).once());
  const std::string script =
      "wait|" + gate("signed-out") + "|0;click|id:local-auth-sign-in|0" +
      // The window gets the keyboard, as a window manager gives it.
      ";key|id:local-tab-projects|800|Escape" +
      ";wait|" + gate("projects") + "|0;click|id:local-tab-remote-development|0" +
      ";wait|" + gate("choose") + "|0;key|id:local-remote-dev-network-allInterfaces|0|space" +
      ";wait|" + gate("start") + "|0;key|id:local-remote-dev-activate|0|Return" +
      ";wait|" + gate("question") + "|0;key|id:local-network-confirm-dialog|0|Escape" +
      ";wait|" + gate("dev-setup") + "|0;click|id:local-tab-dev-setup|0" +
      ";wait|" + gate("dev-setup-end") + "|0;key|id:local-dev-setup-tool-git-settings|0|End;shot|id:local-tab-dev-setup|500|/tmp/devend.png" +
      ";wait|" + gate("settings") + "|0;click|id:local-tab-settings|0" +
      ";wait|" + gate("menu") + "|0;click|id:settings-user-menu|0" +
      ";wait|" + gate("menu-close") + "|0;key|id:settings-user-edit|0|Escape" +
      ";wait|" + gate("search") + "|0;key|id:local-tab-settings|0|k+ctrl" +
      ";wait|" + gate("choice") + "|0;key|id:search-result-2|0|Return";
  startApp(script);
  connectReader();

  // The sign-in screen.
  waitFor("id:local-auth-sign-in");
  {
    Node w = window();
    SCOPED_TRACE("sign-in");
    EXPECT_THAT(problemsOf(w), ::testing::IsEmpty());
    const Node* signIn = byId(w, "local-auth-sign-in");
    ASSERT_TRUE(signIn);
    EXPECT_EQ(signIn->name, "Sign in with Orvanta account");
  }
  grab("local-auth-sign-in");
  open("signed-out");

  // The sign-in wait: the form is busy, and the focus is on its heading.
  {
    const auto busyForm = [](const Node& n) {
      return findNode(n, [](const Node& o) {
        return o.has("busy") && byId(o, "local-auth-heading") && byId(o, "local-auth-sign-in");
      });
    };
    Node w = windowOnce([&](const Node& n) { return busyForm(n) != nullptr; }, 30s);
    SCOPED_TRACE("sign-in wait");
    EXPECT_TRUE(busyForm(w)) << "no busy form around the sign-in button";
    EXPECT_THAT(problemsOf(w), ::testing::IsEmpty());
    const Focus onHeading{"local-auth-heading", "local-auth-heading"};
    EXPECT_EQ(focusOnce([&](const Focus& f) { return f == onHeading; }), onHeading);
  }

  // Projects.
  waitFor("id:local-project-kompass");
  {
    Node w = window();
    SCOPED_TRACE("projects");
    EXPECT_THAT(problemsOf(w), ::testing::IsEmpty());
    EXPECT_THAT(sidebarSelection(w), ::testing::ElementsAre("Projects"));
    const Node* more = byId(w, "local-project-kompass-details");
    ASSERT_TRUE(more);
    EXPECT_EQ(more->name, "More: Kompass");
  }
  open("projects");

  // Remote development: the access modes are one group of radio buttons.
  waitFor("id:local-remote-dev-network-localhost");
  {
    Node w = window();
    SCOPED_TRACE("remote development");
    EXPECT_THAT(problemsOf(w), ::testing::IsEmpty());
    EXPECT_THAT(sidebarSelection(w), ::testing::ElementsAre("Remote development"));
    std::vector<const Node*> radios = allOf(w, [](const Node& n) { return n.role == "radio button"; });
    EXPECT_EQ(radios.size(), 3u);
  }
  // Space on "Local network": it is checked, and the focus stays on it.
  grab("local-remote-dev-network-allInterfaces");
  open("choose");
  ASSERT_TRUE(pumpUntil([&] { return app_->saw("key space"); }, 30s));
  {
    Node w = windowOnce([](const Node& n) {
      const Node* chosen = byId(n, "local-remote-dev-network-allInterfaces");
      return chosen && chosen->has("checked");
    });
    SCOPED_TRACE("access mode chosen");
    EXPECT_THAT(problemsOf(w), ::testing::IsEmpty());
    const Node* chosen = byId(w, "local-remote-dev-network-allInterfaces");
    ASSERT_TRUE(chosen);
    EXPECT_TRUE(chosen->has("checked"));
    const Focus onChoice{"local-remote-dev-network-allInterfaces",
                         "local-remote-dev-network-allInterfaces"};
    EXPECT_EQ(focusOnce([&](const Focus& f) { return f == onChoice; }), onChoice);
  }
  // Enter on "Start remote development".
  grab("local-remote-dev-activate");
  open("start");

  // The local-network question: a modal dialog, the window behind out of reach.
  waitFor("id:local-network-confirm-dialog");
  {
    Node w = window();
    SCOPED_TRACE("local-network question");
    EXPECT_THAT(problemsOf(w), ::testing::IsEmpty());
    const Node* dialog = byId(w, "local-network-confirm-dialog");
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->role, "dialog");
    EXPECT_EQ(dialog->name, "Enable local network access?");
    EXPECT_TRUE(dialog->has("modal"));
    EXPECT_FALSE(byId(w, "local-tab-projects")) << "the sidebar is in reach behind the dialog";
  }
  // Escape: the focus goes back to what opened it.
  open("question");
  ASSERT_TRUE(pumpUntil([&] { return !app_->showing("id:local-network-confirm-dialog"); }, 30s));
  EXPECT_EQ(focusOnce([](const Focus& f) { return f.first == "local-remote-dev-activate"; }).first,
            "local-remote-dev-activate");
  open("dev-setup");

  // Dev setup: a card per tool, every button named by its text and its tool; read at the top of
  // the page, then at its end (End from the first card).
  waitFor("id:local-dev-setup-tool-git");
  std::set<std::string> cards;
  const auto readCards = [&](const Node& w) {
    for (const Node* settings : allOf(w, [](const Node& n) {
           return n.id.rfind("local-dev-setup-tool-", 0) == 0 && n.id.size() > 9 &&
                  n.id.compare(n.id.size() - 9, 9, "-settings") == 0;
         })) {
      cards.insert(settings->id);
      EXPECT_EQ(settings->name.rfind("Tool settings: ", 0), 0u) << settings->name;
      EXPECT_GT(settings->name.size(), std::string("Tool settings: ").size());
    }
  };
  {
    Node w = window();
    SCOPED_TRACE("dev setup");
    EXPECT_THAT(problemsOf(w), ::testing::IsEmpty());
    EXPECT_THAT(sidebarSelection(w), ::testing::ElementsAre("Dev setup"));
    const Node* settings = byId(w, "local-dev-setup-tool-git-settings");
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->name, "Tool settings: Git");
    readCards(w);
  }
  grab("local-dev-setup-tool-git-settings");
  open("dev-setup-end");
  ASSERT_TRUE(pumpUntil([&] { return app_->saw("key End"); }, 30s));
  // A scroll moves the cards on and off the screen without an event: each look is a fresh one,
  // until the cards of the page's end have been read.
  {
    Node w = askUntil<Node>(
        [&] {
          EXPECT_TRUE(reader_->ask("refresh"));
          return window();
        },
        [&](const Node& n) {
          readCards(n);
          return cards.size() >= 24;
        },
        15s);
    SCOPED_TRACE("dev setup, its end");
    EXPECT_THAT(problemsOf(w), ::testing::IsEmpty());
    readCards(w);
  }
  EXPECT_EQ(cards.size(), 24u) << ::testing::PrintToString(cards);
  open("settings");

  // Settings, and its user menu: a menu of menu items.
  waitFor("id:settings-user-menu");
  {
    Node w = window();
    SCOPED_TRACE("settings");
    EXPECT_THAT(problemsOf(w), ::testing::IsEmpty());
    EXPECT_THAT(sidebarSelection(w), ::testing::ElementsAre("Settings"));
  }
  open("menu");
  waitFor("id:settings-user-edit");
  {
    Node w = window();
    SCOPED_TRACE("user menu");
    EXPECT_THAT(problemsOf(w), ::testing::IsEmpty());
    const Node* menu = findNode(w, [](const Node& n) { return byId(n, "settings-user-edit") &&
                                                             (n.role == "menu" || n.role == "popup menu"); });
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->role, "menu");
    const Node* edit = byId(w, "settings-user-edit");
    ASSERT_TRUE(edit);
    EXPECT_EQ(edit->role, "menu item");
    EXPECT_EQ(edit->name, "Edit");
  }
  {
    // The menu covers the window: nothing of the page behind it is in reach.
    Node all = allWindows();
    const Node* menu = findNode(all, [](const Node& n) {
      return n.role == "menu" && byId(n, "settings-user-edit");
    });
    ASSERT_TRUE(menu);
    std::set<const Node*> inMenu;
    forEach(*menu, [&](const Node& n) { inMenu.insert(&n); });
    std::vector<std::string> behind;
    forEach(all, [&](const Node& n) {
      if (isControl(n) && !inMenu.count(&n)) behind.push_back(n.label());
    });
    EXPECT_THAT(behind, ::testing::IsEmpty());
  }
  open("menu-close");
  ASSERT_TRUE(pumpUntil([&] { return !app_->showing("id:settings-user-edit"); }, 30s));

  // The search: a modal dialog; Enter on a result switches the section and leaves the focus on a
  // control that shows.
  open("search");
  waitFor("id:search-dialog");
  {
    Node w = window();
    SCOPED_TRACE("search");
    EXPECT_THAT(problemsOf(w), ::testing::IsEmpty());
    const Node* dialog = byId(w, "search-dialog");
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->name, "Search");
    EXPECT_EQ(focusOnce([](const Focus& f) { return f.first == "search-field"; }).first,
              "search-field");
  }
  grab("search-result-2");
  open("choice");
  waitFor("id:local-dev-setup-tool-git");
  ASSERT_TRUE(pumpUntil([&] { return !app_->showing("id:search-dialog"); }, 30s));
  {
    Node w = windowOnce([](const Node& n) {
      return sidebarSelection(n) == std::vector<std::string>{"Dev setup"};
    });
    EXPECT_THAT(sidebarSelection(w), ::testing::ElementsAre("Dev setup"));
    const auto [focused, event] = settledFocus();
    EXPECT_FALSE(focused.empty() || focused[0] == '(') << focused;
    EXPECT_EQ(focused, event);
  }
  EXPECT_TRUE(app_->running());
}

// A dialog of each kind over the window: the git configuration's progress (kept open by a slow
// token preparation) with its disabled main button, the git setup dialog, and Open on a project
// whose tools are missing.
TEST_F(AccessibilityBusTest, DialogsAreModalNamedByTheirTitleAndAloneInReach) {
  const json cache = e2e::toolStatusCache(
      {{{"name", "Git"}, {"executable", "git"}, {"installed", true}, {"needsAttention", true},
        {"versionLabel", "Nicht konfiguriert"}},
       {{"name", "VS Code"}, {"executable", "code"}, {"installed", true}},
       {{"name", "Flutter"}, {"executable", "asdf-plugin-flutter"}, {"installed", false},
        {"installEnabled", true}, {"installHint", "Flutter über asdf installieren"}}});
  sandbox.setFault("/my/gitlab-tokens/ensure-native-app", sb::Fault::delayed(8s));
  storeAdaSession({{"orvanta_tool_status_cache", cache.dump()}});
  const std::string script =
      "key|id:local-tab-projects|800|Escape;wait|" + gate("projects") + "|0" +
      ";click|id:local-tab-dev-setup|0;click|id:local-dev-setup-tool-git-install|800" +
      ";wait|" + gate("setup") + "|0;click|id:git-setup-close|0" +
      ";wait|" + gate("back") + "|0;click|id:local-tab-projects|0" +
      ";click|id:local-project-leuchtturm-open|1200";
  startApp(script);
  connectReader();

  waitFor("id:local-project-kompass");
  {
    Node w = window();
    SCOPED_TRACE("projects");
    EXPECT_THAT(problemsOf(w), ::testing::IsEmpty());
    const Node* open = byId(w, "local-project-leuchtturm-open");
    ASSERT_TRUE(open);
    EXPECT_EQ(open->name, "Open: Leuchtturm");
  }
  open("projects");

  // The progress: running, so its main button is disabled.
  waitFor("text:GitLab Token wird vorbereitet…");
  {
    Node w = window();
    SCOPED_TRACE("progress");
    EXPECT_THAT(problemsOf(w), ::testing::IsEmpty());
    const Node* dialog = byId(w, "install-tool-dialog");
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->role, "dialog");
    EXPECT_EQ(dialog->name, "Configure Git");
    const Node* running = byId(w, "install-close");
    ASSERT_TRUE(running);
    EXPECT_EQ(running->name, "Running…");
    EXPECT_FALSE(running->has("sensitive"));
    EXPECT_FALSE(running->has("enabled"));
    const Node* cancel = byId(w, "install-cancel");
    ASSERT_TRUE(cancel);
    EXPECT_TRUE(cancel->has("sensitive"));
  }

  // The git setup dialog, once the configuration has ended.
  waitFor("id:git-setup-check", 60s);
  {
    Node w = window();
    SCOPED_TRACE("git setup");
    EXPECT_THAT(problemsOf(w), ::testing::IsEmpty());
    const Node* dialog = byId(w, "git-setup-dialog");
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->name, "Configure Git");
    EXPECT_FALSE(byId(w, "install-tool-dialog"));
  }
  open("setup");
  ASSERT_TRUE(pumpUntil([&] { return !app_->showing("id:git-setup-dialog"); }, 30s));
  {
    const auto [focused, event] = settledFocus();
    EXPECT_FALSE(focused.empty() || focused[0] == '(') << focused;
  }
  open("back");

  // Open on Leuchtturm, whose Flutter plugin is missing: the missing-tools question.
  waitFor("id:missing-tools-dialog");
  {
    Node w = window();
    SCOPED_TRACE("missing tools");
    EXPECT_THAT(problemsOf(w), ::testing::IsEmpty());
    const Node* dialog = byId(w, "missing-tools-dialog");
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->name, "Missing developer tools");
    EXPECT_TRUE(dialog->has("modal"));
    const std::string focused =
        focusOnce([](const Focus& f) { return f.first.rfind("missing-tools", 0) == 0; }).first;
    EXPECT_EQ(focused.rfind("missing-tools", 0), 0u) << focused;
  }
  EXPECT_TRUE(app_->running());
}

// `focused`, when it (or a control in it) has the focus inside the dialog `dialogId` named
// `title`; else why not.
std::string focusInDialog(const Node& window, const std::string& dialogId, const std::string& title,
                          const std::string& focused) {
  const Node* dialog = byId(window, dialogId);
  if (!dialog) return "no dialog " + dialogId;
  if (dialog->name != title) return "the dialog is named '" + dialog->name + "'";
  const Node* control = byId(*dialog, focused);
  if (!control) return focused + " is not in the dialog";
  if (!findNode(*control, [](const Node& n) { return n.has("focused"); })) {
    return focused + " is not focused";
  }
  return focused;
}

// The git configuration, then its setup dialog (a dialog the first one opened), named by its
// title: Tab reaches "Check" and "Close" and goes round again, the focus inside the dialog all
// the while; Escape closes it and the focus goes back to the button that opened the first.
TEST_F(AccessibilityBusTest, TabStaysInsideTheGitSetupDialogAndEscapeReturnsToItsOpener) {
  // Enough for the dialog's four stops and the first again.
  constexpr int kTabs = 5;
  const auto tabs = [&](int count) {
    std::string steps;
    for (int tab = 1; tab <= count; ++tab) {
      steps += ";wait|" + gate("tab-" + std::to_string(tab)) + "|0;key|id:git-setup-check|0|Tab";
    }
    return steps;
  };
  const json cache = e2e::toolStatusCache(
      {{{"name", "Git"}, {"executable", "git"}, {"installed", true}, {"needsAttention", true},
        {"versionLabel", "Nicht konfiguriert"}},
       {{"name", "VS Code"}, {"executable", "code"}, {"installed", true}}});
  storeAdaSession({{"orvanta_tool_status_cache", cache.dump()}});
  const std::string script =
      "key|id:local-tab-projects|800|Escape;wait|" + gate("projects") + "|0" +
      ";click|id:local-tab-dev-setup|0;wait|" + gate("install") + "|0" +
      ";key|id:local-dev-setup-tool-git-install|0|Return" +
      tabs(kTabs) + ";wait|" + gate("escape") + "|0;key|id:git-setup-close|0|Escape";
  startApp(script);
  connectReader();

  waitFor("id:local-project-kompass");
  open("projects");
  waitFor("id:local-dev-setup-tool-git-install");
  grab("local-dev-setup-tool-git-install");
  open("install");

  // The setup dialog once its token has been looked at: the focus inside it, on the dialog
  // (read by its title) or one of its buttons.
  waitFor("id:git-setup-check", 60s);
  const std::set<std::string> inside = {"git-setup-dialog", "git-setup-check", "git-setup-close"};
  const Focus first = focusOnce([&](const Focus& f) {
    return inside.count(f.first) && f.first == f.second;
  });
  ASSERT_TRUE(inside.count(first.first)) << first.first << " / " << first.second;
  ASSERT_EQ(first.first, first.second);
  {
    Node w = window();
    SCOPED_TRACE("git setup");
    EXPECT_THAT(problemsOf(w), ::testing::IsEmpty());
    EXPECT_FALSE(byId(w, "install-tool-dialog"));
    const Node* dialog = byId(w, "git-setup-dialog");
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->name, "Configure Git");
  }
  // Tab goes through the dialog (its name and e-mail, "Check", "Close") and round again, never
  // out of it.
  std::vector<std::string> stops;
  std::string at = first.first;
  for (int tab = 1; tab <= kTabs; ++tab) {
    const std::string gateName = "tab-" + std::to_string(tab);
    SCOPED_TRACE(gateName);
    open(gateName);
    const Focus now = focusOnce([&](const Focus& f) {
      return !f.first.empty() && f.first[0] != '(' && f.first != at && f.first == f.second;
    });
    ASSERT_NE(now.first, at) << "Tab did not move the focus";
    at = now.first;
    stops.push_back(at);
    Node w = windowOnce([&](const Node& n) {
      return focusInDialog(n, "git-setup-dialog", "Configure Git", at) == at;
    });
    EXPECT_EQ(focusInDialog(w, "git-setup-dialog", "Configure Git", at), at);
  }
  EXPECT_THAT(stops, ::testing::Contains("git-setup-check"));
  EXPECT_THAT(stops, ::testing::Contains("git-setup-close"));
  // Round again: after "Close" the dialog's first stop, the name.
  const auto close = std::find(stops.begin(), stops.end(), "git-setup-close");
  ASSERT_TRUE(close != stops.end() && close + 1 != stops.end()) << ::testing::PrintToString(stops);
  EXPECT_EQ(*(close + 1), "git-setup-name") << ::testing::PrintToString(stops);

  open("escape");
  ASSERT_TRUE(pumpUntil([&] { return !app_->showing("id:git-setup-dialog"); }, 30s));
  // Back on the button that opened the first dialog; once git is configured the card has been
  // rebuilt without it, and the focus is on the card's first control.
  const auto [focused, event] = settledFocus();
  EXPECT_EQ(focused, event);
  Node w = window();
  const Node* card = byId(w, "local-dev-setup-tool-git");
  ASSERT_TRUE(card);
  if (byId(w, "local-dev-setup-tool-git-install")) {
    EXPECT_EQ(focused, "local-dev-setup-tool-git-install");
  } else {
    const Node* control = byId(*card, focused);
    ASSERT_TRUE(control) << focused << " is not on the git card";
    EXPECT_TRUE(isControl(*control)) << control->label();
  }
  EXPECT_TRUE(app_->running());
}

// IntelliJ IDEA's installation runs its real step through the stub kit's sudo to a snap that
// fails: the bottom notice that says so is a notification, named by its text, and its button
// names the task it opens.
TEST_F(AccessibilityBusTest, AFailedInstallationsNoticeIsReadAsANotification) {
  testsupport::StubCommands stubs(root / "stubs", root / "calls");
  stubs.addSudo(true);
  stubs.add("snap", {.stderr = "error: snap \"intellij-idea-ultimate\" not found\n", .exitCode = 1});
  const json cache = e2e::toolStatusCache(
      {{{"name", "Git"}, {"executable", "git"}, {"installed", true}},
       {{"name", "VS Code"}, {"executable", "code"}, {"installed", true}},
       {{"name", "IntelliJ IDEA Ultimate Edition"}, {"executable", "idea"}, {"installed", false},
        {"installEnabled", true}}});
  storeAdaSession({{"orvanta_tool_status_cache", cache.dump()}});
  const std::string script =
      "key|id:local-tab-projects|800|Escape;click|id:local-tab-dev-setup|0" +
      std::string(";wait|") + gate("install") + "|0;click|id:local-dev-setup-tool-idea-install|0";
  startApp(script, stubs.folder().string() + ":/usr/bin:/bin");
  connectReader();

  waitFor("id:local-dev-setup-tool-idea-install");
  open("install");
  const std::string text = "IntelliJ IDEA Ultimate Edition could not be installed.";
  ASSERT_TRUE(pumpUntil([&] { return app_->showing("text:" + text); }, 90s))
      << ::testing::PrintToString(app_->events());
  // The notice stays five seconds: the reader looks until it has seen it.
  Node w = windowOnce(
      [&](const Node& n) {
        return findNode(n, [&](const Node& o) { return o.role == "notification" && o.name == text; });
      },
      10s);
  const Node* notice =
      findNode(w, [&](const Node& o) { return o.role == "notification" && o.name == text; });
  ASSERT_TRUE(notice) << "no notification '" << text << "'";
  EXPECT_THAT(problemsOf(w), ::testing::IsEmpty());
  const Node* openButton = findNode(*notice, [](const Node& o) { return o.role == "push button"; });
  ASSERT_TRUE(openButton);
  EXPECT_EQ(openButton->name, "Open: IntelliJ IDEA Ultimate Edition");
  ASSERT_FALSE(stubs.calls("snap").empty());
  EXPECT_TRUE(app_->running());
}


// Two installations that fail (IntelliJ IDEA's snap, Google Chrome's apt-get), then Downloads &
// installations: each row named by its task and described by its state, each one's Remove button
// named by its task, and the downloads button described as failed.
TEST_F(AccessibilityBusTest, DownloadsWithTwoFailedTasksNameEachRowAndItsRemoveButton) {
  testsupport::StubCommands stubs(root / "stubs", root / "calls");
  stubs.addSudo(true);
  stubs.add("snap", {.stderr = "error: snap \"intellij-idea-ultimate\" not found\n", .exitCode = 1});
  stubs.add("apt-get", {.stderr = "E: Unable to locate package google-chrome-stable\n", .exitCode = 100});
  const json cache = e2e::toolStatusCache(
      {{{"name", "Git"}, {"executable", "git"}, {"installed", true}},
       {{"name", "VS Code"}, {"executable", "code"}, {"installed", true}},
       {{"name", "IntelliJ IDEA Ultimate Edition"}, {"executable", "idea"}, {"installed", false},
        {"installEnabled", true}},
       {{"name", "Google Chrome"}, {"executable", "chrome"}, {"installed", false},
        {"installEnabled", true}}});
  storeAdaSession({{"orvanta_tool_status_cache", cache.dump()}});
  const std::string script =
      "key|id:local-tab-projects|800|Escape;click|id:local-tab-dev-setup|0" +
      std::string(";wait|") + gate("install") + "|0;click|id:local-dev-setup-tool-idea-install|0" +
      ";click|id:local-dev-setup-tool-chrome-install|0" +
      ";wait|" + gate("downloads") + "|0;click|id:nav-tool-download|0";
  startApp(script, stubs.folder().string() + ":/usr/bin:/bin");
  connectReader();

  waitFor("id:local-dev-setup-tool-chrome-install");
  open("install");
  // Both have ended: the second's notice.
  ASSERT_TRUE(pumpUntil([&] { return app_->showing("text:Google Chrome could not be installed."); },
                        120s))
      << ::testing::PrintToString(app_->events());
  // The notices go after their five seconds; Downloads is opened once they have.
  ASSERT_TRUE(pumpUntil([&] { return !app_->showing("text:Google Chrome could not be installed."); },
                        30s));
  {
    const auto failedOnly = [](const Node& n) {
      const Node* downloads = byId(n, "nav-tool-download");
      return downloads && downloads->description == "Failed";
    };
    Node w = windowOnce(failedOnly);
    const Node* downloads = byId(w, "nav-tool-download");
    ASSERT_TRUE(downloads);
    EXPECT_EQ(downloads->description, "Failed");
  }
  open("downloads");

  waitFor("id:install-queue-task-chrome");
  Node w = windowOnce([](const Node& n) {
    const Node* idea = byId(n, "install-queue-task-idea");
    const Node* chrome = byId(n, "install-queue-task-chrome");
    return idea && chrome && idea->description == "Failed" && chrome->description == "Failed" &&
           byId(n, "install-queue-task-idea-remove") && byId(n, "install-queue-task-chrome-remove");
  });
  SCOPED_TRACE("downloads");
  EXPECT_THAT(problemsOf(w), ::testing::IsEmpty());
  for (const char* tool : {"idea", "chrome"}) {
    SCOPED_TRACE(tool);
    const Node* row = byId(w, std::string("install-queue-task-") + tool);
    ASSERT_TRUE(row);
    EXPECT_FALSE(blank(row->name));
    EXPECT_EQ(row->description, "Failed");
    const Node* remove = byId(w, std::string("install-queue-task-") + tool + "-remove");
    ASSERT_TRUE(remove);
    EXPECT_EQ(remove->role, "push button");
    EXPECT_EQ(remove->name, "Remove: " + row->name);
  }
  EXPECT_TRUE(app_->running());
}


// The tools the walks' computer has: Git not configured yet (so its Configure runs the git
// configuration and its setup dialog), VS Code, Leuchtturm's Flutter plugin missing, and IntelliJ
// IDEA, whose installation fails.
json walkToolCache() {
  return e2e::toolStatusCache(
      {{{"name", "Git"}, {"executable", "git"}, {"installed", true}, {"needsAttention", true},
        {"versionLabel", "Nicht konfiguriert"}},
       {{"name", "VS Code"}, {"executable", "code"}, {"installed", true}},
       {{"name", "Flutter"}, {"executable", "asdf-plugin-flutter"}, {"installed", false},
        {"installEnabled", true}, {"installHint", "Flutter über asdf installieren"}},
       {{"name", "IntelliJ IDEA Ultimate Edition"}, {"executable", "idea"}, {"installed", false},
        {"installEnabled", true}}});
}

// Signed in, the whole window by the keyboard: in each section Tab goes round every control and
// Shift+Tab back, each dialog a section opens takes the focus, Tab goes round it, and Escape gives
// the focus back. After every press the focus is on a named control that shows, inside the
// dialog or menu on top.
TEST_F(AccessibilityBusTest, TheKeyboardWalksEverySectionAndTheDialogsItOpens) {
  // IntelliJ IDEA's real step runs through the stub kit's sudo to a snap that fails.
  testsupport::StubCommands stubs(root / "stubs", root / "calls");
  stubs.addSudo(true);
  stubs.add("snap", {.stderr = "error: snap \"intellij-idea-ultimate\" not found\n", .exitCode = 1});
  storeAdaSession({{"orvanta_tool_status_cache", walkToolCache().dump()}});
  // The release host has this build: "Check for updates" finds it up to date.
  const fs::path bundle = testsupport::testPath("E2E_BUNDLE_DIR");
  const std::string build =
      json::parse(e2e::readText(bundle / "data/version.json")).value("buildNumber", "");
  testsupport::writeFile(
      root / "releases" / ("orvanta-app_" + e2e::bundleVersion(bundle) + "-" + build + "_amd64.deb"),
      "a small test package\n");
  sandbox.releaseHost().setReleasesDirectory((root / "releases").string());
  // The window gets the keyboard, as a window manager gives it.
  startApp("key|id:local-tab-projects|800|Escape", stubs.folder().string() + ":/usr/bin:/bin");
  connectReader();
  waitFor("id:local-project-kompass");
  ASSERT_TRUE(pumpUntil([&] { return app_->saw("key Escape"); }, 30s));
  const auto section = [&](const std::string& tab) {
    walked_.push_back("(section " + tab + ")");
    grab(tab);
    followFocus();
    press("Return", "", [&](const Stop& s) { return s.id == tab; });
  };

  section("local-tab-projects");
  round("", 60);
  ASSERT_FALSE(HasFailure());
  for (const auto& [opener, dialog] : std::vector<std::pair<std::string, std::string>>{
           {"local-project-kompass-details", "local-project-details-dialog"},
           {"local-project-leuchtturm-open", "missing-tools-dialog"},
           {"sidebar-organization-name", "org-switcher-dialog"},
           {"nav-tool-download", "install-queue-dialog"},
           {"sidebar-search", "search-dialog"}}) {
    walkDialog(opener, "Return", dialog, 40);
    ASSERT_FALSE(HasFailure());
  }
  // A dialog after a dialog: "Clone anyway" runs the clone in its progress dialog, and then the
  // second missing-tools question comes; Escape gives the focus back to the Open it came from.
  {
    SCOPED_TRACE("the second missing-tools question");
    walked_.push_back("(the second missing-tools question, from local-project-leuchtturm-open)");
    grab("local-project-leuchtturm-open");
    followFocus();
    const std::string modal = "dialog:missing-tools-dialog";
    openWith("Return", "missing-tools-dialog", modal);
    ASSERT_FALSE(HasFailure());
    press("Tab", modal, [](const Stop& s) { return s.id == "missing-tools-proceed"; });
    ASSERT_FALSE(HasFailure());
    ASSERT_FALSE(sendKey("Return").empty());
    ASSERT_TRUE(pumpUntil([&] { return app_->saw("+id:install-tool-dialog"); }, 60s))
        << "no clone progress\n" << walkSoFar();
    ASSERT_TRUE(pumpUntil([&] {
      return !app_->showing("id:install-tool-dialog") && app_->showing("id:missing-tools-dialog");
    }, 90s)) << "no second missing-tools question\n" << walkSoFar();
    auto [events, last] = awaitFocus("Return", [&](const Stop& s) {
      return modalOf(s) == modal && s.id != "missing-tools-proceed";
    });
    checkFocus(events, last, [&](const Stop& s) {
      return s.identity() == last.identity() ? modal : modalOf(s);
    });
    ASSERT_FALSE(HasFailure());
    walkOpened("missing-tools-dialog", modal, 20, {"local-project-leuchtturm-open"});
    ASSERT_FALSE(HasFailure());
  }

  // Remote development: the local network's question.
  section("local-tab-remote-development");
  round("", 60);
  ASSERT_FALSE(HasFailure());
  grab("local-remote-dev-network-allInterfaces");
  followFocus();
  press("space", "");
  ASSERT_FALSE(HasFailure());
  walkDialog("local-remote-dev-activate", "Return", "local-network-confirm-dialog", 20);
  ASSERT_FALSE(HasFailure());

  // Dev setup: a tool's settings, the project filter, and Configure on Git: the git
  // configuration, whose dialog opens the setup dialog.
  section("local-tab-dev-setup");
  round("", 80);
  ASSERT_FALSE(HasFailure());
  walkDialog("local-dev-setup-tool-code-settings", "Return", "tool-settings-dialog", 20);
  ASSERT_FALSE(HasFailure());
  walkDialog("local-dev-setup-project-filter", "Return", "dev-setup-project-filter-dialog", 20);
  ASSERT_FALSE(HasFailure());
  walkDialog("local-dev-setup-tool-git-install", "Return", "git-setup-dialog", 20,
             {"local-dev-setup-tool-git-install", "local-dev-setup-tool-git-settings"});
  ASSERT_FALSE(HasFailure());
  // IntelliJ IDEA's installation, which fails: the card is rebuilt as it runs and ends, with the
  // focus kept on it; once its notice has gone, Downloads & installations with the failed task,
  // and from its row the task's details (the list closes as they open).
  {
    SCOPED_TRACE("a failed installation");
    walked_.push_back("(IntelliJ IDEA's installation)");
    grab("local-dev-setup-tool-idea-install");
    followFocus();
    press("Return", "");
    ASSERT_FALSE(HasFailure());
    const std::string notice = "text:IntelliJ IDEA Ultimate Edition could not be installed.";
    ASSERT_TRUE(pumpUntil([&] { return app_->showing(notice); }, 90s)) << walkSoFar();
    ASSERT_TRUE(pumpUntil([&] { return !app_->showing(notice); }, 30s)) << walkSoFar();
    auto [events, last] = awaitFocus("(the installation's end)", [](const Stop&) { return true; });
    checkFocus(events, last, [](const Stop&) { return std::string(); });
    ASSERT_FALSE(HasFailure());
    walkDialog("nav-tool-download", "Return", "install-queue-dialog", 20);
    ASSERT_FALSE(HasFailure());
    walked_.push_back("(install-task-dialog, from install-queue-task-idea)");
    grab("nav-tool-download");
    followFocus();
    openWith("Return", "install-queue-task-idea", "dialog:install-queue-dialog");
    ASSERT_FALSE(HasFailure());
    grab("install-queue-task-idea");
    followFocus();
    walkModal("Return", "install-task-dialog", "dialog:install-task-dialog", 30, {"nav-tool-download"});
    ASSERT_FALSE(HasFailure());
  }

  // Settings: the user menu, the version dialog.
  section("local-tab-settings");
  round("", 80);
  ASSERT_FALSE(HasFailure());
  walkDialog("settings-check-for-updates", "Return", "version-dialog", 20);
  ASSERT_FALSE(HasFailure());
  walked_.push_back("(the user menu)");
  grab("settings-user-menu");
  followFocus();
  walkModal("Return", "settings-user-edit", "menu:", 10, {"settings-user-menu"});
  ASSERT_FALSE(HasFailure());
  // A dialog from a menu: the default tool's.
  walked_.push_back("(the default tool's menu and dialog)");
  grab("settings-default-tool-menu");
  followFocus();
  openWith("Return", "settings-select-default-tool", "menu:");
  ASSERT_FALSE(HasFailure());
  walkModal("Return", "settings-default-tool-dialog", "dialog:settings-default-tool-dialog", 20,
            {"settings-default-tool-menu"});
  ASSERT_FALSE(HasFailure());
}


}  // namespace
