/*
 * Loads pictures from assets, files and the network, decodes them near the size they are drawn at,
 * and draws them in GTK widgets. loadImage() first asks a process-wide cache; on a miss, disk
 * pictures are decoded at once, while network ones go through a shared fetch and a decode on a
 * worker thread. The cache and its maps of running loads have no lock and are used outside the
 * worker, which touches only its own task data. Image starts a load, ignores results that come too
 * late, and passes the picture to an ImageView or puts a fallback in its place. ImageView keeps
 * one scaled surface between draws.
 */
#include "platform/ui/image.h"

#include <gdk/gdk.h>
#include <gdkmm/general.h>
#include <glibmm/fileutils.h>

#include <algorithm>
#include <cmath>
#include <list>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>

#include "platform/http/client/client.h"
#include "platform/ui/decorated_box.h"
#include "platform/ui/mounted.h"
#include "platform/util/path_segment.h"

namespace platform::ui {
namespace {

constexpr std::size_t kMaxNetworkBytes = 8 * 1024 * 1024;

// A static inside a function is built on first use, so other globals may set the directory during
// their own initialisation.
std::string& assetDirectoryStorage() {
  static std::string directory;
  return directory;
}

using Picture = Glib::RefPtr<Gdk::Pixbuf>;
using Bytes = std::shared_ptr<const std::string>;

// Decoded pictures by source and drawn size, least recently used first out.
class ImageCache {
 public:
  Picture find(const std::string& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return {};
    // splice moves the node to the recently used end without invalidating the iterator stored in
    // the entry.
    order_.splice(order_.end(), order_, it->second.position);
    return it->second.pixbuf;
  }
  void put(const std::string& key, Picture pixbuf) {
    // Replacing a picture takes the old byte count off first, so that the sum below counts the key
    // once.
    if (auto it = entries_.find(key); it != entries_.end()) {
      usage_.bytes -= it->second.bytes;
      order_.splice(order_.end(), order_, it->second.position);
    } else {
      order_.push_back(key);
      // The byte count starts at 0 and is filled in below, on the path shared with a replaced
      // entry.
      it = entries_.emplace(key, Entry{{}, std::prev(order_.end()), 0}).first;
      ++usage_.entries;
    }
    Entry& entry = entries_.at(key);
    entry.bytes = pixbuf->get_byte_length();
    entry.pixbuf = std::move(pixbuf);
    usage_.bytes += entry.bytes;
    // The new picture stands at the back and is dropped last, but a picture larger than the whole
    // byte bound does not stay either; the caller still has its own reference. With pictures of
    // 4,000,000 bytes each, two fit into 8,388,608 and a third pushes out the oldest.
    while (!order_.empty() &&
           (usage_.entries > kImageCacheEntries || usage_.bytes > kImageCacheBytes)) {
      auto oldest = entries_.find(order_.front());
      usage_.bytes -= oldest->second.bytes;
      --usage_.entries;
      entries_.erase(oldest);
      order_.pop_front();
    }
  }
  // Also forgets the loads under way, so a load started after this does not join an earlier one.
  void clear() {
    entries_.clear();
    order_.clear();
    usage_ = {};
    fetches.clear();
    decodes.clear();
  }
  ImageCacheUsage usage() const { return usage_; }

  // Network fetches under way, by address, and the loads waiting for one, by cache key.
  std::map<std::string, Future<Bytes>> fetches;
  std::map<std::string, Future<Picture>> decodes;

