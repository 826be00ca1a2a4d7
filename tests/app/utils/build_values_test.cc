/*
 * Covers the values built into the program and the links derived from them.
 * ScopedBuildValuesForTesting puts a map in place of the compiled values for the length of a
 * scope, and the helpers under test then read, trim and check these. The homepage, frontend and
 * Git settings build on the same reading, so a missing base surfaces from them as the same
 * StateError. stateErrorOf() turns that error into its text, which lets the tests compare the
 * exact message.
 */
#include "build_values.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "app/core/state_error.h"
#include "app/models/json_fields.h"
#include "app/utils/gitlab_public_config_env.h"
#include "app/utils/orvanta_frontend_url.h"
#include "app/utils/orvanta_homepage.h"
#include "app/utils/require_env.h"

namespace orvanta {
namespace {

// Returns the message of a StateError, or a marker when nothing was thrown. Other exceptions pass
// through and fail the test.
std::string stateErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const StateError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(RequireEnvTest, MissingValuesFailWithTheKeyAsPassed) {
  // Blank text and the placeholder word both count as missing, and surrounding whitespace does not
  // change that.
  for (const char* value : {"", "   ", "not-configured", "  not-configured \t"}) {
    SCOPED_TRACE(std::string("value \"") + value + "\"");
    ScopedBuildValuesForTesting values(
        {{"FRONTEND_URL", value}, {"ORVANTA_VSCODE_VSIX_URL", value}});
    EXPECT_EQ(stateErrorOf([] { requireEnvString("FRONTEND_URL"); }),
              "Required env FRONTEND_URL is not configured.");
    EXPECT_EQ(stateErrorOf([] { requireEnvUrl("FRONTEND_URL"); }),
              "Required env FRONTEND_URL is not configured.");
    // Called without a key, this reads ORVANTA_VSCODE_VSIX_URL. The optional variant answers a
    // missing value with none instead of an error.
    EXPECT_EQ(optionalEnvString(), std::nullopt);
  }
  // With an empty map the keys are absent altogether, which must read the same as a blank value.
  ScopedBuildValuesForTesting values({});
  EXPECT_EQ(stateErrorOf([] { requireEnvString("NO_SUCH_KEY"); }),
            "Required env NO_SUCH_KEY is not configured.");
  EXPECT_EQ(stateErrorOf([] { requireEnvInt(); }),
            "Required env REMOTE_DEVELOPMENT_GATEWAY_LOCAL_PORT is not configured.");
}

TEST(RequireEnvTest, ValuesAreTrimmedAndUrlsLoseOneSlash) {
  ScopedBuildValuesForTesting values({{"HOMEPAGE_BASE_URL", "  https://h.example/  "},
                                      {"FRONTEND_URL", "https://f.example//"},
                                      {"ORVANTA_VSCODE_VSIX_URL", " https://d.example/x.vsix "}});
  EXPECT_EQ(requireEnvString("HOMEPAGE_BASE_URL"), "https://h.example/");
  EXPECT_EQ(requireEnvUrl("HOMEPAGE_BASE_URL"), "https://h.example");
  EXPECT_EQ(requireEnvUrl("FRONTEND_URL"), "https://f.example/");
  EXPECT_EQ(optionalEnvString(), "https://d.example/x.vsix");
}

TEST(RequireEnvTest, PortMustBeAWholeNumber) {
  // An empty expectation means the text is refused. The whole trimmed text has to be a decimal
  // number with at most one sign, so "30a5" is not read as 30, and 99999999999 is refused because
  // it exceeds the int maximum of 2147483647.
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"3005", 3005}, {" 8080 ", 8080},    {"+7", 7},   {"-1", -1}, {"30a5", {}}, {"3005.0", {}},
      {"0x10", {}},   {"99999999999", {}}, {"+-5", {}}, {"+", {}},  {"1 2", {}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    ScopedBuildValuesForTesting values({{"REMOTE_DEVELOPMENT_GATEWAY_LOCAL_PORT", text}});
    if (expected) {
      EXPECT_EQ(requireEnvInt(), *expected);
    } else {
      EXPECT_EQ(stateErrorOf([] { requireEnvInt(); }),
                "Required env REMOTE_DEVELOPMENT_GATEWAY_LOCAL_PORT must be an integer.");
    }
  }
}

// Runs without replaced values, so each key must lead to its own compiled constant; two keys mixed
// up would show here when their constants differ.
TEST(RequireEnvTest, EveryKeyReadsItsCompiledValue) {
  const std::pair<const char*, const char*> keys[] = {
      {"HOMEPAGE_BASE_URL", build_values::kHomepageBaseUrl},
      {"FRONTEND_URL", build_values::kFrontendUrl},
      {"GIT_API_BASE_URL", build_values::kGitApiBaseUrl},
      {"REMOTE_DEVELOPMENT_GATEWAY_BASE_DOMAIN", build_values::kRemoteDevelopmentGatewayBaseDomain},
      {"REMOTE_DEVELOPMENT_GATEWAY_LOCAL_PORT", build_values::kRemoteDevelopmentGatewayLocalPort},
      {"REMOTE_DEVELOPMENT_GATEWAY_LOCAL_HOST", build_values::kRemoteDevelopmentGatewayLocalHost},
      {"ORVANTA_VSCODE_VSIX_URL", build_values::kOrvantaVscodeVsixUrl},
  };
  for (const auto& [key, compiled] : keys) {
    SCOPED_TRACE(key);
    std::string value = json_fields::trimmed(compiled);
    // What the constants hold depends on the build, so the expectation is worked out from the
    // constant: an error for a missing value, the trimmed text otherwise.
    if (value.empty() || value == "not-configured") {
      EXPECT_EQ(stateErrorOf([key] { requireEnvString(key); }),
                std::string("Required env ") + key + " is not configured.");
    } else {
      EXPECT_EQ(requireEnvString(key), value);
    }
  }
}

TEST(OrvantaHomepageTest, LinksFollowTheBaseAndLanguage) {
  for (const char* base : {"https://h.example", "https://h.example/"}) {
    SCOPED_TRACE(base);
    ScopedBuildValuesForTesting values({{"HOMEPAGE_BASE_URL", base}});
    EXPECT_EQ(kOrvantaHomepageBaseUrl(), "https://h.example");
    EXPECT_EQ(orvantaLocalClientVersionManifestUri(),
              "https://h.example/local-client-version.json");
    EXPECT_EQ(orvantaOrvCliVersionManifestUri(), "https://h.example/orv-cli-version.json");
    EXPECT_EQ(orvantaVscodePluginVersionManifestUri(),
              "https://h.example/vscode-plugin-version.json");
    // A locale is reduced to a site language: "de_AT" leads to the "de" pages, and "fr" to the
    // English ones.
    EXPECT_EQ(orvantaSupportUrl("de_AT"), "https://h.example/de/support/");
    EXPECT_EQ(orvantaDocsUrl("fr"), "https://h.example/en/docs/");
    EXPECT_EQ(orvantaSetupAppUrl("de"), "https://h.example/de/downloads/");
  }
  // Just one slash is dropped from the base, so the second remains and shows up in the link.
  ScopedBuildValuesForTesting doubled({{"HOMEPAGE_BASE_URL", "https://h.example//"}});
  EXPECT_EQ(orvantaDocsUrl("en"), "https://h.example//en/docs/");
  // The newest scope counts, so this empty one hides the values of `doubled`, which is still
  // alive.
  ScopedBuildValuesForTesting missing({});
  EXPECT_EQ(stateErrorOf([] { orvantaSupportUrl("de"); }),
            "Required env HOMEPAGE_BASE_URL is not configured.");
}

TEST(OrvantaHomepageTest, OnlyGermanGivesDe) {
  // Region, encoding suffix and letter case do not matter. "dev" shows that the language part is
  // compared as a whole and not by its first two letters, and an empty locale gives English.
  const std::pair<const char*, const char*> cases[] = {
      {"de", "de"},    {"de_DE", "de"}, {"de-CH", "de"}, {"de_AT.UTF-8", "de"},
      {"DE", "de"},    {"en", "en"},    {"en_US", "en"}, {"es", "en"},
      {"fr_FR", "en"}, {"it", "en"},    {"nl", "en"},    {"pl", "en"},
      {"ja", "en"},    {"", "en"},      {"dev", "en"},
  };
  for (const auto& [locale, segment] : cases) {
    EXPECT_EQ(OrvantaHomepageLanguage::fromLocale(locale).pathSegment(), segment) << locale;
  }
  EXPECT_EQ(OrvantaHomepageLanguage::fromLocale("de_DE"), OrvantaHomepageLanguage::de);
}

TEST(OrvantaFrontendUrlTest, LinksFollowTheBase) {
  ScopedBuildValuesForTesting values({{"FRONTEND_URL", " https://app.example/ "}});
  EXPECT_EQ(OrvantaFrontendUrl::baseUrl(), "https://app.example");
  // baseUrl() has no trailing slash and baseUri() has exactly one, whether or not the configured
  // value ends in a slash.
  EXPECT_EQ(OrvantaFrontendUrl::baseUri(), "https://app.example/");
  EXPECT_EQ(OrvantaFrontendUrl::settingsUri(), "https://app.example/settings");
  EXPECT_EQ(OrvantaFrontendUrl::wikiUri(), "https://app.example/wiki");
  EXPECT_EQ(OrvantaFrontendUrl::projectsCreateUri(), "https://app.example/projects/new/wizard");
}

TEST(OrvantaFrontendUrlTest, ProjectIdIsOnePathSegment) {
  ScopedBuildValuesForTesting values({{"FRONTEND_URL", "https://app.example"}});
  // The id is trimmed and then percent-encoded, so "/", "?" and "#" cannot start a new segment, a
  // query or a fragment. "../../admin" becomes "..%2F..%2Fadmin", one odd name instead of two
  // steps up.
  const std::pair<const char*, const char*> cases[] = {
      {"p-123", "https://app.example/projects/p-123/edit"},
      {"  p-123 \n", "https://app.example/projects/p-123/edit"},
      {"a/b", "https://app.example/projects/a%2Fb/edit"},
      {"?x", "https://app.example/projects/%3Fx/edit"},
      {"#", "https://app.example/projects/%23/edit"},
      {"../../admin", "https://app.example/projects/..%2F..%2Fadmin/edit"},
      {"a b%", "https://app.example/projects/a%20b%25/edit"},
  };
  for (const auto& [id, expected] : cases) {
    EXPECT_EQ(OrvantaFrontendUrl::projectEditUri(id), expected) << id;
  }
  // No encoding keeps these one segment: URL parsers resolve them as steps.
  for (const char* id : {"..", " . "}) {
    // The second id is "." only after trimming, so the check has to look at the trimmed text.
    EXPECT_THROW(OrvantaFrontendUrl::projectEditUri(id), std::invalid_argument) << id;
  }
}

TEST(GitlabPublicConfigFromEnvTest, WebOriginDropsTheApiSuffix) {
  // A trailing slash goes first, then the suffix "/api/v4" is cut to give the web origin, while a
  // path before it, such as "/gitlab", stays. Another API version, or "api/v4" without its leading
  // slash, does not match the suffix, so both fields keep the value as given.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"https://git.example/api/v4", "https://git.example", "https://git.example/api/v4"},
      {"https://git.example/api/v4/", "https://git.example", "https://git.example/api/v4"},
      {"https://git.example/gitlab/api/v4", "https://git.example/gitlab",
       "https://git.example/gitlab/api/v4"},
      {"https://git.example/api/v3", "https://git.example/api/v3", "https://git.example/api/v3"},
      {"api/v4", "api/v4", "api/v4"},
  };
  for (const auto& [value, webOrigin, apiBaseUrl] : cases) {
    SCOPED_TRACE(value);
    ScopedBuildValuesForTesting values({{"GIT_API_BASE_URL", value}});
    GitlabPublicConfig config = gitlabPublicConfigFromEnv();
    EXPECT_EQ(config.webOrigin, webOrigin);
    EXPECT_EQ(config.apiBaseUrl, apiBaseUrl);
  }
  ScopedBuildValuesForTesting missing({{"GIT_API_BASE_URL", "not-configured"}});
  EXPECT_EQ(stateErrorOf([] { gitlabPublicConfigFromEnv(); }),
            "Required env GIT_API_BASE_URL is not configured.");
}

}  // namespace
}  // namespace orvanta
