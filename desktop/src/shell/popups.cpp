// The context menus and the command palette as the shell opens and closes them.

#include <utility>

#include "quillora/desktop/desktop.hpp"
#include "search/search_room.hpp"
#include "shell/overlays_room.hpp"
#include "shell/shell_room.hpp"

namespace quillora::desktop {

namespace {

// The context menu of the fourth show sits at 216 px, 273 px: beside the sidebar, at the
// height of the show's row.
constexpr float kContextMenuX = 224 - 8;
// The height for the first show, 189 px. Each further row adds 28, so the fourth gets 189 + 3 * 28
// = 273.
constexpr float kContextMenuFirstY = 4.5f * 42;
constexpr float kSidebarRowHeight = 28;

}  // namespace

// The keyboard's way to the menu. In the Sources grid the target is the highlighted card,
// elsewhere the selected show; without a target no menu opens.
void ShellRoom::open_context_menu() {
    std::optional<std::string> target;
    if (lists_.view() == View::Sources && !lists_.selected_show()) {
        // The index is checked against the current size, since it could point past the end of a
        // shorter list.
        if (lists_.list_selection() && *lists_.list_selection() < lists_.subscriptions().size()) {
            target = lists_.subscriptions()[*lists_.list_selection()].id;
        }
    } else {
        target = lists_.selected_show();
    }
    if (!target) return;
    // A target that is not among the subscriptions keeps index 0, so its menu opens at the first
    // row's height.
    std::size_t index = 0;
    for (std::size_t i = 0; i < lists_.subscriptions().size(); ++i) {
        if (lists_.subscriptions()[i].id == *target) {
            index = i;
            break;
        }
    }
    open_context_menu_at(
        std::move(*target),
        {kContextMenuX, kContextMenuFirstY + kSidebarRowHeight * static_cast<float>(index)});
}

void ShellRoom::open_context_menu_at(std::string show_id, ui::Point anchor) {
    desktop_.overlays_room().open_menu(
        ContextMenu{.target = std::move(show_id), .anchor = anchor, .highlighted = 0});
    desktop_.notify();
}

void ShellRoom::close_popup() {
    // With no menu open this returns before close_menu, which would also forget a waiting
    // Unsubscribe.
    if (!overlays_.context_menu()) return;
    desktop_.overlays_room().close_menu();
    desktop_.notify();
}

void ShellRoom::close_palette() {
    desktop_.search_room().close_palette();
    desktop_.overlays_room().return_keyboard_to_root();
    desktop_.notify();
}

void ShellRoom::open_palette() {
    close_popup();
    desktop_.overlays_room().close(Overlay::Shortcuts);
    desktop_.overlays_room().close(Overlay::Settings);
    desktop_.search_room().open_palette();
    // The text of an earlier search is cleared before the field takes the keyboard.
    focus_.palette_input()->set_text("");
    focus_.palette_input()->focus_handle().focus(desktop_.window());
    desktop_.notify();
}

}  // namespace quillora::desktop
