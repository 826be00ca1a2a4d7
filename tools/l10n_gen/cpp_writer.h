#pragma once

// Writes the C++ form of a checked catalogue: the abstract AppLocalizations with one member per
// message, one class per language and an index of the messages.

#include <map>
#include <string>

#include "tools/l10n_gen/arb_catalogue.h"

namespace l10n_gen {

// File name (relative to the output directory) to content.
using GeneratedFiles = std::map<std::string, std::string>;

GeneratedFiles writeCatalogue(const Catalogue& catalogue);

}  // namespace l10n_gen
