#pragma once

// Views of the main window shared by its tabs and dialogs (folder-internal): the tool pictures
// (the picture asset and the icon of a tool id, and the view that draws either).

#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/developer_tool_models.h"
#include "platform/ui/color.h"

namespace Gtk {
class Button;
}  // namespace Gtk

namespace orvanta::main_scaffold {

// The picture asset key of a tool id ("assets/tech-icons/<name>.png"), or none. The tool ids of
// the catalogue and the editor ids of the extension metadata have one, except android-sdk;
// code-server's follows the theme (`dark` defaults to the main window's).
std::optional<std::string> toolAssetPathForExecutable(const std::string& toolId);
std::optional<std::string> toolAssetPathForExecutable(const std::string& toolId, bool dark);
// The icon name (of the icon font) of a tool id; an id without an icon of its own gets a check
// circle outline when `installedFallback` holds, an error outline otherwise.
std::string_view toolIconForExecutable(const std::string& toolId, bool installedFallback = true);
// The two lookups for a status's tool id; the icon falls back on the status's installed flag.
std::optional<std::string> toolAssetPath(const DeveloperToolStatus& status);
std::string_view toolIcon(const DeveloperToolStatus& status);

// With an asset key, the picture at that key drawn size by size (the colour is not applied);
// without one (or when the picture cannot be loaded), the icon at that size in that colour.
// With a tool id, the icon of the tool's own desktop entry shows in their place where the desktop
// has one (toolDesktopFileIds).
class AssetOrIcon : public Gtk::Box {
 public:
  AssetOrIcon(std::optional<std::string> assetPath, std::string_view icon, double size,
              platform::ui::Color color, const std::string& toolId = {});

  const std::optional<std::string>& assetPath() const { return assetPath_; }
  std::string_view icon() const { return icon_; }
  // Whether the desktop entry's icon shows.
  bool showsDesktopIcon() const { return desktopIcon_; }

 private:
  std::optional<std::string> assetPath_;
  std::string icon_;
  bool desktopIcon_ = false;
};

// The desktop file ids under which the tool's own desktop entry is installed (its package's, its
// snap's, its Flatpak's), the usual one first; empty for tools without one.
const std::vector<std::string>& toolDesktopFileIds(std::string_view toolId);

// A column whose natural width is `maxWidth` (or its minimum, when wider): centred, it takes at
// most that width and its content wraps within it.
class BoundedWidthBox : public Gtk::Box {
 public:
  explicit BoundedWidthBox(int maxWidth) : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0), max_(maxWidth) {}

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;

 private:
  int max_;
};

// A vertical scroller as high as its content at the width it is given, up to `maxHeight`, beyond
// which the content scrolls. GTK's own asks its content for its height without a width, that is at
// the content's natural width, wider than wrapped text gets: the text then needs more lines than
// were measured, and its last rows are cut off.
class WrappedContentScroll : public Gtk::ScrolledWindow {
 public:
  explicit WrappedContentScroll(int maxHeight);

 protected:
  Gtk::SizeRequestMode get_request_mode_vfunc() const override;
  void get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const override;

 private:
  int maxHeight_;
};

// A label left-aligned at the start, in `colorClassName` when given; markupLabel shows `text`
// escaped, inside a span with the Pango `attributes`.
Gtk::Label* textLabel(const std::string& text, const char* colorClassName);
Gtk::Label* markupLabel(const std::string& text, const std::string& attributes,
                        const char* colorClassName);

// A button around `content` that draws nothing of its own (no padding, border, background or
// highlight): the content is what it looks like.
Gtk::Button* bareButton(Gtk::Widget& content);

}  // namespace orvanta::main_scaffold
