// The projects tab at scale: the real bundle under the display ($DISPLAY, e.g. xvfb-run) against
// the in-process sandbox on the build's API port, the signed-in user's selected organization
// holding 1,000 generated projects (each its own picture, 300 of them on disk, last-opened times
// spread over every group) and a tool-status cache in the settings file. The projects_probe GTK
// module inside the app measures; see there.
//
// Limits, on the main thread's CPU time per frame (the busy time, which includes the waits for the
// X server's rendering and for a CPU, is printed beside it): every frame from the grid's arrival
// until it stops changing, every frame of the search dialog's opening (Control+K) and every frame
// of each of ten keystrokes in it, and every frame of the dev setup project filter's opening
// (the dialog shown in the frame of its key), at most 16 ms; resident memory on the projects tab, 5 s after
// scrolling to the end and back, less than 60 MB above the sign-in screen's. Prints the figures;
// exits 1 over a limit.
//
//   projects_bench        (from a release build: cmake -DCMAKE_BUILD_TYPE=Release)
#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/support/signed_in_settings.h"
#include "tools/sandbox/sandbox.h"

extern char** environ;

namespace fs = std::filesystem;
namespace sb = orvanta::sandbox;

namespace {

constexpr int kProjects = 1000;
constexpr int kOnDisk = 300;
// The baseline in the same run: the same scenario with this many projects (all on disk).
constexpr int kBaselineProjects = 12;

std::string readText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

uint16_t buildPort() {
  const std::string base = PROJECTS_BENCH_API_BASE_URL;
  const std::string prefix = "http://127.0.0.1:";
  if (base.rfind(prefix, 0) != 0) return 0;
  return static_cast<uint16_t>(std::atoi(base.c_str() + prefix.size()));
}

// Starts the bundle with the probe in `mode`; runs this process's main loop (the sandbox) until
// the app has ended (three minutes at most) and returns the probe's figures.
std::map<std::string, double> runApp(const fs::path& root, const std::string& mode) {
  const fs::path out = root / (mode + ".figures");
  fs::remove(out);
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    if (equals != std::string::npos) env[text.substr(0, equals)] = text.substr(equals + 1);
  }
  env["HOME"] = (root / "home").string();
  env["XDG_DATA_HOME"] = (root / "data").string();
  env["XDG_CONFIG_HOME"] = (root / "config").string();
  env["XDG_CACHE_HOME"] = (root / "cache").string();
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (root / "no-bus").string();
  env["NO_AT_BRIDGE"] = "1";
  env["LANGUAGE"] = "en";
  env["LANG"] = "en_US.UTF-8";
  env["ORVANTA_THEME"] = "light";
  env["GTK_MODULES"] = PROJECTS_BENCH_PROBE;
  env["PROJECTS_PROBE_OUT"] = out.string();
  env["PROJECTS_PROBE_MODE"] = mode;
  std::vector<std::string> entries;
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = std::string(PROJECTS_BENCH_BUNDLE) + "/orvanta_app";
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
    std::fprintf(stderr, "cannot start %s\n", program.c_str());
    return {};
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  int status = 0;
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
    } else {
      // The sandbox's sockets wake the loop; the app's end is looked at every 5 ms.
      GSource* wake = g_timeout_source_new(5);
      g_source_set_callback(wake, [](gpointer) { return gboolean(G_SOURCE_REMOVE); }, nullptr, nullptr);
      g_source_attach(wake, nullptr);
      g_main_context_iteration(nullptr, TRUE);
      g_source_destroy(wake);
      g_source_unref(wake);
    }
  }
  if (!ended) {
    std::fprintf(stderr, "the app (%s) did not end in time\n", mode.c_str());
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return {};
  }
  std::map<std::string, double> figures;
  std::stringstream in(readText(out));
  std::string name;
  double value = 0;
  while (in >> name >> value) figures[name] = value;
  return figures;
}

struct Figures {
  std::map<std::string, double> signIn;
  std::map<std::string, double> projects;
};

// The sign-in screen, then the projects tab of `count` generated projects (`onDisk` of them
// cloned), in a fresh temporary HOME against a fresh sandbox.
Figures runScenario(uint16_t port, int count, int onDisk) {
  char rootTemplate[] = "/tmp/projects-bench-XXXXXX";
  if (mkdtemp(rootTemplate) == nullptr) return {};
  const fs::path root = rootTemplate;
  sb::Sandbox sandbox;
  sandbox.addGeneratedProjects("org-nordlicht", "nordlicht", count, "user-ada");
  try {
    sandbox.start(port);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "port %u: %s\n", port, error.what());
    fs::remove_all(root);
    return {};
  }
  // Projects on disk; last-opened times today, 3, 20 and 90 days ago, or none.
  for (int i = 1; i <= onDisk; ++i) {
    char slug[24];
    std::snprintf(slug, sizeof slug, "projekt-%04d", i);
    fs::create_directories(root / "home/Documents/orvanta/nordlicht" / slug);
  }
  const nlohmann::json preferences =
      bench::signedInSettings(sandbox, PROJECTS_BENCH_BUNDLE, count);
  const fs::path settings = bench::settingsFileUnder(root / "data");
  fs::create_directories(settings.parent_path());
  Figures figures;
  figures.signIn = runApp(root, "sign-in");
  writeText(settings, preferences.dump());
  figures.projects = runApp(root, "projects");
  sandbox.stop();
  fs::remove_all(root);
  return figures;
}

