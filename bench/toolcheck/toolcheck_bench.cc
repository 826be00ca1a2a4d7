// The streamed tool check of 24 tools: DeveloperWorkspaceService::inspectToolsWithProgress from
// the call to its done event, on a catalogue whose inspectors probe stub commands through the
// service's own process helper (lookup, start, output, reaping). Each stub logs the time it then
// sleeps (50 to 400 ms; "asdf plugin list", asked by the seven plugin rows, answers at once).
//
// Baseline: the ideal makespan of the check's three lanes, the rows taken in catalogue order,
// each by the first free lane, a row lasting as long as its stubs' logged sleeps. Meanwhile a
// high-priority 1 ms timeout ticks; its longest gap is the longest blocked main-loop iteration
// (the cache write at the end included). For comparison, the same rows through a bare scheduler in
// the same run (posix_spawn and waitpid, three lanes, nothing else): what the machine itself adds
// to the sleeps, which under load is most of the difference.
//
// Both with an empty settings file and with one of 10,000 last-opened keys (750 KB), which the
// check's cache write reads, changes and rewrites.
//
//   toolcheck_bench [runs]     (default 5 each; one untimed run first)
#include <fcntl.h>
#include <glib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/services/developer_workspace/developer_workspace_service.h"
#include "bench/support/temporary_tree.h"
#include "bench/support/timing.h"
#include "platform/async/run_loop.h"
#include "platform/store/settings_store.h"

namespace fs = std::filesystem;

namespace orvanta {

// The service's process helper, reached the way its tests reach it.
class DeveloperWorkspaceServiceTestPeer {
 public:
  static platform::Future<std::optional<std::string>> runCommand(DeveloperWorkspaceService& s,
                                                                 std::string name,
                                                                 std::vector<std::string> args) {
    return s.runCommand(std::move(name), std::move(args));
  }
};

}  // namespace orvanta

using namespace orvanta;
using Peer = DeveloperWorkspaceServiceTestPeer;

namespace {

struct Probe {
  std::string command;
  std::string argument;
  int sleepMs;
};

struct Row {
  std::string name;
  std::string executable;
  std::vector<Probe> probes;
};

std::vector<Row> rows() {
  const Probe pluginList{"asdf", "plugin", 0};
  std::vector<Row> list = {
      {"Git", "git", {{"git", "--version", 180}, {"git", "config", 90}}},
      {"Homebrew", "brew", {{"brew", "--version", 300}}},
      {"asdf", "asdf", {{"asdf", "--version", 220}}},
      {"Orvanta CLI", "orv", {{"orv", "--version", 140}}},
  };
  for (const char* plugin : {"nodejs", "flutter", "java", "hugo", "python", "php", "ruby"}) {
    list.push_back({std::string(plugin) + " Plugin", std::string("asdf-plugin-") + plugin, {pluginList}});
  }
  const std::vector<Row> rest = {
      {"Docker", "docker", {{"docker", "--version", 260}}},
      {"Google Chrome", "chrome", {{"google-chrome-stable", "--version", 350}}},
      {"Claude Code CLI", "claude", {{"claude", "--version", 400}}},
      {"Codex CLI", "codex", {{"codex", "--version", 310}}},
      {"Claude Code Desktop", "claude-desktop", {{"claude-desktop", "--version", 60}}},
      {"ChatGPT Desktop", "codex-desktop", {{"codex-desktop", "--version", 70}}},
      {"Cursor", "cursor", {{"cursor", "--version", 330}}},
      {"Antigravity", "antigravity", {{"antigravity", "--version", 240}}},
      {"VS Code", "code", {{"code", "--version", 280}}},
      {"Code-Server", "code-server", {{"code-server", "--version", 200}}},
      {"IntelliJ IDEA Ultimate Edition", "idea", {{"idea", "--version", 50}}},
      {"Orvanta Extension", "orvanta-extension", {{"code", "--list-extensions", 190}}},
      {"Android SDK", "android-sdk", {{"sdkmanager", "--version", 380}}},
  };
  list.insert(list.end(), rest.begin(), rest.end());
  return list;
}

// One stub per command: logs "<command> <first argument> <ms>", prints a version, then sleeps.
void writeStubs(const std::vector<Row>& table, const fs::path& bin, const fs::path& log) {
  std::map<std::string, std::map<std::string, int>> sleeps;
  for (const Row& row : table) {
    for (const Probe& probe : row.probes) sleeps[probe.command][probe.argument] = probe.sleepMs;
  }
  fs::create_directories(bin);
  for (const auto& [command, byArgument] : sleeps) {
    std::ostringstream script;
    script << "#!/bin/bash\ncase \"$1\" in\n";
    for (const auto& [argument, ms] : byArgument) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%d.%03d", ms / 1000, ms % 1000);
      script << "  " << argument << ") ms=" << ms << "; s=" << seconds << " ;;\n";
    }
    script << "  *) exit 2 ;;\nesac\n"
           << "printf '%s %s %s\\n' " << command << " \"$1\" \"$ms\" >> '" << log.string() << "'\n"
           << "echo '" << command << " 1.0.0'\n"
           << "[ \"$ms\" = 0 ] || exec /bin/sleep \"$s\"\n";
    const fs::path path = bin / command;
    std::ofstream(path) << script.str();
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }
}

