#pragma once

// What the user reads of a failure: the catalogue's text for its cause, in the UI's language,
// where the catalogue has one; the failure's own text (a parser's message, a path, an address)
// belongs in the log.

#include <exception>
#include <optional>
#include <string>

namespace orvanta {

class AppLocalizations;

enum class FailureCause {
  backendMessage,  // the backend's own message for the user
  backendStatus,   // an error answer without a message of its own
  unreachable,     // no connection, or it broke off
  timeout,         // no answer in time
  badAnswer,       // an answer that is not JSON, too deep, too large or of the wrong shape
  diskFull,        // a write that found no space (or quota) left
  notWritable,     // a write refused: a read-only file system, no permission
  other,
};

FailureCause failureCause(std::exception_ptr failure);

// The catalogue's text for the failure's cause; none where it has none (the backend's own
// message, a failure of another kind).
std::optional<std::string> catalogueFailureText(const AppLocalizations& l10n,
                                                std::exception_ptr failure);

// The text a screen shows for a failed action: the catalogue's text for its cause, else the
// backend's message, else the failure's own text. The failure's own text goes to the log, after
// `context` ("[MainScaffold] The organizations could not be loaded").
std::string failureMessage(const AppLocalizations& l10n, std::exception_ptr failure,
                           const std::string& context);

}  // namespace orvanta
