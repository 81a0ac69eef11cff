// The shell's commands: the overlays closed and the shortcuts opened from the keyboard, Escape's
// chain of what it closes, and a menu action's command.

#include "library/library_room.hpp"
#include "quillora/desktop/desktop.hpp"
#include "search/browse_room.hpp"
#include "search/search_room.hpp"
#include "shell/overlays_room.hpp"
#include "shell/shell_room.hpp"

namespace quillora::desktop {

void ShellRoom::close_overlay(Overlay overlay) {
    desktop_.overlays_room().close(overlay);
    focus_.focus_handle().focus(desktop_.window());
    desktop_.notify();
}

void ShellRoom::toggle_shortcuts() {
    close_popup();
    desktop_.overlays_room().toggle(Overlay::Shortcuts);
    // It opens on its first rows.
    if (overlays_.shortcuts_open()) focus_.shortcuts_scroll().set_offset({0, 0});
    desktop_.notify();
}

void ShellRoom::go_back() {
    ui::Window& window = desktop_.window();
    if (lists_.show_preview()) {
        desktop_.library_room().close_preview();
        focus_.preview_scroll().set_offset({0, 0});
        desktop_.notify();
    } else if (lists_.show_settings_open()) {
        desktop_.library_room().open_show_settings(false);
        desktop_.notify();
    } else if (search_palette().search()) {
        desktop_.library_room().reset_list_position();
    } else if (overlays_.add_show_open()) {
        close_add_show();
    } else if (lists_.narrow_layout() && lists_.detail_in_narrow()) {
        desktop_.library_room().show_detail_in_narrow(false);
        give_keyboard_to(Pane::List);
        desktop_.notify();
    } else if (lists_.view() == View::Browse) {
        // Up one category, as the toolbar's button that shows this key does.
        desktop_.browse_room().browse_up();
    }
    focus_.focus_handle().focus(window);
}

void ShellRoom::dispatch_action(Command command) {
    if (overlays_.context_menu()) {
        desktop_.overlays_room().close_menu();
        desktop_.notify();
    }
    if (search_palette().palette_open()) {
        desktop_.search_room().close_palette();
        desktop_.overlays_room().return_keyboard_to_root();
        desktop_.notify();
    }
    desktop_.run_command(command);
}

}  // namespace quillora::desktop