platform::Future<DeveloperToolStatus> inspectRow(DeveloperWorkspaceService* service, Row row) {
  DeveloperToolStatus status;
  status.name = row.name;
  status.executable = row.executable;
  status.installed = true;
  for (std::size_t i = 0; i < row.probes.size(); ++i) {
    std::vector<std::string> arguments;
    arguments.push_back(row.probes[i].argument);
    std::optional<std::string> output =
        co_await Peer::runCommand(*service, row.probes[i].command, std::move(arguments));
    if (!output) status.installed = false;
    if (i == 0 && output) status.versionLabel = *output;
  }
  co_return status;
}

// The sleeps the stubs logged, by "<command> <argument>"; the number of calls in `calls`.
std::map<std::string, int> loggedSleeps(const fs::path& log, int& calls) {
  std::map<std::string, int> sleeps;
  std::ifstream in(log);
  std::string command, argument;
  int ms = 0;
  calls = 0;
  while (in >> command >> argument >> ms) {
    sleeps[command + " " + argument] = ms;
    ++calls;
  }
  return sleeps;
}

// Three lanes; rows in order, each to the lane that is free first.
double idealMakespan(const std::vector<Row>& table, const std::map<std::string, int>& sleeps) {
  double lanes[3] = {0, 0, 0};
  for (const Row& row : table) {
    double length = 0;
    for (const Probe& probe : row.probes) length += sleeps.at(probe.command + " " + probe.argument);
    *std::min_element(lanes, lanes + 3) += length;
  }
  return *std::max_element(lanes, lanes + 3);
}

struct Ticker {
  std::chrono::steady_clock::time_point last;
  double longestGapMs = 0;
};

gboolean tick(gpointer data) {
  auto* ticker = static_cast<Ticker*>(data);
  const auto now = std::chrono::steady_clock::now();
  ticker->longestGapMs =
      std::max(ticker->longestGapMs, bench::Milliseconds(now - ticker->last).count());
  ticker->last = now;
  return G_SOURCE_CONTINUE;
}

// Reads the stream to its end; the milliseconds from `start` to the done event (-1 without one).
platform::Future<double> untilDone(platform::Stream<ToolCheckProgress> stream,
                                   std::chrono::steady_clock::time_point start, int* events) {
  double doneAt = -1;
  while (true) {
    std::optional<ToolCheckProgress> event = co_await stream.next();
    if (!event) break;
    ++*events;
    if (event->done) doneAt = bench::Milliseconds(std::chrono::steady_clock::now() - start).count();
  }
  co_return doneAt;
}

