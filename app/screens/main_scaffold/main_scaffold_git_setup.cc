// Setting up git for the signed-in account from the main window.

#include "app/screens/main_scaffold/main_scaffold_state.h"
#include "app/core/logger.h"

namespace orvanta::main_scaffold {

using platform::Future;

// The git setup dialog is not part of this build yet: the request is logged and nothing opens.
Future<void> MainScaffoldState::configureGit() {
  QnLogger::info("[MainScaffold] Git needs configuration; this build has no git setup dialog");
  return Future<void>::ready();
}

}  // namespace orvanta::main_scaffold