 private:
  // Each entry has exactly one node in order_, holding the same key; position points at it. Both
  // containers must change together, or eviction would look up a key that is gone.
  struct Entry {
    Picture pixbuf;
    std::list<std::string>::iterator position;
    std::size_t bytes;
  };
  std::map<std::string, Entry> entries_;
  std::list<std::string> order_;
  ImageCacheUsage usage_;
};

ImageCache& cache() {
  static ImageCache* cache = new ImageCache();  // lives for the process
  return *cache;
}

// The size and fit are part of the key, as one source may be cached at several sizes. The location
// comes last, so its characters cannot be confused with the other parts: a cover asset at 200 ×
// 100 gives "200x100/1 0:assets/logo.png".
std::string cacheKey(const ImageSource& source, const DrawnSize& drawn) {
  return std::to_string(drawn.width) + "x" + std::to_string(drawn.height) + "/" +
         std::to_string(static_cast<int>(drawn.fit)) + " " +
         std::to_string(static_cast<int>(source.kind)) + ":" + source.location;
}

// A picture decoded by GdkPixbuf's C API (so that it may run on a worker thread), or why not.
struct Decoded {
  GdkPixbuf* pixbuf = nullptr;  // owned
  std::string error;
};

// Decodes the bytes of a picture at decodedSize() for `drawn`.
Decoded decodeBytes(std::string_view bytes, const DrawnSize& drawn) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  // The handler runs during the write or close below, once the header has told the picture's size
  // and before pixels are decoded. The pointer to `drawn` therefore need not outlive this
  // function.
  g_signal_connect(loader, "size-prepared",
                   G_CALLBACK(+[](GdkPixbufLoader* loader, int width, int height, gpointer data) {
                     const PixelSize size =
                         decodedSize(width, height, *static_cast<const DrawnSize*>(data));
                     if (size.width != width || size.height != height) {
                       gdk_pixbuf_loader_set_size(loader, size.width, size.height);
                     }
                   }),
                   const_cast<DrawnSize*>(&drawn));
  GError* failure = nullptr;
  const bool written = gdk_pixbuf_loader_write(
      loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &failure);
  // Closed in every case: GdkPixbuf requires it.
  const bool closed = gdk_pixbuf_loader_close(loader, written ? &failure : nullptr);
  Decoded decoded;
  if (written && closed) {
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
      // The loader owns the pixbuf it returns, so a reference is taken before the loader is
      // released.
      decoded.pixbuf = GDK_PIXBUF(g_object_ref(pixbuf));
    }
  }
  if (failure) {
    decoded.error = failure->message;
    g_error_free(failure);
  }
  g_object_unref(loader);
  return decoded;
}

// The decoded picture for the app; throws when there is none (`name` names it).
Picture takePicture(Decoded& decoded, const std::string& name) {
  // The wrapper takes over the reference. Clearing the field keeps ~WorkerDecode() from releasing
  // it a second time.
  if (decoded.pixbuf) return Glib::wrap(std::exchange(decoded.pixbuf, nullptr));
  throw std::runtime_error("cannot decode image " + name +
                           (decoded.error.empty() ? "" : ": " + decoded.error));
}

Picture decodeFile(const std::string& path, const DrawnSize& drawn) {
  std::string bytes;
  try {
    // GLib's error is turned into std::runtime_error, the type that loadImage() promises for its
    // failures.
    bytes = Glib::file_get_contents(path);
  } catch (const Glib::Error& error) {
    throw std::runtime_error("cannot load image " + path + ": " + error.what());
  }
  Decoded decoded = decodeBytes(bytes, drawn);
  return takePicture(decoded, path);
}

Future<Bytes> fetchNetworkImage(std::string url) {
  static const http::Client* client = new http::Client();  // lives for the process
  http::RequestOptions options;
  options.timeout = std::chrono::seconds(30);
  // Body and flag are shared between this coroutine and the chunk callback.
  auto body = std::make_shared<std::string>();
  auto tooLarge = std::make_shared<bool>(false);
  CancellationToken cancel;
  options.cancel = cancel;
  // Named: a lambda with captures in the awaiting statement would be destroyed twice (async.h).
  http::ChunkCallback onChunk = [body, tooLarge, cancel](std::string_view chunk) {
    if (*tooLarge) return;
    // Tested before appending, so the body never grows past the limit; exactly 8 MiB is still
    // accepted.
    if (body->size() + chunk.size() > kMaxNetworkBytes) {
      *tooLarge = true;
      body->clear();
      // Stops the transfer early. Chunks that still arrive are ignored through the flag above.
      cancel.cancel();
      return;
    }
    body->append(chunk);
  };
  http::Response response = co_await client->download(url, onChunk, http::Headers(), options);
  if (response.status != 200) {
    throw std::runtime_error("image " + url + " answered " + std::to_string(response.status));
  }
  if (*tooLarge) throw std::runtime_error("image " + url + " is too large");
  co_return body;
}

