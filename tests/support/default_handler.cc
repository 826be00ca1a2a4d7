/*
 * Writes a shell script, a desktop entry that runs it and a mimeapps.list that names the entry,
 * tied together by one name built from the scheme: "foo" gives test-foo-handler.
 */
#include "tests/support/default_handler.h"

#include "tests/support/temp_dir.h"

namespace testsupport {

void installDefaultHandler(const std::filesystem::path& root, const std::string& scheme,
                           const std::filesystem::path& record,
                           const std::filesystem::path& environment) {
  const std::string name = "test-" + scheme + "-handler";
  const std::filesystem::path script = root / "bin" / (name + ".sh");
  // The partial file lies beside the record, so the script's mv is a rename within one directory
  // and a poller never sees half a URL.
  const std::string partial = record.string() + ".partial";
  const std::string printEnvironment =
      environment.empty() ? "" : "env > '" + environment.string() + "'\n";
  // The environment is dumped before the record appears, so a test that waits for the record can
  // read both.
  writeFile(script, "#!/bin/sh\n" + printEnvironment + "printf '%s' \"$1\" > '" + partial +
                        "'\nmv '" + partial + "' '" + record.string() + "'\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  writeFile(root / "data/applications" / (name + ".desktop"),
            "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + script.string() +
                " %u\nMimeType=x-scheme-handler/" + scheme + ";\n");
  writeFile(root / "config/mimeapps.list",
            "[Default Applications]\nx-scheme-handler/" + scheme + "=" + name + ".desktop\n");
}

}  // namespace testsupport
