#pragma once

// The overview page's style sheet, script and pictures, built into the program
// (cmake/EmbedOverviewAssets.cmake from this folder and the rendered pictures).

#include <cstddef>
#include <string_view>

namespace orvanta::overview_assets {

std::string_view styleSheet();
// The page's functions; the data it works on is written in front of it.
std::string_view script();
// The product's mark, 160 x 160 PNG.
std::string_view logoPng();
// 96 x 96 PNG of the operating system "linux", "macos" or "windows"; empty for any other key.
std::string_view osIconPng(std::string_view key);

}  // namespace orvanta::overview_assets