// Takes the address by value: a coroutine's reference parameter could dangle after the first
// suspension. The map entry is removed on success and on failure alike, so a failed address can be
// requested again; the bytes themselves are not cached.
Future<Bytes> fetchOnce(std::string url) {
  try {
    Bytes bytes = co_await fetchNetworkImage(url);
    cache().fetches.erase(url);
    co_return bytes;
  } catch (...) {
    cache().fetches.erase(url);
    throw;
  }
}

// The bytes at `url`, one request for every load that waits for it.
Future<Bytes> sharedFetch(const std::string& url) {
  auto pending = cache().fetches.find(url);
  if (pending != cache().fetches.end()) return pending->second;
  Future<Bytes> fetch = fetchOnce(url);
  // A fetch that is already done has run its erase, so storing it now would leave a finished
  // future in the map for good.
  if (!fetch.isDone()) cache().fetches[url] = fetch;
  return fetch;
}

// A decode on GLib's worker pool, with its own copy of the bytes. Whichever thread lets the task
// go last frees this, so it holds nothing of the main thread's; the picture is wrapped and handed
// on where the result comes back, on the main thread.
struct WorkerDecode {
  Bytes bytes;
  DrawnSize drawn;
  Decoded result;

  // Frees a picture that nobody took; takePicture() leaves the field null.
  ~WorkerDecode() {
    if (result.pixbuf) g_object_unref(result.pixbuf);
  }
};

// The main thread's side of a worker decode.
struct DecodeWaiter {
  Promise<Picture> done;
  std::string name;
};

// decodeBytes on a worker thread, so that no decoder (nor the first load of one, such as SVG's)
// runs in a frame; `name` names the picture in the error. GdkPixbuf's loaders are thread-safe, or
// serialised by GdkPixbuf itself.
Future<Picture> decodeOnWorker(Bytes bytes, const DrawnSize& drawn, const std::string& name) {
  // Owned by the completion callback, which puts it into a unique_ptr and so frees it on both
  // paths.
  auto* waiter = new DecodeWaiter{Promise<Picture>(), name};
  Future<Picture> decoded = waiter->done.future();
  // GTask calls the completion callback in the main context that was the thread's default when the
  // task was created, so this must be called on the main thread.
  GTask* task = g_task_new(
      nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<DecodeWaiter> waiter(static_cast<DecodeWaiter*>(data));
        auto* work = static_cast<WorkerDecode*>(g_task_get_task_data(G_TASK(result)));
        Picture picture;
        try {
          picture = takePicture(work->result, waiter->name);
        } catch (const std::runtime_error&) {
          waiter->done.reject(std::current_exception());
          return;
        }
        waiter->done.resolve(std::move(picture));
      },
      waiter);
  g_task_set_task_data(task, new WorkerDecode{std::move(bytes), drawn},
                       [](gpointer data) { delete static_cast<WorkerDecode*>(data); });
  g_task_run_in_thread(task, [](GTask* task, gpointer, gpointer data, GCancellable*) {
    auto* work = static_cast<WorkerDecode*>(data);
    work->result = decodeBytes(*work->bytes, work->drawn);
    // The task reports TRUE even when decoding failed; the error travels in work->result and
    // becomes an exception in takePicture().
    g_task_return_boolean(task, TRUE);
  });
  // GTask keeps its own reference until the callback has run, so ours can go now.
  g_object_unref(task);
  return decoded;
}

