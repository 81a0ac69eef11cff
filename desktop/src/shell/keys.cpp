// The root element's key-down listener (popup navigation, the search scope key, the settings
// fields' own keys, list motions and then the command table) and its left-button mouse-up
// listener, which ends a seek-bar drag wherever the button is released.

#include <algorithm>
#include <cmath>

#include "detail/player_room.hpp"
#include "quillora/desktop/desktop.hpp"
#include "search/search_room.hpp"
#include "settings/settings_room.hpp"
#include "shell/overlays_room.hpp"
#include "shell/shell_room.hpp"

namespace quillora::desktop {

namespace {

bool plain(const ui::Modifiers& m) {
    return !m.control && !m.alt && !m.platform && !m.function;
}

// The next selectable item after `from`, or `from` when there is none.
std::size_t next_item(const std::vector<ContextMenuItem>& items, std::size_t from) {
    if (items.empty()) return 0;
    const std::size_t start = std::min(from, items.size() - 1);
    for (std::size_t i = start + 1; i < items.size(); ++i) {
        if (!items[i].is_separator()) return i;
    }
    return start;
}

// The nearest selectable item before `from`, or `from` when there is none.
std::size_t previous_item(const std::vector<ContextMenuItem>& items, std::size_t from) {
    if (items.empty()) return 0;
    const std::size_t start = std::min(from, items.size() - 1);
    for (std::size_t i = start; i-- > 0;) {
        if (!items[i].is_separator()) return i;
    }
    return start;
}

}  // namespace

void ShellRoom::on_key_down(const ui::KeyDownEvent& event, ui::EventContext& context) {
    const ui::Keystroke& keystroke = event.keystroke;
    const ui::Modifiers& m = keystroke.modifiers;

    // 1. An open context menu takes every key.
    if (overlays_.context_menu()) {
        context.stop_propagation();
        key_in_context_menu(keystroke);
        return;
    }

    // 2. The palette's field has the typing; the arrows move its highlight, wrapping.
    if (search_palette().palette_open()) {
        key_in_palette(keystroke, context);
        return;
    }

    // 3. Tab walks the search scopes while results are shown, even from the search field.
    if (search_palette().search() && !lists_.show_preview() && !overlays_.shortcuts_open() &&
        !overlays_.settings_open() && keystroke.key == "tab" && plain(m)) {
        desktop_.overlays_room().forget_g_press();
        const auto scope = static_cast<std::uint8_t>(search_palette().search_scope());
        desktop_.search_room().choose_scope(
            static_cast<SearchScope>(m.shift ? (scope + 2) % 3 : (scope + 1) % 3));
        context.stop_propagation();
        return;
    }

    // 4, 5. The text fields.
    if (key_in_text_field(keystroke, context)) return;

    // 6, 7. List motions, except under the shortcuts and settings overlays.
    if (!overlays_.shortcuts_open() && !overlays_.settings_open() &&
        key_for_list_motion(keystroke, context)) {
        return;
    }

    // 8. The command table.
    const std::optional<Command> command = command_for_keystroke(keystroke);
    if (!command) return;
    desktop_.run_command(*command);
    context.stop_propagation();
}

void ShellRoom::key_in_context_menu(const ui::Keystroke& keystroke) {
    const ui::Modifiers& m = keystroke.modifiers;
    const std::string& key = keystroke.key;
    const auto items = context_menu_items();
    int step = 0;
    if (!plain(m)) {
        if (m.control && !m.alt && !m.platform) {
            if (key == "n") step = 1;
            if (key == "p") step = -1;
        }
    } else if (key == "j" || key == "down") {
        step = 1;
    } else if (key == "k" || key == "up") {
        step = -1;
    } else if (key == "escape") {
        desktop_.overlays_room().close_menu();
        desktop_.notify();
        return;
    } else if (key == "enter") {
        const std::size_t index = overlays_.context_menu()->highlighted;
        if (index < items.size() && !items[index].is_separator()) {
            run_context_menu_item(items[index]);
        }
        return;
    }
    if (step != 0) {
        const std::size_t from = overlays_.context_menu()->highlighted;
        const std::size_t to = step > 0 ? next_item(items, from) : previous_item(items, from);
        desktop_.overlays_room().highlight_menu_item(to);
        desktop_.notify();
    }
}

void ShellRoom::key_in_palette(const ui::Keystroke& keystroke, ui::EventContext& context) {
    const ui::Modifiers& m = keystroke.modifiers;
    const std::string& key = keystroke.key;
    if (m.shift) return;
    const bool no_command = !m.control && !m.alt && !m.platform;
    const bool ctrl_only = m.control && !m.alt && !m.platform;
    int step = 0;
    if ((key == "down" && no_command) || (key == "n" && ctrl_only)) step = 1;
    if ((key == "up" && no_command) || (key == "p" && ctrl_only)) step = -1;
    if (step == 0) return;
    context.stop_propagation();
    desktop_.search_room().move_palette_highlight(step > 0);
}

bool ShellRoom::key_in_text_field(const ui::Keystroke& keystroke, ui::EventContext& context) {
    ui::Window& window = desktop_.window();
    const ui::Modifiers& m = keystroke.modifiers;
    const std::string& key = keystroke.key;
    const auto focused = [&](const std::shared_ptr<TextInput>& input) {
        return input && input->focus_handle().is_focused(window);
    };
    const bool settings_field =
        focused(focus_.server_input()) || focused(focus_.sign_in_code_input()) ||
        focused(focus_.device_token_input()) || focused(focus_.device_id_input()) ||
        focused(focus_.library_name_input());

    // 4. The settings overlay's fields: the arrows and tab walk the rows, escape leaves the field.
    if (settings_field && overlays_.settings_open()) {
        const bool no_command = !m.control && !m.alt && !m.platform;
        if (key == "tab" && no_command) {
            desktop_.settings_room().move_settings_focus(!m.shift);
            context.stop_propagation();
            return true;
        }
        if ((key == "up" || key == "down") && no_command) {
            desktop_.settings_room().move_settings_focus(key == "down");
            context.stop_propagation();
            return true;
        }
        if (key == "escape") {
            focus_.focus_handle().focus(window);
            desktop_.notify();
            context.stop_propagation();
            return true;
        }
    }

    // 5. Typing in a field goes on undisturbed.
    if (settings_field || focused(focus_.add_feed_input()) || focused(focus_.search_input())) {
        desktop_.overlays_room().forget_g_press();
        return true;
    }
    return false;
}

bool ShellRoom::key_for_list_motion(const ui::Keystroke& keystroke, ui::EventContext& context) {
    ui::Window& window = desktop_.window();
    const auto now = window.platform().executor().now();
    const KeystrokeMotion motion =
        list_motion_for_keystroke(keystroke, overlays_.last_g_press_at(), now);
    if (std::holds_alternative<PendingG>(motion)) {
        desktop_.overlays_room().note_g_press(now);
        context.stop_propagation();
        return true;
    }
    desktop_.overlays_room().forget_g_press();
    if (const auto* list_motion = std::get_if<ListMotion>(&motion)) {
        move_selection(*list_motion, desktop_.rows_per_page(window.viewport_size().height));
        context.stop_propagation();
        return true;
    }
    return false;
}

void ShellRoom::on_mouse_up(const ui::MouseUpEvent& event, ui::EventContext&) {
    desktop_.player_room().end_seek_drag(event.position.x);
}

}  // namespace quillora::desktop
