/*
 * Answers picture requests by comparing the path with a fixed table, then with a numbered pattern,
 * then with two names for undecodable bytes. The first match wins, and a path below /media/ that
 * matches nothing gets a 404. Both the table and the pattern end in mediaTile, which draws a
 * colour and a stroke path as SVG. Nothing is read from disk, and the table never changes once
 * built, so the same path gives the same answer.
 */
#include "tools/sandbox/media_pictures.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string_view>
#include <utility>

namespace orvanta::sandbox {

namespace http = platform::http;

namespace {

// Both arguments go into attributes unescaped, so they must hold no quote or markup character. The
// stroke reaches 6 units past the path on either side, which glyphs need to allow for within the
// 128 box.
std::string mediaTile(const std::string& colour, const std::string& glyph) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"128\" height=\"128\" "
         "viewBox=\"0 0 128 128\"><rect width=\"128\" height=\"128\" rx=\"28\" fill=\"" +
         colour + "\"/><path d=\"" + glyph +
         "\" fill=\"none\" stroke=\"#ffffff\" stroke-width=\"12\" stroke-linecap=\"round\" "
         "stroke-linejoin=\"round\"/></svg>";
}

}  // namespace

std::optional<http::Response> mediaAnswer(const std::string& path) {
  if (path.rfind("/media/", 0) != 0) return std::nullopt;
  // The names end in ".png" but the bodies are SVG; the image/svg+xml type of the answer is what
  // tells a client how to read them.
  static const std::map<std::string, std::pair<const char*, const char*>> pictures = {
      // N, W, S, B and a face.
      {"/media/organizations/nordlicht.png", {"#1e40af", "M40 92V36l48 56V36"}},
      {"/media/organizations/westend.png", {"#0f766e", "M32 38l14 52 18-40 18 40 14-52"}},
      {"/media/organizations/sued-logistik.png",
       {"#b45309", "M86 44c-6-8-36-12-40 2s40 14 40 30-34 16-42 6"}},
      {"/media/avatars/ada.png", {"#7c3aed", "M44 54h2M82 54h2M44 80c10 12 30 12 40 0"}},
      // A compass needle for the project Kompass.
      {"/media/projects/kompass.png", {"#0369a1", "M64 28l16 36-16 36-16-36z"}},
  };
  auto picture = pictures.find(path);
  if (picture != pictures.end()) {
    return http::Response::text(200, mediaTile(picture->second.first, picture->second.second),
                                "image/svg+xml");
  }
  // The generated projects' pictures: a colour and a bar from the number.
  constexpr std::string_view generated = "/media/projects/generated/";
  // The 8 is four digits plus ".png": "0042.png" passes, "42.png" does not. The length test comes
  // first, so the positions used after it lie inside the path.
  if (path.rfind(generated, 0) == 0 && path.size() == generated.size() + 8 &&
      path.compare(path.size() - 4, 4, ".png") == 0) {
    const std::string digits = path.substr(generated.size(), 4);
    if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      const int number = std::stoi(digits);
      // Room for "#rrggbb" and the closing NUL. Each channel lies from 30 to 229, so it takes
      // exactly two hex digits; 42 gives #386830.
      char colour[8];
      std::snprintf(colour, sizeof colour, "#%02x%02x%02x", (number * 53) % 200 + 30,
                    (number * 97) % 200 + 30, (number * 29) % 200 + 30);
      // From 30 to 89, so the upper bar stays above the fixed one at 98; 42 gives 72.
      const int top = 30 + number % 60;
      return http::Response::text(
          200, mediaTile(colour, "M34 " + std::to_string(top) + "h60M34 98h60"), "image/svg+xml");
    }
  }
  // The status and type claim a good PNG, so a client meets the failure only when it decodes the
  // body.
  if (path == "/media/organizations/broken.png" || path == "/media/projects/broken.png") {
    return http::Response::text(200, "\x89PNG\r\n kein Bild", "image/png");
  }
  return http::Response::json(404, {{"message", "Not found"}});
}

}  // namespace orvanta::sandbox
