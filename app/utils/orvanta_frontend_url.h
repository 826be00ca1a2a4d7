#pragma once

// Links into the product's web frontend. The base is the build value FRONTEND_URL; every call
// reads it again and throws StateError when it is not configured.

#include <string>
#include <string_view>

namespace orvanta {

class OrvantaFrontendUrl {
 public:
  OrvantaFrontendUrl() = delete;

  // The base URL without a trailing "/".
  static std::string baseUrl();
  // base + "/": the web product's start page.
  static std::string baseUri();
  // base + "/settings": account settings.
  static std::string settingsUri();
  // base + "/wiki".
  static std::string wikiUri();
  // base + "/projects/new/wizard": the new-project wizard.
  static std::string projectsCreateUri();
  // base + "/projects/<id>/edit", with the id trimmed and percent-encoded as one path segment, so
  // that "/", "?" or "#" in it cannot lead to another page. An id of "." or ".." names no project
  // page: std::invalid_argument.
  static std::string projectEditUri(std::string_view projectId);
};

}  // namespace orvanta
