#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

// Makes a recording script the desktop's default handler for URLs of `scheme`, through a desktop
// entry for x-scheme-handler/<scheme> under `root`/data and a mimeapps.list under `root`/config
// (point XDG_DATA_HOME and XDG_CONFIG_HOME there). The script writes the URL it is given to
// `record` (atomically, so the file's existence means it is complete); with `environment`, it
// first writes the environment it runs with there, as `env` prints it.
void installDefaultHandler(const std::filesystem::path& root, const std::string& scheme,
                           const std::filesystem::path& record,
                           const std::filesystem::path& environment = {});

}  // namespace testsupport