Future<Picture> loadNetworkImage(std::string url, DrawnSize drawn, std::string key) {
  try {
    Bytes bytes = co_await sharedFetch(url);
    Picture pixbuf = co_await decodeOnWorker(std::move(bytes), drawn, url);
    // The running load is removed before its picture is cached and returned, so whoever asks next
    // finds the cache entry and not a finished future.
    cache().decodes.erase(key);
    cache().put(key, pixbuf);
    co_return pixbuf;
  } catch (...) {
    cache().decodes.erase(key);
    throw;
  }
}

}  // namespace

void setAssetDirectory(std::string directory) { assetDirectoryStorage() = std::move(directory); }

const std::string& assetDirectory() { return assetDirectoryStorage(); }

std::optional<std::string> assetPath(const std::string& key) {
  if (key.empty() || key.front() == '/' || key.find('\\') != std::string::npos) return std::nullopt;
  std::size_t start = 0;
  // With <=, a key ending in a slash yields one more, empty segment to check: "a/" is split into
  // "a" and "". For "a/b" the start goes 0, 2, 4 and the loop ends after two segments.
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
  // The prefix stays in the key, so asset files lie in an "assets" folder below the asset
  // directory.
  if (trimmed.rfind("assets/", 0) == 0) return asset(trimmed);
  if (trimmed.rfind("file://", 0) == 0) {
    gchar* path = g_filename_from_uri(trimmed.c_str(), nullptr, nullptr);
    // GLib returns null for a URI that it cannot turn into a local path; the source then counts as
    // none.
    if (!path) return std::nullopt;
    ImageSource source = file(path);
    g_free(path);
    return source;
  }
  return network(trimmed);
}

// A 400 × 300 picture for a 100 × 100 box has the ratios 0.25 and 0.333: contain takes the smaller
// and gives 100 × 75, the others take the larger and give 133 × 100. The cap at 1.0 leaves
// enlarging to the view.
PixelSize decodedSize(int width, int height, const DrawnSize& drawn) {
  if (width <= 0 || height <= 0) return {std::max(width, 1), std::max(height, 1)};
  if (drawn.width <= 0 || drawn.height <= 0) return {width, height};
  const double across = double(drawn.width) / width;
  const double down = double(drawn.height) / height;
  const double factor =
      std::min(1.0, drawn.fit == ImageFit::contain ? std::min(across, down) : std::max(across, down));
  if (factor >= 1.0) return {width, height};
  // Very flat or narrow pictures may round to 0, which is no valid size: 1000 × 1 scaled by 0.01
  // becomes 10 × 1.
  return {std::max(1, int(std::lround(width * factor))),
          std::max(1, int(std::lround(height * factor)))};
}

ImageCacheUsage imageCacheUsage() { return cache().usage(); }

// Asset and file loads return a finished future and block the caller while reading and decoding.
// Errors on that path are put into the future, not thrown at the caller, and are not cached, so a
// later call tries again.
Future<Glib::RefPtr<Gdk::Pixbuf>> loadImage(ImageSource source, DrawnSize drawn) {
  const std::string key = cacheKey(source, drawn);
  if (Picture cached = cache().find(key)) return Future<Picture>::ready(cached);
  try {
    switch (source.kind) {
      case ImageSource::Kind::asset: {
        std::optional<std::string> path = assetPath(source.location);
        if (!path) throw std::runtime_error("not an asset key: " + source.location);
        Picture pixbuf = decodeFile(*path, drawn);
        cache().put(key, pixbuf);
        return Future<Picture>::ready(pixbuf);
      }
      case ImageSource::Kind::file: {
        Picture pixbuf = decodeFile(source.location, drawn);
        cache().put(key, pixbuf);
        return Future<Picture>::ready(pixbuf);
      }
      case ImageSource::Kind::network:
        break;
    }
  } catch (...) {
    return Future<Picture>::failed(std::current_exception());
  }
  auto pending = cache().decodes.find(key);
  if (pending != cache().decodes.end()) return pending->second;
  Future<Picture> load = loadNetworkImage(source.location, drawn, key);
  // As in sharedFetch(), only an unfinished load is stored, since a finished one has already
  // removed its key.
  if (!load.isDone()) cache().decodes[key] = load;
  return load;
}

