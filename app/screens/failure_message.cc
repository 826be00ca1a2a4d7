/*
 * Sorts a failed action's exception into a cause and picks the text a screen shows for it.
 * failureCause rethrows the stored exception to learn its type, catalogueFailureText turns the
 * cause into a localized text, and failureMessage logs the failure's own text and falls back to it
 * where the catalogue has none.
 */
#include "app/screens/failure_message.h"

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "app/core/logger.h"
#include "app/services/auth_session_service.h"
#include "l10n/app_localizations.h"
#include "platform/http/error.h"

namespace orvanta {

FailureCause failureCause(std::exception_ptr failure) {
  // std::rethrow_exception must not be given a null pointer, so an empty failure is answered here.
  if (!failure) return FailureCause::other;
  try {
    std::rethrow_exception(failure);
  } catch (const BackendRequestException& error) {
    if (error.message() == AuthSessionService::kUnexpectedResponseText) {
      return FailureCause::badAnswer;
    }
    // A status code alone does not decide: with a message that lacks the prefix, the backend's own
    // words count and the cause is backendMessage. rfind with position 0 tests only the start of
    // the text.
    if (error.statusCode() && error.message().rfind(AuthSessionService::kStatusFailurePrefix, 0) == 0) {
      return FailureCause::backendStatus;
    }
    return FailureCause::backendMessage;
  } catch (const platform::http::HttpError& error) {
    return error.kind() == platform::http::HttpErrorKind::timeout ? FailureCause::timeout
                                                                  : FailureCause::unreachable;
  } catch (const nlohmann::json::exception&) {
    return FailureCause::badAnswer;
  } catch (const std::system_error& error) {
    // The errno constants below fit only these two categories; the same number in another category
    // means something else.
    if (error.code().category() != std::generic_category() &&
        error.code().category() != std::system_category()) {
      return FailureCause::other;
    }
    switch (error.code().value()) {
      case ENOSPC:
      case EDQUOT:
        return FailureCause::diskFull;
      case EROFS:
      case EACCES:
      case EPERM:
        return FailureCause::notWritable;
      default:
        return FailureCause::other;
    }
  } catch (...) {
    return FailureCause::other;
  }
}

std::optional<std::string> catalogueFailureText(const AppLocalizations& l10n,
                                                std::exception_ptr failure) {
  switch (failureCause(failure)) {
    case FailureCause::unreachable:
      return l10n.local_error_backend_unreachable();
    case FailureCause::timeout:
      return l10n.local_error_backend_timeout();
    case FailureCause::badAnswer:
      return l10n.local_error_backend_bad_answer();
    case FailureCause::diskFull:
      return l10n.local_error_disk_full();
    case FailureCause::notWritable:
      return l10n.local_error_not_writable();
    case FailureCause::backendStatus:
      // The cause carries no status code, so the exception is rethrown to read it: a status of 503
      // is passed on as "503".
      try {
        std::rethrow_exception(failure);
      } catch (const BackendRequestException& error) {
        return l10n.local_error_backend_status(std::to_string(error.statusCode().value_or(0)));
      } catch (...) {
      }
      return std::nullopt;
    case FailureCause::backendMessage:
    case FailureCause::other:
      break;
  }
  return std::nullopt;
}

std::string failureMessage(const AppLocalizations& l10n, std::exception_ptr failure,
                           const std::string& context) {
  // Logged in every case, since the catalogue's text hides the details.
  const std::string own = errorMessage(failure);
  QnLogger::warning(context + ": " + own);
  return catalogueFailureText(l10n, failure).value_or(own);
}

}  // namespace orvanta
