/*
 * Looks up a shell in two fixed folders and has it parse a text from a temporary file, turning the
 * outcome into either nothing or a readable message.
 */
#include "tests/support/shell_syntax.h"

#include <glib.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace testsupport {

std::optional<std::string> shellPath(const std::string& shell) {
  for (const char* folder : {"/usr/bin/", "/bin/"}) {
    std::string path = folder + shell;
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_EXECUTABLE)) return path;
  }
  return std::nullopt;
}

std::optional<std::string> shellSyntaxError(const std::string& shell, const std::string& text) {
  std::optional<std::string> path = shellPath(shell);
  // A missing shell counts as an error here, so a caller that wants to skip instead must ask
  // shellPath first.
  if (!path) return shell + " is not installed here";
  TempDir dir;
  const std::string file = writeFile(dir / "script", text).string();
  gchar* argv[] = {const_cast<gchar*>(path->c_str()), const_cast<gchar*>("-n"),
                   const_cast<gchar*>(file.c_str()), nullptr};
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  bool ran = g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err,
                          &status, &error);
  std::string said = std::string(out ? out : "") + (err ? err : "");
  g_free(out);
  g_free(err);
  // Not being started at all is reported apart from the shell rejecting the text, since `status`
  // means nothing then.
  if (!ran) {
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    return shell + " -n could not run: " + message;
  }
  // `status` is a raw wait status, so GLib decides whether it stands for a normal exit with 0.
  if (g_spawn_check_wait_status(status, nullptr)) return std::nullopt;
  return shell + " -n: " + (said.empty() ? "exit status " + std::to_string(status) : said) +
         "\n--- text ---\n" + text;
}

}  // namespace testsupport
