/*
 * Takes the git name and email from the session's user, trimmed; without a user the identity stays
 * as default-constructed.
 */
#include "app/screens/main_scaffold/common/main_window_model.h"

#include "app/models/json_fields.h"
#include "app/services/auth_session_service.h"

namespace orvanta::main_scaffold {

GitIdentity gitIdentityOf(const AuthSessionService* session) {
  GitIdentity identity;
  // `session` must not be null.
  if (const std::optional<AuthenticatedUser>& user = session->user()) {
    identity.name = json_fields::trimmed(user->name);
    identity.email = json_fields::trimmed(user->email);
  }
  return identity;
}

}  // namespace orvanta::main_scaffold