double figure(const std::map<std::string, double>& figures, const std::string& name) {
  auto found = figures.find(name);
  return found == figures.end() ? -1.0 : found->second;
}

void print(const char* title, int count, int onDisk, const Figures& figures) {
  const double signInMb = figure(figures.signIn, "rss_sign_in_kb") / 1024;
  const double projectsMb = figure(figures.projects, "rss_projects_kb") / 1024;
  const auto& p = figures.projects;
  std::printf("%s: %d projects (%d on disk); per frame the main thread's CPU time (busy time)\n",
              title, count, onDisk);
  std::printf("  grid: longest frame %.2f ms (%.2f ms) over %.0f frames; settled %.0f ms after it "
              "arrived; %.0f widgets in it (%.0f after scrolling)\n",
              figure(p, "grid_max_frame_cpu_ms"), figure(p, "grid_max_frame_ms"),
              figure(p, "grid_frames"), figure(p, "grid_settled_ms"), figure(p, "grid_widgets"),
              figure(p, "grid_widgets_after_scroll"));
  std::printf("  search: opening %.2f ms (%.2f ms); longest keystroke frame %.2f ms (%.2f ms); per "
              "keystroke:",
              figure(p, "search_open_frame_cpu_ms"), figure(p, "search_open_frame_ms"),
              figure(p, "search_max_frame_cpu_ms"), figure(p, "search_max_frame_ms"));
  for (int i = 1; i <= 10; ++i) {
    const std::string key = "search_key_" + std::to_string(i);
    std::printf(" %.1f (%.1f)", figure(p, key + "_cpu_ms"), figure(p, key + "_ms"));
  }
  std::printf("\n  dev setup project filter: shown after %.0f painted frames (%.1f ms); longest "
              "frame %.2f ms (%.2f ms) over %.0f frames; %.0f widgets in its list\n",
              figure(p, "filter_open_frames"), figure(p, "filter_open_wall_ms"),
              figure(p, "filter_max_frame_cpu_ms"), figure(p, "filter_max_frame_ms"),
              figure(p, "filter_frames"), figure(p, "filter_widgets"));
  std::printf("  resident memory: sign-in %.1f MB, projects tab %.1f MB, +%.1f MB\n", signInMb,
              projectsMb, projectsMb - signInMb);
}

}  // namespace

int main() {
  const uint16_t port = buildPort();
  if (port == 0) {
    std::fprintf(stderr, "configure the build with -DORVANTA_API_BASE_URL=http://127.0.0.1:<port>\n");
    return 2;
  }
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "no display (run under xvfb-run)\n");
    return 2;
  }
  const Figures baseline = runScenario(port, kBaselineProjects, kBaselineProjects);
  const Figures measured = runScenario(port, kProjects, kOnDisk);
  print("baseline", kBaselineProjects, kBaselineProjects, baseline);
  print("projects tab", kProjects, kOnDisk, measured);
  const double signInMb = figure(measured.signIn, "rss_sign_in_kb") / 1024;
  const double projectsMb = figure(measured.projects, "rss_projects_kb") / 1024;
  bool within = signInMb >= 0 && projectsMb >= 0;
  for (const auto& [name, what] : {std::pair{"grid_max_frame_cpu_ms", "grid frame"},
                                   std::pair{"search_open_frame_cpu_ms", "search opening frame"},
                                   std::pair{"search_max_frame_cpu_ms", "search keystroke frame"},
                                   std::pair{"filter_max_frame_cpu_ms", "filter opening frame"}}) {
    const double ms = figure(measured.projects, name);
    if (ms < 0) {
      std::printf("  MISSING FIGURE: %s\n", name);
      within = false;
    } else if (ms > 16) {
      std::printf("  OVER: %s %.2f ms of CPU > 16 ms\n", what, ms);
      within = false;
    }
  }
  const double openFrames = figure(measured.projects, "filter_open_frames");
  if (openFrames < 0 || openFrames > 0) {
    std::printf("  OVER: the filter dialog showed after %.0f frames (in the key's own: 0)\n",
                openFrames);
    within = false;
  }
  if (projectsMb - signInMb >= 60) {
    std::printf("  OVER: memory +%.1f MB >= 60 MB\n", projectsMb - signInMb);
    within = false;
  }
  return within ? 0 : 1;
}
