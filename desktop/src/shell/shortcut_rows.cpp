// The shortcuts overlay's lines and the platform form of key labels.

#include <algorithm>

#include "quillora/core/shortcuts/shortcuts.hpp"
#include "quillora/desktop/overlays.hpp"

namespace quillora::desktop {

using core::shortcuts::Command;

// Prepares what the shortcuts overlay lists and where a context menu goes. Key labels that start
// with the command sign are rewritten in Ctrl form, so "⌘⇧P" becomes "Ctrl+Shift+P", while other
// labels pass unchanged. The row builder puts each label through this and merges entries with the
// same description; the menu's height feeds the placement that keeps it inside the window.
std::string platform_key_label(std::string_view label) {
    constexpr std::string_view kCommand = "\u2318";
    constexpr std::string_view kShift = "\u21e7";
    if (!label.starts_with(kCommand)) return std::string(label);
    std::string out = "Ctrl+";
    label.remove_prefix(kCommand.size());
    if (label.starts_with(kShift)) {
        out += "Shift+";
        label.remove_prefix(kShift.size());
    }
    out += label;
    return out;
}

std::vector<ShortcutRow> shortcut_rows(std::string_view group, bool handoff_offer) {
    std::vector<ShortcutRow> rows;
    // The returned reference lasts only until the next row is added, since growing the vector can
    // move its rows.
    const auto row_with = [&](const std::string& description) -> ShortcutRow& {
        for (auto& row : rows) {
            if (row.description == description) return row;
        }
        return rows.emplace_back(ShortcutRow{description, {}});
    };
    for (const auto& entry : core::shortcuts::SHORTCUTS) {
        if (entry.group != group) continue;
        if (entry.command == Command::ContinueHere && !handoff_offer) continue;
        std::string description(entry.description);
        // Giving the pane command and its cycling twin the same text makes their keys share one
        // row.
        if (entry.command == Command::FocusPreviousPane ||
            entry.command == Command::CyclePaneBackward) {
            description = "Focus previous pane (\u2190 when nothing loaded)";
        } else if (entry.command == Command::FocusNextPane ||
                   entry.command == Command::CyclePaneForward) {
            description = "Focus next pane (\u2192 when nothing loaded)";
        }
        ShortcutRow& row = row_with(description);
        if (!entry.label.empty()) row.keys.push_back(platform_key_label(entry.label));
        // Left and right move between panes while nothing is loaded.
        const char* arrow = entry.command == Command::FocusPreviousPane ? "\u2190"
                            : entry.command == Command::FocusNextPane   ? "\u2192"
                                                                        : nullptr;
        // The arrow is added only if the row lacks it, so it cannot appear twice.
        if (arrow && std::find(row.keys.begin(), row.keys.end(), arrow) == row.keys.end()) {
            row.keys.emplace_back(arrow);
        }
    }
    return rows;
}

// Five items and one separator give 10 + 140 + 9 = 159.
float context_menu_height(std::size_t items, std::size_t separators) {
    return 10 + 28 * static_cast<float>(items) + 9 * static_cast<float>(separators);
}

ui::Point context_menu_origin(ui::Point anchor, ui::Size viewport, float height) {
    constexpr float kMargin = 8;
    // The outer max keeps the upper bound from dropping below the margin in a tiny window, which
    // std::clamp does not allow. With a height of 600 and a menu of 159, the lowest top edge is
    // 433.
    const float max_x = std::max(viewport.width - kContextMenuWidth - kMargin, kMargin);
    const float max_y = std::max(viewport.height - height - kMargin, kMargin);
    return {std::clamp(anchor.x, kMargin, max_x), std::clamp(anchor.y, kMargin, max_y)};
}

}  // namespace quillora::desktop
