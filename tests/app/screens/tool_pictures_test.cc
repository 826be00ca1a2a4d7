// The tool pictures: the asset and icon of every tool id (and of an unknown one), each asset
// present in the bundle and decodable, and the view that draws the picture or the icon.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "app/screens/main_scaffold/common/widgets.h"
#include "platform/ui/icon.h"
#include "platform/ui/image.h"
#include "tests/support/test_paths.h"
#include "tests/support/ui_harness.h"

namespace orvanta::main_scaffold {
namespace {

namespace harness = testsupport::ui;
namespace ui = platform::ui;

// One tool id and the results the lookups must give for it. An empty `asset` means the id has no
// picture, so one of the two icons is what is left to draw.
struct PictureCase {
  std::string toolId;
  std::optional<std::string> asset;  // in a light theme
  std::string icon;                  // installed
  std::string iconNotInstalled;
};

const std::string kInstalledFallback = "check_circle_outline";
const std::string kMissingFallback = "error_outline";

// A named icon is expected whether or not the tool is installed. Without one the two fallbacks are
// expected, so picture("chrome", tech("chrome")) asks for check_circle_outline when installed and
// error_outline when not.
PictureCase picture(std::string id, std::optional<std::string> asset, std::string icon = {}) {
  if (icon.empty()) return {id, asset, kInstalledFallback, kMissingFallback};
  return {id, asset, icon, icon};
}

// tech("git") gives "assets/tech-icons/git.png", relative to the asset directory.
std::string tech(const std::string& name) { return "assets/tech-icons/" + name + ".png"; }

// Both the lookup test and the bundle test walk this table, so a new row is checked in each. It is
// built on the first call, from a test body, when the fallback strings above are already
// initialised.
const std::vector<PictureCase>& pictureCases() {
  static const std::vector<PictureCase> cases{
      picture("git", tech("git"), "merge_type"),
      picture("brew", tech("homebrew"), "local_cafe"),
      picture("asdf", tech("asdf"), "layers"),
      picture("orv", tech("orv-cli"), "terminal"),
      picture("asdf-plugin-nodejs", tech("nodejs")),
      picture("asdf-plugin-flutter", tech("flutter")),
      picture("asdf-plugin-java", tech("java")),
      picture("asdf-plugin-hugo", tech("hugo")),
      picture("asdf-plugin-python", tech("python")),
      picture("asdf-plugin-php", tech("php")),
      picture("asdf-plugin-ruby", tech("ruby")),
      picture("docker", tech("docker"), "inventory_2"),
      picture("chrome", tech("chrome")),
      picture("android-sdk", std::nullopt, "android"),
      picture("claude", tech("claude-code"), "chat_bubble_outline"),
      picture("claude-desktop", tech("claude-code"), "chat_bubble_outline"),
      picture("codex", tech("codex"), "auto_awesome"),
      picture("codex-desktop", tech("codex"), "auto_awesome"),
      picture("cursor", tech("cursor"), "ads_click"),
      picture("antigravity", tech("antigravity"), "rocket_launch"),
      picture("code", tech("vscode"), "code"),
      picture("code-server", tech("code-server-light"), "code"),
      picture("idea", tech("intellij-idea"), "developer_mode"),
      picture("orvanta-extension", tech("vscode"), "extension"),
      // Exact comparison: neither an unknown id nor a case variant has a picture.
      picture("unknown-tool", std::nullopt),
      picture("Git", std::nullopt),
      picture("", std::nullopt),
  };
  return cases;
}

TEST(ToolPicturesTest, AssetAndIconPerToolId) {
  for (const PictureCase& c : pictureCases()) {
    SCOPED_TRACE(c.toolId);
    EXPECT_EQ(toolAssetPathForExecutable(c.toolId, false), c.asset);
    // Without the second argument the lookup must answer as for an installed tool.
    EXPECT_EQ(toolIconForExecutable(c.toolId), c.icon);
    EXPECT_EQ(toolIconForExecutable(c.toolId, false), c.iconNotInstalled);

    // The same object is asked in both states, so only the `installed` flag can account for a
    // different icon.
    DeveloperToolStatus status;
    status.executable = c.toolId;
    status.installed = false;
    EXPECT_EQ(toolIcon(status), c.iconNotInstalled);
    status.installed = true;
    EXPECT_EQ(toolIcon(status), c.icon);
    // Every icon is one the icon font has.
    EXPECT_TRUE(ui::iconCodePoint(c.icon)) << c.icon;
    EXPECT_TRUE(ui::iconCodePoint(c.iconNotInstalled)) << c.iconNotInstalled;
  }
}

TEST(ToolPicturesTest, CodeServerFollowsTheThemeOthersDoNot) {
  EXPECT_EQ(toolAssetPathForExecutable("code-server", true), tech("code-server-dark"));
  EXPECT_EQ(toolAssetPathForExecutable("code-server", false), tech("code-server-light"));
  EXPECT_EQ(toolAssetPathForExecutable("code", true), tech("vscode"));
}

TEST(ToolPicturesTest, EveryAssetIsInTheBundleAndDecodes) {
  // The table holds the light assets only, so the dark code-server picture is added by hand. A
  // picture shared by two ids, such as vscode, is simply decoded twice.
  std::vector<std::string> assets{tech("code-server-dark")};
  for (const PictureCase& c : pictureCases()) {
    if (c.asset) assets.push_back(*c.asset);
  }
  // The asset paths already begin with "assets/", so this must be the folder above it.
  const std::filesystem::path directory = testsupport::testPath("ORVANTA_TEST_ASSETS_DIR");
  for (const std::string& asset : assets) {
    SCOPED_TRACE(asset);
    const std::filesystem::path file = directory / asset;
    ASSERT_TRUE(std::filesystem::is_regular_file(file));
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), &error);
    ASSERT_TRUE(pixbuf) << (error ? error->message : "");
    EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 128);
    EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), 128);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
    // gdk_pixbuf_new_from_file hands its reference to the caller. The size and alpha checks above
    // do not leave the loop, so this release is reached for every picture that decoded.
    g_object_unref(pixbuf);
  }
}

class AssetOrIconTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!harness::init()) GTEST_SKIP() << "no display";
    ui::setAssetDirectory(testsupport::testPath("ORVANTA_TEST_ASSETS_DIR"));
    window = std::make_unique<harness::TestWindow>(200, 200);
  }
  // Also runs when SetUp skipped; the window is then still null and the reset does nothing.
  void TearDown() override { window.reset(); }

  // The first showing descendant of type W in the harness's order, or null. Hidden widgets are
  // passed over, so a view that keeps both an image and an icon is judged by the one it shows.
  template <class W>
  static W* first(Gtk::Widget& root) {
    for (Gtk::Widget* widget : harness::descendants(root)) {
      if (auto* found = dynamic_cast<W*>(widget); found && harness::isShowing(*found)) return found;
    }
    return nullptr;
  }

  std::unique_ptr<harness::TestWindow> window;
};

TEST_F(AssetOrIconTest, DrawsThePictureWithAnAssetAndTheIconWithout) {
  struct Case {
    std::optional<std::string> asset;
    bool picture;  // else the icon
  };
  const ui::Color red = ui::Color::rgb(0xff0000);
  // An asset that loads, no asset at all, and a path without a file, which must end in the icon
  // just as no asset does.
  for (const Case& c : {Case{tech("docker"), true}, Case{std::nullopt, false},
                        Case{std::string("assets/tech-icons/no-such-picture.png"), false}}) {
    SCOPED_TRACE(c.asset.value_or("none"));
    // Gtk::manage leaves the deletion to the container the view is put in.
    auto* view = Gtk::manage(new AssetOrIcon(c.asset, "android", 32, red));
    window->setChild(*view);
    auto* image = first<ui::Image>(*view);
    // Loading ends some time after the view is shown. For the path without a file an image may
    // still be showing here, and the icon can only be expected once that image has left the
    // loading state.
    if (image) {
      ASSERT_TRUE(harness::pumpUntil([&] { return image->state() != ui::Image::State::loading; }));
    }
    harness::waitForFrame(window->window());
    if (c.picture) {
      ASSERT_TRUE(image);
      EXPECT_EQ(image->state(), ui::Image::State::loaded);
      EXPECT_FALSE(first<ui::Icon>(*view));
    } else {
      auto* icon = first<ui::Icon>(*view);
      ASSERT_TRUE(icon);
      EXPECT_EQ(icon->codePoint(), *ui::iconCodePoint("android"));
      EXPECT_EQ(icon->pixelSize(), 32);
    }
    // The docker picture is 128 px wide in its file; the view must keep to the 32 it was given,
    // with either child.
    EXPECT_EQ(view->get_allocated_width(), 32);
    EXPECT_EQ(view->get_allocated_height(), 32);
  }
}

}  // namespace
}  // namespace orvanta::main_scaffold
