// Tests of the UI toolkit layer's pictures: icons from the icon font, and images from assets,
// files and the network, decoded at the size they are drawn at.

#include <gtest/gtest.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/async/run_loop.h"
#include "platform/http/server/server.h"
#include "platform/ui/automation.h"
#include "platform/ui/icon.h"
#include "platform/ui/image.h"
#include "platform/ui/wrap_layout.h"
#include "tests/platform/ui/widget_test_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ui_harness.h"

namespace platform::ui {
namespace {

using namespace std::chrono_literals;
namespace harness = testsupport::ui;

// ---- icons ----

TEST(Icons, NamesMapToTheFontsCodePoints) {
  // The expected values are spelled out as optionals because an unknown name gives nullopt, which
  // stays distinct from any code point, 0 included. An empty name counts as unknown too.
  EXPECT_EQ(iconCodePoint("login"), std::optional<char32_t>(0xea77));
  EXPECT_EQ(iconCodePoint("more_horiz"), std::optional<char32_t>(icons::moreHoriz));
  EXPECT_EQ(iconCodePoint("add"), std::optional<char32_t>(icons::add));
  EXPECT_EQ(iconCodePoint("no_such_icon"), std::nullopt);
  EXPECT_EQ(iconCodePoint(""), std::nullopt);
  // 0xE145 needs three bytes in UTF-8: its bits split into 1110, 000101 and 000101, and with the
  // prefixes 1110, 10 and 10 they become EE 85 85.
  EXPECT_EQ(utf8(0xe145), "\xEE\x85\x85");
}

TEST_F(WidgetTest, IconFontLoadsFromItsFileAndIconsShowTheGlyph) {
  ASSERT_TRUE(
      loadIconFont("/usr/share/fonts/truetype/material-design-icons-iconfont/"
                   "MaterialIcons-Regular.ttf"));
  EXPECT_TRUE(iconFontAvailable());
  // The failed load comes between the good one and the icon on purpose: the width checks below
  // then also show that a failure does not take away the font loaded before it.
  EXPECT_FALSE(loadIconFont("/nonexistent/font.ttf"));
  auto* icon = Gtk::manage(new Icon("search", 20));
  window->setChild(*icon);
  EXPECT_EQ(icon->codePoint(), icons::search);
  EXPECT_EQ(icon->get_text(), utf8(icons::search));
  EXPECT_GE(icon->get_allocated_width(), 20);
  // The glyph is one character wide in the icon font, not the width of a fallback text.
  EXPECT_LE(icon->get_allocated_width(), 24);
}

// ---- images ----

std::string writePng(const std::filesystem::path& path, int width, int height, guint32 rgba) {
  // An ofstream does not create folders, so a path such as assets/logo.png needs its parent made
  // first; otherwise the write would fail silently.
  std::filesystem::create_directories(path.parent_path());
  const std::string bytes = harness::pngBytes(width, height, rgba);
  // The stream is a temporary that closes at the end of this statement, so the file is complete on
  // disk before the caller goes on to load it.
  std::ofstream(path, std::ios::binary) << bytes;
  return bytes;
}

TEST(ImageSources, AssetKeysAndReferencesAreCheckedAndClassified) {
  // The directory is shared by the whole process, so a case that resolves assets sets its own
  // first rather than count on what an earlier case left.
  setAssetDirectory("/bundle/data");
  EXPECT_EQ(assetPath("assets/branding/logo.png"), "/bundle/data/assets/branding/logo.png");
  // A key must be a plain relative path: not empty, not absolute, without empty, "." or ".."
  // segments, without backslashes and without a trailing slash. Refusing ".." keeps a key from
  // climbing out of the asset directory.
  for (const char* bad : {"", "/etc/passwd", "assets/../../etc/passwd", "assets//x.png",
                          "assets/./x.png", "assets\\x.png", "..", "assets/x.png/"}) {
    EXPECT_EQ(assetPath(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(ImageSource::parse("   "), std::nullopt);
  // Blanks around a reference are tolerated, while one made of blanks alone is no source at all. A
  // relative path without a scheme counts as an asset.
  EXPECT_EQ(ImageSource::parse(" assets/a.png ")->kind, ImageSource::Kind::asset);
  auto file = ImageSource::parse("file:///tmp/icon%20one.png");
  // A hard assertion, because the lines below dereference the optional. The location is a plain
  // path by then: scheme removed and %20 turned into a space.
  ASSERT_TRUE(file);
  EXPECT_EQ(file->kind, ImageSource::Kind::file);
  EXPECT_EQ(file->location, "/tmp/icon one.png");
  EXPECT_EQ(ImageSource::parse("https://cdn.example/i.png")->kind, ImageSource::Kind::network);
  EXPECT_EQ(ImageSource::parse("/media/icon.png")->kind, ImageSource::Kind::network);
}

TEST_F(WidgetTest, AssetImageShowsScaledAndAMissingOneShowsTheFallback) {
  testsupport::TempDir assets;
  writePng(assets / "assets/logo.png", 400, 200, 0xFF0000FF);
  setAssetDirectory(assets.path().string());
  auto* box = Gtk::manage(new Gtk::Box());
  auto* logo = Gtk::manage(new Image(ImageSource::asset("assets/logo.png"), 52, 52));
  // The fallback is passed as a function that builds a widget. The id set inside it lets the
  // harness find that very label in the tree and check that it is showing.
  auto* missing =
      Gtk::manage(new Image(ImageSource::asset("assets/none.png"), 52, 52, ImageFit::cover, [] {
        auto* label = new Gtk::Label("OV");
        setAutomationId(*label, "fallback");
        return label;
      }));
  box->add(*logo);
  box->add(*missing);
  window->setChild(*box);
  // Unlike the network cases, this one does not wait for the loading state to end: an asset is
  // settled, loaded or failed, by the time the tree is shown.
  EXPECT_EQ(logo->state(), Image::State::loaded);
  EXPECT_EQ(missing->state(), Image::State::failed);
  EXPECT_TRUE(harness::isShowing(*harness::findById("fallback")));
  EXPECT_EQ(logo->get_allocated_width(), 52);

  // Contained: 52 wide, 26 high, centred; red inside, transparent above.
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, 52, 52);
  // The image is drawn into a surface of its own that starts out transparent, so the alpha tells
  // painted from unpainted places without the window's background behind them.
  auto cr = Cairo::Context::create(surface);
  gtk_widget_draw(GTK_WIDGET(logo->view().gobj()), cr->cobj());
  // Cairo requires a flush before the surface's memory is read directly, as drawing may still be
  // pending.
  surface->flush();
  // ARGB32 stores each pixel as one native-endian 32-bit word with alpha in the top byte, which on
  // a little-endian machine is the byte at offset 3. Rows are a stride apart, which need not equal
  // width times 4.
  auto alphaAt = [&](int x, int y) {
    return surface->get_data()[y * surface->get_stride() + x * 4 + 3];
  };
  // A 400x200 picture in a box of 52 is 26 high, leaving (52 - 26) / 2 = 13 empty rows above it.
  // Row 26 is therefore inside the picture and row 5 in the empty band.
  EXPECT_EQ(alphaAt(26, 26), 255);
  EXPECT_EQ(alphaAt(26, 5), 0);
}

TEST_F(WidgetTest, NetworkImagesShareOneRequestAndFailuresShowTheFallback) {
  testsupport::TempDir dir;
  const std::string png = writePng(dir / "i.png", 64, 64, 0x00FF00FF);
  http::Server server;
  int requests = 0;
  server.route("/icon.png", [&requests, png](http::Request) {
    ++requests;
    http::Response response = http::Response::text(200, png, "image/png");
    return Future<http::Response>::ready(response);
  });
  // This route and the next cover two ways to fail: an error status, and a successful answer whose
  // body cannot be decoded. Both must end in the failed state.
  server.route("/missing.png", [](http::Request) {
    return Future<http::Response>::ready(http::Response::text(404, "no"));
  });
  server.route("/broken.png", [](http::Request) {
    return Future<http::Response>::ready(http::Response::text(200, "not a picture", "image/png"));
  });
  server.listen(http::BindAddress::loopback);
  // listen() is given no port number, so the address can be put together only afterwards, from the
  // port the server reports.
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

  auto* box = Gtk::manage(new Gtk::Box());
  // The first two images ask for one address at different sizes before the loop has run, so their
  // loads are under way together and can share the request.
  auto* first = Gtk::manage(new Image(ImageSource::network(base + "/icon.png"), 46, 46));
  auto* second = Gtk::manage(new Image(ImageSource::network(base + "/icon.png"), 22, 22));
  auto* missing = Gtk::manage(new Image(ImageSource::network(base + "/missing.png"), 46, 46,
                                        ImageFit::cover, [] { return new Gtk::Label("AB"); }));
  auto* broken = Gtk::manage(new Image(ImageSource::network(base + "/broken.png"), 46, 46));
  for (auto* image : {first, second, missing, broken}) box->add(*image);
  window->setChild(*box);
  // Waits for the images to leave the loading state, not to reach loaded; otherwise the two that
  // are meant to fail would hold the wait until its timeout.
  ASSERT_TRUE(harness::pumpUntil([&] {
    return first->state() != Image::State::loading && second->state() != Image::State::loading &&
           missing->state() != Image::State::loading && broken->state() != Image::State::loading;
  }));
  EXPECT_EQ(first->state(), Image::State::loaded);
  EXPECT_EQ(second->state(), Image::State::loaded);
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(missing->state(), Image::State::failed);
  EXPECT_EQ(broken->state(), Image::State::failed);
  // Cached from now on: no second request, loaded at once.
  auto* third = Gtk::manage(new Image(ImageSource::network(base + "/icon.png"), 46, 46));
  EXPECT_EQ(third->state(), Image::State::loaded);
  // This image was never added to a container, so no parent will destroy it, managed or not, and
  // the test has to.
  delete third;
  EXPECT_EQ(requests, 1);
}

// Set when the picture it watches is finalized.
struct Finalized {
  // A weak reference does not keep the picture alive, so watching it does not change when it goes.
  // The callback writes through the address of `done`, so the watcher must not be moved or copied
  // and has to be in place when the picture goes.
  explicit Finalized(const Glib::RefPtr<Gdk::Pixbuf>& pixbuf) {
    g_object_weak_ref(
        G_OBJECT(pixbuf->gobj()), [](gpointer flag, GObject*) { *static_cast<bool*>(flag) = true; },
        &done);
  }
  bool done = false;
};

TEST(ImageSizes, PicturesAreDecodedAtTheDrawnSizeAspectKeptNeverEnlarged) {
  struct Case {
    int width, height;
    DrawnSize drawn;
    PixelSize decoded;
  };
  // Cover scales by the larger ratio, contain by the smaller: 1024x512 in 46x46 gives 46/512, so
  // 92x46, or 46/1024, so 46x23. Fill is expected at the cover size, aspect kept, so the
  // stretching is left to the drawing. A ratio above 1, such as 46/40 for 100x40 covered, leaves
  // the picture at its own size.
  const Case cases[] = {
      {1024, 1024, {46, 46, ImageFit::cover}, {46, 46}},
      {1024, 512, {46, 46, ImageFit::cover}, {92, 46}},
      {1024, 512, {46, 46, ImageFit::contain}, {46, 23}},
      {512, 1024, {52, 52, ImageFit::contain}, {26, 52}},
      {1000, 500, {50, 50, ImageFit::fill}, {100, 50}},
      // Scale factor 2: the box of 46 is 92 device pixels.
      {1024, 512, {92, 92, ImageFit::cover}, {184, 92}},
      // Smaller than the box, or than its cover: the picture's own size.
      {32, 32, {46, 46, ImageFit::cover}, {32, 32}},
      {100, 40, {46, 46, ImageFit::cover}, {100, 40}},
      {60, 30, {46, 46, ImageFit::contain}, {46, 23}},
      // A sliver keeps a pixel.
      {4000, 2, {46, 46, ImageFit::contain}, {46, 1}},
      // No box: the picture's own size.
      {640, 480, {}, {640, 480}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decodedSize(c.width, c.height, c.drawn), c.decoded)
        << c.width << "x" << c.height << " into " << c.drawn.width << "x" << c.drawn.height;
  }
}

TEST_F(WidgetTest, NetworkPicturesAreDecodedAtEachDrawnSizeFromOneRequest) {
  testsupport::TempDir dir;
  const std::string large = writePng(dir / "large.png", 1600, 800, 0x3366CCFF);
  const std::string small = writePng(dir / "small.png", 30, 20, 0xCC6633FF);
  http::Server server;
  std::map<std::string, int> requests;
  // Scalable, and decoded by a loader of its own (loaded with the first such picture).
  const std::string svg =
      "<svg xmlns='http://www.w3.org/2000/svg' width='400' height='200'>"
      "<rect width='400' height='200' fill='#3366cc'/></svg>";
  for (const auto& [path, bytes, type] :
       {std::tuple{"/large.png", large, "image/png"}, {"/small.png", small, "image/png"},
        {"/mark.svg", svg, "image/svg+xml"}}) {
    // The bindings are copied into the handler because the list they come from is gone after the
    // loop, while requests arrive later. The counter is shared by reference and kept per path.
    server.route(path, [&requests, path, bytes, type](http::Request) {
      ++requests[path];
      return Future<http::Response>::ready(http::Response::text(200, bytes, type));
    });
  }
  server.listen(http::BindAddress::loopback);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  // The cache outlives a single case, so it is emptied here to make the request counts and shared
  // pictures below the work of this case alone.
  clearImageCache();

  struct Case {
    const char* path;
    int side;
    ImageFit fit;
    PixelSize decoded;  // at scale factor 1
  };
  // The order matters, as the checks below use indexes: entries 0 and 3 are the same address, size
  // and fit, and entry 1 is the size asked for again at the end.
  const Case cases[] = {
      {"/large.png", 46, ImageFit::cover, {92, 46}},
      {"/large.png", 22, ImageFit::cover, {44, 22}},
      {"/large.png", 46, ImageFit::contain, {46, 23}},
      {"/large.png", 46, ImageFit::cover, {92, 46}},
      {"/small.png", 46, ImageFit::cover, {30, 20}},
      {"/mark.svg", 46, ImageFit::contain, {46, 23}},
  };
  auto* box = Gtk::manage(new Gtk::Box());
  std::vector<Image*> images;
  for (const Case& c : cases) {
    images.push_back(
        Gtk::manage(new Image(ImageSource::network(base + c.path), c.side, c.side, c.fit)));
    box->add(*images.back());
  }
  window->setChild(*box);
  ASSERT_TRUE(harness::pumpUntil([&] {
    return std::all_of(images.begin(), images.end(),
                       [](Image* image) { return image->state() != Image::State::loading; });
  }));
  const int scale = images[0]->get_scale_factor();
  for (std::size_t i = 0; i < images.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(images[i]->state(), Image::State::loaded);
    const auto& pixbuf = images[i]->view().pixbuf();
    // Decoded sizes grow with the display's scale factor except for the small picture: 30x20 is
    // already below its box and is not enlarged. The comparison goes through std::string because
    // comparing two char pointers would compare addresses.
    const int expected = cases[i].path == std::string("/small.png") ? 1 : scale;
    EXPECT_EQ(pixbuf->get_width(), cases[i].decoded.width * expected);
    EXPECT_EQ(pixbuf->get_height(), cases[i].decoded.height * expected);
  }
  // One address, one request for the loads under way together, whatever their sizes; two boxes
  // of one size share one picture.
  EXPECT_EQ(requests["/large.png"], 1);
  // Comparing the pointers asks whether it is the very same picture object, not one that looks
  // alike.
  EXPECT_EQ(images[0]->view().pixbuf(), images[3]->view().pixbuf());
  EXPECT_NE(images[0]->view().pixbuf(), images[1]->view().pixbuf());
  // A size asked for later is a load of its own at that size; a size held comes from the cache.
  auto* later =
      Gtk::manage(new Image(ImageSource::network(base + "/large.png"), 30, 30, ImageFit::cover));
  // The same address, box and fit as entry 1, so it is loaded as soon as it is constructed, before
  // it is in a container and without the loop running.
  auto* held =
      Gtk::manage(new Image(ImageSource::network(base + "/large.png"), 22, 22, ImageFit::cover));
  EXPECT_EQ(held->state(), Image::State::loaded);
  EXPECT_EQ(held->view().pixbuf(), images[1]->view().pixbuf());
  box->add(*later);
  box->add(*held);
  ASSERT_TRUE(harness::pumpUntil([&] { return later->state() != Image::State::loading; }));
  ASSERT_EQ(later->state(), Image::State::loaded);
  // Covering a box of 30 with a 1600x800 picture scales by 30/800, which gives 60x30 before the
  // scale factor.
  EXPECT_EQ(later->view().pixbuf()->get_width(), 60 * scale);
  EXPECT_EQ(later->view().pixbuf()->get_height(), 30 * scale);
  // One request for the group above and one for `later`; `held` added none.
  EXPECT_EQ(requests["/large.png"], 2);
}

TEST_F(WidgetTest, TheImageCacheKeepsItsBoundsAndTheNewestPictures) {
  testsupport::TempDir dir;
  writePng(dir / "p.png", 400, 400, 0x22AA44FF);
  const ImageSource source = ImageSource::file((dir / "p.png").string());
  // Loading a file is finished when loadImage returns, which the check inside pins down, so
  // runUntilComplete only takes the value out.
  auto load = [&](int side) {
    Future<Glib::RefPtr<Gdk::Pixbuf>> loaded = loadImage(source, DrawnSize(side, side));
    EXPECT_TRUE(loaded.isDone());
    return runUntilComplete(loaded);
  };
  struct Case {
    const char* bound;
    int firstSide;  // sides from here down, one picture each
    std::size_t loads;
  };
  // Small pictures meet the count first; large ones the bytes.
  const Case cases[] = {{"entries", 160, kImageCacheEntries + 20}, {"bytes", 400, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    clearImageCache();
    std::optional<Finalized> first;
    Glib::RefPtr<Gdk::Pixbuf> newest;
    for (std::size_t i = 0; i < c.loads; ++i) {
      newest = load(c.firstSide - int(i));
      // The watcher is constructed in place, so the address given to the weak reference stays
      // valid. `newest` is overwritten by the next load, which leaves the cache as the first
      // picture's only holder.
      if (i == 0) first.emplace(newest);
    }
    const ImageCacheUsage usage = imageCacheUsage();
    EXPECT_LE(usage.entries, kImageCacheEntries);
    EXPECT_LE(usage.bytes, kImageCacheBytes);
    // Without this, a cache that kept just the latest picture would pass the other checks.
    EXPECT_GT(usage.entries, 1u);
    // The oldest went (nothing else held it); the newest is the one the cache gives again.
    EXPECT_TRUE(first->done);
    // The last loop turn used the side firstSide - (loads - 1), for the second case 400 - 19 =
    // 381. Getting the same object back shows a cache hit rather than a new decoding.
    EXPECT_EQ(load(c.firstSide - int(c.loads) + 1), newest);
  }
  clearImageCache();
  EXPECT_EQ(imageCacheUsage().entries, 0u);
  EXPECT_EQ(imageCacheUsage().bytes, 0u);
}

TEST_F(WidgetTest, ATileThatLeavesTheViewLetsItsPictureGo) {
  testsupport::TempDir dir;
  const std::string png = writePng(dir / "i.png", 256, 256, 0x8844CCFF);
  http::Server server;
  // The route also answers the paths below it, such as /icons/0.png. Each tile asks for an address
  // of its own, so no two tiles share a picture and the first one's can go by itself.
  server.route("/icons", [png](http::Request) {
    return Future<http::Response>::ready(http::Response::text(200, png, "image/png"));
  });
  server.listen(http::BindAddress::loopback);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  clearImageCache();
  auto* layout = Gtk::manage(new LazyWrapLayout(300, 46, gridTileWidth, [&](std::size_t index) {
    return Gtk::manage(
        new Image(ImageSource::network(base + "/icons/" + std::to_string(index) + ".png"), 46, 46,
                  ImageFit::cover));
  }));
  // The tile of `index` while it is built.
  auto tile = [&](std::size_t index) -> Image* {
    // Only tiles that exist at the moment are in built(), so the lookup can miss; the null result
    // is what the waits below use to see that a tile has gone.
    auto built = layout->built().find(index);
    return built == layout->built().end() ? nullptr : dynamic_cast<Image*>(built->second);
  };
  auto* scroller = Gtk::manage(new Gtk::ScrolledWindow());
  // Without horizontal scrolling the layout has to wrap at the window's width, which makes it
  // taller than the view and leaves the last tiles unbuilt until they are scrolled to.
  scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller->add(*layout);
  window->setChild(*scroller);
  ASSERT_TRUE(
      harness::pumpUntil([&] { return tile(0) && tile(0)->state() == Image::State::loaded; }));
  Finalized firstPicture(tile(0)->view().pixbuf());
  // Scrolled to the end: the first tile is gone, and with the cache emptied nothing holds its
  // picture any more.
  auto adjustment = scroller->get_vadjustment();
  // An adjustment's highest value is its upper bound less one page, which puts the last row at the
  // bottom of the view.
  adjustment->set_value(adjustment->get_upper() - adjustment->get_page_size());
  ASSERT_TRUE(harness::pumpUntil([&] { return tile(299) && !tile(0); }));
  EXPECT_FALSE(firstPicture.done);  // the cache's
  clearImageCache();
  EXPECT_TRUE(firstPicture.done);
  // The tiles shown hold pictures at their drawn size.
  ASSERT_TRUE(harness::pumpUntil([&] { return tile(299)->state() == Image::State::loaded; }));
  EXPECT_EQ(tile(299)->view().pixbuf()->get_width(), 46 * tile(299)->get_scale_factor());
}

TEST(ImageScale, AScaleFactorOfTwoDecodesAtTwiceTheBox) {
  // The display's scale is read once, when GTK opens it: this case's process alone.
  g_setenv("GDK_SCALE", "2", TRUE);
  // This case is a plain TEST that opens the display itself, so that nothing in it does so before
  // the variable is set.
  if (!harness::init()) GTEST_SKIP() << "no display";
  auto window = std::make_unique<harness::TestWindow>(400, 300);
  testsupport::TempDir dir;
  writePng(dir / "p.png", 400, 200, 0xFF0000FF);
  clearImageCache();
  auto* image =
      Gtk::manage(new Image(ImageSource::file((dir / "p.png").string()), 46, 46, ImageFit::cover));
  window->setChild(*image);
  // If the display was opened earlier with another scale, the sizes below would mean nothing, so
  // the case stops here.
  ASSERT_EQ(image->get_scale_factor(), 2);
  ASSERT_EQ(image->state(), Image::State::loaded);
  // The box of 46 is 92 device pixels; covering it with 400x200 scales by 92/200, which gives
  // 184x92.
  EXPECT_EQ(image->view().pixbuf()->get_width(), 184);
  EXPECT_EQ(image->view().pixbuf()->get_height(), 92);
}

TEST_F(WidgetTest, ImageDestroyedBeforeItsPictureArrivesIsLeftAlone) {
  http::Server server;
  Promise<http::Response> answer;
  // The handler's copy of the promise and `answer` share one result, so the request stays open
  // until the test resolves it below.
  server.route("/slow.png", [answer](http::Request) { return answer.future(); });
  server.listen(http::BindAddress::loopback);
  auto* image = new Image(
      ImageSource::network("http://127.0.0.1:" + std::to_string(server.port()) + "/slow.png"), 46,
      46);
  // Running the loop first lets the request get under way, so that the image is deleted in the
  // middle of a load and not before it began.
  harness::pumpFor(50ms);
  delete image;
  answer.resolve(http::Response::text(404, "late"));
  // The late answer is delivered during this time. The case passes if nothing touches the deleted
  // image, which would show as a crash and not as a failed check.
  harness::pumpFor(100ms);
  SUCCEED();
}

}  // namespace
}  // namespace platform::ui
