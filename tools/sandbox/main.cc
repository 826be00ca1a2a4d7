// orvanta_sandbox: the local stand-in for the product's backend and identity provider.
//
//   orvanta_sandbox [--port N] [--seed FILE] [--token-lifetime SECONDS]
//                   [--vscode-extension-version VERSION] [--releases DIR] [--git-root DIR]
//
// Listens on 127.0.0.1 (port 28080 unless told otherwise), prints its base URL on one line and
// runs until SIGINT or SIGTERM. The code-server installer stand-in installs the fake code-server
// built beside it (orvanta_fake_code_server), when there is one.

#include <glib-unix.h>
#include <glib.h>

#include <limits.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/http/error.h"
#include "platform/json/bounded_json.h"
#include "tools/sandbox/sandbox.h"

namespace {

constexpr uint16_t kDefaultPort = 28080;

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "orvanta_sandbox: " << problem << "\n"
            << "usage: orvanta_sandbox [--port N] [--seed FILE] [--token-lifetime SECONDS]\n"
            << "                       [--vscode-extension-version VERSION] [--releases DIR]\n"
            << "                       [--git-root DIR]\n";
  std::exit(2);
}

long number(const std::string& option, const std::string& text, long min, long max) {
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < min || value > max) {
    usage(option + " needs a number from " + std::to_string(min) + " to " + std::to_string(max));
  }
  return value;
}

gboolean quit(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  uint16_t port = kDefaultPort;
  orvanta::sandbox::SandboxOptions options;
  options.tokenLifetime = std::chrono::seconds(600);
  if (char* self = realpath("/proc/self/exe", nullptr)) {
    std::string fake = std::string(self);
    std::free(self);
    fake = fake.substr(0, fake.rfind('/') + 1) + "orvanta_fake_code_server";
    if (access(fake.c_str(), X_OK) == 0) options.fakeCodeServer = fake;
  }
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--port") {
      port = static_cast<uint16_t>(number(arg, value(), 0, 65535));
    } else if (arg == "--seed") {
      std::string file = value();
      std::ifstream in(file);
      if (!in) usage("cannot read " + file);
      std::stringstream text;
      text << in.rdbuf();
      options.seed = platform::readJsonOrDiscarded(text.str());
      if (!options.seed.is_object()) usage(file + " holds no JSON object");
    } else if (arg == "--token-lifetime") {
      options.tokenLifetime = std::chrono::seconds(number(arg, value(), 1, 365L * 24 * 3600));
    } else if (arg == "--vscode-extension-version") {
      // The editor extension version the release host publishes ("" for none).
      options.vscodeExtensionVersion = value();
    } else if (arg == "--releases") {
      // The folder of app packages whose newest the release host publishes.
      options.releasesDirectory = value();
    } else if (arg == "--git-root") {
      // The folder of the git host's bare repositories (a temporary one removed at exit if none).
      options.gitRoot = value();
    } else if (arg == "--help" || arg == "-h") {
      usage("the local backend sandbox");
    } else {
      usage("unknown argument " + arg);
    }
  }

  orvanta::sandbox::Sandbox sandbox(std::move(options));
  try {
    sandbox.start(port);
  } catch (const platform::http::HttpError& error) {
    std::cerr << "orvanta_sandbox: " << error.what() << "\n";
    return 1;
  }
  std::cout << sandbox.baseUrl() << std::endl;

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  guint interrupt = g_unix_signal_add(SIGINT, quit, loop);
  guint terminate = g_unix_signal_add(SIGTERM, quit, loop);
  g_main_loop_run(loop);
  g_source_remove(interrupt);
  g_source_remove(terminate);
  g_main_loop_unref(loop);
  sandbox.stop();
  return 0;
}
