#pragma once

// The embedded icon set: 26 small monochrome SVG icons on a 16 by 16 grid, compiled into the
// program and served to the window by `IconAssets`. The window draws an SVG as a mask painted in
// the element's text colour, so the black of the texts only shapes the icon.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quillora/ui/assets.hpp"
#include "quillora/ui/color.hpp"
#include "quillora/ui/element.hpp"

namespace quillora::desktop {

// Named after the icon files; the value indexes EMBEDDED_ICONS.
enum class Icon : std::uint8_t {
    Continue,
    Queue,
    Saved,
    Sources,
    Browse,
    Podcast,
    Artwork,
    Search,
    Refresh,
    Plus,
    Import,
    Export,
    Play,
    Pause,
    SkipBack,
    SkipForward,
    Download,
    Cloud,
    Check,
    Trash,
    ArrowUp,
    ArrowDown,
    ArrowLeft,
    Alert,
    Close,
    Settings,
};

inline constexpr std::size_t ICON_COUNT = 26;

struct EmbeddedIcon {
    std::string_view path;  // "icons/{name}.svg"
    std::string_view svg;
};

// Every icon, in the order of `Icon`.
extern const std::array<EmbeddedIcon, ICON_COUNT> EMBEDDED_ICONS;

// The asset path of an icon ("icons/play.svg").
std::string_view icon_path(Icon icon);

// The asset source of the icon set: loads a path byte for byte and lists paths by prefix, both in
// the order of the table. Nothing is read from disk.
class IconAssets : public ui::StaticAssets {
  public:
    IconAssets();
};

// An SVG element of the icon, `size` pixels wide and high, painted in `color`; it does not
// shrink inside a row.
ui::Element icon_svg(Icon icon, ui::Rgba color, float size);

}  // namespace quillora::desktop
