#pragma once

// Links to the product's homepage: release manifests, support, documentation and download pages.
// The base is the build value HOMEPAGE_BASE_URL; every call reads it again and throws StateError
// when it is not configured.

#include <cstdint>
#include <string>
#include <string_view>

namespace orvanta {

// The homepage's languages.
class OrvantaHomepageLanguage {
 public:
  enum Value : std::uint8_t { de, en };

  constexpr OrvantaHomepageLanguage(Value value) : value_(value) {}
  constexpr operator Value() const { return value_; }

  // de for any locale of the German language ("de", "de_AT", "de-CH.UTF-8"), en for every other.
  static OrvantaHomepageLanguage fromLocale(std::string_view locale);

  // The language's path segment on the homepage: "de" or "en".
  std::string_view pathSegment() const;

 private:
  Value value_;
};

// The homepage's base URL without a trailing "/".
std::string kOrvantaHomepageBaseUrl();

// base + "/local-client-version.json": the app's release manifest.
std::string orvantaLocalClientVersionManifestUri();
// base + "/orv-cli-version.json": the release manifest of the command-line tool.
std::string orvantaOrvCliVersionManifestUri();
// base + "/vscode-plugin-version.json": the release manifest of the editor extension.
std::string orvantaVscodePluginVersionManifestUri();

// base + "/<language>/support/".
std::string orvantaSupportUrl(std::string_view locale);
// base + "/<language>/docs/".
std::string orvantaDocsUrl(std::string_view locale);
// base + "/<language>/downloads/".
std::string orvantaSetupAppUrl(std::string_view locale);

}  // namespace orvanta
