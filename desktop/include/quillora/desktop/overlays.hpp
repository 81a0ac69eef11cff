#pragma once

// What the overlays above the window's content are made of, as far as it can be computed
// without a window: the rows of the keyboard shortcuts overlay and the placement of a context
// menu.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "quillora/ui/geometry.hpp"

namespace quillora::desktop {

// The groups the shortcuts overlay lists, in order.
inline constexpr std::string_view kShortcutGroups[] = {"Navigation", "Views",   "Episode",
                                                       "Playback",   "General", "Subscriptions"};

// One line of the shortcuts overlay: a description and the labels of its keys, in order.
struct ShortcutRow {
    std::string description;
    std::vector<std::string> keys;

    bool operator==(const ShortcutRow&) const = default;
};

// The lines of one group, from the command table in row order: entries with the same
// description share a line. "Continue here" is listed only while another device offers its
// playback.
std::vector<ShortcutRow> shortcut_rows(std::string_view group, bool handoff_offer);

// A key label of the command table as this platform writes it: the command modifier is Ctrl,
// so "⌘K" reads "Ctrl+K" and "⌘⇧L" reads "Ctrl+Shift+L"; other labels stay as they are.
std::string platform_key_label(std::string_view label);

inline constexpr float kContextMenuWidth = 216;
// The menu's height: its padding and border, 28 px per item and 9 px per separator.
float context_menu_height(std::size_t items, std::size_t separators);
// Where a menu opened at `anchor` is drawn: 8 px from the window's edges when it fits, else at
// the top-left margin.
ui::Point context_menu_origin(ui::Point anchor, ui::Size viewport, float height);

}  // namespace quillora::desktop
