#pragma once

// The context menus of the window: what one acts on and the items it lists.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "quillora/player/playback.hpp"
#include "quillora/ui/geometry.hpp"

namespace quillora::desktop {

// The sleep-timer menu, as a context menu's target.
struct SleepTimerMenu {
    bool operator==(const SleepTimerMenu&) const = default;
};

// The open context menu: what it acts on (the sleep timer or a show id), where it was opened in
// window coordinates and which item the keyboard highlights.
struct ContextMenu {
    std::variant<SleepTimerMenu, std::string> target;
    ui::Point anchor;
    std::size_t highlighted = 0;
};

// What one item of a show's context menu does.
enum class ShowMenuAction : std::uint8_t {
    Open = 0,
    ShowSettings = 1,
    TogglePin = 2,
    Refresh = 3,
    CopyFeedAddress = 4,
    Unsubscribe = 5,
};

struct MenuSeparator {
    bool operator==(const MenuSeparator&) const = default;
};
// The "Off" item of the sleep-timer menu.
struct SleepTimerOff {
    bool operator==(const SleepTimerOff&) const = default;
};

struct ContextMenuItem {
    std::variant<MenuSeparator, player::SleepChoice, SleepTimerOff, ShowMenuAction> action;
    std::string label;
    bool danger = false;
    bool current = false;

    bool is_separator() const { return std::holds_alternative<MenuSeparator>(action); }
};

}  // namespace quillora::desktop
