#pragma once

// Where IntelliJ IDEA's bundles lie on a Mac: candidates of the executable lookup for "idea". On a
// Linux computer these paths normally do not exist and the snap paths decide.

#include <optional>
#include <string>
#include <vector>

namespace orvanta {

// Without duplicates, in insertion order. For "/Applications" (behind `rootPrefix`) and then
// <home>/Applications: <base>/<bundle>/Contents/MacOS/idea for the four bundle names, then for
// every sub-folder of the base whose name, lower-cased, starts with "intellij idea" and ends with
// ".app" (listing order); last <home>/Library/Application Support/JetBrains/Toolbox/scripts/idea.
// Without a home folder the candidates under it are left out.
std::vector<std::string> macosJetBrainsIdeaCandidates(const std::optional<std::string>& home,
                                                      const std::string& rootPrefix = "");

}  // namespace orvanta
