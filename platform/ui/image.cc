#include "platform/ui/image.h"

#include <gdk/gdk.h>
#include <gdkmm/general.h>
#include <gdkmm/pixbufloader.h>

#include <algorithm>
#include <cmath>
#include <list>
#include <map>
#include <stdexcept>

#include "platform/http/client.h"
#include "platform/ui/decorated_box.h"
#include "platform/ui/mounted.h"
#include "platform/util/path_segment.h"

namespace platform::ui {
namespace {

constexpr std::size_t kCacheEntries = 128;
constexpr std::size_t kMaxNetworkBytes = 8 * 1024 * 1024;

std::string& assetDirectoryStorage() {
  static std::string directory;
  return directory;
}

// Decoded pictures by source, least recently used first out.
class ImageCache {
 public:
  Glib::RefPtr<Gdk::Pixbuf> find(const std::string& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return {};
    order_.splice(order_.end(), order_, it->second.position);
    return it->second.pixbuf;
  }
  void put(const std::string& key, Glib::RefPtr<Gdk::Pixbuf> pixbuf) {
    if (auto it = entries_.find(key); it != entries_.end()) {
      it->second.pixbuf = std::move(pixbuf);
      return;
    }
    order_.push_back(key);
    entries_[key] = Entry{std::move(pixbuf), std::prev(order_.end())};
    while (entries_.size() > kCacheEntries) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
  }
  void clear() {
    entries_.clear();
    order_.clear();
    pending.clear();
  }
  // Network loads under way, by address.
  std::map<std::string, Future<Glib::RefPtr<Gdk::Pixbuf>>> pending;

 private:
  struct Entry {
    Glib::RefPtr<Gdk::Pixbuf> pixbuf;
    std::list<std::string>::iterator position;
  };
  std::map<std::string, Entry> entries_;
  std::list<std::string> order_;
};

ImageCache& cache() {
  static ImageCache* cache = new ImageCache();  // lives for the process
  return *cache;
}

std::string cacheKey(const ImageSource& source) {
  return std::to_string(static_cast<int>(source.kind)) + ":" + source.location;
}

Glib::RefPtr<Gdk::Pixbuf> decodeFile(const std::string& path) {
  try {
    return Gdk::Pixbuf::create_from_file(path);
  } catch (const Glib::Error& error) {
    throw std::runtime_error("cannot load image " + path + ": " + error.what());
  }
}

// Ends the loader's data stream however the fetch ends (GdkPixbuf requires it).
class LoaderGuard {
 public:
  explicit LoaderGuard(Glib::RefPtr<Gdk::PixbufLoader> loader) : loader_(std::move(loader)) {}
  LoaderGuard(const LoaderGuard&) = delete;
  LoaderGuard& operator=(const LoaderGuard&) = delete;
  ~LoaderGuard() {
    if (!closed_) {
      try {
        loader_->close();
      } catch (const Glib::Error&) {
      }
    }
  }
  // Ends the stream; throws Glib::Error when the data is no picture.
  void close() {
    closed_ = true;
    loader_->close();
  }

