// The pictures and small widgets shared by the main window's tabs and dialogs.

#include "app/screens/main_scaffold/common/widgets.h"

#include <glibmm/markup.h>
#include <gtkmm/button.h>
#include <gtkmm/cssprovider.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "app/screens/main_scaffold/common/section_views.h"
#include "platform/ui/desktop_app_icon.h"
#include "platform/ui/icon.h"
#include "platform/ui/image.h"

namespace orvanta::main_scaffold {

namespace ui = platform::ui;

namespace {

// One row of the picture table. The views point at string literals, which lets the whole table be
// constexpr and lets lookups return them without copying.
struct ToolPicture {
  std::string_view toolId;
  std::string_view asset;  // empty: none
  std::string_view icon;   // empty: the fallback
};

// By tool id, compared exactly. code-server's picture follows the theme (below).
constexpr std::array kToolPictures{
    ToolPicture{"git", "assets/tech-icons/git.png", "merge_type"},
    ToolPicture{"brew", "assets/tech-icons/homebrew.png", "local_cafe"},
    ToolPicture{"asdf", "assets/tech-icons/asdf.png", "layers"},
    ToolPicture{"orv", "assets/tech-icons/orv-cli.png", "terminal"},
    ToolPicture{"asdf-plugin-nodejs", "assets/tech-icons/nodejs.png", ""},
    ToolPicture{"asdf-plugin-flutter", "assets/tech-icons/flutter.png", ""},
    ToolPicture{"asdf-plugin-java", "assets/tech-icons/java.png", ""},
    ToolPicture{"asdf-plugin-hugo", "assets/tech-icons/hugo.png", ""},
    ToolPicture{"asdf-plugin-python", "assets/tech-icons/python.png", ""},
    ToolPicture{"asdf-plugin-php", "assets/tech-icons/php.png", ""},
    ToolPicture{"asdf-plugin-ruby", "assets/tech-icons/ruby.png", ""},
    ToolPicture{"docker", "assets/tech-icons/docker.png", "inventory_2"},
    ToolPicture{"chrome", "assets/tech-icons/chrome.png", ""},
    ToolPicture{"android-sdk", "", "android"},
    ToolPicture{"claude", "assets/tech-icons/claude-code.png", "chat_bubble_outline"},
    ToolPicture{"claude-desktop", "assets/tech-icons/claude-code.png", "chat_bubble_outline"},
    ToolPicture{"codex", "assets/tech-icons/codex.png", "auto_awesome"},
    ToolPicture{"codex-desktop", "assets/tech-icons/codex.png", "auto_awesome"},
    ToolPicture{"cursor", "assets/tech-icons/cursor.png", "ads_click"},
    ToolPicture{"antigravity", "assets/tech-icons/antigravity.png", "rocket_launch"},
    ToolPicture{"code", "assets/tech-icons/vscode.png", "code"},
    ToolPicture{"code-server", "", "code"},
    ToolPicture{"idea", "assets/tech-icons/intellij-idea.png", "developer_mode"},
    ToolPicture{"orvanta-extension", "assets/tech-icons/vscode.png", "extension"},
};

// A linear scan where the first match wins. The pointer leads into the constant table, so it stays
// valid; null means the id has no row.
const ToolPicture* pictureOf(std::string_view toolId) {
  for (const ToolPicture& picture : kToolPictures) {
    if (picture.toolId == toolId) return &picture;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> toolAssetPathForExecutable(const std::string& toolId) {
  // The theme is read at the moment of the call. A path fetched earlier does not follow a later
  // theme change, so the caller has to ask again.
  return toolAssetPathForExecutable(toolId, isDarkMode());
}

std::optional<std::string> toolAssetPathForExecutable(const std::string& toolId, bool dark) {
  // Tested before the table, because the code-server row has an empty asset and would give none.
  if (toolId == "code-server") {
    return dark ? "assets/tech-icons/code-server-dark.png" : "assets/tech-icons/code-server-light.png";
  }
  const ToolPicture* picture = pictureOf(toolId);
  // An unknown id and a row without an asset end the same way: "android-sdk" has a row, yet gives
  // nullopt here and still gets its "android" icon from toolIconForExecutable.
  if (!picture || picture->asset.empty()) return std::nullopt;
  return std::string(picture->asset);
}

std::string_view toolIconForExecutable(const std::string& toolId, bool installedFallback) {
  const ToolPicture* picture = pictureOf(toolId);
  // A row with an empty icon counts as no icon. "chrome" therefore gives "check_circle_outline"
  // with the fallback flag set and "error_outline" without it, while "git" gives "merge_type"
  // either way.
  if (picture && !picture->icon.empty()) return picture->icon;
  return installedFallback ? "check_circle_outline" : "error_outline";
}

std::optional<std::string> toolAssetPath(const DeveloperToolStatus& status) {
  return toolAssetPathForExecutable(status.executable);
}

std::string_view toolIcon(const DeveloperToolStatus& status) {
  return toolIconForExecutable(status.executable, status.installed);
}

// Returns a reference into static data, so callers may keep it. The ids are tried by
// desktopAppIcon as one list, and a new package name for a tool belongs in that tool's list, not
// in a second row, since the loop below stops at the first match.
const std::vector<std::string>& toolDesktopFileIds(std::string_view toolId) {
  static const std::vector<std::pair<std::string_view, std::vector<std::string>>> kIds = {
      {"code", {"code.desktop", "code_code.desktop", "com.visualstudio.code.desktop"}},
      {"cursor", {"cursor.desktop", "cursor_cursor.desktop"}},
      {"antigravity", {"antigravity.desktop"}},
      {"idea",
       {"jetbrains-idea.desktop", "intellij-idea-ultimate_intellij-idea-ultimate.desktop",
        "com.jetbrains.IntelliJ-IDEA-Ultimate.desktop"}},
      {"chrome", {"google-chrome.desktop"}},
      {"docker", {"docker-desktop.desktop"}},
  };
  // Gives unknown tools something lasting to refer to; a temporary empty vector would dangle.
  static const std::vector<std::string> kNone;
  for (const auto& [id, desktopIds] : kIds) {
    if (id == toolId) return desktopIds;
  }
  return kNone;
}

AssetOrIcon::AssetOrIcon(std::optional<std::string> assetPath, std::string_view icon, double size,
                         ui::Color color, const std::string& toolId)
    : assetPath_(std::move(assetPath)), icon_(icon) {
  // Rounded to whole pixels and never below 1: a size of 17.5 becomes 18, and 0.3 rounds to 0 and
  // is raised to 1.
  const int pixels = std::max(1, static_cast<int>(std::lround(size)));
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
  if (!toolId.empty()) {
    // The desktop entry's icon takes precedence and ends the constructor. The asset path and icon
    // name are already stored by then, so their getters still report what was passed in even
    // though neither is drawn.
    if (Glib::RefPtr<Gio::Icon> own = ui::desktopAppIcon(toolDesktopFileIds(toolId), pixels)) {
      desktopIcon_ = true;
      pack_start(*Gtk::manage(ui::desktopAppIconView(own, pixels)), Gtk::PACK_SHRINK);
      show_all_children();
      return;
    }
  }
  // Captures copies of the name, size and colour and not the box, because the image view receives
  // it as its fallback and may call it after this constructor has returned.
  auto iconView = [name = icon_, pixels, color]() -> Gtk::Widget* {
    auto* view = Gtk::manage(new ui::Icon(std::string_view(name), pixels));
    view->setColor(color);
    return view;
  };
  if (assetPath_) {
    pack_start(*Gtk::manage(new ui::Image(ui::ImageSource::asset(*assetPath_), pixels, pixels,
                                          ui::ImageFit::contain, iconView)),
               Gtk::PACK_SHRINK);
  } else {
    pack_start(*iconView(), Gtk::PACK_SHRINK);
  }
  show_all_children();
}

void BoundedWidthBox::get_preferred_width_vfunc(int& minimum, int& natural) const {
  Gtk::Box::get_preferred_width_vfunc(minimum, natural);
  // The content's own natural width is ignored. With a maximum of 600 and a minimum of 200,
  // content that would like 900 or 300 asks for 600; a minimum of 700 gives 700, since a natural
  // width must not be below the minimum.
  natural = std::max(minimum, max_);
}

WrappedContentScroll::WrappedContentScroll(int maxHeight) : maxHeight_(maxHeight) {
  // Without horizontal scrolling the content is held to the scroller's width, so text has to wrap
  // and its height depends on that width.
  set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  set_propagate_natural_height(true);
  set_max_content_height(maxHeight);
}

Gtk::SizeRequestMode WrappedContentScroll::get_request_mode_vfunc() const {
  // Makes GTK ask for the height at a given width, which is what leads it to the override below.
  return Gtk::SIZE_REQUEST_HEIGHT_FOR_WIDTH;
}

void WrappedContentScroll::get_preferred_height_for_width_vfunc(int width, int& minimum,
                                                                int& natural) const {
  // Supplies the minimum, and both figures when there is no visible child to measure.
  Gtk::ScrolledWindow::get_preferred_height_vfunc(minimum, natural);
  const Gtk::Widget* child = get_child();
  if (!child || !child->get_visible()) return;
  int childMinimum = 0;
  int childNatural = 0;
  child->get_preferred_height_for_width(width, childMinimum, childNatural);
  // With a maximum of 400 and a minimum of 50, a child of 250 gives 250, one of 900 gives 400 and
  // scrolls, and one of 20 gives 50.
  natural = std::max(minimum, std::min(childNatural, maxHeight_));
}

Gtk::Button* bareButton(Gtk::Widget& content) {
  // Parsed once, at the first call, and shared by every bare button.
  static const Glib::RefPtr<Gtk::CssProvider> style = [] {
    auto css = Gtk::CssProvider::create();
    css->load_from_data(
        "button, button:hover, button:active { padding: 0; border: none; background: none; "
        "box-shadow: none; min-width: 0; min-height: 0; }");
    return css;
  }();
  auto* button = Gtk::manage(new Gtk::Button());
  button->set_relief(Gtk::RELIEF_NONE);
  // Added to this button's own style context, so other buttons keep their look. One step above
  // application priority lets it override the app's own button rules.
  button->get_style_context()->add_provider(style, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
  button->add(content);
  return button;
}

Gtk::Label* textLabel(const std::string& text, const char* colorClassName) {
  auto* label = Gtk::manage(new Gtk::Label(text));
  label->set_xalign(0);
  label->set_halign(Gtk::ALIGN_START);
  // A null class name leaves the label in the theme's default colour.
  if (colorClassName) label->get_style_context()->add_class(colorClassName);
  return label;
}

Gtk::Label* markupLabel(const std::string& text, const std::string& attributes,
                        const char* colorClassName) {
  auto* label = textLabel("", colorClassName);
  // Only the text is escaped: "a<b" shows as typed. The attributes go in as they are, so they must
  // already be valid Pango markup and should not come from user text.
  label->set_markup("<span " + attributes + ">" + Glib::Markup::escape_text(text) + "</span>");
  return label;
}

}  // namespace orvanta::main_scaffold
