/*
 * Builds homepage links by appending a path to a base URL that is read from the build values on
 * each call. Page links reduce the locale to a language and place its segment between the base and
 * the page; manifest links carry no language.
 */
#include "app/utils/orvanta_homepage.h"

#include <cctype>

#include "app/utils/require_env.h"

namespace orvanta {
namespace {

std::string localizedPage(std::string_view locale, std::string_view page) {
  return kOrvantaHomepageBaseUrl() + "/" +
         std::string(OrvantaHomepageLanguage::fromLocale(locale).pathSegment()) + "/" +
         std::string(page) + "/";
}

}  // namespace

OrvantaHomepageLanguage OrvantaHomepageLanguage::fromLocale(std::string_view locale) {
  // Without a separator find_first_of gives npos and the whole locale is kept. "de_AT" is cut to
  // "de", while "deu" stays three letters long and ends up as en.
  std::string_view language = locale.substr(0, locale.find_first_of("_-.@"));
  // The size test comes first so that an empty locale never reaches the index reads.
  bool german = language.size() == 2 &&
                std::tolower(static_cast<unsigned char>(language[0])) == 'd' &&
                std::tolower(static_cast<unsigned char>(language[1])) == 'e';
  return german ? de : en;
}

std::string_view OrvantaHomepageLanguage::pathSegment() const { return value_ == de ? "de" : "en"; }

std::string kOrvantaHomepageBaseUrl() { return requireEnvUrl("HOMEPAGE_BASE_URL"); }

std::string orvantaLocalClientVersionManifestUri() {
  return kOrvantaHomepageBaseUrl() + "/local-client-version.json";
}

std::string orvantaOrvCliVersionManifestUri() {
  return kOrvantaHomepageBaseUrl() + "/orv-cli-version.json";
}

std::string orvantaVscodePluginVersionManifestUri() {
  return kOrvantaHomepageBaseUrl() + "/vscode-plugin-version.json";
}

std::string orvantaSupportUrl(std::string_view locale) { return localizedPage(locale, "support"); }

std::string orvantaDocsUrl(std::string_view locale) { return localizedPage(locale, "docs"); }

std::string orvantaSetupAppUrl(std::string_view locale) {
  return localizedPage(locale, "downloads");
}

}  // namespace orvanta