 private:
  Glib::RefPtr<Gdk::PixbufLoader> loader_;
  bool closed_ = false;
};

Future<Glib::RefPtr<Gdk::Pixbuf>> fetchNetworkImage(std::string url) {
  static const http::Client* client = new http::Client();  // lives for the process
  http::RequestOptions options;
  options.timeout = std::chrono::seconds(30);
  auto loader = Gdk::PixbufLoader::create();
  LoaderGuard guard(loader);
  auto received = std::make_shared<std::size_t>(0);
  auto tooLarge = std::make_shared<bool>(false);
  auto broken = std::make_shared<bool>(false);
  CancellationToken cancel;
  options.cancel = cancel;
  // Named: a lambda with captures in the awaiting statement would be destroyed twice (async.h).
  http::ChunkCallback onChunk = [loader, received, tooLarge, broken,
                                 cancel](std::string_view chunk) {
    if (*tooLarge || *broken) return;
    *received += chunk.size();
    if (*received > kMaxNetworkBytes) {
      *tooLarge = true;
      cancel.cancel();
      return;
    }
    try {
      loader->write(reinterpret_cast<const guint8*>(chunk.data()), chunk.size());
    } catch (const Glib::Error&) {
      *broken = true;
    }
  };
  http::Response response = co_await client->download(url, onChunk, http::Headers(), options);
  if (response.status != 200) {
    throw std::runtime_error("image " + url + " answered " + std::to_string(response.status));
  }
  if (*broken) throw std::runtime_error("cannot decode image " + url);
  try {
    guard.close();
  } catch (const Glib::Error& error) {
    throw std::runtime_error("cannot decode image " + url + ": " + error.what());
  }
  Glib::RefPtr<Gdk::Pixbuf> pixbuf = loader->get_pixbuf();
  if (!pixbuf) throw std::runtime_error("cannot decode image " + url);
  co_return pixbuf;
}

Future<Glib::RefPtr<Gdk::Pixbuf>> loadNetworkImage(std::string url) {
  const std::string key = cacheKey(ImageSource::network(url));
  try {
    Glib::RefPtr<Gdk::Pixbuf> pixbuf = co_await fetchNetworkImage(url);
    cache().pending.erase(key);
    cache().put(key, pixbuf);
    co_return pixbuf;
  } catch (...) {
    cache().pending.erase(key);
    throw;
  }
}

}  // namespace

void setAssetDirectory(std::string directory) { assetDirectoryStorage() = std::move(directory); }

const std::string& assetDirectory() { return assetDirectoryStorage(); }

std::optional<std::string> assetPath(const std::string& key) {
  if (key.empty() || key.front() == '/' || key.find('\\') != std::string::npos) return std::nullopt;
  std::size_t start = 0;
  while (start <= key.size()) {
    std::size_t end = key.find('/', start);
    if (end == std::string::npos) end = key.size();
    const std::string segment = key.substr(start, end - start);
    if (!isPlainPathSegment(segment)) return std::nullopt;
    start = end + 1;
  }
  return assetDirectory() + "/" + key;
}

std::optional<ImageSource> ImageSource::parse(const std::string& reference) {
  const auto begin = reference.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return std::nullopt;
  const auto end = reference.find_last_not_of(" \t\r\n");
  const std::string trimmed = reference.substr(begin, end - begin + 1);
  if (trimmed.rfind("assets/", 0) == 0) return asset(trimmed);
  if (trimmed.rfind("file://", 0) == 0) {
    gchar* path = g_filename_from_uri(trimmed.c_str(), nullptr, nullptr);
    if (!path) return std::nullopt;
    ImageSource source = file(path);
    g_free(path);
    return source;
  }
  return network(trimmed);
}

Future<Glib::RefPtr<Gdk::Pixbuf>> loadImage(ImageSource source) {
  const std::string key = cacheKey(source);
  if (Glib::RefPtr<Gdk::Pixbuf> cached = cache().find(key)) {
    return Future<Glib::RefPtr<Gdk::Pixbuf>>::ready(cached);
  }
  try {
    switch (source.kind) {
      case ImageSource::Kind::asset: {
        std::optional<std::string> path = assetPath(source.location);
        if (!path) throw std::runtime_error("not an asset key: " + source.location);
        Glib::RefPtr<Gdk::Pixbuf> pixbuf = decodeFile(*path);
        cache().put(key, pixbuf);
        return Future<Glib::RefPtr<Gdk::Pixbuf>>::ready(pixbuf);
      }
      case ImageSource::Kind::file: {
        Glib::RefPtr<Gdk::Pixbuf> pixbuf = decodeFile(source.location);
        cache().put(key, pixbuf);
        return Future<Glib::RefPtr<Gdk::Pixbuf>>::ready(pixbuf);
      }
      case ImageSource::Kind::network:
        break;
    }
  } catch (...) {
    return Future<Glib::RefPtr<Gdk::Pixbuf>>::failed(std::current_exception());
  }
  auto pending = cache().pending.find(key);
  if (pending != cache().pending.end()) return pending->second;
  Future<Glib::RefPtr<Gdk::Pixbuf>> load = loadNetworkImage(source.location);
  if (!load.isDone()) cache().pending[key] = load;
  return load;
}

void clearImageCache() { cache().clear(); }

// ---- ImageView ----

ImageView::ImageView(int width, int height, ImageFit fit)
    : width_(width), height_(height), fit_(fit) {
  set_has_window(false);
}

ImageView::~ImageView() { dropSurface(); }

void ImageView::dropSurface() {
  if (surface_) cairo_surface_destroy(surface_);
  surface_ = nullptr;
}

void ImageView::setPixbuf(Glib::RefPtr<Gdk::Pixbuf> pixbuf) {
  source_ = std::move(pixbuf);
  scaled_.reset();
  dropSurface();
  queue_draw();
}

void ImageView::setCornerRadius(double radius) {
  radius_ = radius;
  queue_draw();
}

void ImageView::setOpacity(double opacity) {
  opacity_ = opacity;
  queue_draw();
}

void ImageView::get_preferred_width_vfunc(int& minimum, int& natural) const {
  minimum = natural = width_;
}

void ImageView::get_preferred_height_vfunc(int& minimum, int& natural) const {
  minimum = natural = height_;
}

bool ImageView::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  if (!source_) return false;
  const int boxWidth = get_allocated_width();
  const int boxHeight = get_allocated_height();
  const int scale = get_scale_factor();
  const double sourceWidth = source_->get_width();
  const double sourceHeight = source_->get_height();
  if (boxWidth <= 0 || boxHeight <= 0 || sourceWidth <= 0 || sourceHeight <= 0) return false;

