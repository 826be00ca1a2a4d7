/*
 * Builds frontend links by appending fixed paths to one configured base. The base carries no
 * trailing "/", so each suffix begins with its own.
 */
#include "app/utils/orvanta_frontend_url.h"

#include "app/models/json_fields.h"
#include "app/utils/require_env.h"
#include "platform/http/encoding.h"

namespace orvanta {

std::string OrvantaFrontendUrl::baseUrl() { return requireEnvUrl("FRONTEND_URL"); }

std::string OrvantaFrontendUrl::baseUri() { return baseUrl() + "/"; }

std::string OrvantaFrontendUrl::settingsUri() { return baseUrl() + "/settings"; }

std::string OrvantaFrontendUrl::wikiUri() { return baseUrl() + "/wiki"; }

std::string OrvantaFrontendUrl::projectsCreateUri() { return baseUrl() + "/projects/new/wizard"; }

std::string OrvantaFrontendUrl::projectEditUri(std::string_view projectId) {
  // Trimming comes before encoding, since surrounding spaces would otherwise be encoded into the
  // link.
  return baseUrl() + "/projects/" +
         platform::http::encodePathSegment(json_fields::trimmed(projectId)) + "/edit";
}

}  // namespace orvanta
