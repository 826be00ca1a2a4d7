#pragma once

// The languages of the remote-development overview page: which of the app's seven languages a
// language tag or an Accept-Language header names. Used by the network-access settings (the
// overview URL's "lang" parameter), the workspace agent and the overview page itself.

#include <optional>
#include <string>
#include <string_view>

namespace orvanta {

// The overview page's languages.
inline constexpr std::string_view kOverviewLanguageCodes[] = {"de", "en", "es", "fr",
                                                              "it", "nl", "pl"};
// The language when nothing names one.
inline constexpr char kDefaultOverviewLanguage[] = "de";

// The tag trimmed (none counts as empty) and lower-cased, cut at its first "-" or "_": that code
// when it is one of kOverviewLanguageCodes, else none. "de-CH" gives "de", "PL_pl" gives "pl",
// "pt" gives none.
std::optional<std::string> overviewLanguageCode(std::optional<std::string_view> tag);

// overviewLanguageCode(tag), else "de".
std::string resolveOverviewLanguage(std::optional<std::string_view> tag);

// The first entry of a comma-separated Accept-Language header (each taken up to its first ";",
// trimmed) that overviewLanguageCode accepts; "de" for none, an absent or a blank header.
// Quality values are not weighed: the order alone decides.
std::string resolveOverviewLanguageFromAcceptLanguage(std::optional<std::string_view> header);

}  // namespace orvanta