  // The drawn rectangle in logical pixels, and the part of the source it shows.
  double drawWidth = boxWidth, drawHeight = boxHeight;
  double cropX = 0, cropY = 0, cropWidth = sourceWidth, cropHeight = sourceHeight;
  if (fit_ == ImageFit::contain) {
    const double factor = std::min(boxWidth / sourceWidth, boxHeight / sourceHeight);
    drawWidth = sourceWidth * factor;
    drawHeight = sourceHeight * factor;
  } else if (fit_ == ImageFit::cover) {
    const double factor = std::max(boxWidth / sourceWidth, boxHeight / sourceHeight);
    cropWidth = boxWidth / factor;
    cropHeight = boxHeight / factor;
    cropX = (sourceWidth - cropWidth) / 2;
    cropY = (sourceHeight - cropHeight) / 2;
  }
  const int pixelWidth = std::max(1, int(std::lround(drawWidth * scale)));
  const int pixelHeight = std::max(1, int(std::lround(drawHeight * scale)));
  if (!scaled_ || scaledFor_[0] != pixelWidth || scaledFor_[1] != pixelHeight ||
      scaledFor_[2] != scale) {
    Glib::RefPtr<Gdk::Pixbuf> cropped = source_;
    if (cropX > 0 || cropY > 0 || cropWidth < sourceWidth || cropHeight < sourceHeight) {
      const int x = int(std::floor(cropX)), y = int(std::floor(cropY));
      const int w = std::clamp(int(std::lround(cropWidth)), 1, int(sourceWidth) - x);
      const int h = std::clamp(int(std::lround(cropHeight)), 1, int(sourceHeight) - y);
      cropped = Gdk::Pixbuf::create_subpixbuf(source_, x, y, w, h);
    }
    // Strong reductions look best with the hyper filter; enlargements and mild reductions with
    // bilinear.
    const bool strongReduction = pixelWidth * 2 < cropped->get_width();
    scaled_ = cropped->scale_simple(pixelWidth, pixelHeight,
                                    strongReduction ? Gdk::INTERP_HYPER : Gdk::INTERP_BILINEAR);
    scaledFor_[0] = pixelWidth;
    scaledFor_[1] = pixelHeight;
    scaledFor_[2] = scale;
    dropSurface();
  }
  const double x = (boxWidth - drawWidth) / 2;
  const double y = (boxHeight - drawHeight) / 2;
  cr->save();
  if (radius_ > 0) {
    roundedRectangle(cr, x, y, drawWidth, drawHeight, radius_);
    cr->clip();
  }
  if (!surface_) {
    surface_ = gdk_cairo_surface_create_from_pixbuf(scaled_->gobj(), scale, get_window()->gobj());
  }
  cairo_set_source_surface(cr->cobj(), surface_, x, y);
  cairo_paint_with_alpha(cr->cobj(), opacity_);
  cr->restore();
  return true;
}

// ---- Image ----

struct ImageLoading {
  static Future<void> run(Mounted mounted, Image* image, ImageSource source) {
    Glib::RefPtr<Gdk::Pixbuf> pixbuf;
    bool failed = false;
    try {
      pixbuf = co_await loadImage(std::move(source));
    } catch (...) {
      failed = true;
    }
    if (!mounted) co_return;
    if (failed || !pixbuf) {
      image->fail();
    } else {
      image->show(pixbuf);
    }
  }
};

Image::Image(std::optional<ImageSource> source, int width, int height, ImageFit fit,
             FallbackBuilder fallback)
    : view_(Gtk::manage(new ImageView(width, height, fit))), fallback_(std::move(fallback)) {
  set_size_request(width, height);
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
  view_->set_halign(Gtk::ALIGN_CENTER);
  view_->set_valign(Gtk::ALIGN_CENTER);
  pack_start(*view_, Gtk::PACK_EXPAND_WIDGET);
  if (!source) {
    fail();
    return;
  }
  spawn(ImageLoading::run(Mounted::of(*this), this, std::move(*source)));
}

void Image::show(Glib::RefPtr<Gdk::Pixbuf> pixbuf) {
  view_->setPixbuf(std::move(pixbuf));
  state_ = State::loaded;
  stateChanges_.notifyListeners();
}

void Image::fail() {
  state_ = State::failed;
  if (fallback_) {
    if (Gtk::Widget* fallback = fallback_()) {
      view_->hide();
      view_->set_no_show_all(true);
      Gtk::manage(fallback);
      pack_start(*fallback, Gtk::PACK_EXPAND_WIDGET);
      fallback->show_all();
    }
  }
  stateChanges_.notifyListeners();
}

}  // namespace platform::ui
