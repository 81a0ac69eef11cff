#pragma once

// The state of the overlays above the window's content.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "quillora/desktop/context_menu.hpp"

namespace quillora::desktop {

// Overlays and focus: which overlay is open (shortcuts, settings, about, a context menu, the
// add-show row), the settings overlay's focused row, an unsubscribe that waits for its second
// press, the first press of "g g" and a focus that returns to the root on the next frame. The
// shell (src/shell) and the overlays (src/root, src/settings) change it.
struct OverlaysRecord {
    bool focus_root_pending = false;
    bool shortcuts_open = false;
    bool settings_open = false;
    std::size_t settings_row = 0;
    bool about_open = false;
    std::optional<ContextMenu> context_menu;
    std::optional<std::string> pending_unsubscribe;
    bool add_show_open = false;
    std::optional<std::chrono::steady_clock::time_point> last_g_press_at;
};

}  // namespace quillora::desktop
