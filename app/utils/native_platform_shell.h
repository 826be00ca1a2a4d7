#pragma once

// The bridge to the Linux desktop for paths: the file manager through "xdg-open", the directory
// chooser through "zenity". Both are started from argument vectors (no shell) and awaited; no
// operation fails: a failure is false or none (or a chooser that is missing), and the caller shows
// its own message.

#include <optional>
#include <string>

#include "l10n/app_localizations.h"
#include "platform/async/future.h"

namespace orvanta {

// The directory chooser's answer: the chosen directory, or none when the user cancelled or chose
// nothing; `chooserMissing` when no chooser could be started at all (no "zenity" on PATH).
struct DirectoryChoice {
  std::optional<std::string> directory;
  bool chooserMissing = false;
};

class NativePlatformShell {
 public:
  NativePlatformShell() = delete;

  // Opens the folder at `path` in the file manager (creating it first, with its parents, when
  // `createDirectoryIfMissing` and there is none); true when the opener reported success.
  static platform::Future<bool> openPathInFileManager(std::string path,
                                                      bool createDirectoryIfMissing = false);

  // Opens the folder that holds the file at `path`, the folder at `path`, or else the folder
  // `path` would lie in; false when none of them exists.
  static platform::Future<bool> revealPathInFileManager(std::string path);

  // The directory the user chose in the desktop's chooser ("zenity"), opened inside
  // `initialDirectory` when one is given.
  static platform::Future<DirectoryChoice> pickDirectory(std::string initialDirectory,
                                                         std::string title);
  // The chooser's program, for messages that name it.
  static constexpr char kDirectoryChooserProgram[] = "zenity";

  // The label of the copy-path action.
  static std::string copyPathLabel(const AppLocalizations& l10n);
};

}  // namespace orvanta