void clearImageCache() { cache().clear(); }

// ---- ImageView ----

ImageView::ImageView(int width, int height, ImageFit fit)
    : width_(width), height_(height), fit_(fit) {
  // The widget has no GDK window of its own and draws on its parent's.
  set_has_window(false);
}

ImageView::~ImageView() { dropSurface(); }

void ImageView::dropSurface() {
  if (surface_) cairo_surface_destroy(surface_);
  surface_ = nullptr;
}

void ImageView::setPixbuf(Glib::RefPtr<Gdk::Pixbuf> pixbuf) {
  source_ = std::move(pixbuf);
  // The surface is compared by size and scale only, so a new picture of the same size would
  // otherwise not appear.
  dropSurface();
  queue_draw();
}

// Radius and opacity are applied while painting, so the scaled surface stays valid and a redraw is
// enough.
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
  // A 400 × 200 picture in a 100 × 100 box: contain uses the factor 0.25 and draws 100 × 50. Cover
  // uses 0.5 and shows the middle 200 × 200 pixels, starting at x = 100. Fill keeps the starting
  // values, the whole picture over the whole box.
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
  // The surface is made in device pixels: 100 logical pixels at scale factor 2 need 200, which
  // keeps the picture sharp.
  const int pixelWidth = std::max(1, int(std::lround(drawWidth * scale)));
  const int pixelHeight = std::max(1, int(std::lround(drawHeight * scale)));
  if (!surface_ || scaledFor_[0] != pixelWidth || scaledFor_[1] != pixelHeight ||
      scaledFor_[2] != scale) {
    Glib::RefPtr<Gdk::Pixbuf> scaled = source_;
    if (cropX > 0 || cropY > 0 || cropWidth < sourceWidth || cropHeight < sourceHeight) {
      const int x = int(std::floor(cropX)), y = int(std::floor(cropY));
      // Rounding could give an empty strip or one past the edge; the clamp keeps the part inside
      // the picture, as the sub-pixbuf requires.
      const int w = std::clamp(int(std::lround(cropWidth)), 1, int(sourceWidth) - x);
      const int h = std::clamp(int(std::lround(cropHeight)), 1, int(sourceHeight) - y);
      scaled = Gdk::Pixbuf::create_subpixbuf(source_, x, y, w, h);
    }
    // A picture decoded at the drawn size is drawn as it is. Strong reductions look best with the
    // hyper filter; enlargements and mild reductions with bilinear.
    if (scaled->get_width() != pixelWidth || scaled->get_height() != pixelHeight) {
      // Strong means less than half the width: 500 to 200 pixels uses the hyper filter, 300 to 200
      // bilinear.
      const bool strongReduction = pixelWidth * 2 < scaled->get_width();
      scaled = scaled->scale_simple(pixelWidth, pixelHeight,
                                    strongReduction ? Gdk::INTERP_HYPER : Gdk::INTERP_BILINEAR);
    }
    scaledFor_[0] = pixelWidth;
    scaledFor_[1] = pixelHeight;
    scaledFor_[2] = scale;
    // The old surface is released only here, just before its replacement, because this class owns
    // it through a raw pointer.
    dropSurface();
    surface_ = gdk_cairo_surface_create_from_pixbuf(scaled->gobj(), scale, get_window()->gobj());
  }
  const double x = (boxWidth - drawWidth) / 2;
  const double y = (boxHeight - drawHeight) / 2;
  cr->save();
  // The clip follows the drawn rectangle and not the box, so a contained picture gets its own
  // corners rounded.
  if (radius_ > 0) {
    roundedRectangle(cr, x, y, drawWidth, drawHeight, radius_);
    cr->clip();
  }
  cairo_set_source_surface(cr->cobj(), surface_, x, y);
  cairo_paint_with_alpha(cr->cobj(), opacity_);
  cr->restore();
  return true;
}

