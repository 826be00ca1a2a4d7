#pragma once

// The sign-in steps that the pre-UI bootstrap (workspace mode) and the start screen both run for
// the loaded workspace context.

#include <optional>
#include <string>

#include "platform/async/future.h"

namespace orvanta {

class AuthSessionService;
class WorkspaceContextService;
struct WorkspaceContext;

// The bootstrap device id: host name, "-", user name (USER, else USERNAME, else "user") and
// "-local-client".
std::string bootstrapDeviceId();

// The trimmed text of a file the workspace context names (its token files): none when `path`
// (trimmed) is blank, names no regular file or cannot be read; an empty file gives "".
std::optional<std::string> readContextFile(const std::string& path);

// The one-time bootstrap token in the file at `path`: readContextFile, empty for none.
std::string readBootstrapToken(const std::string& path);

// Deletes the token file at `path` (trimmed) when it exists.
void deleteBootstrapToken(const std::string& path);

// In workspace mode: the workspace's backend URL, then the exchange of the bootstrap token (its
// file deleted once the exchange succeeded; a rejected token leaves it for the next try). In both
// modes the stored session when still signed out. In workspace mode, once signed in, the
// organization of the workspace's id. Errors reach the caller.
//
// A call while a run for the same session is still under way joins that run instead of sending
// its requests again: the start screen thus takes the answers the pre-UI bootstrap stopped
// waiting for, and the one-time bootstrap token is never exchanged twice at once.
platform::Future<void> signInForContext(AuthSessionService* session,
                                        WorkspaceContextService* contextService,
                                        WorkspaceContext context);

}  // namespace orvanta