// The rows on three lanes with posix_spawn and a blocking waitpid: each lane runs its row's probes
// one after another and then takes the next row. Milliseconds to the last exit.
double bareLanes(const std::vector<Row>& table, const fs::path& bin, const fs::path& home) {
  struct Lane {
    std::size_t row = 0;
    std::size_t probe = 0;
    pid_t pid = -1;
  };
  const std::string pathEntry = "PATH=" + bin.string();
  const std::string homeEntry = "HOME=" + home.string();
  char* environment[] = {const_cast<char*>(pathEntry.c_str()), const_cast<char*>(homeEntry.c_str()),
                         nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  auto spawnProbe = [&](Lane& lane) {
    const Probe& probe = table[lane.row].probes[lane.probe];
    const std::string program = (bin / probe.command).string();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(probe.argument.c_str()),
                    nullptr};
    if (posix_spawn(&lane.pid, program.c_str(), &actions, nullptr, argv, environment) != 0) {
      std::exit(1);
    }
  };
  const auto start = std::chrono::steady_clock::now();
  std::vector<Lane> lanes;
  std::size_t nextRow = 0;
  for (; nextRow < 3 && nextRow < table.size(); ++nextRow) {
    lanes.push_back({nextRow, 0, -1});
    spawnProbe(lanes.back());
  }
  std::size_t running = lanes.size();
  while (running > 0) {
    const pid_t ended = waitpid(-1, nullptr, 0);
    for (Lane& lane : lanes) {
      if (lane.pid != ended) continue;
      lane.pid = -1;
      if (++lane.probe < table[lane.row].probes.size()) {
        spawnProbe(lane);
      } else if (nextRow < table.size()) {
        lane.row = nextRow++;
        lane.probe = 0;
        spawnProbe(lane);
      } else {
        --running;
      }
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  return bench::Milliseconds(std::chrono::steady_clock::now() - start).count();
}

using bench::median;

std::string cpuModel() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  }
  return "unknown CPU";
}

// A settings file of `keys` last-opened times (the keys an organization of that many projects
// leaves), as a user who has opened many projects has: the check's cache write rewrites it.
void writeLastOpenedKeys(const fs::path& file, int keys) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file);
  out << "{";
  for (int i = 0; i < keys; ++i) {
    char entry[96];
    std::snprintf(entry, sizeof entry,
                  "%s\"orvanta_project_last_opened_proj-%05d\":\"2026-01-%02dT09:15:00.000\"",
                  i == 0 ? "" : ",", i, 1 + i % 28);
    out << entry;
  }
  out << "}";
}

struct Figures {
  double ratio;
  double bareRatio;
  double medianGapMs;
  double worstGapMs;
};