// ---- Image ----

struct ImageLoading {
  // A coroutine that may outlast the widget, so `image` must not be touched after the wait until
  // `mounted` has been tested.
  static Future<void> run(Mounted mounted, Image* image, ImageSource source, DrawnSize drawn,
                          unsigned load) {
    Glib::RefPtr<Gdk::Pixbuf> pixbuf;
    try {
      pixbuf = co_await loadImage(std::move(source), drawn);
    } catch (...) {
    }
    // The order matters: loads_ may be read only while the widget lives. If load 1 finishes after
    // load 2 was started, 1 differs from 2 and its result is dropped.
    if (!mounted || load != image->loads_) co_return;
    if (pixbuf) {
      image->show(pixbuf);
    } else if (image->state_ != Image::State::loaded) {
      // A picture shown at the former scale stays when the new one cannot be had.
      image->fail();
    }
  }
};

Image::Image(std::optional<ImageSource> source, int width, int height, ImageFit fit,
             FallbackBuilder fallback)
    : source_(std::move(source)),
      width_(width),
      height_(height),
      fit_(fit),
      view_(Gtk::manage(new ImageView(width, height, fit))),
      fallback_(std::move(fallback)) {
  set_size_request(width, height);
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
  view_->set_halign(Gtk::ALIGN_CENTER);
  view_->set_valign(Gtk::ALIGN_CENTER);
  pack_start(*view_, Gtk::PACK_EXPAND_WIDGET);
  // Without a source the fallback is built right here, before a listener can be attached, so the
  // owner has to read state(). The scale handler is not connected either, as load() needs a
  // source.
  if (!source_) {
    fail();
    return;
  }
  // Unrealized, the scale factor is the first monitor's; the window's once shown.
  property_scale_factor().signal_changed().connect([this] {
    // A failed image keeps its fallback. Comparing with the requested size avoids a second load
    // when the signal brings no new size.
    if (state_ != State::failed && currentDrawnSize() != requested_) load();
  });
  load();
}

DrawnSize Image::currentDrawnSize() {
  const int scale = std::max(1, get_scale_factor());
  return DrawnSize(width_ * scale, height_ * scale, fit_);
}

void Image::load() {
  requested_ = currentDrawnSize();
  // The raised counter makes this the current load and outdates the earlier ones.
  spawn(ImageLoading::run(Mounted::of(*this), this, *source_, requested_, ++loads_));
}

// Listeners are also notified when a picture for a new scale replaces a loaded one, with the state
// still loaded.
void Image::show(Glib::RefPtr<Gdk::Pixbuf> pixbuf) {
  view_->setPixbuf(std::move(pixbuf));
  state_ = State::loaded;
  stateChanges_.notifyListeners();
}

// Runs at most once per image, since no load starts after a failure, so a second fallback is never
// packed. If there is no builder or it returns null, the empty view stays and keeps the space.
void Image::fail() {
  state_ = State::failed;
  if (fallback_) {
    if (Gtk::Widget* fallback = fallback_()) {
      view_->hide();
      // Keeps a later show_all() on a parent from bringing the empty view back beside the
      // fallback.
      view_->set_no_show_all(true);
      Gtk::manage(fallback);
      pack_start(*fallback, Gtk::PACK_EXPAND_WIDGET);
      fallback->show_all();
    }
  }
  stateChanges_.notifyListeners();
}

}  // namespace platform::ui
