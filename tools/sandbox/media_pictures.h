#pragma once

// The sandbox's /media/ pictures, our own drawings as SVG: for the seed's organizations, users
// and projects and the generated projects, a tile in a colour with a glyph as a path.
// "broken.png" answers bytes that are no picture; any other /media/ path is a 404.

#include <optional>
#include <string>

#include "platform/http/response.h"

namespace orvanta::sandbox {

// The answer for a /media/ path; none for any other path.
std::optional<platform::http::Response> mediaAnswer(const std::string& path);

}  // namespace orvanta::sandbox
