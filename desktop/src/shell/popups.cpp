// The context menus and the command palette as the shell opens and closes them.

#include <utility>

#include "quillora/desktop/desktop.hpp"
#include "search/search_room.hpp"
#include "shell/overlays_room.hpp"

namespace quillora::desktop {

namespace {

// The context menu of the fourth show sits at 216 px, 273 px: beside the sidebar, at the
// height of the show's row.
constexpr float kContextMenuX = 224 - 8;
constexpr float kContextMenuFirstY = 4.5f * 42;
constexpr float kSidebarRowHeight = 28;

}  // namespace

void Desktop::open_context_menu() {
    std::optional<std::string> target;
    if (library_lists_.view() == View::Sources && !library_lists_.selected_show()) {
        if (library_lists_.list_selection() &&
            *library_lists_.list_selection() < library_lists_.subscriptions().size()) {
            target = library_lists_.subscriptions()[*library_lists_.list_selection()].id;
        }
    } else {
        target = library_lists_.selected_show();
    }
    if (!target) return;
    std::size_t index = 0;
    for (std::size_t i = 0; i < library_lists_.subscriptions().size(); ++i) {
        if (library_lists_.subscriptions()[i].id == *target) {
            index = i;
            break;
        }
    }
    open_context_menu_at(
        std::move(*target),
        {kContextMenuX, kContextMenuFirstY + kSidebarRowHeight * static_cast<float>(index)});
}

void Desktop::open_context_menu_at(std::string show_id, ui::Point anchor) {
    overlays_room().open_menu(
        ContextMenu{.target = std::move(show_id), .anchor = anchor, .highlighted = 0});
    notify();
}

void Desktop::close_popup() {
    if (!overlays_.context_menu()) return;
    overlays_room().close_menu();
    notify();
}

void Desktop::close_palette() {
    search_room().close_palette();
    overlays_room().return_keyboard_to_root();
    notify();
}

void Desktop::open_palette() {
    close_popup();
    overlays_room().close(Overlay::Shortcuts);
    overlays_room().close(Overlay::Settings);
    search_room().open_palette();
    focus_state_.palette_input()->set_text("");
    focus_state_.palette_input()->focus_handle().focus(*window_);
    notify();
}

}  // namespace quillora::desktop