// One untimed run, then `runs` timed ones, with `keys` keys in the settings file beforehand.
Figures measure(const fs::path& base, const std::vector<Row>& table, int runs, int keys) {
  const fs::path log = base / "sleeps.log";
  const fs::path settingsFile = base / ("data-" + std::to_string(keys)) / "settings.json";
  if (keys > 0) writeLastOpenedKeys(settingsFile, keys);
  platform::store::SettingsStore settings(settingsFile);
  DeveloperWorkspaceOptions options;
  options.settings = &settings;
  options.environment =
      ProcessEnvironment{{"HOME", (base / "home").string()}, {"PATH", (base / "bin").string()}};
  options.rootPrefix = (base / "root").string();
  auto service = std::make_shared<DeveloperWorkspaceService*>(nullptr);
  options.toolCatalog = [service, table](std::optional<GitIdentity>) {
    std::vector<ToolCheckEntry> entries;
    for (const Row& row : table) {
      ToolCheckEntry entry;
      entry.name = row.name;
      entry.executable = row.executable;
      entry.inspect = [service, row] { return inspectRow(*service, row); };
      entries.push_back(std::move(entry));
    }
    return entries;
  };
  DeveloperWorkspaceService workspace(options);
  *service = &workspace;

  int expectedCalls = 0;
  for (const Row& row : table) expectedCalls += static_cast<int>(row.probes.size());
  std::printf("settings file with %d keys (%.0f KB):\n", keys,
              fs::exists(settingsFile) ? fs::file_size(settingsFile) / 1024.0 : 0.0);
  std::vector<double> ratios, gaps, bareRatios;
  for (int round = 0; round <= runs; ++round) {
    fs::remove(log);
    Ticker ticker;
    ticker.last = std::chrono::steady_clock::now();
    const guint source = g_timeout_add_full(G_PRIORITY_HIGH, 1, tick, &ticker, nullptr);
    int events = 0;
    const auto start = std::chrono::steady_clock::now();
    platform::Stream<ToolCheckProgress> stream = workspace.inspectToolsWithProgress(std::nullopt);
    const double doneMs = platform::runUntilComplete(untilDone(stream, start, &events));
    // The cache write may end after the done event: the gaps until it has.
    platform::pumpUntil([] { return false; }, std::chrono::milliseconds(300));
    tick(&ticker);
    g_source_remove(source);

    int calls = 0;
    const std::map<std::string, int> sleeps = loggedSleeps(log, calls);
    if (doneMs < 0 || events != 50 || calls != expectedCalls) {
      throw std::runtime_error("run " + std::to_string(round) + ": done " +
                                std::to_string(doneMs) + " ms, " + std::to_string(events) +
                                " events, " + std::to_string(calls) + " probes logged");
    }
    const double ideal = idealMakespan(table, sleeps);
    if (round == 0) {
      std::printf("  warm-up: %.1f ms (ideal %.1f ms)\n", doneMs, ideal);
      continue;
    }
    fs::remove(log);
    const double bareMs = bareLanes(table, base / "bin", base / "home");
    ratios.push_back(doneMs / ideal);
    bareRatios.push_back(bareMs / ideal);
    gaps.push_back(ticker.longestGapMs);
    std::printf("  run %d: %.1f ms, ideal %.1f ms, ratio %.3f, longest gap %.2f ms; bare lanes "
                "%.1f ms (ratio %.3f)\n",
                round, doneMs, ideal, doneMs / ideal, ticker.longestGapMs, bareMs, bareMs / ideal);
  }
  return {median(ratios), median(bareRatios), median(gaps),
          *std::max_element(gaps.begin(), gaps.end())};
}

}  // namespace

int main(int argc, char** argv) try {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  if (runs <= 0) {
    std::fprintf(stderr, "usage: toolcheck_bench [runs]\n");
    return 2;
  }
  const bench::TemporaryTree tree("orvanta-toolcheck-bench-");
  const fs::path& base = tree.path();
  const std::vector<Row> table = rows();
  writeStubs(table, base / "bin", base / "sleeps.log");
  fs::create_directories(base / "home");
  fs::create_directories(base / "root");
  int probes = 0;
  for (const Row& row : table) probes += static_cast<int>(row.probes.size());
  std::printf("tool check of %zu tools, %d probes, three lanes; %s, %ld cores online\n",
              table.size(), probes, cpuModel().c_str(), sysconf(_SC_NPROCESSORS_ONLN));
  for (int keys : {0, 10000}) {
    const Figures figures = measure(base, table, runs, keys);
    std::printf("  median ratio %.3f (goal <= 1.1), bare lanes %.3f; median longest gap %.2f ms, "
                "worst %.2f ms (goal <= 16 ms)\n",
                figures.ratio, figures.bareRatio, figures.medianGapMs, figures.worstGapMs);
  }
  return 0;
} catch (const std::exception& error) {
  std::fprintf(stderr, "toolcheck_bench: %s\n", error.what());
  return 1;
}
