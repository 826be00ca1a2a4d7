// Renders an SVG image to PNG files of given sizes:
//   orvanta_icon_render SOURCE.svg OUTPUT.png=SIZE…
// Parent directories of the outputs are created.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s SOURCE.svg OUTPUT.png=SIZE…\n", argv[0]);
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    std::string target = argv[i];
    auto separator = target.rfind('=');
    int size = separator == std::string::npos ? 0 : std::atoi(target.c_str() + separator + 1);
    if (size <= 0) {
      std::fprintf(stderr, "%s: not OUTPUT=SIZE: %s\n", argv[0], argv[i]);
      return 2;
    }
    std::string output = target.substr(0, separator);
    GError* error = nullptr;
    GdkPixbuf* image = gdk_pixbuf_new_from_file_at_size(argv[1], size, size, &error);
    if (image != nullptr) {
      g_autofree gchar* directory = g_path_get_dirname(output.c_str());
      g_mkdir_with_parents(directory, 0755);
      gdk_pixbuf_save(image, output.c_str(), "png", &error, nullptr);
      g_object_unref(image);
    }
    if (error != nullptr) {
      std::fprintf(stderr, "%s: %s: %s\n", argv[0], output.c_str(), error->message);
      g_error_free(error);
      return 1;
    }
  }
  return 0;
}
