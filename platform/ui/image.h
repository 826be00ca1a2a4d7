#pragma once

// Images: app assets (keys such as "assets/branding/logo.png" under the asset directory), local
// files and network images, drawn scaled with high quality into a fixed box and sharp on HiDPI
// screens. A picture is decoded at the size it is drawn at, not at its own; decoded pictures are
// cached per process by source and drawn size, within a bound; a picture that cannot be loaded
// shows the fallback view instead.

#include <gdkmm/pixbuf.h>
#include <gtkmm/box.h>
#include <gtkmm/widget.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

#include "platform/async/future.h"
#include "platform/async/notifier.h"

namespace platform::ui {

// Where asset keys are looked up (the bundle's data directory); set once at start.
void setAssetDirectory(std::string directory);
const std::string& assetDirectory();
// The file of an asset key: the key must be relative and made of plain segments (no "..",
// no empty segment, no backslash); none otherwise.
std::optional<std::string> assetPath(const std::string& key);

enum class ImageFit {
  contain,  // scaled to fit inside the box, whole
  cover,    // scaled to fill the box, cropped at the centre
  fill,     // stretched to the box
};

// A picture source. parse() takes the references that views are given: "assets/…" is an asset,
// "file://…" a local file, anything else a network address; blank gives none.
struct ImageSource {
  enum class Kind { asset, file, network };
  Kind kind = Kind::asset;
  std::string location;

  static ImageSource asset(std::string key) { return {Kind::asset, std::move(key)}; }
  static ImageSource file(std::string path) { return {Kind::file, std::move(path)}; }
  static ImageSource network(std::string url) { return {Kind::network, std::move(url)}; }
  static std::optional<ImageSource> parse(const std::string& reference);
};

// The box a picture is drawn into, in device pixels (the widget's size times its scale factor),
// and how it fits there. A box of 0 × 0 asks for the picture's own size.
struct DrawnSize {
  DrawnSize() = default;
  DrawnSize(int width, int height, ImageFit fit = ImageFit::contain)
      : width(width), height(height), fit(fit) {}
  int width = 0;
  int height = 0;
  ImageFit fit = ImageFit::contain;
  bool operator==(const DrawnSize&) const = default;
};
static_assert(!std::is_aggregate_v<DrawnSize>);

struct PixelSize {
  int width = 0;
  int height = 0;
  bool operator==(const PixelSize&) const = default;
};

// The size a picture of `width` × `height` is decoded at to be drawn into `drawn`: the aspect ratio
// kept, inside the box for contain, covering it for cover and fill (whose view crops or stretches
// it); never larger than the picture, at least 1 × 1.
PixelSize decodedSize(int width, int height, const DrawnSize& drawn);

// The cache of decoded pictures keeps at most this many, of at most this many bytes of pixels
// together, the least recently used going first.
constexpr std::size_t kImageCacheEntries = 128;
constexpr std::size_t kImageCacheBytes = 8 * 1024 * 1024;
struct ImageCacheUsage {
  std::size_t entries = 0;
  std::size_t bytes = 0;
};
ImageCacheUsage imageCacheUsage();

// Loads (or takes from the cache) the picture of `source`, decoded at decodedSize() for `drawn`.
// Fails with std::runtime_error when it cannot be read or decoded. Assets and files are read from
// disk at once; network pictures are fetched (at most 8 MiB, status 200 only), and concurrent
// loads of one address share one request, whatever sizes they ask for.
Future<Glib::RefPtr<Gdk::Pixbuf>> loadImage(ImageSource source, DrawnSize drawn = {});
// Drops every cached picture.
void clearImageCache();

// Draws a picture scaled into a box of fixed size.
class ImageView : public Gtk::Widget {
 public:
  ImageView(int width, int height, ImageFit fit = ImageFit::contain);
  ~ImageView() override;

  void setPixbuf(Glib::RefPtr<Gdk::Pixbuf> pixbuf);
  const Glib::RefPtr<Gdk::Pixbuf>& pixbuf() const { return source_; }
  void setCornerRadius(double radius);
  void setOpacity(double opacity);

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  int width_;
  int height_;
  ImageFit fit_;
  double radius_ = 0;
  double opacity_ = 1.0;
  Glib::RefPtr<Gdk::Pixbuf> source_;
  void dropSurface();

  // The surface of the picture scaled for the last drawn size and scale factor.
  int scaledFor_[3] = {0, 0, 0};
  cairo_surface_t* surface_ = nullptr;
};

// An image from a source, with a fallback view for a picture that cannot be loaded. The picture is
// decoded at the box's size times the widget's scale factor, and again when that factor changes.
class Image : public Gtk::Box {
 public:
  enum class State { loading, loaded, failed };
  using FallbackBuilder = std::function<Gtk::Widget*()>;

  Image(std::optional<ImageSource> source, int width, int height, ImageFit fit = ImageFit::contain,
        FallbackBuilder fallback = {});

  State state() const { return state_; }
  // Notified when the state changes.
  Notifier& stateChanges() { return stateChanges_; }
  ImageView& view() { return *view_; }

 private:
  friend struct ImageLoading;
  DrawnSize currentDrawnSize();
  void load();
  void show(Glib::RefPtr<Gdk::Pixbuf> pixbuf);
  void fail();

  std::optional<ImageSource> source_;
  int width_;
  int height_;
  ImageFit fit_;
  DrawnSize requested_;  // the size the picture is (being) decoded for
  unsigned loads_ = 0;
  ImageView* view_;
  FallbackBuilder fallback_;
  State state_ = State::loading;
  Notifier stateChanges_;
};

}  // namespace platform::ui
